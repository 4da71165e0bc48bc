// The TLS session that carries an encrypted connection's traffic after
// the key handshake.  The connection's writers and the receiver that
// reads its socket share it: each call takes the session's lock, since
// the library lets one thread at a time use a session, and lets it go
// while it waits for the socket, so a reader and a writer never hold each
// other up.  Held by count: the connection and its receiver's socket each
// hold it, and the last release ends the session without sending on the
// socket (the socket itself is closed by its owner).
#ifndef QX_CLASSES_QXCOMM_TLSSESSION_H
#define QX_CLASSES_QXCOMM_TLSSESSION_H

#include <sys/types.h>
#include <sys/uio.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/synch.h"

struct secureConn_t;
class SecurityImp;

class TlsSession
{
 public:
  // Takes over `sconnP` (a finished handshake of `secP`); one hold.
  TlsSession(SecurityImp *secP, secureConn_t *sconnP, int sock);
  TlsSession(const TlsSession &) = delete;
  TlsSession &operator=(const TlsSession &) = delete;

  void hold();
  void release();

  // As recv with MSG_DONTWAIT: bytes read, 0 when the peer ended the
  // session or the connection, -1 with errno (EAGAIN when nothing whole
  // is there yet; EPROTO for a record the library refuses).
  ssize_t read(void *bufP, size_t len);
  // Writes all of the pieces, waiting for the socket as needed.
  [[nodiscard]] Errno writev(const struct iovec *iovP, int iovCount, HiResTime *timeoutP);
  // Whether the session holds bytes already read off the socket: they are
  // read before any wait on it.
  bool hasBuffered();
  const char *cipherName();
  int socket() const { return sock; }

  void dump();

 private:
  ~TlsSession();
  [[nodiscard]] Errno writeChunk(const char *p, int len, HiResTime *timeoutP);

  ThMutex mutex;
  SecurityImp *secImpP;
  secureConn_t *sconnP;
  int sock;
  int refs = 1;
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
};

#endif
