// TLS 1.3 material for QUIC: one self-signed certificate made from the endpoint's Ed25519 key,
// the priority string (TLS 1.3 only, AES-GCM first), and reading the key a peer presented.
// The certificate carries no trust: the key inside it is the identity, and TLS's
// CertificateVerify proves the peer holds the matching secret key.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace bc::p2p::detail {

class TlsIdentity {
 public:
  // verify is installed as the certificate verification function for every session that uses
  // these credentials; it runs inside the handshake.
  static Result<std::unique_ptr<TlsIdentity>> create(const SecretKey& key,
                                                     gnutls_certificate_verify_function* verify);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// The Ed25519 key in the peer's leaf certificate.
Result<EndpointId> peer_key(gnutls_session_t session);

// The ALPN names a ClientHello offers; nullopt-like empty vector with offered=false when the
// extension is absent.
struct OfferedAlpn {
  bool present = false;
  std::vector<std::string> names;
};
OfferedAlpn client_hello_alpn(const gnutls_datum_t* client_hello);

}  // namespace bc::p2p::detail
