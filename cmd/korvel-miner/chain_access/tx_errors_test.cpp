/*
 * Pins the rejection's wording and the verdicts of the error classifiers. The cases feed in both
 * plain text errors and typed rejections, some of them wrapped, since the classifiers treat the
 * two kinds differently.
 */
#include "cmd/korvel-miner/chain_access/tx_errors.h"

#include <gtest/gtest.h>

namespace korvel::miner {
namespace {

TEST(TxErrorsTest, RejectionText) {
  EXPECT_EQ(broadcastRejection("AB", 5, "insufficient funds").text(),
            "broadcast rejected (tx=AB code=5): insufficient funds");
  const Error bare = broadcastRejection("AB", 5, "");
  EXPECT_EQ(bare.text(), "broadcast rejected (tx=AB code=5)");
  // Wrapping adds context to an error, yet the typed detail must stay reachable through find, or
  // the classifiers would take a wrapped rejection for plain text.
  const Error wrapped = wrap(bare, "register miner");
  const auto* r = wrapped.find<BroadcastRejection>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, 5u);
  EXPECT_EQ(r->hash, "AB");
}

TEST(TxErrorsTest, TransientTable) {
  struct Case {
    Error err;
    bool transient;
  };
  // "unexpected EOF" and "i/o TIMEOUT" match only through lowercasing. In the POST row the closing
  // quote ends the URL, so "connection refused" survives its removal. The rows with port 5030
  // differ only in the status after the URL, and that alone flips the verdict.
  const Case cases[] = {
      {Error("broadcast: 503 Service Unavailable"), true},
      {Error("GET http://gw.example/status: HTTP 502: upstream"), true},
      {Error("POST \"http://127.0.0.1:9/tx/broadcast\": connection refused"), true},
      {Error("read: connection reset by peer"), true},
      {Error("unexpected EOF"), true},
      {Error("dial: i/o TIMEOUT"), true},
      {Error("request timed out"), true},
      {Error("lookup gw: no such host"), true},
      {Error("network is unreachable"), true},
      {Error("remote error: tls handshake failure"), true},
      {Error("Bad Gateway"), true},
      {Error("gateway timeout"), true},
      {Error("broadcast: 404 page not found"), false},
      {Error("decode params: bad json"), false},
      // A port or host spelling a transient word must not make a refusal look transient.
      {Error("GET http://127.0.0.1:5030/status: HTTP 404: 404 page not found"), false},
      {Error("GET \"https://geofence.example:5020/x\": HTTP 400: no"), false},
      {Error("GET http://127.0.0.1:5030/status: HTTP 503: busy"), true},
      // A chain rejection is never transient, whatever its log says.
      {broadcastRejection("H", 19, "timeout waiting for tx"), false},
      {wrap(broadcastRejection("H", 2, "eof"), "submit"), false},
  };
  for (const auto& c : cases) {
    // The error's text is printed on a mismatch to tell which row failed, and the loop goes on to
    // the remaining rows.
    EXPECT_EQ(isTransientTxError(c.err), c.transient) << c.err.text();
  }
}

TEST(TxErrorsTest, OutOfGasAndSequence) {
  // With an empty log the text never mentions gas, so only the code can give this verdict.
  EXPECT_TRUE(isOutOfGasReport(broadcastRejection("H", 11, "")));
  EXPECT_TRUE(isOutOfGasReport(Error("broadcast: Out Of Gas in location")));
  // Code 12 does not decide, and "gas" alone is not the whole phrase.
  EXPECT_FALSE(isOutOfGasReport(broadcastRejection("H", 12, "gas")));

  EXPECT_EQ(expectedSequenceFromError(Error(
                "account sequence mismatch, expected 42, got 41: incorrect account sequence")),
            std::optional<uint64_t>(42));
  // Twenty digits match the pattern but overflow uint64_t, so no sequence is reported.
  EXPECT_EQ(expectedSequenceFromError(Error("expected 99999999999999999999, got 1")), std::nullopt);
  // The pattern is case-sensitive, so a capital E is no match.
  EXPECT_EQ(expectedSequenceFromError(Error("Expected 4, got 3")), std::nullopt);
  EXPECT_EQ(expectedSequenceFromError(Error("nothing here")), std::nullopt);
}

}  // namespace
}  // namespace korvel::miner
