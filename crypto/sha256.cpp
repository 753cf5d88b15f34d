#include "crypto/sha256.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace korvel {

namespace {

// A hash that cannot be computed must not yield a made-up digest.
void requireOk(int ok, const char* what) {
  if (ok != 1) {
    std::fprintf(stderr, "fatal: sha256: %s failed\n", what);
    std::abort();
  }
}

const EVP_MD* sha256Md() {
  // Fetched once: implicit fetching on every call costs a lookup per hash.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    requireOk(m != nullptr, "fetch");
    return m;
  }();
  return md;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Hash256 sha256(BytesView data) {
  // One context per thread, reused: shard hashing calls this for every 4 KiB leaf.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  requireOk(ctx != nullptr, "context");
  Hash256 out;
  requireOk(EVP_DigestInit_ex2(ctx.get(), sha256Md(), nullptr), "init");
  requireOk(EVP_DigestUpdate(ctx.get(), data.data(), data.size()), "update");
  requireOk(EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr), "final");
  return out;
}

struct Sha256Hasher::State {
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  requireOk(state_->ctx != nullptr, "context");
  requireOk(EVP_DigestInit_ex2(state_->ctx.get(), sha256Md(), nullptr), "init");
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(BytesView data) {
  if (!state_) *this = Sha256Hasher();  // moved-from: start afresh
  requireOk(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()), "update");
}

Hash256 Sha256Hasher::final() {
  if (!state_) *this = Sha256Hasher();
  Hash256 out;
  requireOk(EVP_DigestFinal_ex(state_->ctx.get(), out.data(), nullptr), "final");
  requireOk(EVP_DigestInit_ex2(state_->ctx.get(), sha256Md(), nullptr), "init");
  return out;
}

}  // namespace korvel
