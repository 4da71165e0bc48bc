// The TLS layer's object: loading the library, the contexts and their
// pools, the cipher lists.  Keys: SecurityKeys.C; sessions: SecureConn.C.
#include "qx/classes/qxcomm/SecurityImp.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "qx/classes/basic/Console.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Trace.h"

SecurityImp *secImpP = nullptr;

namespace {

const MutexName SecurityLibraryMutexName = 180;  // "Security library mutex"
const unsigned HOOK_SEC = 0x30205010;
// TLS 1.0, as both the lowest and the highest version of a context.
const long TLS1_VERSION = 0x0301;
const int CTRL_SET_MIN_PROTO_VERSION = 123;
const int CTRL_SET_MAX_PROTO_VERSION = 124;
const int FILETYPE_PEM = 1;

// The peer's certificate is accepted here whatever it is: its key is
// compared with the registered one once the handshake is done.
int acceptAnyCertificate(int, x509_store_ctx_st *)
{
  return 1;
}

}  // namespace

SecurityImp::SecurityImp(const char *dir) : mutex(SecurityLibraryMutexName)
{
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  poolLimit = 48 * static_cast<int>(n > 0 ? n : 1);
  snprintf(keyDir, sizeof(keyDir), "%s", dir);
}

SecurityImp::~SecurityImp()
{
  mutex.acquire();
  unloadInternal();
  delete committedKeyP;
  delete newKeyP;
  committedKeyP = newKeyP = nullptr;
  mutex.release();
}

void SecurityImp::path(char *bufP, size_t size, const char *nameP) const
{
  snprintf(bufP, size, "%s/%s", keyDir, nameP);
}

Errno SecurityImp::loadLibrary(const char *libNames)
{
  mutex.acquire();
  Errno err = E_OK;
  if (!loaded)
  {
    err = loadLibraryInternal(libNames != nullptr ? libNames : opensslLibName);
    if (err == E_OK)
      loaded = true;
  }
  mutex.release();
  return err;
}

