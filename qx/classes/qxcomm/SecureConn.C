// One connection's TLS session: handshakes, reads and writes, the close.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "qx/classes/qxcomm/SecurityImp.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_SECCONN = 0x30205020;
// Orderly-close calls that may answer "not yet" before the session is
// given up.
const int MAX_SHUTDOWN_TRIES = 16;

bool isUnknown(const char *list)
{
  return strcasecmp(list, "UNKNOWN") == 0;
}

bool isAuthOnly(const char *list)
{
  return strcasecmp(list, "AUTHONLY") == 0;
}

}  // namespace

Errno SecurityImp::createConn(int sock, SecurityCtx *secCtxP, secureConn_t **sconnPP)
{
  secureConn_t *s = new (std::nothrow) secureConn_t{sock, nullptr, nullptr, 0, 0, 0};
  if (s == nullptr)
    return E_NOMEM;
  s->sslP = f.SSL_new(secCtxP->ctxP);
  if (s->sslP == nullptr)
  {
    traceSslErrors("SSL_new");
    delete s;
    return E_NOMEM;
  }
  // The socket stays the caller's: the session never closes it.
  s->bioP = f.BIO_new_socket(sock, sslc::BIO_NOCLOSE);
  if (s->bioP == nullptr)
  {
    traceSslErrors("BIO_new_socket");
    f.SSL_free(s->sslP);
    delete s;
    return E_NOMEM;
  }
  f.BIO_ctrl(s->bioP, sslc::BIO_C_SET_NBIO, 1, nullptr);
  f.SSL_set_bio(s->sslP, s->bioP, s->bioP);
  *sconnPP = s;
  return E_OK;
}

void SecurityImp::destroyConn(secureConn_t *s)
{
  if (s == nullptr)
    return;
  // The session owns its I/O object.
  if (s->sslP != nullptr)
    f.SSL_free(s->sslP);
  delete s;
}

Errno SecurityImp::setCipherList(secureConn_t *s, const char *list)
{
  LOGASSERT_TEXT(!isUnknown(list), "cipher list is not UNKNOWN");
  bool authOnly = isAuthOnly(list);
  if (f.SSL_set_cipher_list(s->sslP, authOnly ? "NULL-SHA" : list) != 1)
  {
    traceSslErrors("SSL_set_cipher_list");
    return E_SEC_KEYFILE;
  }
  // Authentication-only sessions must not read past their last record:
  // the plain bytes that follow belong to the connection.
  if (!authOnly)
    f.SSL_ctrl(s->sslP, sslc::CTRL_SET_READ_AHEAD, 1, nullptr);
  return E_OK;
}

// The first step of a handshake creates the connection; one that could not
// be created leaves *opaqueConnPP null, with nothing to destroy.
Errno SecurityImp::startConn(int sock, SecurityCtx *secCtxP, secureConn_t **opaqueConnPP, const char *cipherListP)
{
  LOGASSERT_TEXT(secCtxP != nullptr, "secCtxP != __null");
  LOGASSERT_TEXT(opaqueConnPP != nullptr, "opaqueConnPP != __null");
  LOGASSERT_TEXT(cipherListP != nullptr, "cipherListP != __null");
  LOGASSERT_TEXT(isLoaded(), "isLoaded()");
  if (*opaqueConnPP != nullptr)
    return E_OK;
  Errno err = createConn(sock, secCtxP, opaqueConnPP);
  if (err != E_OK)
    return err;
  return setCipherList(*opaqueConnPP, cipherListP);
}

Errno SecurityImp::connect(int sock, SecurityCtx *secCtxP, secureConn_t **opaqueConnPP, HiResTime *timeoutP,
                           const char *cipherListP)
{
  Errno err = startConn(sock, secCtxP, opaqueConnPP, cipherListP);
  if (*opaqueConnPP == nullptr)
    return err;
  secureConn_t *s = *opaqueConnPP;
  while (err == E_OK)
  {
    int rc = f.SSL_connect(s->sslP);
    if (rc == 1)
      return E_OK;
    if (rc == 0)
    {
      err = E_CONNRESET;
      break;
    }
    int e = f.SSL_get_error(s->sslP, rc);
    if (e == sslc::ERROR_WANT_READ || e == sslc::ERROR_WANT_WRITE)
    {
      Errno w = Thread::select(sock, e == sslc::ERROR_WANT_READ ? 1 : 2, timeoutP);
      if (w != E_OK)
        err = w;
      continue;
    }
    err = E_SEC_HANDSHAKE;
  }
  traceSslErrors("SSL_connect");
  destroyConn(s);
  *opaqueConnPP = nullptr;
  return err;
}

Errno SecurityImp::accept(int sock, SecurityCtx *secCtxP, secureConn_t **opaqueConnPP, const char *cipherListP)
{
  Errno err = startConn(sock, secCtxP, opaqueConnPP, cipherListP);
  if (*opaqueConnPP == nullptr)
    return err;
  secureConn_t *s = *opaqueConnPP;
  if (err == E_OK)
  {
    int rc = f.SSL_accept(s->sslP);
    if (rc == 1)
      return E_OK;
    if (rc == 0)
      err = E_CONNRESET;
    else
    {
      int e = f.SSL_get_error(s->sslP, rc);
      if (e == sslc::ERROR_WANT_READ)
        return E_SEC_WANT_READ;
      if (e == sslc::ERROR_WANT_WRITE)
        return E_SEC_WANT_WRITE;
      err = E_SEC_HANDSHAKE;
    }
  }
  traceSslErrors("SSL_accept");
  destroyConn(s);
  *opaqueConnPP = nullptr;
  return err;
}

