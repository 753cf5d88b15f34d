/*
 * Checks the endpoint text rules from the outside in: the usable verdict, the normalised host, the
 * raw URL reading, IP parsing and the multiaddr lookup. Each test walks a table of input and
 * expected result and prints the input on failure, so a new case needs just one row. Many rows sit
 * in pairs on either side of a limit, and dropping one half would leave that limit untested. The
 * inputs are only parsed, so no network is needed.
 */
#include "x/storage/types/endpoints.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::storage {
namespace {

TEST(EndpointUsable, ByHost) {
  struct Case {
    std::string endpoint;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"http://LOCALHOST:8080", false},
      {"node.localhost:9000", false},
      {"http://[::1]:80", false},
      {"10.1.2.3:9000", false},
      {"100.64.0.1", true},  // shared address space is not excluded
      {"storage.example.com:9000", true},
      {"https://miner-1.example.org/base/path?x=1", true},
      {"localhost", false},
      {"http://user:pw@localhost/", false},
      {"localhost.example.com", true},
      {"", false},
      {" \t ", false},
      {"127.8.9.10", false},
      {"0.0.0.0:80", false},
      {"http://[::]:80", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1:443", false},
      {"169.254.10.1", false},
      {"224.0.0.251", false},
      {"224.0.1.1", true},
      {"8.8.8.8", true},
      {"http://[fc00::1]:80", false},
      {"http://[fdff::1]", false},
      {"http://[fe80::1]/", false},
      {"http://[febf::1]/", false},
      {"http://[fec0::1]/", true},
      {"http://[ff02::1]", false},
      {"http://[ff05::1]", true},
      {"http://[::ffff:10.0.0.1]:80", false},  // IPv4-mapped counts as its IPv4 address
      {"http://[::ffff:127.0.0.1]", false},
      {"http://[2001:db8::1]:80", true},
      {"[2001:db8::1]:80", true},
      {"[::1]:9000", false},
      {"  HTTP://LocalHost  ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndpointUsable(c.endpoint), c.usable) << c.endpoint;
  }
}

TEST(EndpointHost, UrlsHostPortsAndBareForms) {
  struct Case {
    std::string endpoint;
    std::string host;
  };
  // Rows without "//" get their host from the second reading. "/only/a/path" stays empty even
  // then, because "//" in front of it makes three slashes, which is a path and not an authority.
  const std::vector<Case> cases = {
      {"http://Miner.Example.COM:8080/x", "miner.example.com"},
      {"https://user@h.example", "h.example"},
      {"h.example:9000", "h.example"},
      {"h.example", "h.example"},
      {"10.1.2.3:9000", "10.1.2.3"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"http://[FE80::1%25en0]:80", "fe80::1%en0"},
      {"  http://h.example  ", "h.example"},
      {"", ""},
      {"   ", ""},
      {"/only/a/path", ""},
      {"http://h.example/%zz", ""},  // a bad escape fails both readings
      {"ftp:opaque-part", ""},       // "//ftp:opaque-part" has a bad port
      {"[[h]]", "h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpointHost(c.endpoint), c.host) << c.endpoint;
  }
}

TEST(UrlHostname, ReadsUrlsAsTheirParserDoes) {
  struct Case {
    std::string text;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"http://u:p@h:1/x?q#f", "h"},
      {"HTTP://H.Example", "H.Example"},
      {"http://[::1]", "::1"},
      {"http://h:", "h"},
      {"http://h:x", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x", std::nullopt},
      {"http://h h", std::nullopt},
      {"http://a\tb", std::nullopt},
      {"http://%e2%82%ac.example", "\xe2\x82\xac.example"},  // escapes only for non-ASCII
      {"http://%41.example", std::nullopt},
      {"http://h.example?x=%zz", "h.example"},  // the query is not checked
      {"http://h.example/#%zz", std::nullopt},
      {"http://us er@h", std::nullopt},
      {"http://u%zz@h", std::nullopt},
      {"1.2.3.4:80", std::nullopt},  // a first segment with ":" and no scheme
      {"host:80", ""},               // scheme "host", opaque "80"
      {"mailto:x@y", ""},
      {"//h:9/p", "h"},
      {"///h/p", ""},
      {"http:///p", ""},
      {":80", std::nullopt},
      {"*", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlHostname(c.text), c.host) << c.text;
  }
}

TEST(ParseIpText, Ipv4AndIpv6Forms) {
  struct Case {
    std::string text;
    bool ip;
  };
  // "::" has to replace at least one field: after seven fields it stands for the eighth and
  // passes, next to eight fields it has nothing to stand for and fails. An IPv4 tail without "::"
  // needs exactly six fields before it, so the row with five is refused.
  const std::vector<Case> cases = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"01.2.3.4", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
      {"1.2.3.4 ", false},
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"::1:2:3:4:5:6:7:8", false},
      {"1:2:3:4:5:6:7", false},
      {"12345::", false},
      {":::", false},
      {"1:::2", false},
      {"1::2::3", false},
      {"::ffff:1.2.3.4", true},
      {"::1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:1.2.3.4", false},
      {"fe80::1%eth0", false},
      {"g::1", false},
      {"1.2.3.4:80", false},
      {"", false},
      {"example.com", false},
      {"1:", false},
      {":1", false},
  };
  for (const auto& c : cases) {
    // Compares only whether an address was found; the bytes are checked separately below.
    EXPECT_EQ(parseIpText(c.text).has_value(), c.ip) << c.text;
  }
  // All three spellings must give the same bytes, since ipPublic judges by them. In
  // "::FFFF:102:304" the hex fields 0102 and 0304 are the bytes 1, 2, 3 and 4.
  IpBytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  EXPECT_EQ(parseIpText("1.2.3.4"), mapped);
  EXPECT_EQ(parseIpText("::ffff:1.2.3.4"), mapped);
  EXPECT_EQ(parseIpText("::FFFF:102:304"), mapped);
  // The short and the written-out form must agree, which shows that the gap of "::" is filled with
  // zeros in the right place.
  IpBytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(parseIpText("2001:db8::1"), v6);
  EXPECT_EQ(parseIpText("2001:0db8:0:0:0:0:0:1"), v6);
}

TEST(MultiaddrIP, FirstIpComponent) {
  struct Case {
    std::string addr;
    std::string ip;
  };
  // In "/dns6/ip4/tcp/1" the name itself is "ip4", so the part after it is returned. "/ip4" has no
  // value behind it and gives an empty string.
  const std::vector<Case> cases = {
      {"/ip4/203.0.113.9/tcp/4001", "203.0.113.9"},
      {"  /ip6/2001:DB8::1/udp/1/quic-v1 ", "2001:db8::1"},
      {"/dns4/example.com/tcp/4001", ""},
      {"/dns6/ip4/tcp/1", "tcp"},  // parts are read as text, not parsed
      {"/tcp/1/ip6/::1", "::1"},
      {"/ip4", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multiaddrIP(c.addr), c.ip) << c.addr;
  }
}

}  // namespace
}  // namespace korvel::storage
