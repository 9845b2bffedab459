// OpenSSL's functions that the command line's packages call, loaded with libcrypto and libssl on
// the first call (see library.h). The TLS of libcurl, itself loaded on the first request, finds
// the same libraries, so the certificates added to its store are of the one OpenSSL of the
// process. A program linked with this library and a function missing here fails to link.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/library.h"

namespace {
// The soname with its major version, so the loader needs no development link and cannot pick an
// OpenSSL with another binary interface. It has to go with the headers above: each stub takes its
// function's type from them, and nothing compares that type with the loaded library.
// EVP_MAC_fetch, EVP_KDF_fetch, EVP_Q_mac and the OSSL_PARAM functions exist only since OpenSSL 3.
// Some names here are called through header macros: OPENSSL_free becomes CRYPTO_free with the
// caller's file and line, and BIO_get_mem_data becomes BIO_ctrl, so those stubs are needed even
// where no caller spells their names.
constexpr const char* kCrypto = "libcrypto.so.3";
// Named apart from kCrypto because dlsym searches the given library and its dependencies, and
// libcrypto does not depend on libssl: SSL_CTX_get_cert_store would not be found there. libssl in
// turn needs libcrypto, and the loader meets that need with a copy already loaded under the same
// soname. This matters because the store returned by SSL_CTX_get_cert_store goes on to libcrypto's
// X509_STORE_add_cert, and both must agree on its layout. The store still belongs to the SSL_CTX,
// so callers must not free it, while the certificate added gets a reference of its own and the
// caller still frees theirs.
constexpr const char* kSsl = "libssl.so.3";
}  // namespace

