/*
 * Gives errors a kind that code can test while the text stays free. netError attaches the kind to
 * the text as a NetError detail, isNetError looks for that detail, and fromSystem chooses the kind
 * from a socket error code.
 */
#include "libp2p/io/net_error.h"

#include <boost/asio/error.hpp>

namespace korvel::libp2p {

namespace {

std::string_view standardText(NetErrc code) {
  switch (code) {
    case NetErrc::kEof:
      return kEofText;
    case NetErrc::kTimedOut:
      return kTimedOutText;
    case NetErrc::kReset:
      return kResetText;
    case NetErrc::kClosed:
      return kClosedText;
    case NetErrc::kProtocol:
      return "protocol error";
    case NetErrc::kRefused:
      return "refused";
    case NetErrc::kIo:
      return "i/o error";
  }
  // The switch covers each enumerator, so just a value cast into NetErrc from outside the enum
  // gets here.
  return "i/o error";
}

}  // namespace

Error netError(NetErrc code) { return netError(code, std::string(standardText(code))); }

Error netError(NetErrc code, std::string text) {
  return Error::typed(std::move(text), NetError(code));
}

bool isNetError(const Error& e, NetErrc code) {
  const NetError* d = e.find<NetError>();
  return d != nullptr && d->code == code;
}

Error fromSystem(const boost::system::error_code& ec, std::string_view context) {
  namespace error = boost::asio::error;
  if (ec == error::eof) return netError(NetErrc::kEof);
  if (ec == error::operation_aborted || ec == error::bad_descriptor) {
    return netError(NetErrc::kClosed);
  }
  // A TCP reset takes the whole connection down, so it maps to kClosed; kReset is for a single
  // stream. The text keeps the context and system message.
  if (ec == error::connection_reset || ec == error::broken_pipe) {
    return netError(NetErrc::kClosed, fmt::format("{}: {}", context, ec.message()));
  }
  if (ec == error::timed_out) return netError(NetErrc::kTimedOut);
  if (ec == error::connection_refused) {
    return netError(NetErrc::kRefused, fmt::format("{}: connection refused", context));
  }
  return netError(NetErrc::kIo, fmt::format("{}: {}", context, ec.message()));
}

}  // namespace korvel::libp2p
