#pragma once
// Test fixture: the keeper fixture with helpers that fill the store for the query handlers.

#include <string>

#include <fmt/format.h>

#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"

namespace korvel::storage::testing {

class QueriesTest : public KeeperTest {
 protected:
  // A receipt of a paid intent per slot; ids sort in the order they are made.
  void appendReceipts(const std::string& intentId, int count, const std::string& hash = "") {
    for (int i = 0; i < count; ++i) {
      append(receiptOf(intentId, i / 6, i % 6, bech(0x51),
                       hash.empty() ? fmt::format("{:064x}", i) : hash, 100));
    }
  }
  void putIntents(int count) {
    for (int i = 0; i < count; ++i) {
      putIntent(paidIntent(fmt::format("intent_{:05}", i), bech(0x41)));
    }
  }
  // A value no record decodes from.
  void corrupt(const Bytes& key) { kv().set(key, Bytes{0xff, 0xff, 0xff}); }
};

}  // namespace korvel::storage::testing
