// korvel-devnet-user: a user of a devnet (or any chain with its gateway and node) on the command
// line. "store" erasure-codes a file 4+2 into a deal: it waits until enough miners are
// placeable, creates the intent, uploads every shard to its assigned miner with the upload
// client (the gateway's upload plan, then libp2p or the gateway's fallback), commits the miners'
// receipts in one batch and finalizes the deal; it prints "intent=<id>". "read" prints a deal as
// the chain holds it; "terminate" ends one. The key file holds the user's secp256k1 key in hex,
// as korvel-devnet's -fund-key-file does.
//
//   korvel-devnet-user -gateway URL -chain-rpc URL -key-file PATH
//                      store FILE [-duration-seconds N] [-wait-miners N] [-wait 60s]
//                      | read INTENT | terminate INTENT

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "crypto/secp256k1.h"
#include "testing/devnet_user/user_driver.h"
#include "util/files.h"

namespace {

using korvel::testing::UserDriver;
using korvel::testing::UserDriverOptions;

// Printed with exit code 2 when the arguments do not parse; failures at run time go through fatal
// and exit with 1.
constexpr std::string_view kUsage =
    "usage: korvel-devnet-user -gateway URL -chain-rpc URL -key-file PATH\n"
    "                          store FILE [-duration-seconds N] [-wait-miners N] [-wait 60s]\n"
    "                          | read INTENT | terminate INTENT\n";

// Whole files are held in memory and coded at once.
constexpr size_t kMaxFileBytes = 64u << 20;

int fatal(const std::string& message) {
  std::cerr << "korvel-devnet-user: " << message << "\n";
  return 1;
}
// Messages go to stderr so that stdout carries only results, such as the "intent=" line a script
// may read.
void progress(const std::string& message) {
  std::cerr << "korvel-devnet-user: " << message << "\n";
}

// Key files usually end in a newline, which must go before the hex is parsed. Text of blanks alone
// becomes empty.
std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::optional<int64_t> parsePositive(const std::string& text) {
  try {
    size_t used = 0;
    const long long n = std::stoll(text, &used);
    // stoll stops at the first character it cannot use: for "12x" it returns 12 with used = 2, and
    // the length check refuses it. Empty or overflowing text throws and ends in nullopt as well.
    if (used != text.size() || n <= 0) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "90s", "2m", "45": whole seconds or minutes.
std::optional<std::chrono::seconds> parseWait(const std::string& text) {
  // One unit letter is cut off and the rest must be a whole number: "2m" gives 2 * 60 = 120
  // seconds and "45" gives 45. "5ms" loses its "s", leaves "5m" and is refused, as is a bare "s".
  std::string digits = text;
  int64_t unit = 1;
  if (!digits.empty() && (digits.back() == 's' || digits.back() == 'm')) {
    unit = digits.back() == 'm' ? 60 : 1;
    digits.pop_back();
  }
  auto n = parsePositive(digits);
  if (!n) return std::nullopt;
  return std::chrono::seconds(*n * unit);
}

struct Args {
  std::string gateway;
  std::string chainRpc;
  std::string keyFile;
  std::string command;
  std::string target;  // the file of "store", the intent of the others
  int64_t durationSeconds = 86'400;
  int64_t waitMiners = 1;
  std::chrono::seconds wait{60};
};

// Flags and positionals may be mixed in any order; nullopt stands for every kind of bad input, and
// main answers it with the usage text.
std::optional<Args> parseArgs(const std::vector<std::string>& args) {
  Args a;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (!flag.starts_with("-")) {
      positional.push_back(flag);
      continue;
    }
    // Each flag takes a value, so one at the very end is an error. The value is consumed here
    // unseen, which means it may itself begin with a dash.
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& v = args[++i];
    if (flag == "-gateway") {
      a.gateway = v;
    } else if (flag == "-chain-rpc") {
      a.chainRpc = v;
    } else if (flag == "-key-file") {
      a.keyFile = v;
    } else if (flag == "-duration-seconds" || flag == "-wait-miners") {
      auto n = parsePositive(v);
      if (!n) return std::nullopt;
      (flag == "-duration-seconds" ? a.durationSeconds : a.waitMiners) = *n;
    } else if (flag == "-wait") {
      auto d = parseWait(v);
      if (!d) return std::nullopt;
      a.wait = *d;
    } else {
      return std::nullopt;
    }
  }
  // Exactly two positionals are needed, the command and its target, and the three connection flags
  // have no default.
  if (positional.size() != 2 || a.gateway.empty() || a.chainRpc.empty() || a.keyFile.empty()) {
    return std::nullopt;
  }
  a.command = positional[0];
  a.target = positional[1];
  // main relies on this check: whatever is neither "store" nor "read" is treated there as
  // "terminate".
  if (a.command != "store" && a.command != "read" && a.command != "terminate") return std::nullopt;
  return a;
}

// Placement needs announced miners; a miner just started may not be one yet.
korvel::Result<void> waitForMiners(const korvel::Context& ctx, const UserDriver& driver,
                                   int64_t want, std::chrono::seconds within) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + within;
  bool told = false;
  while (true) {
    // A failed query is not final: it is tried again until the deadline, and only the last error
    // is reported. Since the query comes before the time check, miners that are ready at the last
    // moment still count.
    auto n = driver.placeableMiners(ctx);
    if (n && *n >= want) return {};
    if (std::chrono::steady_clock::now() >= until) {
      if (!n) return korvel::fail(n.error());
      return korvel::failf("{} placeable miner(s) after {} s; {} wanted", *n, within.count(), want);
    }
    // Said once, and only if there is something to wait for, not at each half-second poll.
    if (!told) {
      progress(fmt::format("waiting for {} placeable miner(s)", want));
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

int store(const korvel::Context& ctx, UserDriver& driver, const Args& a) {
  std::error_code ec;
  // The size is taken before reading, so an oversized file is refused without being loaded. A file
  // of exactly kMaxFileBytes, 67,108,864 bytes, still passes.
  const auto size = std::filesystem::file_size(a.target, ec);
  if (ec) return fatal(fmt::format("{}: {}", a.target, ec.message()));
  if (size > kMaxFileBytes) {
    return fatal(fmt::format("{} has {} bytes; this driver stores at most {}", a.target, size,
                             kMaxFileBytes));
  }
  auto file = korvel::readFile(a.target);
  if (!file) return fatal(fmt::format("read {}: {}", a.target, file.error().text()));
  // Waiting comes before createIntent, so a timeout here leaves no intent behind.
  if (auto r = waitForMiners(ctx, driver, a.waitMiners, a.wait); !r) return fatal(r.error().text());
  // Only the last path component goes into the intent; the local directories stay out of it.
  const std::string name = std::filesystem::path(a.target).filename().string();
  // The steps of UserDriver::store are called one by one to report between them. The id is shown
  // before the upload starts, so if a later step fails the user can still read or terminate the
  // intent.
  auto id = driver.createIntent(ctx, name, *file);
  if (!id) return fatal(id.error().text());
  progress(fmt::format("intent {} created for {} ({} bytes)", *id, name, file->size()));
  auto receipts = driver.uploadAll(ctx, *id);
  if (!receipts) return fatal(receipts.error().text());
  progress(fmt::format("uploaded {} shards; the miners' receipts are in hand", receipts->size()));
  if (auto r = driver.commit(ctx, *id, *receipts); !r) return fatal(r.error().text());
  progress("receipts committed");
  if (auto r = driver.finalize(ctx, *id); !r) return fatal(r.error().text());
  auto deal = driver.readDeal(ctx, *id);
  if (!deal) return fatal(deal.error().text());
  progress(
      fmt::format("deal finalized: status {}, storage {}", deal->status(), deal->storage_status()));
  // Reached only when every step and the final read succeeded, so this line on stdout marks a
  // stored deal.
  std::cout << "intent=" << *id << "\n" << std::flush;
  return 0;
}

// Needs only the intent id, so it also works for deals made by another run or another user's key.
int read(const korvel::Context& ctx, const UserDriver& driver, const Args& a) {
  auto deal = driver.readDeal(ctx, a.target);
  if (!deal) return fatal(deal.error().text());
  std::cout << "intent: " << deal->intent_id() << "\n"
            << "user: " << deal->user() << "\n"
            << "file: " << deal->file_name() << " (" << deal->file_size() << " bytes)\n"
            << "status: " << deal->status() << "\n"
            << "storage status: " << deal->storage_status() << "\n"
            << "expires at (unix): " << deal->expires_at_unix() << "\n"
            << "paid fee (wei): " << (deal->paid_fee().empty() ? "0" : deal->paid_fee()) << "\n"
            << "assignments: " << deal->assignments_size() << "\n";
  // One line for each assigned shard, in the order the chain returns them.
  for (const auto& s : deal->assignments()) {
    std::cout << fmt::format("  segment {} shard {}: {} ({} bytes, {})\n", s.segment_index(),
                             s.shard_index(), s.miner_address(), s.shard_size(), s.shard_hash());
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace

// Local input is checked first: the arguments and the key must be good before the node is
// contacted.
int main(int argc, char** argv) {
  const auto args = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) {
    std::cerr << kUsage;
    return 2;
  }
  auto keyText = korvel::readFile(args->keyFile);
  if (!keyText) return fatal(fmt::format("read {}: {}", args->keyFile, keyText.error().text()));
  auto key = korvel::Secp256k1PrivateKey::fromHex(trim(korvel::toString(*keyText)));
  if (!key) return fatal(fmt::format("key in {}: {}", args->keyFile, key.error().text()));

  const korvel::Context ctx;
  UserDriverOptions options;
  options.gateway = args->gateway;
  options.chainRpc = args->chainRpc;
  options.durationSeconds = args->durationSeconds;
  // The chain id is asked from the node rather than given as a flag. options.evmChainId stays 0,
  // so create derives it from this id.
  auto chainId = korvel::miner::ChainQueryClient(args->chainRpc).chainID(ctx);
  if (!chainId) return fatal(fmt::format("chain id: {}", chainId.error().text()));
  options.chainId = *chainId;
  auto driver = UserDriver::create(options, *key);
  if (!driver) return fatal(driver.error().text());

  // parseArgs has admitted three commands only, so what falls through these two lines is
  // "terminate".
  if (args->command == "store") return store(ctx, **driver, *args);
  if (args->command == "read") return read(ctx, **driver, *args);
  if (auto r = (*driver)->terminate(ctx, args->target); !r) return fatal(r.error().text());
  progress(fmt::format("deal {} terminated", args->target));
  return 0;
}
