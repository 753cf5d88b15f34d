/*
 * Decides whether a set of storage parameters, or an intent duration, is acceptable, and reports
 * the first broken rule as an error result. Validate checks that the amount texts are readable,
 * normalises its own copy and hands that to validateNormalized, which tests ranges and relations
 * between fields in a fixed order. Gateway endpoints and the retrieval sample counts have helpers
 * of their own. Endpoint checks go through isAbsoluteHttpUrl, which rests on a small URL parser
 * that yields a scheme and a host or refuses the text. No state is kept between calls, and the
 * caller's parameters are not changed.
 */
#include "x/storage/types/params_validate.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/hex.h"
#include "util/quote.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/params.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

// ---- URL parsing, following the common parser's acceptance rules ----

enum class UrlPart { kHost, kZone, kPath, kFragment, kUserinfo };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: c has passed isHex. There is no error value; whatever is not a digit or a
// lower-case letter is treated as 'A' to 'F'.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Takes an unsigned char so that bytes from 0x80 up compare above 'z' and are refused on platforms
// where char is signed.
bool isUrlAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether an ASCII byte may stand unescaped in a host (":port" and "[ipv6]" included).
bool hostByteAllowed(unsigned char c) {
  if (isUrlAlnum(c)) return true;
  // '%', '/', '@', space and bytes from 0x80 up are not in the list. unescapes deals with percent
  // signs and non-ASCII bytes itself, and admits an escaped space in a zone.
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    default:
      return false;
  }
}

// Percent escapes must be well formed everywhere; a host may escape only non-ASCII bytes (and
// "%25"), and its plain ASCII bytes must be host bytes.
bool unescapes(std::string_view s, UrlPart part) {
  // The index moves by three over an escape and by one otherwise, so the hex digits of an escape
  // are not looked at again as plain bytes.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The length test comes first and keeps both digit reads in bounds: for a trailing "%2", i +
      // 2 equals the size and the text is refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      std::string_view escape = s.substr(i, 3);
      // A first digit below 8 means the escaped byte is ASCII. So "%41" is refused in a host,
      // while "%C3" passes because C is 12.
      if (part == UrlPart::kHost && unhex(s[i + 1]) < 8 && escape != "%25") return false;
      if (part == UrlPart::kZone) {
        // A zone may escape ASCII, but the decoded byte must itself be a host byte or a space:
        // "%2e" gives 2 * 16 + 14 = 46, a dot, and passes; "%2f" gives 47, a slash, and is
        // refused.
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (escape != "%25" && v != ' ' && !hostByteAllowed(v)) return false;
      }
      i += 3;
      continue;
    }
    // Plain bytes are restricted in hosts and zones only. Non-ASCII bytes may stand there
    // unescaped, and for the other parts this function checks nothing but the escapes.
    if ((part == UrlPart::kHost || part == UrlPart::kZone) && c < 0x80 && !hostByteAllowed(c)) {
      return false;
    }
    ++i;
  }
  return true;
}

// Expects the port with its leading colon, or nothing at all. This is a syntax check without a
// numeric range: a bare ":" passes, and so does ":99999".
bool validUrlPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Lets '%' through without looking at what follows, so parseUrl must also run unescapes over the
// same text. '@' is accepted because the authority is split at its last '@', which can leave
// earlier ones in here.
bool validUrlUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUrlAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;  // non-ASCII included
    }
  }
  return true;
}

// The host part of an authority (without userinfo), or nullopt when it is malformed.
std::optional<std::string> parseUrlHost(std::string_view host) {
  // A bracketed address contains colons of its own, so its port is sought after the closing
  // bracket and not at the last colon. In "[fe80::1]:8080" the port text is ":8080".
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validUrlPort(host.substr(close + 1))) return std::nullopt;
    // "%25" inside the brackets starts a zone, as in "[fe80::1%25en0]". Searching only up to the
    // bracket keeps a "%25" in the trailing text from being taken for one.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces cover the whole text: the address before the zone, the zone with its
      // "%25", and the bracket with any port. Only the middle one gets the looser escape rule, so
      // checking it all as kHost would refuse zones with escaped ASCII.
      if (!unescapes(host.substr(0, zone), UrlPart::kHost) ||
          !unescapes(host.substr(zone, close - zone), UrlPart::kZone) ||
          !unescapes(host.substr(close), UrlPart::kHost)) {
        return std::nullopt;
      }
      return std::string(host);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Only the text from the last colon on must look like a port. In "a:b:80" that is ":80"; the
    // earlier colon then passes as an ordinary host byte.
    if (!validUrlPort(host.substr(colon))) return std::nullopt;
  }
  // Also reached by a bracketed host without a zone. The returned text still holds the brackets
  // and the port.
  if (!unescapes(host, UrlPart::kHost)) return std::nullopt;
  return std::string(host);
}

