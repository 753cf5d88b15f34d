#pragma once
// A connection secured by a finished Noise handshake: frames of u16 big-endian length ‖
// ciphertext ‖ tag, at most 65535 bytes each. Frames are decrypted in place in one read buffer
// and gathered writes are sealed straight from the caller's parts.

#include <memory>

#include "libp2p/io/buffered_reader.h"
#include "libp2p/io/byte_stream.h"
#include "libp2p/noise/cipher_state.h"

namespace korvel::libp2p::noise {

inline constexpr size_t kMaxFrame = 65535;
inline constexpr size_t kMaxPlaintext = kMaxFrame - kTagSize;

// One frame off the wire: u16 length, then that many bytes (used by the handshake).
Task<Result<Bytes>> readNoiseFrame(BufferedReader& reader);
void appendNoiseLength(Bytes& out, size_t n);

class NoiseConn : public ByteStream {
 public:
  // `pending` holds bytes already read past the handshake.
  NoiseConn(std::shared_ptr<ByteStream> inner, Bytes pending, CipherState send, CipherState recv);

  Task<Result<size_t>> readSome(std::span<uint8_t> out) override;
  // The rest of the frame decrypted last.
  size_t readable() const override { return plainEnd_ - plainBegin_; }
  Task<Result<>> write(BytesView data) override;
  Task<Result<>> writeMany(std::span<const BytesView> parts) override;
  Task<Result<>> close() override { return inner_->close(); }
  void abort() override { inner_->abort(); }
  Executor executor() const override { return inner_->executor(); }

 private:
  Task<Result<>> nextFrame();

  std::shared_ptr<ByteStream> inner_;
  CipherState send_;
  CipherState recv_;
  // Raw bytes are [rawBegin_, rawEnd_) of buf_; the current frame's plaintext is
  // [plainBegin_, plainEnd_), before rawBegin_.
  Bytes buf_;
  size_t rawBegin_ = 0;
  size_t rawEnd_ = 0;
  size_t plainBegin_ = 0;
  size_t plainEnd_ = 0;
  int smallReads_ = 0;  // socket reads in a row that brought less than a small buffer
  // Sealed frames of the write under way; kept while writes are large, let go when small.
  std::unique_ptr<uint8_t[]> out_;
  size_t outCapacity_ = 0;
};

}  // namespace korvel::libp2p::noise
