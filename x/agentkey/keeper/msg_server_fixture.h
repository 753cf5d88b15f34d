#pragma once
// Test fixture: the keeper fixture with a second keeper over every platform keeper of the test
// host (authorization, fee grants, router, EVM), the spend authorization registered, and
// messages run on a branch kept only when they succeed, as the host runs them.

#include <string>

#include "chain/coins.h"
#include "crypto/secp256k1.h"
#include "korvel/agentkey/v1/authz.pb.h"
#include "util/hex.h"
#include "x/agentkey/keeper/keeper_fixture.h"
#include "x/agentkey/keeper/msg_server.h"
#include "x/agentkey/types/authorization.h"

namespace korvel::agentkey::testing {

// A secp256k1 key from a small seed, and its compressed public key in hex.
inline std::string agentPublicKey(uint8_t seed) {
  Bytes secret(32, 0);
  secret[31] = seed;
  return hexEncode(Secp256k1PrivateKey::fromBytes(secret)->publicKey().compressed());
}

inline constexpr int64_t kFunds = 1'000'000;

class AgentKeyMsgTest : public AgentKeyKeeperTest {
 protected:
  AgentKeyMsgTest()
      : full_(storeKey_,
              PlatformKeepers{.accounts = &host_.accounts(),
                              .bank = &host_.bank(),
                              .authz = &host_.authz(),
                              .feeGrant = &host_.feeGrant(),
                              .router = &host_.router(),
                              .evm = &host_.evm()},
              bech(0xa0), "akvl"),
        server_(full_) {
    host_.registry().registerImplementation<v1::KorvelSpendAuthorization>(
        chain::kAuthorizationInterface);
    host_.authz().registerAuthorizationType(v1::KorvelSpendAuthorization::default_instance(),
                                            MakeKorvelSpendAuthorization);
    EXPECT_TRUE(host_.fund(master_, chain::Coins::of("akvl", kFunds)));
    // Small fees, so that charges show in the master's balance.
    v1::Params p = keeper_.GetParams(ctx());
    p.mutable_service_fees()->set_register_("2");
    p.mutable_service_fees()->set_update("3");
    p.mutable_service_fees()->set_revoke("5");
    EXPECT_TRUE(keeper_.SetParams(ctx(), p));
  }

  // The handler's answer; its writes and events are kept only on success.
  template <class Resp, class Msg>
  Result<Resp> run(Result<Resp> (MsgServer::*handler)(chain::Context&, const Msg&) const,
                   const Msg& msg) {
    chain::Branch branch = ctx().CacheContext();
    Result<Resp> r = (server_.*handler)(branch.ctx(), msg);
    if (r) branch.commit();
    return r;
  }

  v1::MsgRegisterAgentKey registration(uint8_t seed, std::vector<std::string> permissions = {},
                                       std::string total = "-1", std::string daily = "-1") {
    v1::MsgRegisterAgentKey m;
    m.set_master(chain::accAddressToBech32(master_));
    m.set_public_key(agentPublicKey(seed));
    for (auto& p : permissions) m.add_permissions(p);
    m.set_total_limit(std::move(total));
    m.set_daily_limit(std::move(daily));
    return m;
  }
  // Registers and answers the agent's bech32 address.
  std::string registerKey(const v1::MsgRegisterAgentKey& m) {
    auto r = run(&MsgServer::RegisterAgentKey, m);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->agent_address() : std::string();
  }

  Bytes master_ = account(0x11);
  Keeper full_;
  MsgServer server_;
};

}  // namespace korvel::agentkey::testing
