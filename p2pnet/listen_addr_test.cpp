/*
 * Pins down which address forms the validator accepts, what the QUIC derivation produces, and the
 * wording of their errors. Tables drive most cases, with SCOPED_TRACE naming the row that failed.
 * Each validation row runs with QUIC off and on, because the flag changes both the accepted forms
 * and the error text.
 */
#include "p2pnet/listen_addr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvel::p2pnet {
namespace {

// These two repeat the validator's messages in full, so a change of wording there has to be made
// here as well.
constexpr const char* kTcpOnly =
    "listen address \"{}\" is not TCP: only /ip4/<addr>/tcp/<port> and /ip6/<addr>/tcp/<port> "
    "are supported";
constexpr const char* kTcpOrQuic =
    "listen address \"{}\" is not TCP or QUIC: use /ip4|ip6/<addr>/tcp/<port> or "
    "/udp/<port>/quic-v1";

std::string fill(const char* pattern, std::string_view addr) {
  // The pattern is a function argument, not a compile-time constant, so fmt needs the runtime
  // wrapper.
  return fmt::format(fmt::runtime(pattern), addr);
}

TEST(ValidateListenAddr, AcceptsExactlyTheTcpAndQuicForms) {
  struct Case {
    const char* addr;
    bool okWithoutQuic;
    bool okWithQuic;
  };
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/4001", true, true},
      {"/ip6/::/tcp/4001", true, true},
      {"/ip4/127.0.0.1/tcp/0", true, true},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", false, true},
      {"/ip6/::1/udp/4001/quic-v1", false, true},
      {"/ip4/0.0.0.0/udp/4001/quic", false, false},
      {"/ip4/0.0.0.0/udp/4001", false, false},
      {"/ip4/0.0.0.0/tcp/4001/ws", false, false},
      {"/dns4/example.com/tcp/4001", false, false},
      {"/dns/example.com/udp/4001/quic-v1", false, false},
      {"/ip4/1.2.3.4", false, false},
      {"/tcp/4001", false, false},
      {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // The row for UDP with quic-v1, for instance, must fail here with the TCP-only text and pass
    // in the second call.
    auto without = validateListenAddr(c.addr, false);
    EXPECT_EQ(without.has_value(), c.okWithoutQuic);
    if (!without) {
      EXPECT_EQ(without.error().text(), fill(kTcpOnly, c.addr));
    }
    auto with = validateListenAddr(c.addr, true);
    EXPECT_EQ(with.has_value(), c.okWithQuic);
    if (!with) {
      EXPECT_EQ(with.error().text(), fill(kTcpOrQuic, c.addr));
    }
  }
  // The default must hold even for a host without QUIC.
  EXPECT_TRUE(validateListenAddr(kDefaultListenAddr, false));
}

TEST(ValidateListenAddr, ReportsTextThatIsNoMultiaddr) {
  auto r = validateListenAddr("0.0.0.0:4001", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "listen address \"0.0.0.0:4001\" is not a multiaddr: multiaddr \"0.0.0.0:4001\" must "
            "begin with /");
  // Only the prefix is compared, since the rest of the text comes from the multiaddr parser.
  EXPECT_TRUE(validateListenAddr("/ip4/999.0.0.1/tcp/1", false)
                  .error()
                  .text()
                  .starts_with("listen address \"/ip4/999.0.0.1/tcp/1\" is not a multiaddr: "));
}

TEST(QUICListenAddr, DerivesTheUdpFormOnTheSamePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"/ip4/0.0.0.0/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1"},
      {"  /ip6/::1/tcp/9000\n", "/ip6/::1/udp/9000/quic-v1"},
      {"/ip6/2001:db8::7/tcp/65535", "/ip6/2001:db8::7/udp/65535/quic-v1"},
  };
  for (const auto& [tcp, quic] : cases) {
    SCOPED_TRACE(tcp);
    EXPECT_EQ(QUICListenAddr(tcp).value(), quic);
    // A derived address must itself be accepted once QUIC is allowed, which ties the two functions
    // together.
    EXPECT_TRUE(validateListenAddr(quic, true));
  }
}

TEST(QUICListenAddr, Failures) {
  // The first row has an IP but no TCP port, the second a port but no IP. The second also has
  // blanks around it that are missing from its error, because trimming comes before parsing and
  // quoting.
  const std::pair<const char*, const char*> cases[] = {
      {"/ip4/1.2.3.4/udp/4001", "listen address \"/ip4/1.2.3.4/udp/4001\" has no /tcp port"},
      {" /dns4/example.com/tcp/4001 ",
       "listen address \"/dns4/example.com/tcp/4001\" is not /ip4 or /ip6"},
      {"", "listen address \"\" is not a multiaddr: empty multiaddr"},
  };
  for (const auto& [addr, error] : cases) {
    SCOPED_TRACE(addr);
    auto r = QUICListenAddr(addr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
  }
}

}  // namespace
}  // namespace korvel::p2pnet
