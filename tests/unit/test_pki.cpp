/*
 * Creates throwaway certificates with OpenSSL for tests that need TLS: a CA, two server
 * certificates signed by it under different names, and a self-signed one outside its chain.
 * makeCert() builds and signs each one, the PEM helpers turn them into text, and the constructor
 * keeps that text in members and files. TestPki::get() does this once and shares the result.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <stdexcept>

namespace {

constexpr const char* kServerNames = "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2";

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificate whose public key the value "hash" is computed from, so
  // makeCert() has to set the key before adding extensions.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  // X509_add_ext stores a copy, at the end for -1, so the extension made here still has to be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`; self-signed when `issuer` is null. A CA when
// `names` is null, else a server certificate for the subject alternative
// names `names`.
X509* makeCert(EVP_PKEY* key, const char* cn, const char* names, X509* issuer, EVP_PKEY* issuerKey) {
  // Starts at the current time and grows by one per certificate, so no two from this process share
  // a serial number under the same issuer.
  static long serial = static_cast<long>(time(nullptr));
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  // Starting an hour back keeps the certificate valid for a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_set_pubkey(cert, key);
  // This points into the certificate, so adding an entry edits the subject directly and there is
  // nothing to free. It must come before the issuer name is set, because a self-signed certificate
  // copies its own subject there.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  const bool isCa = names == nullptr;
  addExtension(cert, signer, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (isCa) {
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_subject_alt_name, names);
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the fields and extensions set above. The
  // caller owns the returned certificate.
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminating NUL, so it is copied by length before the
  // BIO is freed.
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  return pem;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Flushing here brings a failed write to light while it can still be thrown; the destructor
  // would swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

TestPki::TestPki() {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  X509* ca = makeCert(caKey, "Kestrix Unit Test CA", nullptr, nullptr, nullptr);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* server = makeCert(key, "localhost", kServerNames, ca, caKey);
  // Uses the server's key again, which is why serverKey also completes otherNameFile below.
  X509* other = makeCert(key, "other.example", "DNS:other.example", ca, caKey);
  EVP_PKEY* rogueKeyPair = EVP_EC_gen("P-256");
  // Carries the right names but no issuer, so it signs itself: a client that trusts only ca.pem
  // has to reject it for its chain, not for its name.
  X509* rogue = makeCert(rogueKeyPair, "localhost", "DNS:localhost,IP:127.0.0.1", nullptr, nullptr);
  serverCert = certPem(server);
  serverKey = keyPem(key);
  rogueCert = certPem(rogue);
  rogueKey = keyPem(rogueKeyPair);
  caFile = dir_ / "ca.pem";
  serverFile = dir_ / "server.pem";
  otherNameFile = dir_ / "other.pem";
  writeText(caFile, certPem(ca));
  writeText(serverFile, serverCert + serverKey);
  writeText(otherNameFile, certPem(other) + serverKey);
  for (X509* c : {ca, server, other, rogue}) X509_free(c);
  for (EVP_PKEY* k : {caKey, key, rogueKeyPair}) EVP_PKEY_free(k);
}

const TestPki& TestPki::get() {
  // Built on the first call, with initialization that is thread-safe in C++, and kept until the
  // process exits.
  static const TestPki pki;
  return pki;
}
