/*
 * Builds each store key from a prefix byte and raw text or an 8-byte time, and splits time keys
 * again. The file-local helpers own the layouts; the public functions only choose the prefix and
 * the order of the parts. Index keys and their scan prefixes go through the same helper, so a scan
 * prefix is by construction the beginning of every key it should find.
 */
#include "x/korvel/types/keys.h"

#include "util/endian.h"

namespace korvel::moderation {

namespace {

Bytes prefixed(uint8_t prefix, std::string_view text) {
  Bytes out{prefix};
  append(out, asBytes(text));
  return out;
}

// The closing 0x00 keeps a scan exact: "i1" gives 06 69 31 00, while a key of "i10" has 30 in the
// last of those places.
Bytes separated(uint8_t prefix, std::string_view first) {
  Bytes out = prefixed(prefix, first);
  out.push_back(0x00);
  return out;
}

// The second text runs to the end of the key and so needs no terminator.
Bytes separated(uint8_t prefix, std::string_view first, std::string_view second) {
  Bytes out = separated(prefix, first);
  append(out, asBytes(second));
  return out;
}

// Big-endian bytes make the store's byte order match numeric order for times from zero up: 255
// ends in 00 ff and sorts before 256, ending in 01 00.
Bytes timed(uint8_t prefix, int64_t timeUnix, std::string_view id) {
  Bytes out{prefix};
  putBEInt64(out, timeUnix);
  append(out, asBytes(id));
  return out;
}

}  // namespace

Bytes SingletonKey(uint8_t key) { return Bytes{key}; }
Bytes RecordKey(std::string_view intentId) { return prefixed(kRecordPrefix, intentId); }
Bytes BlacklistKey(std::string_view intentId) { return prefixed(kBlacklistPrefix, intentId); }
Bytes ReportKey(std::string_view reportId) { return prefixed(kReportPrefix, reportId); }
Bytes DepositKey(std::string_view reporter) { return prefixed(kDepositPrefix, reporter); }
Bytes PayloadExpiryKey(int64_t expiresAtUnix, std::string_view reportId) {
  return timed(kPayloadExpiryPrefix, expiresAtUnix, reportId);
}
Bytes ReportByIntentKey(std::string_view intentId, std::string_view reportId) {
  return separated(kReportByIntentPrefix, intentId, reportId);
}
Bytes ReportByReporterKey(std::string_view reporter, std::string_view reportId) {
  return separated(kReportByReporterPrefix, reporter, reportId);
}
Bytes ReportByStatusKey(std::string_view status, std::string_view reportId) {
  return separated(kReportByStatusPrefix, status, reportId);
}
Bytes RecordByStatusKey(std::string_view status, std::string_view intentId) {
  return separated(kRecordByStatusPrefix, status, intentId);
}
Bytes FreezeExpiryKey(int64_t expiresAtUnix, std::string_view intentId) {
  return timed(kFreezeExpiryPrefix, expiresAtUnix, intentId);
}

Bytes ReportByIntentScanPrefix(std::string_view intentId) {
  return separated(kReportByIntentPrefix, intentId);
}
Bytes ReportByReporterScanPrefix(std::string_view reporter) {
  return separated(kReportByReporterPrefix, reporter);
}
Bytes ReportByStatusScanPrefix(std::string_view status) {
  return separated(kReportByStatusPrefix, status);
}
Bytes RecordByStatusScanPrefix(std::string_view status) {
  return separated(kRecordByStatusPrefix, status);
}

std::optional<TimeKey> parseTimeKey(BytesView key) {
  // One prefix byte plus eight time bytes; a key of exactly 9 bytes is valid and yields an empty
  // id. The prefix value is not compared, so callers pass only time-ordered keys.
  if (key.size() < 9) return std::nullopt;
  auto t = readBEInt64(key.subspan(1, 8));
  if (!t) return std::nullopt;
  return TimeKey{*t, toString(key.subspan(9))};
}

}  // namespace korvel::moderation
