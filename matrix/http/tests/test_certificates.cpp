/*
 * Builds a self-signed P-256 CA and server certificates beneath it with OpenSSL, and hands both
 * out as PEM text. The CA's constructor creates a key, signs its own certificate with it and keeps
 * the pair, which later signs whatever `issue` makes. Both paths run through `make_cert`, where
 * the issuer pointer decides between the CA form and the server form. A step that fails its check
 * throws std::runtime_error.
 */
#include "test_certificates.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zirk::matrix::http::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// `X509_add_ext` stores a copy, so the extension made here is freed afterwards. The context
// carries subject and issuer because some values, such as "hash", are computed from the
// certificate.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A CA certificate when `issuer` is null, else a server certificate for `subject_alt_names`.
CertPtr make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                  const std::string& subject_alt_names) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit (0xFF becomes 0x7F) lets the positive serial encode in 16 bytes, without
  // an extra leading zero.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Validity starts an hour ago, so slightly differing clocks still accept it, and ends 24 hours
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // The CA names itself as issuer, so its subject must be filled in first.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (!issuer) {
    add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the certificate's public key, which must therefore already be set.
    add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), issuer, NID_subject_alt_name, subject_alt_names.c_str());
    add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers every field above. `X509_sign` returns the
  // signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string cert_to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The data pointer belongs to the BIO, so the bytes are copied out before it is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string key_to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher or passphrase is given, so the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCa::Keys {
  KeyPtr key;
  CertPtr cert;
};

TestCa::TestCa(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->key = make_key();
  // The same key is both certified and signing, which makes this certificate self-signed.
  keys_->cert = make_cert(name, keys_->key.get(), nullptr, keys_->key.get(), "");
  cert_pem_ = cert_to_pem(keys_->cert.get());
}

TestCa::~TestCa() = default;

TestCertificate TestCa::issue(const std::string& common_name, const std::string& subject_alt_names) const {
  KeyPtr key = make_key();
  CertPtr cert = make_cert(common_name, key.get(), keys_->cert.get(), keys_->key.get(), subject_alt_names);
  return {cert_to_pem(cert.get()), key_to_pem(key.get())};
}

}  // namespace zirk::matrix::http::testing
