/*
 * Drives the reservation counter through its limit, through stored values of the wrong length and
 * through an empty signer. Each case checks the stored bytes or keys as well as the returned
 * result, since a refusal must leave the store as it was.
 */
#include "x/storage/keeper/core/duty_reservations.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

using testing::bech;

class DutyReservationTest : public testing::KeeperTest {};

TEST_F(DutyReservationTest, SecondReservationIsTheLast) {
  const std::string signer = bech(0x21);
  ASSERT_TRUE(ReservePendingFreeDutyTx(k(), ctx(), signer));
  ASSERT_TRUE(ReservePendingFreeDutyTx(k(), ctx(), signer));
  auto third = ReservePendingFreeDutyTx(k(), ctx(), signer);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is(ErrTooManyPendingDutyTxs));
  // The call's own detail comes first and the text of the wrapped error follows the colon.
  EXPECT_EQ(third.error().text(), "signer " + signer +
                                      " already has 2 fee-free duty transactions pending: too "
                                      "many fee-free duty transactions pending for this signer");
  // Still 2 after the refused third call, in four big-endian bytes.
  EXPECT_EQ(*kv().get(pendingDutyTxKey(signer)), (Bytes{0, 0, 0, 2}));

  // The text is the key: another spelling of the account counts apart.
  std::string upper = signer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ReservePendingFreeDutyTx(k(), ctx(), upper));
}

TEST_F(DutyReservationTest, ValueOfAnotherLengthCountsAsZero) {
  const std::string signer = bech(0x22);
  // Too short, empty and too long. The 9 would show up in the count if the reader took a value of
  // the wrong length in part.
  for (const Bytes& stored : {Bytes{0, 0, 9}, Bytes{}, Bytes{0, 0, 0, 0, 9}}) {
    kv().set(pendingDutyTxKey(signer), stored);
    EXPECT_EQ(pendingFreeDutyTxs(k(), ctx(), signer), 0u);
    ASSERT_TRUE(ReservePendingFreeDutyTx(k(), ctx(), signer));
    // The reservation starts again from zero and replaces the odd value with a proper four-byte 1.
    EXPECT_EQ(*kv().get(pendingDutyTxKey(signer)), (Bytes{0, 0, 0, 1}));
  }
}

TEST_F(DutyReservationTest, EmptySignerIsRefused) {
  auto r = ReservePendingFreeDutyTx(k(), ctx(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "empty signer: too many fee-free duty transactions pending for this signer");
  EXPECT_TRUE(keysUnder(kPendingDutyTxPrefix).empty());
}

}  // namespace
}  // namespace korvel::storage
