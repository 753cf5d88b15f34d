/*
 * Runs whole handshakes over a loopback connection, with the listener spawned on the I/O threads
 * while the test thread waits for the dialler. The NoiseTest cases run once for each identity key
 * type. Those about bad input write raw bytes to dialer_, beneath the encryption, and expect the
 * listener's side to report an error.
 */
#include "libp2p/noise/handshake.h"

#include <gtest/gtest.h>

#include "crypto/hmac_hkdf.h"
#include "libp2p/io/framed.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/loopback_pair.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"

namespace korvel::libp2p::noise {
namespace {

Bytes pattern(size_t n) {
  Bytes b(n);
  // i * 7 alone repeats every 256 bytes; the shifted term makes blocks of 512 differ, so index 0
  // gives 0 and index 512 gives 1. Swapped or lost blocks therefore show up in the comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return b;
}

TEST(NoiseHkdfTest, IsHkdfWithEmptyInfo) {
  Hash256 ck{};
  for (size_t i = 0; i < ck.size(); ++i) ck[i] = static_cast<uint8_t>(i);
  Bytes ikm = pattern(32);
  auto [o1, o2] = noiseHkdf(ck, ikm);
  // 64 bytes are two SHA-256 blocks, which must equal the two outputs joined; the chaining key
  // serves as the salt.
  auto want = hkdfSha256(ck, ikm, {}, 64);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(concat(o1, o2), *want);
}

class NoiseTest : public ::testing::TestWithParam<KeyType> {
 protected:
  static PrivateKey makeKey(KeyType t) {
    auto k =
        t == KeyType::kEd25519 ? PrivateKey::generateEd25519() : PrivateKey::generateSecp256k1();
    // An ASSERT would not compile here, since it returns without a value.
    EXPECT_TRUE(k.has_value());
    return *k;
  }
  void SetUp() override {
    auto pair = runSync(io_.executor(), loopbackPair(io_.executor()));
    ASSERT_TRUE(pair.has_value());
    dialer_ = pair->first;
    listener_ = pair->second;
  }
  void TearDown() override {
    dialer_->abort();
    listener_->abort();
  }
  template <class T>
  T run(Task<T> t) {
    return runSync(io_.executor(), std::move(t));
  }