// What isAbsoluteHttpUrl needs from a parsed URL. An empty scheme means a relative reference; the
// host is empty when there was no authority or an empty one. Path, query and fragment are not
// kept.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // as written, escapes not expanded (only emptiness matters here)
};

std::optional<ParsedUrl> parseUrl(std::string_view raw) {
  // The fragment goes first, so a '?', ':' or '/' after the '#' cannot affect how the rest is
  // split.
  size_t hash = raw.find('#');
  std::string_view fragment;
  if (hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  ParsedUrl url;
  std::string_view rest = raw;
  // Looks for a scheme: letters, then also digits, '+', '-' and '.', up to a colon. Meeting
  // another character, or the end of the text, before a colon means there is no scheme, and rest
  // stays the whole text.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit or sign, so the text is read as having none. It is not
      // refused here; the first-segment test below may still do that.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      for (char s : raw.substr(0, i)) {
        url.scheme.push_back(s >= 'A' && s <= 'Z' ? static_cast<char>(s + ('a' - 'A')) : s);
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  // Both branches leave rest ending just before the first '?'. The query is dropped, and its
  // escapes are not checked.
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!url.scheme.empty()) return url;  // opaque: no host
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Without a scheme, a colon in the first path segment would be ambiguous: "1a:b/c" is refused,
    // while "a/b:c" is accepted as a relative path.
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' divides userinfo from host, so "a@b@c" has userinfo "a@b" and host "c".
    size_t at = authority.rfind('@');
    auto host = parseUrlHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUrlUserinfo(userinfo) || !unescapes(userinfo, UrlPart::kUserinfo)) return std::nullopt;
    }
    url.host = std::move(*host);
  }
  if (!unescapes(rest, UrlPart::kPath) || !unescapes(fragment, UrlPart::kFragment)) return std::nullopt;
  return url;
}

// ---- the rules ----

Result<void> validateGatewayEndpoints(const v1::Params& p) {
  // The count is checked before any entry is parsed, which also bounds the pairwise duplicate
  // search below.
  if (static_cast<size_t>(p.gateway_endpoints_size()) > kMaxGatewayEndpoints) {
    return failf("gateway_endpoints has {} entries, at most {} allowed", p.gateway_endpoints_size(),
                 kMaxGatewayEndpoints);
  }
  std::vector<std::string_view> seen;
  for (const std::string& entry : p.gateway_endpoints()) {
    std::string_view trimmed = trimSpace(entry);
    if (trimmed.empty()) return fail("gateway_endpoints contains an empty entry");
    if (!isAbsoluteHttpUrl(trimmed)) {
      return failf("gateway endpoint {} must be an absolute http(s) URL", quote(entry));
    }
    for (std::string_view earlier : seen) {
      if (earlier == trimmed) return failf("gateway endpoint {} is listed twice", quote(trimmed));
    }
    seen.push_back(trimmed);
  }
  return {};
}

// For amounts that must be present. Absence is tested first, so value() is called only on an
// amount that is there.
bool absentOrNegative(const std::string& text) {
  Amount a = amountOf(text);
  return a.isAbsent() || a.value().isNegative();
}
// Makes no absence check of its own; fields whose rule also covers a missing amount go through
// absentOrNegative. The text must have passed checkAmounts, which Validate runs first.
bool negative(const std::string& text) { return amountOf(text).value().isNegative(); }

bool validGatewayPubkey(std::string_view key) {
  // One lower-case "0x" is optional. A leading "0X" is not stripped, and its 'X' then fails the
  // digit test.
  if (key.size() >= 2 && key.starts_with("0x")) key.remove_prefix(2);
  // The hex decoder would take a further "0x"/"0X"; here only hex digits are hex.
  for (char c : key) {
    if (!isHex(c)) return false;
  }
  auto bytes = hexDecode(key);
  // The accepted lengths are 66 or 130 hex digits after the prefix.
  return bytes && (bytes->size() == 33 || bytes->size() == 65);
}

