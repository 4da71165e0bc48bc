// This node's keys and the public keys of registered clusters and peers.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "qx/classes/basic/Console.h"
#include "qx/classes/qxcomm/SecurityImp.h"
#include "qx/tasking/Logger.h"

PublicKey::~PublicKey()
{
  free(keyP);
}

bool PublicKey::sameBytes(const unsigned char *data, uint32_t len) const
{
  return len == keyLen && (len == 0 || memcmp(data, keyP, len) == 0);
}

// The DER form of `pkeyP`, which the caller still frees.  A key shorter
// than 2048 bits is refused (720), naming `whereP`.
Errno SecurityImp::keyFromPkey(evp_pkey_st *pkeyP, int32_t gen, const char *whereP, PublicKey **keyPP)
{
  int bits = f.EVP_PKEY_get_bits(pkeyP);
  if (bits < SEC_MIN_KEY_BITS)
  {
    consprintf(stderr, "The key of %s has %d bits; keys of at least %d bits are required.\n", whereP, bits,
               SEC_MIN_KEY_BITS);
    return E_SEC_KEYFILE;
  }
  int len = f.i2d_PublicKey(pkeyP, nullptr);
  if (len <= 0)
    return E_INVAL;
  unsigned char *data = static_cast<unsigned char *>(malloc(len));
  if (data == nullptr)
    return E_NOMEM;
  unsigned char *p = data;
  if (f.i2d_PublicKey(pkeyP, &p) != len)
  {
    free(data);
    return E_INVAL;
  }
  *keyPP = new (std::nothrow) PublicKey(gen, data, static_cast<uint32_t>(len));
  if (*keyPP == nullptr)
  {
    free(data);
    return E_NOMEM;
  }
  return E_OK;
}

namespace {

// The generation a link target names: "id_rsa" followed by the decimal
// number that ends the text.  rc 5, 6 or 7 on failure.
Errno genFromTarget(const char *target, int32_t *genP, int *rcP)
{
  const char *p = strstr(target, "id_rsa");
  if (p == nullptr)
  {
    *rcP = 5;
    return E_INVAL;
  }
  p += strlen("id_rsa");
  const char *digits = p;
  if (*p == '-' || *p == '+')
    p++;
  if (*p < '0' || *p > '9')
  {
    *rcP = 6;
    return E_INVAL;
  }
  while (*p >= '0' && *p <= '9')
    p++;
  if (*p != '\0')
  {
    *rcP = 6;
    return E_INVAL;
  }
  errno = 0;
  long long v = strtoll(digits, nullptr, 10);
  if (errno != 0 || v < 0 || v > 2147483646)
  {
    *rcP = 7;
    return E_RANGE;
  }
  *genP = static_cast<int32_t>(v);
  return E_OK;
}

}  // namespace

Errno SecurityImp::getKeyFromKeyFile(const char *linkPath, const char *certPath, PublicKey **keyPP)
{
  *keyPP = nullptr;
  struct stat st;
  if (stat(certPath, &st) != 0)
    return E_NOENT;
  Errno err = E_OK;
  int rc = 0;
  int32_t gen = -1;
  char target[PATH_MAX];
  ssize_t n = readlink(linkPath, target, sizeof(target));
  if (n < 0)
  {
    err = E_INVAL;
    rc = 3;
  }
  else if (n >= static_cast<ssize_t>(sizeof(target)))
  {
    err = E_INVAL;
    rc = 4;
  }
  else
  {
    target[n] = '\0';
    err = genFromTarget(target, &gen, &rc);
  }
  if (err == E_OK)
  {
    FILE *fp = fopen(certPath, "r");
    if (fp == nullptr)
    {
      err = E_INVAL;
      rc = 9;
    }
    else
    {
      x509_st *certP = f.PEM_read_X509(fp, nullptr, nullptr, nullptr);
      fclose(fp);
      evp_pkey_st *pkeyP = certP != nullptr ? f.X509_get_pubkey(certP) : nullptr;
      if (certP == nullptr)
      {
        err = E_INVAL;
        rc = 10;
      }
      else if (pkeyP == nullptr)
      {
        err = E_INVAL;
        rc = 11;
      }
      else
      {
        err = keyFromPkey(pkeyP, gen, certPath, keyPP);
        rc = 12;
      }
      if (pkeyP != nullptr)
        f.EVP_PKEY_free(pkeyP);
      if (certP != nullptr)
        f.X509_free(certP);
      f.ERR_clear_error();
    }
  }
  if (err != E_OK)
  {
    consprintf(stderr, "Unable to load my public key from the files %s and %s, err %d, rc %d\n%s\n", linkPath,
               certPath, err, rc, strerror(KovaToSystemErrno(err)));
  }
  return err;
}

