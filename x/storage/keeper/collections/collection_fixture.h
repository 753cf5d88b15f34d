/*
 * Funds two accounts for each test and builds the messages, so that a test names just the fields
 * it is about. create and append run the handlers and expect success; a test that expects a
 * refusal can take appendMsg, alter it and call the handler directly.
 */
#pragma once
// Test fixture: a keeper with a funded user who owns finalized intents, and short forms of the
// three collection messages.

#include <string>

#include "chain/coins.h"
#include "x/storage/keeper/collections/collection_messages.h"
#include "x/storage/keeper/collections/collection_store.h"
#include "x/storage/keeper/core/keeper_fixture.h"

namespace korvel::storage::testing {

class CollectionTest : public KeeperTest {
 protected:
  CollectionTest() {
    const math::Int plenty = math::Int::fromString("1000000000000000000000").value();
    // 0x11 is the default signer; 0x12 has the same balance, so a test can sign as another user
    // and still pay fees.
    for (uint8_t who : {0x11, 0x12}) {
      EXPECT_TRUE(host_.fund(account(who), chain::Coins::of(std::string(kDenom), plenty)));
    }
  }

  v1::DataCollection create(const std::string& name, const std::string& signer = bech(0x11)) {
    v1::MsgCreateCollection m;
    m.set_signer(signer);
    m.set_name(name);
    auto r = CreateCollectionAs(k(), ctx(), m);
    EXPECT_TRUE(r) << r.error().text();
    // EXPECT_TRUE does not end the test, so a failure must yield an empty collection instead of
    // reading a missing value.
    return r ? r->collection() : v1::DataCollection{};
  }
  v1::MsgAppendRecord appendMsg(const std::string& collection, const std::string& intent,
                                const std::string& parent = "") {
    v1::MsgAppendRecord m;
    m.set_signer(user_);
    m.set_collection_id(collection);
    m.set_intent_id(intent);
    m.set_parent_record(parent);
    return m;
  }
  v1::DataRecord append(const std::string& collection, const std::string& intent,
                        const std::string& parent = "", const std::string& key = "") {
    auto m = appendMsg(collection, intent, parent);
    m.set_key(key);
    auto r = AppendRecordAs(k(), ctx(), m);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->record() : v1::DataRecord{};
  }

  // Must match create's default signer, or appended records fail the ownership check.
  const std::string user_ = bech(0x11);
};

}  // namespace korvel::storage::testing
