/*
 * Tests the keeper against a real store on the chain test host: parameter defaults, agent keys
 * with their master index, encryption keys, the service fee, and the mutableKey check. Several
 * cases write or remove raw store entries beside the keeper's own calls, to reach states that
 * SetKey and SetParams would not produce. The fixture gives each test a fresh host with an open
 * block, so no test relies on another's records.
 */
#include "x/agentkey/keeper/keeper.h"

#include <gtest/gtest.h>

#include "chain/codec.h"
#include "util/hex.h"
#include "x/agentkey/keeper/keeper_fixture.h"
#include "x/agentkey/keeper/keys.h"
#include "x/agentkey/keeper/mutable_key.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/params.h"

namespace korvel::agentkey {
namespace {

using testing::AgentKeyKeeperTest;
using testing::bech;
using testing::keyOf;

TEST_F(AgentKeyKeeperTest, ParamsDefaultsAndStoredSets) {
  EXPECT_EQ(keeper_.GetParams(ctx()).SerializeAsString(), DefaultParams().SerializeAsString());
  const uint8_t key[] = {kParamsKey};
  // Both bytes have the varint continuation bit set, so the first field tag never ends and the
  // record cannot be decoded. The read then falls back to the defaults instead of failing.
  keeper_.store(ctx()).set(key, asBytes("\xff\xff"));
  EXPECT_EQ(keeper_.GetParams(ctx()).max_keys_per_master(), 128u);

  v1::Params stored;
  // A stored zero here survives the read, while max_tokens_per_key, which is left unset, comes
  // back as its default of 128.
  stored.set_max_permissions(0);
  stored.set_max_keys_per_master(2);
  ASSERT_TRUE(keeper_.SetParams(ctx(), stored));
  v1::Params read = keeper_.GetParams(ctx());
  EXPECT_EQ(read.max_permissions(), 0u);
  EXPECT_EQ(read.max_keys_per_master(), 2u);
  EXPECT_EQ(read.max_tokens_per_key(), 128u);
  EXPECT_EQ(read.service_fees().register_(), "100000000000000000");
  // Stored as given.
  v1::Params raw;
  // Decodes the bytes without the keeper, to show that the 128 seen above came from the read and
  // was not saved.
  ASSERT_TRUE(chain::unmarshal(*keeper_.store(ctx()).get(key), raw));
  EXPECT_EQ(raw.max_tokens_per_key(), 0u);
}

TEST_F(AgentKeyKeeperTest, KeysAndTheMasterIndex) {
  const std::string master = bech(1);
  // Written out of address order, so the sorted result below can come only from the order of the
  // index and not from the order of the writes.
  ASSERT_TRUE(keeper_.SetKey(ctx(), keyOf("agent-b", master, {}, 2)));
  ASSERT_TRUE(keeper_.SetKey(ctx(), keyOf("agent-a", master, {}, 1)));
  auto revoked = keyOf("agent-c", master, {}, 3);
  revoked.set_status("revoked");
  ASSERT_TRUE(keeper_.SetKey(ctx(), revoked));
  ASSERT_TRUE(keeper_.SetKey(ctx(), keyOf("agent-z", bech(2), {}, 1)));

  EXPECT_EQ(toString(*keeper_.store(ctx()).get(MasterKeyStoreKey(master, "agent-a"))), "agent-a");
  std::vector<std::string> seen;
  keeper_.IterateKeysByMaster(ctx(), master, [&](const v1::AgentKey& k) {
    seen.push_back(k.address());
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"agent-a", "agent-b", "agent-c"}));
  EXPECT_EQ(keeper_.CountKeysFor(ctx(), master), 3u);
  // The highest ordinal, 3, belongs to the revoked key, so the next is 4: revoking a key does not
  // free its number. A master without keys starts at 1.
  EXPECT_EQ(keeper_.NextKeyOrdinal(ctx(), master), 4u);
  EXPECT_EQ(keeper_.NextKeyOrdinal(ctx(), bech(3)), 1u);

  // Another form of the master finds nothing.
  std::string upper = master;
  // Upper-case bech32 and the hex form denote the same account, but the index is keyed by the text
  // itself, so callers must pass the master exactly as it was stored.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(keeper_.CountKeysFor(ctx(), upper), 0u);
  EXPECT_EQ(keeper_.CountKeysFor(ctx(), "0x" + hexEncode(testing::account(1))), 0u);

  // An index entry whose record is gone is skipped and not counted.
  keeper_.store(ctx()).remove(KeyStoreKey("agent-b"));
  EXPECT_EQ(keeper_.CountKeysFor(ctx(), master), 2u);

