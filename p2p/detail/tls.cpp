/*
 * Carries an Ed25519 identity through TLS: the local key is wrapped in a freshly made self-signed
 * certificate, and the peer's key is read back out of the certificate it presents. TlsIdentity
 * owns the resulting GnuTLS credentials and priority settings, with the verify callback supplied
 * by the caller. Reading the peer's key needs a session that has already received its certificate,
 * while the ALPN reader works on raw ClientHello bytes and needs no session.
 */
#include "p2p/detail/tls.hpp"

#include <gnutls/x509.h>
#include <sodium.h>

#include <ctime>

namespace bc::p2p::detail {

namespace {

// TLS 1.3 only (QUIC requires it); AES-GCM ahead of ChaCha20 because GnuTLS's AES-GCM is several
// times faster on hardware with AES instructions; no middlebox compatibility mode (QUIC forbids
// it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

std::unexpected<Error> tls_fail(const char* what, int rv) {
  return fail(ErrorCode::tls, std::string(what) + ": " + gnutls_strerror(rv));
}

}  // namespace

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::create(const SecretKey& key,
                                                         gnutls_certificate_verify_function* verify) {
  // Owned from the start, so an early return runs the destructor, which frees whichever handles
  // are set.
  std::unique_ptr<TlsIdentity> out(new TlsIdentity);
  int rv = gnutls_priority_init(&out->priority_, kPriority, nullptr);
  if (rv < 0) return tls_fail("TLS priority", rv);
  rv = gnutls_certificate_allocate_credentials(&out->credentials_);
  if (rv < 0) return tls_fail("TLS credentials", rv);

  gnutls_x509_privkey_t xkey = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Captures by reference to see the handles as they are when called. It runs on success too,
  // because the credentials keep their own copies of the certificate and key.
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (xkey) gnutls_x509_privkey_deinit(xkey);
  };
  auto pub = key.public_key().bytes();
  auto seed = key.seed();
  gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{seed.data(), static_cast<unsigned>(seed.size())};
  if ((rv = gnutls_x509_privkey_init(&xkey)) < 0 ||
      (rv = gnutls_x509_privkey_import_ecc_raw(xkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) <
          0) {
    sodium_memzero(seed.data(), seed.size());
    cleanup();
    return tls_fail("importing the Ed25519 key", rv);
  }
  // Must follow the import, since k points into seed.
  sodium_memzero(seed.data(), seed.size());

  std::array<unsigned char, 16> serial;
  randombytes_buf(serial.data(), serial.size());
  // DER integers are signed, so the top bit is cleared: 0x9c becomes 0x1c.
  serial[0] &= 0x7f;  // a positive integer
  std::string cn = key.public_key().to_hex();
  std::time_t now = std::time(nullptr);
  // The chain stops at the first failure with its code in rv. Signing comes after every field is
  // set because the signature covers them. Activation is one day back, so a peer whose clock runs
  // somewhat behind still sees a valid certificate.
  if ((rv = gnutls_x509_crt_init(&crt)) < 0 || (rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) <
          0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          cn.size())) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, xkey)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, xkey, GNUTLS_DIG_SHA512, 0)) < 0 ||
      (rv = gnutls_certificate_set_x509_key(out->credentials_, &crt, 1, xkey)) < 0) {
    cleanup();
    return tls_fail("making the certificate", rv);
  }
  cleanup();
  gnutls_certificate_set_verify_function(out->credentials_, verify);
  return out;
}

TlsIdentity::~TlsIdentity() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
  if (priority_) gnutls_priority_deinit(priority_);
}

Result<EndpointId> peer_key(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return fail(ErrorCode::handshake_failed, "the peer sent no certificate");
  gnutls_x509_crt_t crt;
  if (gnutls_x509_crt_init(&crt) < 0)
    return fail(ErrorCode::handshake_failed, "cannot read the peer's certificate");
  // Stays the result unless every check below passes, so failures fall through to the deinit.
  Result<EndpointId> out = fail(ErrorCode::handshake_failed, "the peer's certificate is not an Ed25519 key");
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0) {
      // The size check keeps the copy within the fixed array.
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == EndpointId::size) {
        std::array<std::uint8_t, EndpointId::size> bytes;
        std::copy(x.data, x.data + x.size, bytes.begin());
        out = EndpointId(bytes);
      }
      // GnuTLS allocated both buffers for the caller; the key bytes are already copied out.
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

namespace {

constexpr unsigned kAlpnExtension = 16;

// Called for each extension; returning 0 lets parsing continue. Malformed ALPN data still sets
// present, with only the names read before the bad entry.
int collect_alpn(void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) {
  if (tls_id != kAlpnExtension) return 0;
  auto* out = static_cast<OfferedAlpn*>(ctx);
  out->present = true;
  if (size < 2) return 0;
  // A two-byte big-endian list length, then length-prefixed names: 00 03 02 68 33 gives list = 3
  // and the single name "h3", ending at i = 5.
  std::size_t list = static_cast<std::size_t>(data[0]) << 8 | data[1];
  if (list + 2 > size) return 0;
  std::size_t i = 2;
  while (i < list + 2) {
    std::size_t len = data[i++];
    // An empty name or one overrunning the list ends the loop before anything is read past it.
    if (len == 0 || i + len > list + 2) break;
    out->names.emplace_back(reinterpret_cast<const char*>(data + i), len);
    i += len;
  }
  return 0;
}

}  // namespace

OfferedAlpn client_hello_alpn(const gnutls_datum_t* client_hello) {
  OfferedAlpn out;
  // The callback fills the local out through its ctx pointer before this call returns.
  gnutls_ext_raw_parse(&out, collect_alpn, client_hello, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  return out;
}

}  // namespace bc::p2p::detail
