// korvel-devnet: the real chain modules on the chain test host behind a loopback gateway and
// chain node, a block every -block-interval. A fresh chain mints the genesis supply into the
// reward pools (the foundation and retrieval releases go to -foundation-address and
// -retrieval-address) and funds the accounts of the keys in -fund-key-file; it prints where its
// two faces listen, and runs until SIGINT or SIGTERM. With -genesis it starts from a genesis file
// (its chain id, time, first height and app state, imported at its last block time) and mints
// nothing: the file's supply and accounts are the chain's. With -export-genesis it writes its
// state as one when it stops, to be started from again.
//
//   korvel-devnet [-fund-key-file PATH]... [-chain-id ID] [-block-interval 1s]
//                 [-epoch-seconds N] [-proof-deadline-seconds N] [-loopback-host NAME]...
//                 [-foundation-address ADDR] [-retrieval-address ADDR]
//                 [-genesis PATH] [-export-genesis PATH]
//
// Output, one line each: "gateway=<url>", "chain-rpc=<url>".

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "crypto/secp256k1.h"
#include "math/int.h"
#include "testing/devnet/devnet.h"
#include "util/files.h"

namespace {

using korvel::math::Int;

constexpr std::string_view kUsage =
    "usage: korvel-devnet [-fund-key-file PATH]... [-chain-id ID] [-block-interval 1s]\n"
    "                     [-epoch-seconds N] [-proof-deadline-seconds N] [-loopback-host NAME]...\n"
    "                     [-foundation-address ADDR] [-retrieval-address ADDR]\n"
    "                     [-genesis PATH] [-export-genesis PATH]\n";

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

int fatal(const std::string& message) {
  std::cerr << "korvel-devnet: " << message << "\n";
  return 1;
}

// "250ms", "1s", "2": a positive whole number of milliseconds or seconds.
std::optional<std::chrono::milliseconds> parseInterval(const std::string& text) {
  size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string unit = text.substr(used);
  if (n <= 0) return std::nullopt;
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "s" || unit.empty()) return std::chrono::seconds(n);
  return std::nullopt;
}

std::optional<int64_t> parsePositive(const std::string& text) {
  try {
    size_t used = 0;
    const long long n = std::stoll(text, &used);
    if (used != text.size() || n <= 0) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  korvel::testing::DevnetOptions options;
  auto params = korvel::testing::devnetParams();
  std::vector<std::string> keyFiles;
  std::string exportPath;
  // Flags whose value a genesis file carries, as given.
  std::vector<std::string> fileSettings;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string& v = args[++i];
    if (a == "-fund-key-file") {
      keyFiles.push_back(v);
    } else if (a == "-chain-id") {
      options.chainId = v;
      fileSettings.push_back(a);
    } else if (a == "-foundation-address") {
      options.foundationAddress = v;
      fileSettings.push_back(a);
    } else if (a == "-retrieval-address") {
      options.retrievalAddress = v;
      fileSettings.push_back(a);
    } else if (a == "-genesis") {
      options.genesisFile = v;
    } else if (a == "-export-genesis") {
      exportPath = v;
    } else if (a == "-loopback-host") {
      options.loopbackHosts.insert(v);
    } else if (a == "-block-interval") {
      auto d = parseInterval(v);
      if (!d) return std::cerr << kUsage, 2;
      options.blockInterval = *d;
    } else if (a == "-epoch-seconds" || a == "-proof-deadline-seconds") {
      auto n = parsePositive(v);
      if (!n) return std::cerr << kUsage, 2;
      fileSettings.push_back(a);
      if (a == "-epoch-seconds") {
        params.set_epoch_interval_seconds(*n);
      } else {
        params.set_proof_deadline_seconds(*n);
      }
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (!options.genesisFile.empty() && !fileSettings.empty()) {
    std::cerr << "korvel-devnet: " << fileSettings.front()
              << " cannot be used with -genesis: the genesis file sets the chain id, the storage"
                 " parameters and the reward recipients\n";
    return 2;
  }
  options.params = params;

  // The signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto net = korvel::testing::Devnet::start(options);
  if (!net) return fatal(net.error().text());

  for (const auto& keyFile : keyFiles) {
    if ((*net)->fromGenesisFile()) {
      // The file's balances are the chain's: a restart mints nothing.
      std::cerr << "korvel-devnet: not funding the key in " << keyFile
                << ": the chain was started from a genesis file\n";
      continue;
    }
    std::ifstream in(keyFile);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return fatal("cannot read " + keyFile);
    auto key = korvel::Secp256k1PrivateKey::fromHex(trim(text.str()));
    if (!key) return fatal("key in " + keyFile + ": " + key.error().text());
    const auto eth = korvel::ethAddress(key->publicKey());
    const korvel::BytesView account(eth.data(), eth.size());
    // 10,000 KVL: the stake and years of proof fees.
    if (auto r = (*net)->fund(account, Int(10'000) * Int(10).pow(18)); !r) {
      return fatal("fund: " + r.error().text());
    }
    std::cerr << "korvel-devnet: funded " << korvel::chain::accAddressToBech32(account) << "\n";
  }

  std::cout << "gateway=" << (*net)->gatewayUrl() << "\n"
            << "chain-rpc=" << (*net)->chainRpcUrl() << "\n"
            << std::flush;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::cerr << "korvel-devnet: stopping\n";
  if (!exportPath.empty()) {
    auto file = (*net)->exportGenesisFile();
    if (!file) return fatal("export genesis: " + file.error().text());
    if (auto r = korvel::durableReplace(exportPath, std::string_view(*file), 0644); !r) {
      return fatal("export genesis: " + r.error().text());
    }
    std::cerr << "korvel-devnet: wrote " << exportPath << " at height " << (*net)->height() << "\n";
  }
  return 0;
}