  std::vector<std::string> all;
  keeper_.IterateKeys(ctx(), [&](const v1::AgentKey& k) {
    all.push_back(k.address());
    // Returning true stops the walk at agent-c, so agent-z is not visited; agent-b is missing
    // because its record was removed above.
    return k.address() == "agent-c";
  });
  EXPECT_EQ(all, (std::vector<std::string>{"agent-a", "agent-c"}));
  EXPECT_FALSE(keeper_.GetKey(ctx(), "AGENT-A"));
}

TEST_F(AgentKeyKeeperTest, EncryptionKeysAreReplaced) {
  ASSERT_TRUE(keeper_.SetEncryptionKey(ctx(), "owner-1", "ab", 5));
  // The second write for the same owner replaces both the key and the time; no earlier version is
  // kept.
  ASSERT_TRUE(keeper_.SetEncryptionKey(ctx(), "owner-1", "cd", 6));
  ASSERT_TRUE(keeper_.SetEncryptionKey(ctx(), "owner-0", "ef", 7));
  auto r = keeper_.GetEncryptionKey(ctx(), "owner-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->encryption_public_key(), "cd");
  EXPECT_EQ(r->updated_at_unix(), 6);
  std::vector<std::string> owners;
  keeper_.IterateEncryptionKeys(ctx(), [&](std::string_view o, std::string_view, int64_t) {
    owners.emplace_back(o);
    return false;
  });
  EXPECT_EQ(owners, (std::vector<std::string>{"owner-0", "owner-1"}));
}

TEST_F(AgentKeyKeeperTest, ARecordThatCouldNotBeReadBackIsNotStored) {
  auto k = keyOf("agent-x", bech(1), {});
  // 0xff and 0xfe never occur in valid UTF-8, which protobuf requires of string fields, so the
  // encoding step refuses the record before anything is written.
  k.add_permissions(std::string("\xff\xfe", 2));
  ASSERT_FALSE(keeper_.SetKey(ctx(), k));
  EXPECT_FALSE(keeper_.store(ctx()).has(KeyStoreKey("agent-x")));
}

TEST_F(AgentKeyKeeperTest, ServiceFee) {
  const Bytes payer = testing::account(7);
  ASSERT_TRUE(host_.fund(payer, chain::Coins::of("akvl", 100)));
  // The block's events pile up across calls, so the zero fee is checked by comparing the count
  // before and after it.
  size_t before = ctx().events().events().size();
  ASSERT_TRUE(keeper_.chargeServiceFee(ctx(), payer, 0));
  EXPECT_EQ(ctx().events().events().size(), before);

  ASSERT_TRUE(keeper_.chargeServiceFee(ctx(), payer, 30));
  EXPECT_EQ(host_.bank().GetBalance(ctx(), payer, "akvl").amount, math::Int(70));
  EXPECT_EQ(host_.bank().GetBalance(ctx(), chain::moduleAddress("feepool"), "akvl").amount,
            math::Int(30));
  const auto& ev = ctx().events().events().back();
  EXPECT_EQ(ev.type, "korvel.agentkey.service_fee");
  EXPECT_EQ(ev.attributes, (std::vector<chain::Attribute>{{"payer", bech(7)}, {"amount_wei", "30"}}));

  // The payer has 70 left after the fee of 30, so 71 is one more than the balance can cover.
  auto tooMuch = keeper_.chargeServiceFee(ctx(), payer, 71);
  ASSERT_FALSE(tooMuch);
  EXPECT_TRUE(tooMuch.error().is(ErrInvalidRequest));
  EXPECT_TRUE(tooMuch.error().text().starts_with("service fee: ")) << tooMuch.error().text();
  EXPECT_FALSE(keeper_.chargeServiceFee(ctx(), payer, -1));

  // This keeper has no bank, so a fee far above the payer's 70 succeeds and nothing is moved.
  Keeper noBank(storeKey_, PlatformKeepers{}, "", "akvl");
  EXPECT_TRUE(noBank.chargeServiceFee(ctx(), payer, 1000));
}

TEST_F(AgentKeyKeeperTest, MutableKey) {
  const std::string master = bech(1);
  auto expired = keyOf("agent-e", master, {});
  expired.set_status("expired");
  ASSERT_TRUE(keeper_.SetKey(ctx(), expired));
  auto revoked = keyOf("agent-r", master, {});
  revoked.set_status("revoked");
  ASSERT_TRUE(keeper_.SetKey(ctx(), revoked));

  // An expired key still counts as mutable, unlike the revoked one in the table below. The result
  // also carries the master as account bytes, decoded from the bech32 text.
  auto ok = mutableKey(keeper_, ctx(), master, "agent-e");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->master, testing::account(1));

  // The full error text is compared as well as the code, since the context, such as "revoked", is
  // put in front of the registered message.
  struct Case {
    std::string master, agent, text;
    const RegisteredError* code;
  } cases[] = {
      {master, "agent-r", "revoked: agent key is not active", &ErrAgentKeyInactive},
      {master, "agent-none", "agent key not found", &ErrAgentKeyNotFound},
      {bech(2), "agent-e", "invalid signer", &ErrInvalidSigner},
  };
  for (const auto& c : cases) {
    auto r = mutableKey(keeper_, ctx(), c.master, c.agent);
    ASSERT_FALSE(r) << c.agent;
    EXPECT_TRUE(r.error().is(*c.code));
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace korvel::agentkey