// Errors, memory and buffers
VELX_ON_USE(kCrypto, void, ERR_clear_error, (void), ())
VELX_ON_USE(kCrypto, unsigned long, ERR_get_error, (void), ())
VELX_ON_USE(kCrypto, const char*, ERR_reason_error_string, (unsigned long e), (e))
VELX_ON_USE(kCrypto, void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
VELX_ON_USE(kCrypto, int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))
VELX_ON_USE(kCrypto, void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
VELX_ON_USE(kCrypto, BIO*, BIO_new, (const BIO_METHOD* type), (type))
VELX_ON_USE(kCrypto, BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
VELX_ON_USE(kCrypto, const BIO_METHOD*, BIO_s_mem, (void), ())
VELX_ON_USE(kCrypto, long, BIO_ctrl, (BIO * bp, int cmd, long larg, void* parg),
            (bp, cmd, larg, parg))
VELX_ON_USE(kCrypto, int, BIO_free, (BIO * a), (a))
VELX_ON_USE(kCrypto, void, BIO_free_all, (BIO * a), (a))

// Digests, ciphers, MACs and key derivation
VELX_ON_USE(kCrypto, const EVP_MD*, EVP_sha1, (void), ())
VELX_ON_USE(kCrypto, const EVP_MD*, EVP_sha256, (void), ())
VELX_ON_USE(kCrypto, const EVP_CIPHER*, EVP_aes_128_cbc, (void), ())
VELX_ON_USE(kCrypto, unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md),
            (d, n, md))
VELX_ON_USE(kCrypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
VELX_ON_USE(kCrypto, void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
VELX_ON_USE(kCrypto, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
            (ctx, type, impl))
VELX_ON_USE(kCrypto, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt),
            (ctx, d, cnt))
VELX_ON_USE(kCrypto, int, EVP_DigestFinal_ex,
            (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
VELX_ON_USE(kCrypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
VELX_ON_USE(kCrypto, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
VELX_ON_USE(kCrypto, int, EVP_CIPHER_CTX_set_padding, (EVP_CIPHER_CTX * c, int pad), (c, pad))
VELX_ON_USE(kCrypto, int, EVP_CipherInit_ex,
            (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
             const unsigned char* iv, int enc),
            (ctx, cipher, impl, key, iv, enc))
VELX_ON_USE(kCrypto, int, EVP_CipherUpdate,
            (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
            (ctx, out, outl, in, inl))
VELX_ON_USE(kCrypto, int, EVP_CipherFinal_ex,
            (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl), (ctx, outm, outl))
VELX_ON_USE(kCrypto, EVP_MAC*, EVP_MAC_fetch,
            (OSSL_LIB_CTX * libctx, const char* algorithm, const char* properties),
            (libctx, algorithm, properties))
VELX_ON_USE(kCrypto, void, EVP_MAC_free, (EVP_MAC * mac), (mac))
VELX_ON_USE(kCrypto, EVP_MAC_CTX*, EVP_MAC_CTX_new, (EVP_MAC * mac), (mac))
VELX_ON_USE(kCrypto, void, EVP_MAC_CTX_free, (EVP_MAC_CTX * ctx), (ctx))
VELX_ON_USE(kCrypto, int, EVP_MAC_init,
            (EVP_MAC_CTX * ctx, const unsigned char* key, size_t keylen, const OSSL_PARAM params[]),
            (ctx, key, keylen, params))
VELX_ON_USE(kCrypto, int, EVP_MAC_update,
            (EVP_MAC_CTX * ctx, const unsigned char* data, size_t datalen), (ctx, data, datalen))
VELX_ON_USE(kCrypto, int, EVP_MAC_final,
            (EVP_MAC_CTX * ctx, unsigned char* out, size_t* outl, size_t outsize),
            (ctx, out, outl, outsize))
VELX_ON_USE(kCrypto, unsigned char*, EVP_Q_mac,
            (OSSL_LIB_CTX * libctx, const char* name, const char* propq, const char* subalg,
             const OSSL_PARAM* params, const void* key, size_t keylen, const unsigned char* data,
             size_t datalen, unsigned char* out, size_t outsize, size_t* outlen),
            (libctx, name, propq, subalg, params, key, keylen, data, datalen, out, outsize, outlen))
VELX_ON_USE(kCrypto, EVP_KDF*, EVP_KDF_fetch,
            (OSSL_LIB_CTX * libctx, const char* algorithm, const char* properties),
            (libctx, algorithm, properties))
VELX_ON_USE(kCrypto, void, EVP_KDF_free, (EVP_KDF * kdf), (kdf))
VELX_ON_USE(kCrypto, EVP_KDF_CTX*, EVP_KDF_CTX_new, (EVP_KDF * kdf), (kdf))
VELX_ON_USE(kCrypto, void, EVP_KDF_CTX_free, (EVP_KDF_CTX * ctx), (ctx))
VELX_ON_USE(kCrypto, int, EVP_KDF_derive,
            (EVP_KDF_CTX * ctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[]),
            (ctx, key, keylen, params))
VELX_ON_USE(kCrypto, int, PKCS5_PBKDF2_HMAC,
            (const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
             const EVP_MD* digest, int keylen, unsigned char* out),
            (pass, passlen, salt, saltlen, iter, digest, keylen, out))
VELX_ON_USE(kCrypto, OSSL_PARAM, OSSL_PARAM_construct_end, (void), ())
VELX_ON_USE(kCrypto, OSSL_PARAM, OSSL_PARAM_construct_octet_string,
            (const char* key, void* buf, size_t bsize), (key, buf, bsize))
VELX_ON_USE(kCrypto, OSSL_PARAM, OSSL_PARAM_construct_utf8_string,
            (const char* key, char* buf, size_t bsize), (key, buf, bsize))

// Certificates
VELX_ON_USE(kCrypto, X509*, d2i_X509, (X509 * *a, const unsigned char** in, long len), (a, in, len))
VELX_ON_USE(kCrypto, int, i2d_X509, (const X509* a, unsigned char** out), (a, out))
VELX_ON_USE(kCrypto, void, X509_free, (X509 * a), (a))
VELX_ON_USE(kCrypto, int, PEM_read_bio,
            (BIO * bp, char** name, char** header, unsigned char** data, long* len),
            (bp, name, header, data, len))
VELX_ON_USE(kCrypto, int, PEM_write_bio_X509, (BIO * bp, const X509* x), (bp, x))
VELX_ON_USE(kCrypto, X509_NAME*, X509_get_subject_name, (const X509* a), (a))
VELX_ON_USE(kCrypto, int, X509_NAME_get_index_by_NID, (const X509_NAME* name, int nid, int lastpos),
            (name, nid, lastpos))
VELX_ON_USE(kCrypto, X509_NAME_ENTRY*, X509_NAME_get_entry, (const X509_NAME* name, int loc),
            (name, loc))
VELX_ON_USE(kCrypto, ASN1_STRING*, X509_NAME_ENTRY_get_data, (const X509_NAME_ENTRY* ne), (ne))
VELX_ON_USE(kCrypto, int, ASN1_STRING_to_UTF8, (unsigned char** out, const ASN1_STRING* in),
            (out, in))
VELX_ON_USE(kCrypto, const ASN1_TIME*, X509_get0_notAfter, (const X509* x), (x))
VELX_ON_USE(kCrypto, int, ASN1_TIME_to_tm, (const ASN1_TIME* s, struct tm* tm), (s, tm))
VELX_ON_USE(kCrypto, uint32_t, X509_get_extension_flags, (X509 * x), (x))
VELX_ON_USE(kCrypto, int, X509_STORE_add_cert, (X509_STORE * ctx, X509* x), (ctx, x))
VELX_ON_USE(kCrypto, const char*, X509_verify_cert_error_string, (long n), (n))

// TLS
VELX_ON_USE(kSsl, X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx))
