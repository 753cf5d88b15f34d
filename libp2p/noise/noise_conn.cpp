#include "libp2p/noise/noise_conn.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "libp2p/io/net_error.h"

namespace korvel::libp2p::noise {

namespace {

// Read buffer: small while a connection idles, room for several whole frames while data flows,
// so that one socket read brings in several frames and the unfinished last one is seldom moved
// to the front.
constexpr size_t kSmallBuffer = 16 * 1024;
constexpr size_t kLargeBuffer = 4 * (kMaxFrame + 2);

size_t frameLength(const uint8_t* p) { return (size_t{p[0]} << 8) | p[1]; }

}  // namespace

Task<Result<Bytes>> readNoiseFrame(BufferedReader& reader) {
  std::array<uint8_t, 2> len{};
  if (auto r = co_await reader.readExact(len); !r) co_return fail(r.error());
  Bytes frame(frameLength(len.data()));
  if (auto r = co_await reader.readExact(frame); !r) {
    if (isNetError(r.error(), NetErrc::kEof))
      co_return fail(netError(NetErrc::kProtocol, "unexpected EOF"));
    co_return fail(r.error());
  }
  co_return frame;
}

void appendNoiseLength(Bytes& out, size_t n) {
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
}

NoiseConn::NoiseConn(std::shared_ptr<ByteStream> inner, Bytes pending, CipherState send,
                     CipherState recv)
    : inner_(std::move(inner)),
      send_(std::move(send)),
      recv_(std::move(recv)),
      buf_(std::move(pending)) {
  rawEnd_ = buf_.size();
}

Task<Result<>> NoiseConn::nextFrame() {
  for (;;) {
    size_t avail = rawEnd_ - rawBegin_;
    size_t need = 2;
    if (avail >= 2) {
      size_t len = frameLength(&buf_[rawBegin_]);
      need = 2 + len;
      if (avail >= need) {
        auto sealed = std::span(buf_).subspan(rawBegin_ + 2, len);
        auto n = recv_.decryptInPlace({}, sealed);
        if (!n) co_return fail(netError(NetErrc::kProtocol, n.error().text()));
        plainBegin_ = rawBegin_ + 2;
        plainEnd_ = plainBegin_ + *n;
        rawBegin_ += need;
        co_return Result<>{};
      }
    }
    // Make room for the rest of this frame (the plaintext before it is all consumed).
    if (rawBegin_ == rawEnd_) {
      rawBegin_ = rawEnd_ = 0;
      // The flow has stopped (several small reads in a row): give the bulk buffer back.
      if (buf_.size() > kSmallBuffer && smallReads_ >= 4) {
        Bytes(kSmallBuffer).swap(buf_);
      }
    }
    if (rawBegin_ > 0 && (buf_.size() - rawBegin_ < need || buf_.size() - rawEnd_ < kSmallBuffer)) {
      std::memmove(buf_.data(), buf_.data() + rawBegin_, avail);
      rawBegin_ = 0;
      rawEnd_ = avail;
    }
    if (buf_.size() < std::max(need, kSmallBuffer)) {
      buf_.resize(need > kSmallBuffer ? kLargeBuffer : kSmallBuffer);
    }
    auto n = co_await inner_->readSome(std::span(buf_).subspan(rawEnd_));
    if (!n) {
      if (avail > 0 && isNetError(n.error(), NetErrc::kEof)) {
        co_return fail(netError(NetErrc::kProtocol, "unexpected EOF"));
      }
      co_return fail(n.error());
    }
    rawEnd_ += *n;
    smallReads_ = *n < kSmallBuffer ? smallReads_ + 1 : 0;
  }
}

Task<Result<size_t>> NoiseConn::readSome(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  while (plainBegin_ == plainEnd_) {
    if (auto r = co_await nextFrame(); !r) co_return fail(r.error());
  }
  size_t n = std::min(out.size(), plainEnd_ - plainBegin_);
  std::memcpy(out.data(), buf_.data() + plainBegin_, n);
  plainBegin_ += n;
  co_return n;
}

Task<Result<>> NoiseConn::write(BytesView data) {
  std::array<BytesView, 1> parts = {data};
  co_return co_await writeMany(parts);
}

Task<Result<>> NoiseConn::writeMany(std::span<const BytesView> parts) {
  // Frames: a part that fits whole in the current frame joins it; a larger one starts a new
  // frame and fills as many as it needs. Full-size parts thus go out without being copied.
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  if (total == 0) co_return Result<>{};
  const size_t maxFrames = total / kMaxPlaintext + parts.size() + 1;
  const size_t need = total + maxFrames * (2 + kTagSize);
  if (outCapacity_ < need) {
    out_.reset(new uint8_t[need]);
    outCapacity_ = need;
  }
  uint8_t* out = out_.get();
  size_t at = 0;
  Bytes staging;
  std::vector<BytesView> frame;
  size_t frameLen = 0;

  auto seal = [&](BytesView plaintext) -> Result<> {
    out[at] = static_cast<uint8_t>((plaintext.size() + kTagSize) >> 8);
    out[at + 1] = static_cast<uint8_t>(plaintext.size() + kTagSize);
    auto r = send_.encryptTo({}, plaintext, std::span(out + at + 2, plaintext.size() + kTagSize));
    if (!r) return r;
    at += 2 + plaintext.size() + kTagSize;
    return {};
  };
  auto flush = [&]() -> Result<> {
    if (frame.empty()) return {};
    Result<> r;
    if (frame.size() == 1) {
      r = seal(frame[0]);
    } else {
      staging.clear();
      for (const auto& f : frame) append(staging, f);
      r = seal(staging);
    }
    frame.clear();
    frameLen = 0;
    return r;
  };

  for (BytesView p : parts) {
    if (p.empty()) continue;
    if (frameLen + p.size() > kMaxPlaintext) {
      if (auto r = flush(); !r) co_return r;
    }
    while (p.size() > kMaxPlaintext) {
      if (auto r = seal(p.first(kMaxPlaintext)); !r) co_return r;
      p = p.subspan(kMaxPlaintext);
    }
    if (p.size() == kMaxPlaintext) {
      if (auto r = seal(p); !r) co_return r;
      continue;
    }
    frame.push_back(p);
    frameLen += p.size();
  }
  if (auto r = flush(); !r) co_return r;
  auto w = co_await inner_->write(BytesView(out, at));
  // An idle connection should not sit on a bulk transfer's buffer.
  if (total < 16 * 1024 && outCapacity_ > 64 * 1024) {
    out_.reset();
    outCapacity_ = 0;
  }
  co_return w;
}

}  // namespace korvel::libp2p::noise
