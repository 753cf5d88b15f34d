/*
 * Builds the GnuTLS side of a QUIC handshake. A context makes one certificate from the identity
 * key and installs verifyPeer on the credential, which the sessions it makes then share. Each
 * session carries a pointer to its peer's ref, and during the handshake verifyPeer follows that
 * pointer back to the connection's own check.
 */
#include "libp2p/quic/tls_context.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "libp2p/quic/cert.h"

namespace korvel::libp2p::quic {

namespace {

// QUIC forbids TLS 1.3's middlebox compatibility mode, hence the last flag.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

int verifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref) return -1;
  // user_data is a void pointer, so it must have been stored as a TlsPeer*; a derived class's
  // pointer could land at the wrong address.
  auto* peer = static_cast<TlsPeer*>(ref->user_data);
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // Exactly one certificate: the peer's self-signed one.
  if (!certs || n != 1) return -1;
  return peer->checkPeerCertificate(BytesView(certs[0].data, certs[0].size));
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::create(const PrivateKey& identity) {
  auto cert = makeCertificate(identity);
  if (!cert) return fail(cert.error());
  std::shared_ptr<TlsContext> ctx(new TlsContext());
  if (gnutls_certificate_allocate_credentials(&ctx->cred_) != 0) return fail("tls credentials");
  gnutls_datum_t certDatum{cert->certDer.data(), static_cast<unsigned>(cert->certDer.size())};
  gnutls_datum_t keyDatum{cert->keyDer.data(), static_cast<unsigned>(cert->keyDer.size())};
  // From here on ctx owns the credential, so an early return frees it through the destructor.
  const int rv = gnutls_certificate_set_x509_key_mem2(ctx->cred_, &certDatum, &keyDatum,
                                                      GNUTLS_X509_FMT_DER, nullptr, 0);
  if (rv < 0) return failf("tls certificate: {}", gnutls_strerror(rv));
  gnutls_certificate_set_verify_function(ctx->cred_, verifyPeer);
  return ctx;
}

TlsContext::~TlsContext() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// The caller owns the returned session. It borrows cred_ and the address of peer.ref, so this
// context and peer must outlive it, and peer must not move.
Result<gnutls_session_t> TlsContext::newSession(bool server, TlsPeer& peer) const {
  gnutls_session_t s = nullptr;
  const unsigned flags = server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT;
  if (gnutls_init(&s, flags | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return fail("tls session");
  auto bad = [s](const char* what) {
    gnutls_deinit(s);
    return fail(fmt::format("tls session: {}", what));
  };
  if (gnutls_priority_set_direct(s, kPriority, nullptr) != 0) return bad("priority");
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                                : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (configured != 0) return bad("quic");
  if (gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_) != 0) return bad("credentials");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  if (gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return bad("alpn");
  // A TLS client sends a certificate only when asked; a server presents its own anyway.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_ptr(s, &peer.ref);
  return s;
}

}  // namespace korvel::libp2p::quic