  // Declared before the connections, so it is destroyed after them.
  IoThreads io_{2};
  std::shared_ptr<TcpConn> dialer_;
  std::shared_ptr<TcpConn> listener_;
};

TEST_P(NoiseTest, HandshakeAuthenticatesBothSidesAndCarriesData) {
  PrivateKey a = makeKey(GetParam());
  // The listener gets the other key type, so each run mixes both.
  PrivateKey b = makeKey(GetParam() == KeyType::kEd25519 ? KeyType::kSecp256k1 : KeyType::kEd25519);
  PeerId bId = PeerId::fromPublicKey(b.publicKey());
  // Spawned without waiting, because run() blocks this thread until the dialler is done, and the
  // dialler cannot finish without the listener's reply.
  auto inbound = asio::co_spawn(io_.executor(), secureInbound(listener_, b), asio::use_future);
  auto out = run(secureOutbound(dialer_, a, bId));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  auto in = inbound.get();
  ASSERT_TRUE(in.has_value()) << in.error().text();
  EXPECT_EQ(out->remotePeer, bId);
  EXPECT_EQ(in->remotePeer, PeerId::fromPublicKey(a.publicKey()));
  EXPECT_TRUE(*in->remoteKey == a.publicKey());

  // Several frames each way, byte-exact.
  const Bytes payload = pattern(3 * kMaxPlaintext + 17);
  // Three full frames and one of 17 bytes.
  ASSERT_TRUE(run(out->conn->write(payload)).has_value());
  Bytes got(payload.size());
  // readSome returns bytes from one frame at most, so readExact is needed to collect them all.
  ASSERT_TRUE(run(readExact(*in->conn, got)).has_value());
  EXPECT_EQ(got, payload);
  ASSERT_TRUE(run(in->conn->write(asBytes("back"))).has_value());
  Bytes back(4);
  ASSERT_TRUE(run(readExact(*out->conn, back)).has_value());
  EXPECT_EQ(toString(back), "back");
}

// Bulk frames grow the read buffer and a run of small ones lets it shrink again; the bytes
// stay exact across both changes, and readable() tells what is left of the decrypted frame.
TEST_P(NoiseTest, ReadBufferGrowsAndShrinksWithoutLosingBytes) {
  PrivateKey a = makeKey(GetParam());
  PrivateKey b = makeKey(GetParam());
  auto inbound = asio::co_spawn(io_.executor(), secureInbound(listener_, b), asio::use_future);
  auto out = run(secureOutbound(dialer_, a, PeerId::fromPublicKey(b.publicKey())));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  auto in = inbound.get();
  ASSERT_TRUE(in.has_value()) << in.error().text();

  auto roundTrip = [&](const Bytes& payload) {
    ASSERT_TRUE(run(out->conn->write(payload)).has_value());
    Bytes got(payload.size());
    ASSERT_TRUE(run(readExact(*in->conn, got)).has_value());
    EXPECT_EQ(got, payload);
  };
  roundTrip(pattern(9 * kMaxPlaintext + 5));
  // After four small socket reads in a row, nextFrame drops the bulk buffer once it is empty,
  // which happens by the fifth round trip at the latest. The transfer after the loop has to grow
  // it again.
  for (int i = 0; i < 8; ++i) roundTrip(pattern(100 + i));
  roundTrip(pattern(5 * kMaxPlaintext + 3));

  ASSERT_TRUE(run(out->conn->write(pattern(100))).has_value());
  Bytes head(10);
  ASSERT_TRUE(run(readExact(*in->conn, head)).has_value());
  // The 100 bytes came as one frame and ten were taken, so 90 remain.
  EXPECT_EQ(in->conn->readable(), 90u);
}

// This covers the TEST_P cases further down too, as gtest combines cases and parameters when the
// program starts.
INSTANTIATE_TEST_SUITE_P(KeyTypes, NoiseTest,
                         ::testing::Values(KeyType::kEd25519, KeyType::kSecp256k1));

TEST_P(NoiseTest, DiallerRefusesAnUnexpectedPeer) {
  PrivateKey a = makeKey(GetParam());
  PrivateKey b = makeKey(GetParam());
  PeerId someoneElse = PeerId::fromPublicKey(makeKey(GetParam()).publicKey());
  auto inbound = asio::co_spawn(io_.executor(), secureInbound(listener_, b), asio::use_future);
  auto out = run(secureOutbound(dialer_, a, someoneElse));
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().text().find("peer id mismatch"), std::string::npos) << out.error().text();
  // The dialler gave up before its third message, for which the listener is still waiting; closing
  // the connection lets inbound.get() return.
  dialer_->abort();
  EXPECT_FALSE(inbound.get().has_value());
}

TEST_P(NoiseTest, TamperedFrameFailsAuthentication) {
  PrivateKey a = makeKey(GetParam());
  PrivateKey b = makeKey(GetParam());
  auto inbound = asio::co_spawn(io_.executor(), secureInbound(listener_, b), asio::use_future);
  auto out = run(secureOutbound(dialer_, a, std::nullopt));
  ASSERT_TRUE(out.has_value());
  auto in = inbound.get();
  ASSERT_TRUE(in.has_value());
  // A frame of the right shape but not made with the session key.
  Bytes forged = {0x00, 0x15};
  append(forged, pattern(0x15));
  // 0x15 is 21 bytes, five of ciphertext and a 16-byte tag, so the frame passes the length checks
  // and fails only when it is opened.
  ASSERT_TRUE(run(dialer_->write(forged)).has_value());
  std::array<uint8_t, 8> buf{};
  auto r = run(in->conn->readSome(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNetError(r.error(), NetErrc::kProtocol));
}

TEST_P(NoiseTest, ListenerRefusesGarbageHandshake) {
  PrivateKey b = makeKey(GetParam());
  auto inbound = asio::co_spawn(io_.executor(), secureInbound(listener_, b), asio::use_future);
  // A well-formed first message, then a third message of noise.
  Bytes msg1 = {0x00, 0x20};
  append(msg1, pattern(32));
  // 0x20 is 32 bytes, just an ephemeral key with no payload, which is enough for the listener to
  // go on and answer.
  ASSERT_TRUE(run(dialer_->write(msg1)).has_value());
  Bytes msg3 = {0x00, 0x60};
  append(msg3, pattern(0x60));
  // 0x60 is 96 bytes, above the 64 the listener requires, so the refusal comes from opening the
  // sealed static key and not from the size check.
  ASSERT_TRUE(run(dialer_->write(msg3)).has_value());
  auto in = inbound.get();
  ASSERT_FALSE(in.has_value());
  EXPECT_NE(in.error().text().find("noise handshake"), std::string::npos) << in.error().text();
}

}  // namespace
}  // namespace korvel::libp2p::noise
