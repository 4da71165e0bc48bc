// The trace writers.  Each record is built in the caller's stack frame and
// handed to the trace device in one write, so records of concurrent
// threads never interleave and no lock is needed.
#include "qx/tasking/linux/kovalinux.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "qx/classes/basic/ErrnoHost.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/cxi/traceRecord.h"

int TraceDevHandle = -1;

namespace {

// Errno 109: function not implemented (the host's ENOSYS).
constexpr Errno kNotImplemented = 109;

std::atomic<uint64_t> dropped{0};

union TraceRec
{
  TraceRecHdr hdr;
  unsigned char bytes[TRC_MAX_RECLEN];
};

inline unsigned roundUp4(unsigned n)
{
  return (n + 3) & ~3u;
}

// Writes one record; a failed write only counts the record as dropped, it
// never changes the outcome of the operation that traces.
void writeRecord(const TraceRec &rec, unsigned trRecLen)
{
  int h = TraceDevHandle;
  if (h < 0)
    return;
  int e = errno;
  if (write(h, rec.bytes, trRecLen) != static_cast<ssize_t>(trRecLen))
    dropped.fetch_add(1, std::memory_order_relaxed);
  errno = e;
}

}  // namespace

int TraceDevOpen()
{
  if (TraceDevHandle < 0)
  {
    // Non-blocking: a trace device with no reader, or one whose reader
    // falls behind, drops records instead of stopping the tracing thread.
    int e = errno;
    TraceDevHandle = open(TRACE_DEVICE_PATH, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    errno = e;
  }
  return TraceDevHandle;
}

void _STraceV(unsigned int hookId, int nWords, int pos, va_list ap)
{
  if (pos == TRC_POS_NO_STRING && nWords > static_cast<int>(TRC_MAX_NOSTRING_WORDS))
  {
    printf("_STrace: too many arguments (hook %X)\n", hookId);
    return;
  }
  unsigned n = nWords > 0 ? static_cast<unsigned>(nWords) : 0;
  bool withString = pos >= 0 && pos <= TRC_POS_MAX_STRING;
  // A string placed past the last word stands after all of them.
  unsigned before = withString ? (static_cast<unsigned>(pos) < n ? pos : n) : n;

  uint32_t words[128];  // a record holds at most 126; more fail the length check
  unsigned k = 0;
  for (; k < before && k < 128; k++)
    words[k] = va_arg(ap, unsigned int);
  const char *str = nullptr;
  unsigned strBytes = 0, strArea = 0;
  if (withString)
  {
    str = va_arg(ap, const char *);
    if (str == nullptr)
      str = "";
    // The cut keeps every record within 512 bytes.
    int room = static_cast<int>(TRC_STRING_ROOM) - 4 * static_cast<int>(n);
    strBytes = room > 0 ? static_cast<unsigned>(strnlen(str, room)) : 0;
    strArea = roundUp4(strBytes + 1);
  }
  for (; k < n && k < 128; k++)
    words[k] = va_arg(ap, unsigned int);
  double dval = 0;
  if (pos == TRC_POS_DOUBLE)
    dval = va_arg(ap, double);

  unsigned trRecLen = TRC_HDR_LEN + 4 * n + strArea + (pos == TRC_POS_DOUBLE ? 8 : 0);
  LOGASSERT(trRecLen <= 512);

  TraceRec rec;
  rec.hdr.hookId = hookId;
  rec.hdr.nWords = static_cast<uint8_t>(n);
  rec.hdr.pos = static_cast<uint8_t>(withString ? before : static_cast<unsigned>(pos));
  rec.hdr.strLen = static_cast<uint16_t>(strArea);
  unsigned char *p = rec.bytes + TRC_HDR_LEN;
  memcpy(p, words, 4 * before);
  p += 4 * before;
  if (withString)
  {
    memcpy(p, str, strBytes);
    memset(p + strBytes, 0, strArea - strBytes);
    p += strArea;
  }
  memcpy(p, words + before, 4 * (n - before));
  p += 4 * (n - before);
  if (pos == TRC_POS_DOUBLE)
    memcpy(p, &dval, 8);
  writeRecord(rec, trRecLen);
}

void _STrace(unsigned int hookId, int nWords, int pos, ...)
{
  va_list ap;
  va_start(ap, pos);
  _STraceV(hookId, nWords, pos, ap);
  va_end(ap);
}

void _XTraceV(unsigned int hookId, const char *fmt, va_list ap)
{
  TraceRec rec;
  char *text = reinterpret_cast<char *>(rec.bytes + TRC_HDR_LEN);
  int n = vsnprintf(text, TRC_TEXT_ROOM, fmt, ap);
  if (n < 0)
  {
    text[0] = '\0';
    n = 0;
  }
  // The text and its NUL; a text that did not fit is cut to 503 characters.
  unsigned len = std::min<unsigned>(static_cast<unsigned>(n) + 1, TRC_TEXT_ROOM);
  unsigned strArea = roundUp4(len);
  memset(text + len, 0, strArea - len);
  unsigned trRecLen = TRC_HDR_LEN + strArea;
  LOGASSERT(trRecLen <= 512);
  rec.hdr.hookId = hookId;
  rec.hdr.nWords = 0;
  rec.hdr.pos = TRC_POS_TEXT;
  rec.hdr.strLen = static_cast<uint16_t>(strArea);
  writeRecord(rec, trRecLen);
}

void _XTrace(unsigned int hookId, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  _XTraceV(hookId, fmt, ap);
  va_end(ap);
}

void cxiTraceEntry() {}
void cxiTraceExit() {}

int socket_aio_dequeue()
{
  cxiSetErrno(kNotImplemented);
  return -1;
}

uint64_t traceRecordsDropped()
{
  return dropped.load(std::memory_order_relaxed);
}
