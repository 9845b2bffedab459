/*
 * Makes EC keys and X.509 certificates with OpenSSL and keeps them as PEM text and as files in a
 * temporary folder. The constructor makes three pairs: the authority, a server certificate signed
 * with the authority's key, and a self-signed one outside that chain. ToPem turns them into text
 * in memory, which WriteFile then stores. A failed OpenSSL call becomes an exception through Check
 * and Fail, and the smart pointers free whatever was made by then.
 */
#include "support/test_ca.h"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velx::testing {

namespace {

// One deleter serves all the handles: the pointer's type picks the overload, and so the matching
// OpenSSL free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

[[noreturn]] void Fail(const std::string& what) {
  char buf[256] = "";
  // Takes the earliest error in OpenSSL's queue, which is usually closest to the cause.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("TestCA: " + what + ": " + buf);
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "making an EC key");
  return key;
}

// A certificate for subject's key, signed by issuerKey under issuer's name (self-signed when
// issuer is null), with the given X509v3 extensions (name, value in openssl's config syntax).
Cert NewCert(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
             const std::vector<std::pair<const char*, const char*>>& extensions) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  Check(X509_set_version(cert.get(), 2) == 1, "setting the version");

  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  // 63 bits keep the number positive and within 8 bytes: the largest is 0x7FFFFFFFFFFFFFFF, whose
  // top bit is clear.
  Check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
        "making a serial number");
  Check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "setting the serial number");

  // An hour back covers clock differences; a year ahead outlasts any test run.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr, "notAfter");

  // The name belongs to the certificate, so entries are added in place and it is not freed here.
  // In the calls below the first -1 has OpenSSL measure the string, and the second appends the
  // entry.
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Velx tests"), -1, -1,
                                   0) == 1,
        "setting O");
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1,
        "setting CN");
  // A self-signed certificate is its own issuer. The issuer name is copied from the subject, so
  // the subject has to be complete by now.
  X509* issuerCert = issuer ? issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) == 1,
        "setting the issuer");
  // Has to come before the extensions: a subjectKeyIdentifier of "hash" is computed from this key.
  Check(X509_set_pubkey(cert.get(), subjectKey) == 1, "setting the public key");

  X509V3_CTX ctx;
  // No configuration database is attached, so extension values must be complete in themselves and
  // cannot refer to config sections.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
  for (const auto& [extName, value] : extensions) {
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf(nullptr, &ctx, extName, value));
    Check(ext != nullptr, extName);
    // The certificate takes a copy, so ext still frees its own.
    Check(X509_add_ext(cert.get(), ext.get(), -1) == 1, extName);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, hence > 0 and not == 1.
  Check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  Check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string is copied out before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string ToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted.
  Check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TestCA::TestCA() {
  Key caKey = NewKey();
  Cert ca = NewCert("Velx Test CA", caKey.get(), nullptr, caKey.get(),
                    {{"basicConstraints", "critical,CA:TRUE"},
                     {"keyUsage", "critical,keyCertSign,cRLSign"},
                     {"subjectKeyIdentifier", "hash"}});

  Key serverKey = NewKey();
  // "keyid:always" takes the authority's subject key identifier and fails without one, which is
  // why the authority's certificate carries that extension.
  Cert server = NewCert("localhost", serverKey.get(), ca.get(), caKey.get(),
                        {{"basicConstraints", "critical,CA:FALSE"},
                         {"keyUsage", "critical,digitalSignature"},
                         {"extendedKeyUsage", "serverAuth"},
                         {"subjectAltName", "IP:127.0.0.1,IP:::1,DNS:localhost"},
                         {"subjectKeyIdentifier", "hash"},
                         {"authorityKeyIdentifier", "keyid:always"}});

  Key leafKey = NewKey();
  Cert leaf = NewCert("Velx Test Leaf", leafKey.get(), nullptr, leafKey.get(),
                      {{"basicConstraints", "critical,CA:FALSE"},
                       {"keyUsage", "critical,digitalSignature"},
                       {"extendedKeyUsage", "serverAuth"},
                       {"subjectAltName", "IP:127.0.0.1,DNS:localhost"}});

  m_caPem = ToPem(ca.get());
  m_serverPem = ToPem(server.get());
  m_serverKeyPem = ToPem(serverKey.get());
  m_leafPem = ToPem(leaf.get());
  m_leafKeyPem = ToPem(leafKey.get());

  WriteFile(caFile(), m_caPem, 0644);
  WriteFile(serverFile(), m_serverPem, 0644);
  WriteFile(serverKeyFile(), m_serverKeyPem, 0600);
  WriteFile(leafFile(), m_leafPem, 0644);
  WriteFile(leafKeyFile(), m_leafKeyPem, 0600);
}

const TestCA& TestCA::Shared() {
  // Built once even when several threads ask at the same time. If the constructor throws, the next
  // call tries again. The destructor at process exit removes the folder with the files.
  static const TestCA ca;
  return ca;
}

}  // namespace velx::testing
