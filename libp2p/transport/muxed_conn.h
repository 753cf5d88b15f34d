#pragma once
// What the host needs of a connection's stream layer: a yamux session over a secured byte
// stream, or a QUIC connection whose own streams are the libp2p streams.

#include <functional>
#include <memory>

#include "libp2p/io/byte_stream.h"

namespace korvel::libp2p {

class MuxedConn {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<MuxedStream>)>;
  using CloseHandler = std::function<void(const Error&)>;

  virtual ~MuxedConn() = default;

  // Handlers are set before start(); onInbound runs on the strand for each stream the peer
  // opens, onClose once when the connection ends.
  virtual void setInboundHandler(InboundHandler h) = 0;
  virtual void setCloseHandler(CloseHandler h) = 0;
  virtual void start() = 0;

  virtual Task<Result<std::shared_ptr<MuxedStream>>> openStream() = 0;
  // Says goodbye, flushes, closes.
  virtual Task<void> close() = 0;
  // Ends the connection at once; safe from any thread.
  virtual void abort() = 0;

  virtual bool isClosed() const = 0;
  // The side that dialled (for hole punching: the side that was given the dialler's role).
  virtual bool isClient() const = 0;
  virtual size_t streamCount() const = 0;
  virtual const Strand& strand() const = 0;
};

}  // namespace korvel::libp2p
