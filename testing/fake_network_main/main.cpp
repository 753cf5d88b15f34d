// korvel-fake-network: the loopback fake gateway and chain node, standalone. It funds the
// account of the key in -fund-key-file, prints where its two faces listen, and runs until
// SIGINT or SIGTERM. A development aid: nothing it holds is real.
//
//   korvel-fake-network [-fund-key-file PATH] [-chain-id ID]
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

#include <fmt/format.h>

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "crypto/secp256k1.h"
#include "math/int.h"
#include "testing/fake_network/fake_network.h"

namespace {

using korvel::math::Int;

constexpr std::string_view kUsage =
    "usage: korvel-fake-network [-fund-key-file PATH] [-chain-id ID]\n";

// Small enough that a miner on any development machine can declare it.
constexpr char kMiningParams[] =
    R"({"min_miner_stake":"1000000000000000000000","min_miner_capacity_bytes":1000000000,)"
    R"("reward_capacity_bytes_per_kvl":1000000000})";

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

int fatal(const std::string& message) {
  std::cerr << "korvel-fake-network: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile;
  // The testnet preset, so the daemon knows its EVM chain id.
  std::string chainId = "korvel-testnet";
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-fund-key-file" || a == "-chain-id") && i + 1 < args.size()) {
      (a == "-chain-id" ? chainId : keyFile) = args[++i];
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }

  // The signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  korvel::testing::FakeNetwork net(chainId);
  net.setMiningParamsJson(kMiningParams);

  if (!keyFile.empty()) {
    std::ifstream in(keyFile);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return fatal("cannot read " + keyFile);
    auto key = korvel::Secp256k1PrivateKey::fromHex(trim(text.str()));
    if (!key) return fatal("key in " + keyFile + ": " + key.error().text());
    const auto eth = korvel::ethAddress(key->publicKey());
    const std::string address =
        korvel::chain::accAddressToBech32(korvel::BytesView(eth.data(), eth.size()));
    // 10,000 KVL: the stake and years of proof fees.
    net.addAccount(address, 1, 0, Int(10'000) * Int(10).pow(18));
    std::cerr << "korvel-fake-network: funded " << address << "\n";
  }

  std::cout << "gateway=" << net.gatewayUrl() << "\n"
            << "chain-rpc=" << net.chainRpcUrl() << "\n"
            << std::flush;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::cerr << "korvel-fake-network: stopping\n";
  return 0;
}
