#pragma once
// GnuTLS for QUIC: one credential with this host's libp2p certificate, and per connection a
// TLS 1.3 session with ALPN "libp2p", no server name, a required client certificate, and the
// peer's certificate checked on receipt by the connection it belongs to.

#include <memory>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "libp2p/crypto/keys.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p::quic {

inline constexpr std::string_view kAlpn = "libp2p";

// What a session reaches its connection through: ngtcp2's crypto helpers take the QUIC
// connection from it, the verify hook hands it the peer's certificate.
class TlsPeer {
 public:
  virtual ~TlsPeer() = default;
  // 0 to go on; anything else aborts the handshake.
  virtual int checkPeerCertificate(BytesView der) = 0;
  ngtcp2_crypto_conn_ref ref{};
};

class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> create(const PrivateKey& identity);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A session for one connection, tied to peer (whose ref must be filled in).
  Result<gnutls_session_t> newSession(bool server, TlsPeer& peer) const;

 private:
  TlsContext() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

}  // namespace korvel::libp2p::quic
