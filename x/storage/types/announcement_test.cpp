/*
 * Runs AnnouncementProblem over two tables of cases. Each case starts from a fresh valid
 * announcement and miner, changes one or two fields through its function and is judged at a fixed
 * time. The accepted table covers the limits that must still pass, and the refused one pins the
 * error code, the text and which problem wins when there are two.
 */
#include "x/storage/types/announcement.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::storage {
namespace {

const std::string kKey = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// This id is the one derived from kKey, so the two constants must be changed together or the
// accepted cases fail.
const std::string kPeerId = "16Uiu2HAm3cuhhRL2msUuLF62KRSfneFDx94RsuouyW25Ho42cFMq";
const std::string kAddr = "/ip4/203.0.113.9/tcp/4001";
// The time is passed in as an argument, so the tests do not depend on the clock.
constexpr int64_t kNow = 1'700'000'000;

v1::Miner miner() {
  v1::Miner m;
  m.set_miner_address("korvel1miner");
  m.set_public_key(kKey);
  m.set_status("active");
  return m;
}

v1::MsgAnnounceProvider announcement() {
  v1::MsgAnnounceProvider msg;
  msg.set_signer("korvel1miner");
  msg.set_endpoint("https://m.example");
  // Six hours ahead (6 * 3600 seconds), well clear of the expiry limit that some cases then move
  // to.
  msg.set_expires_at_unix(kNow + 21600);
  msg.set_peer_id(kPeerId);
  msg.add_peer_addrs(kAddr);
  return msg;
}

TEST(AnnouncementProblem, Accepted) {
  struct Case {
    std::string name;
    std::function<void(v1::MsgAnnounceProvider&, v1::Miner&)> change;
  };
  const std::vector<Case> cases = {
      {"as the daemon sends it", [](auto&, auto&) {}},
      {"degraded miner", [](auto&, v1::Miner& m) { m.set_status("degraded"); }},
      {"no expiry", [](v1::MsgAnnounceProvider& a, auto&) { a.set_expires_at_unix(0); }},
      {"expiry just ahead",
       [](v1::MsgAnnounceProvider& a, auto&) { a.set_expires_at_unix(kNow + 1); }},
      {"no peer id and no addresses",
       [](v1::MsgAnnounceProvider& a, auto&) {
         // Both fields are cleared because addresses left without an id would be refused.
         a.clear_peer_id();
         a.clear_peer_addrs();
       }},
      {"blanks around id and addresses",
       [](v1::MsgAnnounceProvider& a, auto&) {
         // Blanks around the id and the address are trimmed before they are compared or checked,
         // so this still matches the derived id.
         a.set_peer_id("  " + kPeerId + "\t");
         a.set_peer_addrs(0, " " + kAddr + " ");
       }},
      {"peer id without addresses",
       [](v1::MsgAnnounceProvider& a, auto&) { a.clear_peer_addrs(); }},
      {"unusable endpoint is not judged",
       [](v1::MsgAnnounceProvider& a, auto&) { a.set_endpoint("http://localhost"); }},
  };
  for (const auto& c : cases) {
    v1::MsgAnnounceProvider a = announcement();
    v1::Miner m = miner();
    c.change(a, m);
    auto got = AnnouncementProblem(a, kNow, m);
    EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().text());
  }
}

// The expected texts also fix the order of the checks, since only the first problem is reported.
TEST(AnnouncementProblem, RefusedInOrder) {
  struct Case {
    std::string name;
    std::function<void(v1::MsgAnnounceProvider&, v1::Miner&)> change;
    uint32_t code;
    std::string text;  // the whole text, or its start when it ends in "…"
  };
  const std::string otherId = "16Uiu2HAmQHm7h9ZdrwNNakLdsAvVHh9i1jmWcAmyPjUmSwXbyStA";
  const std::vector<Case> cases = {
      {"exiting", [](auto&, v1::Miner& m) { m.set_status("exiting"); }, 1107,
       "miner status exiting: miner is not in a valid state for this operation"},
      {"status checked before expiry",
       [](v1::MsgAnnounceProvider& a, v1::Miner& m) {
         // Both the status and the expiry are bad here. The expected 1107 shows that the status is
         // judged first, as an expired record alone gives 1101.
         m.set_status("");
         a.set_expires_at_unix(1);
       },
       1107, "miner status : miner is not in a valid state for this operation"},
      {"expires now", [](v1::MsgAnnounceProvider& a, auto&) { a.set_expires_at_unix(kNow); }, 1101,
       "provider record already expired: invalid request"},
      {"other id", [&](v1::MsgAnnounceProvider& a, auto&) { a.set_peer_id(otherId); }, 1101,
       "peer id " + otherId + " is not derived from this miner's key (expected " + kPeerId +
           "): invalid request"},
      {"miner key unreadable", [](auto&, v1::Miner& m) { m.set_public_key("0Xab"); }, 1101,
       "miner public key: …"},
      {"miner key not a point",
       [](auto&, v1::Miner& m) { m.set_public_key("02" + std::string(64, '0')); }, 1101,
       "miner public key is not a secp256k1 key: …"},
      {"nine addresses",
       [&](v1::MsgAnnounceProvider& a, auto&) {
         // The base announcement already has one address, so eight more make nine, one over the
         // limit.
         for (int i = 0; i < 8; ++i) a.add_peer_addrs(kAddr);
       },
       1101, "at most 8 peer addresses may be announced, got 9: invalid request"},
      {"blank address", [](v1::MsgAnnounceProvider& a, auto&) { a.add_peer_addrs(" "); }, 1101,
       "peer addresses must not be empty strings: invalid request"},
      {"bad address", [](v1::MsgAnnounceProvider& a, auto&) { a.add_peer_addrs(" /ip4/1.2.3 "); },
       1101, "peer address \"/ip4/1.2.3\": …"},
      {"addresses without id", [](v1::MsgAnnounceProvider& a, auto&) { a.set_peer_id(" "); }, 1101,
       "peer_id is required when peer addresses are announced: invalid request"},
  };
  for (const auto& c : cases) {
    v1::MsgAnnounceProvider a = announcement();
    v1::Miner m = miner();
    c.change(a, m);
    auto got = AnnouncementProblem(a, kNow, m);
    // Stops the test at a wrongly accepted case, because the lines below read the error, which a
    // success does not have.
    ASSERT_FALSE(got) << c.name;
    const std::string& text = got.error().text();
    if (c.text.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its own size is subtracted instead of 1.
      // Otherwise part of the character would stay in the prefix.
      std::string prefix = c.text.substr(0, c.text.size() - std::string("…").size());
      EXPECT_TRUE(text.starts_with(prefix)) << c.name << ": " << text;
      // The middle of such a text comes from a key or address parser and is left open, but the
      // ending must still show the invalid-request wrapping.
      EXPECT_TRUE(text.ends_with(": invalid request")) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.name;
    }
    // The code is a pointer, so it is checked before the next two lines read through it.
    ASSERT_NE(got.error().code(), nullptr) << c.name;
    EXPECT_EQ(got.error().code()->codespace, "storage") << c.name;
    EXPECT_EQ(got.error().code()->code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace korvel::storage
