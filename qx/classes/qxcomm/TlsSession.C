// The shared TLS session of an encrypted connection.
#include "qx/classes/qxcomm/TlsSession.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/SecurityImp.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const MutexName TlsSessionMutexName = 179;  // "OpenSSL mutex"
const unsigned HOOK_TLSSESS = 0x30205030;
// The largest record the protocol carries: a write of more is cut into
// records of this size anyway, so small pieces are gathered up to it.
const int CHUNK = 16384;

}  // namespace

TlsSession::TlsSession(SecurityImp *secP, secureConn_t *s, int fd)
  : mutex(TlsSessionMutexName), secImpP(secP), sconnP(s), sock(fd)
{
}

TlsSession::~TlsSession()
{
  // Abortive: nothing is sent on a socket its owner may have closed.
  if (sconnP != nullptr)
    (void)secImpP->close(&sconnP, true);
}

void TlsSession::hold()
{
  mutex.acquire();
  LOGASSERT_TEXT(refs > 0, "refs > 0");
  refs++;
  mutex.release();
}

void TlsSession::release()
{
  mutex.acquire();
  LOGASSERT_TEXT(refs > 0, "refs > 0");
  bool last = --refs == 0;
  mutex.release();
  if (last)
    delete this;
}

ssize_t TlsSession::read(void *bufP, size_t len)
{
  int want = len > size_t(INT_MAX) ? INT_MAX : int(len);
  Errno e = E_OK;
  mutex.acquire();
  int rc = secImpP->recv(sconnP, bufP, want, 0, &e);
  if (rc > 0)
    bytesRead += uint64_t(rc);
  else if (e == E_SEC_WANT_READ)
    sconnP->nBlocks = 0;  // the reader waits for the socket: no spin
  mutex.release();
  if (rc > 0)
    return rc;
  if (rc == 0)
    return 0;
  if (e == E_SEC_WANT_READ)
  {
    errno = EAGAIN;
    return -1;
  }
  // A record the library refuses, a renegotiation asked for (refused),
  // or the socket's own error: the connection ends.
  TRACE_X(TRACE_msg, 1, HOOK_TLSSESS, "TLS read on sock %d failed, err %d", sock, int(e));
  errno = e == E_SEC_WANT_WRITE || e == E_CONNRESET ? EPROTO : KovaToSystemErrno(e);
  return -1;
}

Errno TlsSession::writeChunk(const char *p, int len, HiResTime *timeoutP)
{
  while (len > 0)
  {
    Errno e = E_OK;
    mutex.acquire();
    int rc = secImpP->send(sconnP, p, len, nullptr, timeoutP, &e);
    if (rc > 0)
      bytesWritten += uint64_t(rc);
    mutex.release();
    if (rc > 0)
    {
      p += rc;
      len -= rc;
      continue;
    }
    if (e != E_SEC_WANT_WRITE)
    {
      TRACE_X(TRACE_msg, 1, HOOK_TLSSESS, "TLS write on sock %d failed, err %d", sock, int(e));
      return e == E_SEC_WANT_READ ? E_CONNRESET : e;
    }
    // The same record is offered again once the socket takes more.
    Errno w = Thread::poll(sock, POLLOUT, timeoutP);
    if (w != E_OK)
      return w;
  }
  return E_OK;
}

Errno TlsSession::writev(const struct iovec *iovP, int iovCount, HiResTime *timeoutP)
{
  size_t total = 0;
  for (int i = 0; i < iovCount; i++)
    total += iovP[i].iov_len;
  if (total == 0)
    return E_OK;
  // Small pieces are gathered so that a message goes out in few records;
  // a piece of a whole record or more is written from where it is.
  char *gather = nullptr;
  int gathered = 0;
  Errno rc = E_OK;
  for (int i = 0; i < iovCount && rc == E_OK; i++)
  {
    const char *p = static_cast<const char *>(iovP[i].iov_base);
    size_t left = iovP[i].iov_len;
    while (left > 0 && rc == E_OK)
    {
      if (gathered == 0 && left >= size_t(CHUNK))
      {
        rc = writeChunk(p, CHUNK, timeoutP);
        p += CHUNK;
        left -= size_t(CHUNK);
        total -= size_t(CHUNK);
        continue;
      }
      if (gather == nullptr)
      {
        gather = new (std::nothrow) char[total < size_t(CHUNK) ? total : size_t(CHUNK)];
        if (gather == nullptr)
        {
          rc = E_NOMEM;
          break;
        }
      }
      size_t room = size_t(CHUNK) - size_t(gathered);
      size_t n = left < room ? left : room;
      memcpy(gather + gathered, p, n);
      gathered += int(n);
      p += n;
      left -= n;
      total -= n;
      if (gathered == CHUNK || total == 0)
      {
        rc = writeChunk(gather, gathered, timeoutP);
        gathered = 0;
      }
    }
  }
  delete[] gather;
  return rc;
}

bool TlsSession::hasBuffered()
{
  mutex.acquire();
  bool b = secImpP->hasPending(sconnP);
  mutex.release();
  return b;
}

const char *TlsSession::cipherName()
{
  mutex.acquire();
  const char *n = secImpP->getCipherName(sconnP);
  mutex.release();
  return n;
}

void TlsSession::dump()
{
  mutex.acquire();
  dprintf("  TLS session sock %d cipher %s holds %d read %llu written %llu\n", sock,
          secImpP->getCipherName(sconnP), refs, static_cast<unsigned long long>(bytesRead),
          static_cast<unsigned long long>(bytesWritten));
  mutex.release();
}