Result<void> validateRetrievalSampleGates(const v1::Params& p) {
  // With no probes per epoch, the three relations below are not enforced.
  if (p.retrieval_probes_per_epoch() == 0) return {};
  // The most samples one miner can gather in a judging window; a larger minimum could never be
  // met. With 5 probes per epoch and an interval of 10 the window holds 50, so a minimum of 60 is
  // refused. A factor of 0 leaves only 0 as a valid minimum.
  uint64_t perWindow = uint64_t{p.retrieval_probes_per_miner_epoch()} *
                       uint64_t{p.retrieval_judge_interval_epochs()};
  if (p.retrieval_min_samples() > perWindow) {
    return failf(
        "retrieval_min_samples ({}) must be <= retrieval_probes_per_miner_epoch * "
        "retrieval_judge_interval_epochs ({})",
        p.retrieval_min_samples(), perWindow);
  }
  if (p.retrieval_min_samples_for_penalty() > perWindow) {
    return failf(
        "retrieval_min_samples_for_penalty ({}) must be <= retrieval_probes_per_miner_epoch * "
        "retrieval_judge_interval_epochs ({})",
        p.retrieval_min_samples_for_penalty(), perWindow);
  }
  // Together with the checks above this gives min_samples <= min_samples_for_penalty <= perWindow,
  // so a penalty never needs less evidence than a judgement.
  if (p.retrieval_min_samples_for_penalty() < p.retrieval_min_samples()) {
    return failf("retrieval_min_samples_for_penalty ({}) must be >= retrieval_min_samples ({})",
                 p.retrieval_min_samples_for_penalty(), p.retrieval_min_samples());
  }
  return {};
}

// Widens before adding. In 32 bits, 4294967295 + 1 + 0 would wrap to 0 and slip under a 10000
// limit.
uint64_t sum3(uint32_t a, uint32_t b, uint32_t c) {
  return uint64_t{a} + uint64_t{b} + uint64_t{c};
}

constexpr int64_t kDefaultSegmentSize = 4'194'304;

