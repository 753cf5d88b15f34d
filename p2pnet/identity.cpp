#include "p2pnet/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "util/files.h"
#include "util/os_error.h"

namespace korvel::p2pnet {

namespace {

// Far above any key the serialisation holds (an 8192-bit RSA key is under 5 KiB); a bigger
// "key file" is refused before it is read into memory.
constexpr size_t kMaxKeyFileSize = 64 * 1024;

// At most kMaxKeyFileSize + 1 bytes, so an oversized file shows without being read whole.
Result<Bytes> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  Bytes data(kMaxKeyFileSize + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

}  // namespace

Result<libp2p::PrivateKey> loadOrCreateKey(const std::string& path) {
  if (path.empty()) return libp2p::PrivateKey::generateEd25519();

  auto data = readKeyFile(path);
  if (data) {
    if (data->size() > kMaxKeyFileSize) {
      return failf("identity key {}: file larger than {} bytes is no key", path, kMaxKeyFileSize);
    }
    auto key = libp2p::PrivateKey::unmarshal(*data);
    OPENSSL_cleanse(data->data(), data->size());
    if (!key) return fail(wrapf(key.error(), "identity key {}", path));
    return key;
  }
  // Only a missing file makes a new identity; after any other read failure a new key would
  // silently replace the identity that peers know this host by.
  if (!isNotExist(data.error())) return fail(wrapf(data.error(), "read identity key {}", path));

  auto key = libp2p::PrivateKey::generateEd25519();
  if (!key) return key;
  if (auto dirs = createDirs(parentDir(path), 0700); !dirs) return fail(dirs.error());
  Bytes secret = key->marshal();
  auto written = durableReplace(path, secret, 0600);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!written) return fail(wrapf(written.error(), "write identity key {}", path));
  return key;
}

}  // namespace korvel::p2pnet