Errno SecurityImp::getKeys(PublicKey **committedKeyPP, PublicKey **newKeyPP)
{
  LOGASSERT_TEXT(committedKeyPP != nullptr && *committedKeyPP == nullptr,
                 "committedKeyPP != __null && *committedKeyPP == __null");
  LOGASSERT_TEXT(newKeyPP != nullptr && *newKeyPP == nullptr, "newKeyPP != __null && *newKeyPP == __null");
  char linkPath[512], certPath[512];
  path(linkPath, sizeof(linkPath), "id_rsa_committed");
  path(certPath, sizeof(certPath), "id_rsa_committed.cert");
  Errno err = getKeyFromKeyFile(linkPath, certPath, committedKeyPP);
  if (err == E_NOENT)
  {
    consprintf(stderr, "Unable to load my committed public key.\n");
    return err;
  }
  if (err != E_OK)
    return err;
  path(linkPath, sizeof(linkPath), "id_rsa_new");
  path(certPath, sizeof(certPath), "id_rsa_new.cert");
  err = getKeyFromKeyFile(linkPath, certPath, newKeyPP);
  if (err == E_NOENT)
    return E_OK;
  if (err != E_OK)
  {
    delete *committedKeyPP;
    *committedKeyPP = nullptr;
  }
  return err;
}

Errno SecurityImp::loadKeys()
{
  mutex.acquire();
  Errno err = loaded ? E_OK : E_SEC_LIBRARY;
  PublicKey *c = nullptr, *n = nullptr;
  if (err == E_OK)
    err = getKeys(&c, &n);
  if (err == E_OK)
  {
    // The new key has been committed: the contexts made for it now serve
    // the committed generation.
    if (n == nullptr && newPoolP != nullptr)
    {
      destroyPool(&committedPoolP, &committedPoolCount);
      committedPoolP = newPoolP;
      committedPoolCount = newPoolCount;
      newPoolP = nullptr;
      newPoolCount = 0;
    }
    // Contexts of a generation that is no longer either key are dropped.
    if (committedPoolP != nullptr && committedPoolP->genNumber != c->getGenNumber())
      destroyPool(&committedPoolP, &committedPoolCount);
    if (newPoolP != nullptr && (n == nullptr || newPoolP->genNumber != n->getGenNumber()))
      destroyPool(&newPoolP, &newPoolCount);
    delete committedKeyP;
    delete newKeyP;
    committedKeyP = c;
    newKeyP = n;
  }
  mutex.release();
  return err;
}

Errno SecurityImp::getKeyFromCfgFile(FILE *fileP, PublicKey **keyPP)
{
  LOGASSERT_TEXT(keyPP != nullptr && *keyPP == nullptr, "keyPP != __null && *keyPP == __null");
  if (!isLoaded())
    return E_SEC_LIBRARY;
  evp_pkey_st *pkeyP = f.PEM_read_PUBKEY(fileP, nullptr, nullptr, nullptr);
  if (pkeyP == nullptr)
  {
    f.ERR_clear_error();
    return E_INVAL;
  }
  Errno err = keyFromPkey(pkeyP, -1, "a registered key", keyPP);
  f.EVP_PKEY_free(pkeyP);
  return err;
}

Errno SecurityImp::getCertFromCfgFile(FILE *fileP)
{
  if (!isLoaded())
    return E_SEC_LIBRARY;
  x509_st *certP = f.PEM_read_X509(fileP, nullptr, nullptr, nullptr);
  if (certP == nullptr)
  {
    f.ERR_clear_error();
    return E_INVAL;
  }
  f.X509_free(certP);
  return E_OK;
}

Errno SecurityImp::getKeyFromConn(secureConn_t *sconnP, PublicKey **keyPP)
{
  LOGASSERT_TEXT(sconnP != nullptr, "sconnP != __null");
  *keyPP = nullptr;
  if (sconnP->sslP == nullptr)
    return E_INVAL;
  x509_st *certP = f.SSL_get1_peer_certificate(sconnP->sslP);
  if (certP == nullptr)
    return E_INVAL;
  evp_pkey_st *pkeyP = f.X509_get_pubkey(certP);
  Errno err = E_INVAL;
  if (pkeyP != nullptr)
  {
    err = keyFromPkey(pkeyP, -1, "the peer's certificate", keyPP);
    f.EVP_PKEY_free(pkeyP);
  }
  f.X509_free(certP);
  return err;
}
