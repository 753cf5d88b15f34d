/*
 * Holds the error table to a literal list of codes and texts, in order, and checks that wrapping
 * an error adds context without changing which registered error it is.
 */
#include "x/multisig/types/errors.h"

#include <gtest/gtest.h>

namespace korvel::multisig {
namespace {

TEST(MultisigErrors, TableCodesTextsAndGrpcStatus) {
  struct Case {
    uint32_t code;
    std::string_view text;
  } want[] = {
      {1300, "invalid request"},
      {1301, "wallet not found"},
      {1302, "not a wallet member"},
      {1303, "proposal not pending"},
      {1304, "not enough approvals"},
      {1305, "wallet nonce moved on"},
      {1306, "client signature does not verify"},
      {1308, "multisig wallet balance is insufficient"},
      {1309, "not authorized by the wallet"},
      {1310, "too many multisig wallets"},
  };
  auto errors = MultisigErrors();
  // Sizes must agree before the loop indexes want by the position in errors.
  ASSERT_EQ(errors.size(), std::size(want));
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i]->codespace, "multisig");
    EXPECT_EQ(errors[i]->code, want[i].code);
    EXPECT_EQ(errors[i]->text, want[i].text);
    EXPECT_EQ(errors[i]->grpcCode, 2u);
  }
}

TEST(MultisigErrors, WrappedKeepsTheCode) {
  Error e = chain::wrap(ErrInvalidRequest, "proposal already exists");
  // The context goes in front of the registered text, and is() still tells this error from another
  // one of the same codespace.
  EXPECT_EQ(e.text(), "proposal already exists: invalid request");
  EXPECT_TRUE(e.is(ErrInvalidRequest));
  EXPECT_FALSE(e.is(ErrWalletNotFound));
}

}  // namespace
}  // namespace korvel::multisig
