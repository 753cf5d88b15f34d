#pragma once
// Kinds of network failure that callers test for. The texts are what retry rules look for:
// a time-out always says "deadline exceeded" and "timed out".

#include <string>

#include <boost/system/error_code.hpp>

#include "util/error.h"

namespace korvel::libp2p {

enum class NetErrc {
  kEof,       // the peer closed its side cleanly
  kTimedOut,  // a deadline passed
  kReset,     // the stream was reset by either side
  kClosed,    // the connection or session is gone
  kProtocol,  // the peer broke the wire protocol
  kRefused,   // the peer or a local cap refused the request
  kIo,        // any other socket failure
};

struct NetError : ErrorDetail {
  explicit NetError(NetErrc c) : code(c) {}
  NetErrc code;
};

inline constexpr std::string_view kEofText = "EOF";
inline constexpr std::string_view kTimedOutText = "i/o deadline exceeded (timed out)";
inline constexpr std::string_view kResetText = "stream reset";
inline constexpr std::string_view kClosedText = "connection closed";

// An error of the given kind with the kind's standard text.
Error netError(NetErrc code);
// An error of the given kind with its own text.
Error netError(NetErrc code, std::string text);

// The kind of the nearest NetError in the wrap chain.
bool isNetError(const Error& e, NetErrc code);

// Maps a socket error: eof and reset/aborted ones to their kinds, the rest to kIo with the text
// prefixed by context.
Error fromSystem(const boost::system::error_code& ec, std::string_view context);

}  // namespace korvel::libp2p