// Expects parameters that have been through checkAmounts and Normalize, as Validate arranges.
// Rules run from top to bottom and the first failure is returned, so the order decides which
// message a set with several faults gets.
Result<void> validateNormalized(const v1::Params& p) {
  if (auto ok = validateGatewayEndpoints(p); !ok) return ok;

  if (p.min_intent_size() < 1) return fail("min_intent_size must be positive");
  if (p.max_intent_size() < p.min_intent_size()) {
    return fail("max_intent_size must be >= min_intent_size");
  }
  // Needed besides the comparison above, which two equally small sizes would satisfy. The figures
  // in the message fit together: 900 receipts at 6 per segment make 150 segments.
  if (p.max_intent_size() < kDefaultSegmentSize) {
    return failf(
        "max_intent_size {} is below the default segment size {}: one intent could not hold a "
        "single default segment (receipts per segment {}, per-intent cap {}, max segments {})",
        p.max_intent_size(), kDefaultSegmentSize, 6, 900, 150);
  }
  if (p.default_data_shards() != 4 || p.default_parity_shards() != 2) {
    return failf("erasure shards are fixed at {}+{}", 4, 2);
  }
  if (Amount stake = amountOf(p.min_miner_stake()); !stake.value().isPositive()) {
    return fail("min_miner_stake must be positive");
  }
  if (p.epoch_interval_seconds() < 1) return fail("epoch_interval_seconds must be positive");
  if (p.target_block_time_seconds() > 60) {
    return failf("target_block_time_seconds must be <= {}", 60);
  }
  if (p.emission_decay_interval_seconds() < 86'400 ||
      p.emission_decay_interval_seconds() > 315'360'000) {
    return failf("emission_decay_interval_seconds must be in [{}, {}]", 86'400, 315'360'000);
  }
  if (p.emission_decay_horizon_years() == 0 || p.emission_decay_horizon_years() > 100) {
    return failf("emission_decay_horizon_years must be in [1, {}]", 100);
  }
  // The shares may add up to less than 10000, unlike the quality weights further down, which must
  // reach it exactly.
  if (sum3(p.foundation_share_bps(), p.validator_share_bps(), p.retrieval_share_bps()) > 10000) {
    return fail("shares exceed 10000 bps");
  }
  if (negative(p.proof_reward()) || negative(p.repair_reward())) {
    return fail("proof_reward and repair_reward must not be negative");
  }
  if (p.proof_failure_slash_bps() > 10000) return fail("proof_failure_slash_bps must be <= 10000");
  if (p.proof_failure_slash_cap_bps() > 10000) {
    return fail("proof_failure_slash_cap_bps must be <= 10000");
  }
  if (p.proof_failure_slash_cooldown_seconds() < 0) {
    return fail("proof_failure_slash_cooldown_seconds must not be negative");
  }
  if (p.max_deal_releases_per_epoch() > 10000) {
    return fail("max_deal_releases_per_epoch must be <= 10000");
  }
  if (absentOrNegative(p.miner_drain_fee_per_gib())) {
    return fail("miner_drain_fee_per_gib must be non-negative");
  }
  if (absentOrNegative(p.miner_drain_min_task_fee())) {
    return fail("miner_drain_min_task_fee must be non-negative");
  }
  if (p.miner_drain_tasks_per_round() == 0 || p.miner_drain_tasks_per_round() > 512) {
    return fail("miner_drain_tasks_per_round must be in [1,512]");
  }
  // per_round is at least 1 by now, so this lower bound also rules out an in-flight limit of 0.
  if (p.miner_drain_tasks_in_flight() < p.miner_drain_tasks_per_round() ||
      p.miner_drain_tasks_in_flight() > 4096) {
    return fail("miner_drain_tasks_in_flight must be >= per_round and <= 4096");
  }
  if (p.max_permanent_subsidies_per_block() == 0 || p.max_permanent_subsidies_per_block() > 10000) {
    return failf("max_permanent_subsidies_per_block must be in [1, {}]", 10000);
  }
  if (p.miner_cooldown_seconds() < 0) return fail("miner_cooldown_seconds must not be negative");
  // Zero is a switch and not a short lifetime, so the accepted values are 0 and 300 upwards; 299
  // is refused.
  if (p.miner_announce_ttl_seconds() != 0 && p.miner_announce_ttl_seconds() < 300) {
    return failf(
        "miner_announce_ttl_seconds must be 0 (disabled) or at least {}, below the miner announce "
        "interval",
        300);
  }
  if (p.miner_announce_min_free_interval_seconds() < 0) {
    return fail(
        "miner_announce_min_free_interval_seconds must not be negative (0 disables the spacing "
        "check)");
  }
  if (p.max_free_announces_per_epoch() > 1000) {
    return failf("max_free_announces_per_epoch must be <= {} (0 disables the fee exemption)", 1000);
  }
  // Applies only when both the allowance and the spacing are switched on. With an epoch of 3600
  // seconds, a spacing of 7200 is refused and one of 3600 still passes.
  if (p.max_free_announces_per_epoch() > 0 && p.miner_announce_min_free_interval_seconds() > 0 &&
      p.miner_announce_min_free_interval_seconds() > p.epoch_interval_seconds()) {
    return failf(
        "miner_announce_min_free_interval_seconds {} is longer than the epoch interval {}: the "
        "free announce allowance could never be used",
        p.miner_announce_min_free_interval_seconds(), p.epoch_interval_seconds());
  }
  if (p.auto_repair_min_failures() > 100) {
    return failf("auto_repair_min_failures must be <= {}", 100);
  }
  if (p.repair_deadline_seconds() < 1) return fail("repair_deadline_seconds must be positive");
  if (p.emission_floor_bps() > 5000) {
    return failf(
        "emission_floor_bps must be <= {}: both gates scale the span between the floor and "
        "10000, so a floor of 10000 pays the whole budget from the first block",
        5000);
  }
  if (p.emission_window_days() > 180) return failf("emission_window_days must be <= {}", 180);
  if (p.emission_ramp_seconds() > 3'153'600'000ULL) {
    return failf(
        "emission_ramp_seconds must be <= {}: the time gate casts the span to int64, and a larger "
        "value casts negative and pays the full budget from the first block",
        3'153'600'000ULL);
  }
  // These three may be zero while the ramp is off. The upper limits above hold either way, so a
  // disabled ramp cannot carry oversized values.
  if (p.emission_ramp_enabled()) {
    if (p.emission_full_bytes() == 0) {
      return fail("emission_full_bytes must be positive when the ramp is enabled");
    }
    if (p.emission_ramp_seconds() == 0) {
      return fail("emission_ramp_seconds must be positive when the ramp is enabled");
    }
    if (p.emission_window_days() == 0) {
      return fail("emission_window_days must be positive when the ramp is enabled");
    }
  }
  if (p.reward_capacity_bytes_per_kvl() > 1'099'511'627'776ULL) {
    return failf("reward_capacity_bytes_per_kvl must be <= {}", 1'099'511'627'776ULL);
  }
  if (p.boot_reward_bps() > 10000) return fail("boot_reward_bps must be <= 10000");
  if (p.boot_reward_bps() > 0 && p.boot_sunset_bytes() == 0) {
    return fail("boot_sunset_bytes must be positive while boot_reward_bps is positive");
  }
  // The comparison is strict, so at least one challenge per epoch lies outside the rotation slots;
  // 0 slots with 0 challenges is refused too.
  if (p.challenge_rotation_slots() >= p.epoch_challenges()) {
    return failf("challenge_rotation_slots ({}) must be < epoch_challenges ({})",
                 p.challenge_rotation_slots(), p.epoch_challenges());
  }
  if (p.newcomer_grace_challenges() > 1000) {
    return fail("newcomer_grace_challenges must be <= 1000");
  }
  if (p.degraded_recovery_proofs() > 100) return fail("degraded_recovery_proofs must be <= 100");
  if (p.degrade_after_failed_epochs() > 1000) {
    return fail("degrade_after_failed_epochs must be <= 1000");
  }
  if (p.retrieval_miss_bps() > 10000) return fail("retrieval_miss_bps must be <= 10000");
  if (p.retrieval_probes_per_miner_epoch() > 1000) {
    return fail("retrieval_probes_per_miner_epoch must be <= 1000");
  }
  if (p.retrieval_judge_interval_epochs() > 10000) {
    return fail("retrieval_judge_interval_epochs must be <= 10000");
  }
  if (p.retrieval_min_samples() > 100000) return fail("retrieval_min_samples must be <= 100000");
  // Suspension has to come at a strictly lower count of bad windows than degradation: 2 and 3
  // pass, 3 and 3 do not.
  if (p.retrieval_bad_windows_to_suspend() >= p.retrieval_bad_windows_to_degrade()) {
    return failf(
        "retrieval_bad_windows_to_suspend ({}) must be < retrieval_bad_windows_to_degrade ({})",
        p.retrieval_bad_windows_to_suspend(), p.retrieval_bad_windows_to_degrade());
  }
  if (p.retrieval_suspend_epochs() > 10000)
    return fail("retrieval_suspend_epochs must be <= 10000");
  if (p.retrieval_slash_bps() > 10000) return fail("retrieval_slash_bps must be <= 10000");
  // Placed after the caps on its inputs, so the window it computes is at most 1000 * 10000 =
  // 10,000,000 samples.
  if (auto ok = validateRetrievalSampleGates(p); !ok) return ok;
  if (p.recovery_free_proofs_per_epoch() > 10) {
    return fail("recovery_free_proofs_per_epoch must be <= 10");
  }
  if (p.free_proof_attempts_per_epoch() > 10000) {
    return failf("free_proof_attempts_per_epoch must be <= {} (0 disables the cap)", 10000);
  }
  if (p.free_maintenance_attempts_per_epoch() > 10000) {
    return failf("free_maintenance_attempts_per_epoch must be <= {} (0 disables the cap)", 10000);
  }
  if (negative(p.recovery_fee_advance_wei())) {
    return fail("recovery_fee_advance_wei must not be negative");
  }
  if (p.serving_stake_slack_bps() > 5000) return fail("serving_stake_slack_bps must be <= 5000");
  if (p.permanent_fund_injection_bps() > 10000) {
    return fail("permanent_fund_injection_bps must be <= 10000");
  }
  // Must be exact: 5000 + 3000 + 2000 passes, and a total of 9999 or 10001 fails.
  if (sum3(p.proof_weight_bps(), p.availability_weight_bps(), p.retrieval_weight_bps()) != 10000) {
    return fail("quality weights must sum to 10000 bps");
  }
  if (p.min_quality_multiplier_bps() > p.max_quality_multiplier_bps()) {
    return fail("min_quality_multiplier_bps must be <= max_quality_multiplier_bps");
  }
  // Since the minimum was just shown to be no larger than the maximum, this one cap bounds both.
  if (p.max_quality_multiplier_bps() > 30000) {
    return fail("max_quality_multiplier_bps must be <= 30000");
  }
  if (p.mining_reward_vesting_days() > 365) {
    return failf("mining_reward_vesting_days must be <= {}", 365);
  }
  if (p.validator_producer_share_bps() > 10000) {
    return fail("validator_producer_share_bps must be <= 10000");
  }
  if (absentOrNegative(p.base_fee_per_byte_per_day())) {
    return fail("base_fee_per_byte_per_day must be set and not negative");
  }
  if (absentOrNegative(p.fixed_fee_per_intent())) {
    return fail("fixed_fee_per_intent must be set and not negative");
  }
  if (negative(p.create_intent_fee_per_gib())) {
    return fail("create_intent_fee_per_gib must not be negative");
  }
  if (negative(p.min_cancellation_fee())) return fail("min_cancellation_fee must not be negative");
  if (p.cancellation_fee_bps() > 10000) return fail("cancellation_fee_bps must be <= 10000");
  if (p.voluntary_cancellation_fee_bps() > 10000) {
    return fail("voluntary_cancellation_fee_bps must be <= 10000");
  }
  if (p.early_termination_fee_bps() > 10000) {
    return fail("early_termination_fee_bps must be <= 10000");
  }
  // Keeps a voluntary cancellation from being cheaper in basis points than an ordinary one; equal
  // rates are allowed.
  if (p.voluntary_cancellation_fee_bps() < p.cancellation_fee_bps()) {
    return failf("voluntary_cancellation_fee_bps ({}) must be >= cancellation_fee_bps ({})",
                 p.voluntary_cancellation_fee_bps(), p.cancellation_fee_bps());
  }
  // min_intent_size is positive by now, so the unsigned comparison is exact.
  if (p.max_pending_bytes() < static_cast<uint64_t>(p.min_intent_size())) {
    return fail("max_pending_bytes must be >= min_intent_size");
  }
  if (p.retrieval_probes_per_epoch() > 1800) {
    return failf("retrieval_probes_per_epoch must be <= {}", 1800);
  }
  if (p.retrieval_probe_budget_per_block() > 300) {
    return failf("retrieval_probe_budget_per_block must be <= {}", 300);
  }
  if (p.retrieval_probe_deadline_seconds() < 1) {
    return fail("retrieval_probe_deadline_seconds must be positive");
  }
  // With the lower bound of 1 above, this strict comparison means an epoch interval of 1 second
  // cannot pass, although the earlier rule on that field accepts it.
  if (p.retrieval_probe_deadline_seconds() >= p.epoch_interval_seconds()) {
    return fail("retrieval_probe_deadline_seconds must be < epoch_interval_seconds");
  }
  if (p.proof_deadline_seconds() < 1) return fail("proof_deadline_seconds must be positive");
  if (p.delivery_failure_threshold() == 0) return fail("delivery_failure_threshold must be >= 1");
  if (p.delivery_failure_suspend_seconds() < 0) {
    return fail("delivery_failure_suspend_seconds must be >= 0");
  }
  if (p.delivery_report_max_per_window() == 0) {
    return fail("delivery_report_max_per_window must be >= 1");
  }
  // The key is optional: an empty one skips the format check.
  if (!p.delivery_report_gateway_pubkey().empty() &&
      !validGatewayPubkey(p.delivery_report_gateway_pubkey())) {
    return fail("delivery_report_gateway_pubkey must be 33/65-byte hex secp256k1");
  }
  return {};
}

}  // namespace

bool isAbsoluteHttpUrl(std::string_view text) {
  auto url = parseUrl(text);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

// Success means that the normalised form of params obeys the rules. The caller's message stays as
// it was, so a caller that wants the normalised values has to call Normalize itself.
Result<void> Validate(const v1::Params& params) {
  // The rules read amounts as numbers; text that is no amount is refused, not thrown on.
  if (auto amounts = checkAmounts(params); !amounts) return amounts;
  v1::Params copy = params;
  Normalize(copy);
  return validateNormalized(copy);
}

// Zero is accepted, and so is a duration exactly equal to the cap.
Result<void> ValidateDuration(int64_t durationSeconds) {
  if (durationSeconds < 0) return fail("duration must not be negative");
  if (durationSeconds > kMaxIntentDurationSeconds) {
    return failf("duration {} exceeds the {} second cap", durationSeconds,
                 kMaxIntentDurationSeconds);
  }
  return {};
}

}  // namespace korvel::storage
