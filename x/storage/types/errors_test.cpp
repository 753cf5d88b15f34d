/*
 * Checks the error table, the message texts and the way errors behave once wrapped. The table test
 * ties the listing, the lookup and the gRPC status together, while the wrapping test follows one
 * error through two layers to the result code a client would see.
 */
#include "x/storage/types/errors.h"

#include <gtest/gtest.h>

namespace korvel::storage {
namespace {

TEST(StorageErrors, TableHasEveryCodeOnceWithItsGrpcCode) {
  auto errors = StorageErrors();
  ASSERT_EQ(errors.size(), 30u);
  // The expected code rises by one per entry, so a gap, a duplicate or a swapped pair in the table
  // fails here.
  uint32_t want = 1100;
  for (const RegisteredError* e : errors) {
    EXPECT_EQ(e->codespace, "storage");
    EXPECT_EQ(e->code, want);
    EXPECT_EQ(e->grpcCode, want == 1120 ? 3u : 2u) << e->code;
    EXPECT_EQ(StorageErrorByCode(want), e);
    ++want;
  }
  // The codes just outside both ends of the range must find nothing.
  EXPECT_EQ(StorageErrorByCode(1099), nullptr);
  EXPECT_EQ(StorageErrorByCode(1130), nullptr);
}

TEST(StorageErrors, Texts) {
  struct Case {
    const RegisteredError& err;
    uint32_t code;
    std::string_view text;
  } cases[] = {
      {ErrInvalidSigner, 1100, "expected gov account as only signer for proposal message"},
      {ErrInvalidRequest, 1101, "invalid request"},
      {ErrIntentNotFound, 1102, "intent not found"},
      {ErrMinerNotFound, 1106, "miner not found"},
      {ErrKeyEnvelopeQueryScope, 1120,
       "key envelope query requires one of intent_id, share_id, owner or recipient"},
      {ErrTooManyPendingDutyTxs, 1122,
       "too many fee-free duty transactions pending for this signer"},
      {ErrInvalidFailureClass, 1128, "invalid failure_class"},
      {ErrDeliveryReportOutsideWindow, 1129,
       "delivery report occurred_at outside the acceptance window"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.code, c.code);
    EXPECT_EQ(c.err.text, c.text);
  }
}

TEST(StorageErrors, WrappedErrorPrintsDetailAndKeepsItsCode) {
  Error e = chain::wrap(ErrInvalidRequest, "intent_id and shard_hash required");
  EXPECT_EQ(e.text(), "intent_id and shard_hash required: invalid request");
  // Stops the test here if the code was lost, since the next lines dereference it.
  ASSERT_NE(e.code(), nullptr);
  EXPECT_EQ(e.code()->codespace, "storage");
  EXPECT_EQ(e.code()->code, 1101u);
  EXPECT_TRUE(e.is(ErrInvalidRequest));
  EXPECT_FALSE(e.is(ErrIntentNotFound));
  EXPECT_EQ(StorageErrorByCode(e.code()->code), &ErrInvalidRequest);

  Error f = chain::wrapf(ErrMinerNotFound, "report target {}", "korvel1x");
  EXPECT_EQ(f.text(), "report target korvel1x: miner not found");
  // Still found through further plain wrapping.
  Error outer = wrap(f, "deliver");
  // The second wrap adds only text: the registered error stays underneath, so the result still
  // carries code 1106 while the log shows both details, outermost first.
  EXPECT_TRUE(outer.is(ErrMinerNotFound));
  auto rc = chain::resultCodeOf(outer);
  EXPECT_EQ(rc.codespace, "storage");
  EXPECT_EQ(rc.code, 1106u);
  EXPECT_EQ(rc.log, "deliver: report target korvel1x: miner not found");
  EXPECT_EQ(chain::resultCodeOf(Error::of(ErrKeyEnvelopeQueryScope)).grpcCode, 3u);
}

TEST(StorageErrors, CodesCannotBeRegisteredTwice) {
  // Code 1101 was already taken by ErrInvalidRequest during static initialization, so this call
  // must throw.
  EXPECT_THROW(chain::registerError("storage", 1101, "again"), std::logic_error);
}

}  // namespace
}  // namespace korvel::storage