Errno SecurityImp::loadLibraryInternal(const char *libNames)
{
  Errno err = sslOpenLibrary(libNames, &libHandle, &f);
  if (err == E_OK)
  {
    // The library locks itself; loading its texts is all it needs.
    if (f.OPENSSL_init_ssl(sslc::INIT_LOAD_SSL_STRINGS | sslc::INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
      err = E_NOMEM;
  }
  if (err == E_OK)
  {
    // The session on which cipher lists are tried.
    ssl_ctx_st *ctxP = f.SSL_CTX_new(f.TLSv1_method());
    if (ctxP != nullptr)
    {
      f.SSL_CTX_set_security_level(ctxP, 0);
      dummySslP = f.SSL_new(ctxP);
      f.SSL_CTX_free(ctxP);
    }
    if (dummySslP == nullptr)
      err = E_NOMEM;
  }
  if (err == E_OK)
  {
    consprintf(stdout, "OpenSSL library loaded\n");
    return E_OK;
  }
  consprintf(stdout, "Failed to load OpenSSL library: err %d\n%s\n", err, strerror(KovaToSystemErrno(err)));
  unloadInternal();
  return err;
}

void SecurityImp::unloadInternal()
{
  if (libHandle == nullptr)
    return;
  destroyPool(&committedPoolP, &committedPoolCount);
  destroyPool(&newPoolP, &newPoolCount);
  if (dummySslP != nullptr)
    f.SSL_free(dummySslP);
  dummySslP = nullptr;
  sslCloseLibrary(&libHandle, &f);
  loaded = false;
}

Errno SecurityImp::unloadLibrary()
{
  mutex.acquire();
  if (loaded)
    unloadInternal();
  mutex.release();
  return E_OK;
}

bool SecurityImp::isLoaded()
{
  mutex.acquire();
  bool l = loaded;
  mutex.release();
  return l;
}

void SecurityImp::traceSslErrors(const char *whatP)
{
  if (libHandle == nullptr)
    return;
  for (unsigned long e = f.ERR_get_error(); e != 0; e = f.ERR_get_error())
  {
    char text[256];
    f.ERR_error_string_n(e, text, sizeof(text));
    TRACE_X(TRACE_msg, 1, HOOK_SEC, "%s: %s", whatP, text);
  }
}

void SecurityImp::destroyPool(SecurityCtx **headPP, int *countP)
{
  while (*headPP != nullptr)
  {
    SecurityCtx *c = *headPP;
    *headPP = c->nextP;
    f.SSL_CTX_free(c->ctxP);
    delete c;
  }
  *countP = 0;
}

// A private key file must be this daemon's (root's) and nobody else's to
// read or change: the link is followed to the file itself.
Errno SecurityImp::checkPrivateKeyFile(const char *pathP)
{
  struct stat st;
  if (stat(pathP, &st) != 0)
  {
    consprintf(stderr, "Unable to load my private key from file named: %s\n", pathP);
    return E_SEC_KEYFILE;
  }
  if ((st.st_mode & 077) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode))
  {
    consprintf(stderr,
               "The private key file %s may be read or changed by others (mode %o, owner %u); "
               "it must be a file owned by root with mode 600.\n",
               pathP, static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
    return E_SEC_KEYFILE;
  }
  return E_OK;
}

SecurityCtx *SecurityImp::createCtxM(int32_t gen)
{
  const char *keyName = nullptr, *certName = nullptr;
  if (committedKeyP != nullptr && (gen == 0 || gen == committedKeyP->getGenNumber()))
  {
    keyName = "id_rsa_committed";
    certName = "id_rsa_committed.cert";
  }
  else if (newKeyP != nullptr && gen == newKeyP->getGenNumber())
  {
    keyName = "id_rsa_new";
    certName = "id_rsa_new.cert";
  }
  else
    return nullptr;
  char keyPath[512], certPath[512];
  path(keyPath, sizeof(keyPath), keyName);
  path(certPath, sizeof(certPath), certName);
  if (checkPrivateKeyFile(keyPath) != E_OK)
    return nullptr;

  ssl_ctx_st *ctxP = f.SSL_CTX_new(f.TLSv1_method());
  if (ctxP == nullptr)
  {
    traceSslErrors("SSL_CTX_new");
    return nullptr;
  }
  f.SSL_CTX_set_security_level(ctxP, 0);
  // A session that carries the traffic is read and written from several
  // threads in turn; a renegotiation would have a read wait to write.
  // Neither side ever asks for one, so one asked for by a peer is refused.
  (void)f.SSL_CTX_set_options(ctxP, sslc::OP_NO_RENEGOTIATION);
  f.SSL_CTX_ctrl(ctxP, CTRL_SET_MIN_PROTO_VERSION, TLS1_VERSION, nullptr);
  f.SSL_CTX_ctrl(ctxP, CTRL_SET_MAX_PROTO_VERSION, TLS1_VERSION, nullptr);
  f.SSL_CTX_set_verify(ctxP, sslc::VERIFY_PEER, acceptAnyCertificate);
  bool ok = true;
  if (f.SSL_CTX_use_PrivateKey_file(ctxP, keyPath, FILETYPE_PEM) != 1)
  {
    consprintf(stderr, "Unable to load my private key from file named: %s\n", keyPath);
    traceSslErrors("SSL_CTX_use_PrivateKey_file");
    ok = false;
  }
  else if (f.SSL_CTX_use_certificate_chain_file(ctxP, certPath) != 1)
  {
    consprintf(stderr, "Unable to load my certificate from file named %s\n", certPath);
    traceSslErrors("SSL_CTX_use_certificate_chain_file");
    ok = false;
  }
  else if (f.SSL_CTX_check_private_key(ctxP) != 1)
  {
    // The library drops a private key that the certificate does not
    // match, and would go on without one.
    consprintf(stderr, "The private key in %s does not belong to the certificate in %s\n", keyPath, certPath);
    traceSslErrors("SSL_CTX_check_private_key");
    ok = false;
  }
  if (!ok)
  {
    f.SSL_CTX_free(ctxP);
    return nullptr;
  }
  f.SSL_CTX_ctrl(ctxP, sslc::CTRL_MODE, sslc::MODE_ENABLE_PARTIAL_WRITE, nullptr);
  SecurityCtx *c = new (std::nothrow) SecurityCtx;
  if (c == nullptr)
  {
    f.SSL_CTX_free(ctxP);
    return nullptr;
  }
  c->ctxP = ctxP;
  c->genNumber = gen == 0 ? committedKeyP->getGenNumber() : gen;
  return c;
}

SecurityCtx *SecurityImp::acquireCtx(int32_t gen)
{
  mutex.acquire();
  SecurityCtx *c = nullptr;
  SecurityCtx **poolPP = nullptr;
  int *countP = nullptr;
  if (loaded && committedKeyP != nullptr && (gen == 0 || gen == committedKeyP->getGenNumber()))
  {
    poolPP = &committedPoolP;
    countP = &committedPoolCount;
  }
  else if (loaded && newKeyP != nullptr && gen == newKeyP->getGenNumber())
  {
    poolPP = &newPoolP;
    countP = &newPoolCount;
  }
  if (poolPP != nullptr)
  {
    if (*poolPP != nullptr)
    {
      c = *poolPP;
      *poolPP = c->nextP;
      c->nextP = nullptr;
      (*countP)--;
    }
    else
      c = createCtxM(gen);
  }
  mutex.release();
  return c;
}

void SecurityImp::releaseCtx(SecurityCtx *c)
{
  if (c == nullptr)
    return;
  mutex.acquire();
  SecurityCtx **poolPP = nullptr;
  int *countP = nullptr;
  if (committedKeyP != nullptr && c->genNumber == committedKeyP->getGenNumber())
  {
    poolPP = &committedPoolP;
    countP = &committedPoolCount;
  }
  else if (newKeyP != nullptr && c->genNumber == newKeyP->getGenNumber())
  {
    poolPP = &newPoolP;
    countP = &newPoolCount;
  }
  if (poolPP != nullptr && *countP < poolLimit && loaded)
  {
    c->nextP = *poolPP;
    *poolPP = c;
    (*countP)++;
  }
  else
  {
    if (loaded)
      f.SSL_CTX_free(c->ctxP);
    delete c;
  }
  mutex.release();
}

int SecurityImp::isSupportedCipher(const char *cipherListP)
{
  LOGASSERT_TEXT(cipherListP != nullptr, "cipherListP != __null");
  mutex.acquire();
  LOGASSERT_TEXT(dummySslP != nullptr, "dummySslP != __null");
  const char *list = strcmp(cipherListP, "AUTHONLY") == 0 ? "NULL-SHA" : cipherListP;
  int ok = f.SSL_set_cipher_list(dummySslP, list) == 1 && f.SSL_get_cipher_list(dummySslP, 0) != nullptr;
  f.ERR_clear_error();
  mutex.release();
  return ok;
}

const char *SecurityImp::getCipherName(const secureConn_t *sconnP)
{
  if (sconnP == nullptr)
    return nullptr;
  if (sconnP->sslP == nullptr || !loaded)
    return "UNKNOWN";
  const ssl_cipher_st *c = f.SSL_get_current_cipher(sconnP->sslP);
  const char *n = c != nullptr ? f.SSL_CIPHER_get_name(c) : nullptr;
  return n != nullptr ? n : "UNKNOWN";
}

int32_t SecurityImp::committedGen()
{
  mutex.acquire();
  int32_t g = committedKeyP != nullptr ? committedKeyP->getGenNumber() : -1;
  mutex.release();
  return g;
}

int32_t SecurityImp::newGen()
{
  mutex.acquire();
  int32_t g = newKeyP != nullptr ? newKeyP->getGenNumber() : -1;
  mutex.release();
  return g;
}

void SecurityImp::dump()
{
  mutex.acquire();
  dprintf("SecurityImp: library %s, key directory %s\n", loaded ? "loaded" : "not loaded", keyDir);
  dprintf("  committed key generation %d, new key generation %d\n",
          committedKeyP != nullptr ? committedKeyP->getGenNumber() : -1,
          newKeyP != nullptr ? newKeyP->getGenNumber() : -1);
  dprintf("  pooled contexts: committed %d, new %d, limit %d\n", committedPoolCount, newPoolCount, poolLimit);
  mutex.release();
}
