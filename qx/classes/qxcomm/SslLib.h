// The TLS library's calls, found by name in a library opened at run time:
// the daemon is never linked against it, so a node without it runs every
// cluster that needs no authentication.  Only the calls and constants the
// TLS layer uses are declared here; the library's objects stay opaque.
#ifndef QX_CLASSES_QXCOMM_SSLLIB_H
#define QX_CLASSES_QXCOMM_SSLLIB_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qx/classes/basic/Errno.h"

struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct ssl_cipher_st;
struct bio_st;
struct bio_method_st;
struct evp_pkey_st;
struct x509_st;
struct x509_store_ctx_st;

// Values of the library's interface that stay fixed between its releases.
namespace sslc {
const int VERIFY_PEER = 0x01;
const int ERROR_SSL = 1;
const int ERROR_WANT_READ = 2;
const int ERROR_WANT_WRITE = 3;
const int ERROR_SYSCALL = 5;
const int ERROR_ZERO_RETURN = 6;
const long CTRL_MODE = 33;
const long MODE_ENABLE_PARTIAL_WRITE = 0x1;
const long CTRL_SET_READ_AHEAD = 41;
const int BIO_NOCLOSE = 0x00;
const int BIO_CLOSE = 0x01;
const int BIO_CTRL_FLUSH = 11;
const int BIO_C_SET_NBIO = 102;
const uint64_t OP_NO_RENEGOTIATION = uint64_t(1) << 30;
const uint64_t INIT_LOAD_SSL_STRINGS = 0x00200000L;
const uint64_t INIT_LOAD_CRYPTO_STRINGS = 0x00000002L;
}  // namespace sslc

typedef int (*SslVerifyCb)(int, x509_store_ctx_st *);

// The calls, each as (result, name, parameters), in the order they are
// looked up.
#define SSL_FUNC_TABLE(X)  \
  X(int, OPENSSL_init_ssl, (uint64_t, const void *)) \
  X(const ssl_method_st *, TLSv1_method, ()) \
  X(ssl_ctx_st *, SSL_CTX_new, (const ssl_method_st *)) \
  X(void, SSL_CTX_set_verify, (ssl_ctx_st *, int, SslVerifyCb)) \
  X(int, SSL_CTX_use_PrivateKey_file, (ssl_ctx_st *, const char *, int)) \
  X(int, SSL_CTX_use_certificate_chain_file, (ssl_ctx_st *, const char *)) \
  X(int, SSL_CTX_check_private_key, (const ssl_ctx_st *)) \
  X(long, SSL_CTX_ctrl, (ssl_ctx_st *, int, long, void *)) \
  X(void, SSL_CTX_set_security_level, (ssl_ctx_st *, int)) \
  X(uint64_t, SSL_CTX_set_options, (ssl_ctx_st *, uint64_t)) \
  X(void, SSL_CTX_free, (ssl_ctx_st *)) \
  X(ssl_st *, SSL_new, (ssl_ctx_st *)) \
  X(long, SSL_ctrl, (ssl_st *, int, long, void *)) \
  X(void, SSL_set_bio, (ssl_st *, bio_st *, bio_st *)) \
  X(x509_st *, SSL_get1_peer_certificate, (const ssl_st *)) \
  X(int, SSL_connect, (ssl_st *)) \
  X(int, SSL_accept, (ssl_st *)) \
  X(int, SSL_read, (ssl_st *, void *, int)) \
  X(int, SSL_write, (ssl_st *, const void *, int)) \
  X(int, SSL_pending, (const ssl_st *)) \
  X(int, SSL_has_pending, (const ssl_st *)) \
  X(int, SSL_set_cipher_list, (ssl_st *, const char *)) \
  X(const char *, SSL_get_cipher_list, (const ssl_st *, int)) \
  X(const ssl_cipher_st *, SSL_get_current_cipher, (const ssl_st *)) \
  X(const char *, SSL_CIPHER_get_name, (const ssl_cipher_st *)) \
  X(void, SSL_set_quiet_shutdown, (ssl_st *, int)) \
  X(int, SSL_shutdown, (ssl_st *)) \
  X(void, SSL_free, (ssl_st *)) \
  X(int, SSL_get_error, (const ssl_st *, int)) \
  X(bio_st *, BIO_new_socket, (int, int)) \
  X(bio_st *, BIO_new_file, (const char *, const char *)) \
  X(long, BIO_ctrl, (bio_st *, int, long, void *)) \
  X(int, BIO_free, (bio_st *)) \
  X(evp_pkey_st *, PEM_read_PUBKEY, (FILE *, evp_pkey_st **, void *, void *)) \
  X(int, i2d_PublicKey, (const evp_pkey_st *, unsigned char **)) \
  X(evp_pkey_st *, X509_get_pubkey, (x509_st *)) \
  X(int, EVP_PKEY_get_bits, (const evp_pkey_st *)) \
  X(void, EVP_PKEY_free, (evp_pkey_st *)) \
  X(x509_st *, PEM_read_bio_X509, (bio_st *, x509_st **, void *, void *)) \
  X(x509_st *, PEM_read_X509, (FILE *, x509_st **, void *, void *)) \
  X(void, X509_free, (x509_st *)) \
  X(unsigned long, ERR_get_error, ()) \
  X(void, ERR_error_string_n, (unsigned long, char *, size_t)) \
  X(void, ERR_clear_error, ())

struct SslFuncs
{
#define SSL_FUNC_FIELD(ret, name, args) ret(*name) args;
  SSL_FUNC_TABLE(SSL_FUNC_FIELD)
#undef SSL_FUNC_FIELD
};


// Opens the first library of the colon-separated `names` that opens and
// finds every call.  721 with the loader's text printed when no library
// opens or a call is missing; nothing stays open then.
[[nodiscard]] Errno sslOpenLibrary(const char *names, void **handleP, SslFuncs *funcsP);
void sslCloseLibrary(void **handleP, SslFuncs *funcsP);

#endif
