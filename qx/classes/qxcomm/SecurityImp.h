// The TLS layer: the library loaded at run time, this node's keys and
// their generation numbers, TLS contexts pooled per key generation, and
// the handshake, read, write and close of one connection's session.
//
// Every result is an Errno: 0 done; 11 call again at once (orderly close
// in progress); 723 wait until the socket is writable, 724 until it is
// readable; 73 the peer closed or the library failed unexpectedly; 703 the
// handshake failed; 720 a key or certificate file cannot be used; 721 the
// library cannot be loaded; 729 the orderly close did not finish; 12
// memory; 22 absent or unreadable data; 2 a file is missing; 34 a
// generation number out of range; 54 a flush failed.
//
// Private keys stay in the library: nothing here reads, logs or sends
// them.  Keys shorter than 2048 bits are refused, since the library runs
// at its lowest security level (the old protocol version and the null
// cipher of authentication-only sessions need it) and checks no sizes.
#ifndef QX_CLASSES_QXCOMM_SECURITYIMP_H
#define QX_CLASSES_QXCOMM_SECURITYIMP_H

#include <stdint.h>
#include <stdio.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/qxcomm/SslLib.h"
#include "qx/tasking/synch.h"

const Errno E_SEC_WANT_WRITE = 723;
const Errno E_SEC_WANT_READ = 724;
const Errno E_SEC_HANDSHAKE = 703;
const Errno E_SEC_KEYFILE = 720;
const Errno E_SEC_LIBRARY = 721;
const Errno E_SEC_CLOSE = 729;

// The smallest key accepted, in bits.
const int SEC_MIN_KEY_BITS = 2048;

// A public key in the DER form of the library's i2d_PublicKey, with its
// generation number (-1 when not known).
class PublicKey
{
 public:
  PublicKey(int32_t gen, unsigned char *data, uint32_t len) : genNumber(gen), keyLen(len), keyP(data) {}
  ~PublicKey();
  PublicKey(const PublicKey &) = delete;
  PublicKey &operator=(const PublicKey &) = delete;

  const unsigned char *getData() const { return keyP; }
  uint32_t getLen() const { return keyLen; }
  int32_t getGenNumber() const { return genNumber; }
  bool sameBytes(const unsigned char *data, uint32_t len) const;

 private:
  int32_t genNumber;
  uint32_t keyLen;
  unsigned char *keyP;
};

// A TLS context made from one key generation's files.
struct SecurityCtx
{
  ssl_ctx_st *ctxP = nullptr;
  int32_t genNumber = -1;
  SecurityCtx *nextP = nullptr;
};

// The secure state of one connection.  One thread uses it at a time.
struct secureConn_t
{
  int sock;
  bio_st *bioP;
  ssl_st *sslP;
  int reserved;
  int nShutdownTries;  // orderly-close calls that answered "not yet"
  int nBlocks;         // consecutive would-block results
};

class SecurityImp
{
 public:
  // `keyDir`: where the key files are; the daemon's is /var/brix/ssl.
  explicit SecurityImp(const char *keyDir = "/var/brix/ssl");
  ~SecurityImp();
  SecurityImp(const SecurityImp &) = delete;
  SecurityImp &operator=(const SecurityImp &) = delete;

  // The library, once per object, from the colon-separated `libNames`
  // (the `openssllibname` setting when null).
  [[nodiscard]] Errno loadLibrary(const char *libNames = nullptr);
  Errno unloadLibrary();
  bool isLoaded();

  // This node's keys.
  [[nodiscard]] Errno getKeys(PublicKey **committedKeyPP, PublicKey **newKeyPP);
  [[nodiscard]] Errno getKeyFromKeyFile(const char *linkPath, const char *certPath, PublicKey **keyPP);
  [[nodiscard]] Errno loadKeys();
  // Registered keys and certificates read from an open key file.
  [[nodiscard]] Errno getKeyFromCfgFile(FILE *fileP, PublicKey **keyPP);
  [[nodiscard]] Errno getCertFromCfgFile(FILE *fileP);
  // The key of the certificate the peer presented.
  [[nodiscard]] Errno getKeyFromConn(secureConn_t *sconnP, PublicKey **keyPP);

  // Contexts: for generation 0 or the committed key's, the committed key;
  // for the new key's, the new key; null otherwise or when none can be made.
  SecurityCtx *acquireCtx(int32_t gen);
  void releaseCtx(SecurityCtx *secCtxP);
  int isSupportedCipher(const char *cipherListP);
  const char *getCipherName(const secureConn_t *sconnP);

  // Sessions.
  [[nodiscard]] Errno connect(int sock, SecurityCtx *secCtxP, secureConn_t **opaqueConnPP,
                              HiResTime *timeoutP, const char *cipherListP);
  [[nodiscard]] Errno accept(int sock, SecurityCtx *secCtxP, secureConn_t **opaqueConnPP,
                             const char *cipherListP);
  Errno close(secureConn_t **opaqueConnPP, bool abort);
  int recv(secureConn_t *sconnP, void *bufP, int len, int unused, Errno *errP);
  int send(secureConn_t *sconnP, const void *bufP, int len, void *unusedP, HiResTime *timeoutP, Errno *errP);
  int pending(const secureConn_t *sconnP);
  // Whether the session holds bytes read off the socket, whole records or
  // not, that no read has returned yet.
  bool hasPending(const secureConn_t *sconnP);
  [[nodiscard]] Errno flush(secureConn_t *sconnP);

  // Committed and new key generations (-1 when none).
  int32_t committedGen();
  int32_t newGen();
  void dump();

  // Consecutive would-block results after which a session counts as stuck.
  static const int MAX_BLOCKS = 1000;

 private:
  Errno loadLibraryInternal(const char *libNames);
  void unloadInternal();
  SecurityCtx *createCtxM(int32_t gen);
  Errno checkPrivateKeyFile(const char *path);
  Errno createConn(int sock, SecurityCtx *secCtxP, secureConn_t **sconnPP);
  Errno startConn(int sock, SecurityCtx *secCtxP, secureConn_t **opaqueConnPP, const char *cipherListP);
  void destroyConn(secureConn_t *sconnP);
  Errno setCipherList(secureConn_t *sconnP, const char *cipherListP);
  Errno keyFromPkey(evp_pkey_st *pkeyP, int32_t gen, const char *whereP, PublicKey **keyPP);
  Errno ioResult(secureConn_t *sconnP, int rc, bool reading);
  void traceSslErrors(const char *whatP);
  void destroyPool(SecurityCtx **headPP, int *countP);
  void path(char *bufP, size_t size, const char *nameP) const;

  ThMutex mutex;
  void *libHandle = nullptr;
  bool loaded = false;
  SslFuncs f = {};
  PublicKey *committedKeyP = nullptr;
  PublicKey *newKeyP = nullptr;
  int poolLimit;
  SecurityCtx *committedPoolP = nullptr;
  int committedPoolCount = 0;
  SecurityCtx *newPoolP = nullptr;
  int newPoolCount = 0;
  ssl_st *dummySslP = nullptr;
  char keyDir[256];
};

extern SecurityImp *secImpP;

#endif