Errno SecurityImp::close(secureConn_t **opaqueConnPP, bool abort)
{
  LOGASSERT_TEXT(opaqueConnPP != nullptr, "opaqueConnPP != __null");
  secureConn_t *s = *opaqueConnPP;
  if (s == nullptr)
    return E_INVAL;
  Errno err = E_OK;
  if (!abort)
  {
    int rc = f.SSL_shutdown(s->sslP);
    int e = rc < 0 ? f.SSL_get_error(s->sslP, rc) : 0;
    if (rc == 1)
      err = E_OK;
    else if (rc == 0 || e == sslc::ERROR_WANT_READ)
    {
      // Waiting for the peer's close: the first call goes on at once, later
      // ones wait for the socket, and a peer that never answers ends it.
      s->nShutdownTries++;
      if (s->nShutdownTries > MAX_SHUTDOWN_TRIES)
        err = E_SEC_CLOSE;
      else
        err = rc == 0 && s->nShutdownTries == 1 ? E_AGAIN : E_SEC_WANT_READ;
    }
    else if (e == sslc::ERROR_WANT_WRITE)
      err = E_SEC_WANT_WRITE;
    else
    {
      traceSslErrors("SSL_shutdown");
      err = E_CONNRESET;
    }
    if (err == E_AGAIN || err == E_SEC_WANT_READ || err == E_SEC_WANT_WRITE)
      return err;
    if (err == E_OK)
    {
      destroyConn(s);
      *opaqueConnPP = nullptr;
      return E_OK;
    }
  }
  // Abortive end: nothing more is sent on the socket.
  f.SSL_set_quiet_shutdown(s->sslP, 1);
  (void)f.SSL_shutdown(s->sslP);
  f.ERR_clear_error();
  destroyConn(s);
  *opaqueConnPP = nullptr;
  return err;
}

// What a read or write result `rc` means; a would-block from the socket
// itself counts as wanting the direction of the call.
Errno SecurityImp::ioResult(secureConn_t *s, int rc, bool reading)
{
  if (rc > 0)
  {
    s->nBlocks = 0;
    return E_OK;
  }
  if (rc == 0)
  {
    f.ERR_clear_error();
    return E_CONNRESET;
  }
  int sysErr = errno;
  int e = f.SSL_get_error(s->sslP, rc);
  Errno err = E_CONNRESET;
  if (e == sslc::ERROR_WANT_WRITE)
    err = E_SEC_WANT_WRITE;
  else if (e == sslc::ERROR_WANT_READ)
    err = E_SEC_WANT_READ;
  else if (e == sslc::ERROR_SYSCALL && (sysErr == EAGAIN || sysErr == EWOULDBLOCK))
    err = reading ? E_SEC_WANT_READ : E_SEC_WANT_WRITE;
  else if (e == sslc::ERROR_SYSCALL && sysErr != 0)
    err = KovaErrno(sysErr);
  else
    traceSslErrors(reading ? "SSL_read" : "SSL_write");
  if (err == E_SEC_WANT_READ || err == E_SEC_WANT_WRITE)
  {
    // A session that only ever blocks makes no progress: give it up
    // rather than spin.
    if (++s->nBlocks > MAX_BLOCKS)
    {
      TRACE_X(TRACE_msg, 1, HOOK_SECCONN, "TLS session on sock %d blocked %d times", s->sock, s->nBlocks);
      err = E_CONNRESET;
    }
  }
  else
    s->nBlocks = 0;
  f.ERR_clear_error();
  return err;
}

int SecurityImp::recv(secureConn_t *sconnP, void *bufP, int len, int, Errno *errP)
{
  LOGASSERT_TEXT(sconnP != nullptr, "sconnP != __null");
  errno = 0;
  int rc = f.SSL_read(sconnP->sslP, bufP, len);
  *errP = ioResult(sconnP, rc, true);
  return rc;
}

int SecurityImp::send(secureConn_t *sconnP, const void *bufP, int len, void *, HiResTime *, Errno *errP)
{
  LOGASSERT_TEXT(sconnP != nullptr, "sconnP != __null");
  errno = 0;
  int rc = f.SSL_write(sconnP->sslP, bufP, len);
  *errP = ioResult(sconnP, rc, false);
  return rc;
}

int SecurityImp::pending(const secureConn_t *sconnP)
{
  LOGASSERT_TEXT(sconnP != nullptr, "sconnP != __null");
  return f.SSL_pending(sconnP->sslP);
}

bool SecurityImp::hasPending(const secureConn_t *sconnP)
{
  LOGASSERT_TEXT(sconnP != nullptr, "sconnP != __null");
  return f.SSL_has_pending(sconnP->sslP) == 1;
}

Errno SecurityImp::flush(secureConn_t *sconnP)
{
  LOGASSERT_TEXT(sconnP != nullptr, "sconnP != __null");
  return f.BIO_ctrl(sconnP->bioP, sslc::BIO_CTRL_FLUSH, 0, nullptr) == 1 ? E_OK : E_WOULDBLOCK;
}
