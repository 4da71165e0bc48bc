// Trace points of the module: a record is written when the level of its
// class reaches the point's level.  Records go to the layer's trace ring.
#ifndef QX_KERNEXT_BASE_KTRACE_H
#define QX_KERNEXT_BASE_KTRACE_H

#include <stdint.h>

#include "qx/cxi/cxi.h"
#include "qx/cxi/traceRecord.h"

enum KTraceClass
{
  kTrcErrlog = 11,  // error log and assertions
  kTrcKxvfs = 17,   // requests to the daemon and control commands
  kTrcMalloc = 20,  // the segment's heap pools and subpools
  kTrcMutex = 25,   // mutexes and condition variables
};

// Trace points of the module (the pools' own start at 0x100).
enum KTracePoint : uint32_t
{
  kTraceReclaim = 2,        // level, client
  kTraceMallocRequest = 3,  // size, duration, result
};

// Hook ids of the module's trace points: 0x30, area, point.
const uint32_t kTraceAreaKernext = 0x240;
inline uint32_t kTraceHook(uint32_t point)
{
  return 0x30000000u | (kTraceAreaKernext << 12) | (point & 0xFFF);
}

inline bool kTraceOn(int cls, int level)
{
  return TraceFlagsP != nullptr && TraceFlagsP[cls] >= level;
}

// A record of up to 20 argument words and no string.
inline void kTraceWords(int cls, int level, uint32_t point, int n, const uint32_t *words)
{
  if (!kTraceOn(cls, level) || n < 0 || n > static_cast<int>(TRC_MAX_NOSTRING_WORDS))
    return;
  unsigned char rec[TRC_HDR_LEN + 4 * TRC_MAX_NOSTRING_WORDS];
  TraceRecHdr h = {kTraceHook(point), static_cast<uint8_t>(n), TRC_POS_NO_STRING, 0};
  __builtin_memcpy(rec, &h, sizeof(h));
  __builtin_memcpy(rec + TRC_HDR_LEN, words, 4u * n);
  cxiTraceRecord(rec, TRC_HDR_LEN + 4u * n);
}

// A record of up to 20 argument words followed by a string, cut so that the
// record stays within its 512 bytes.
inline void kTraceString(int cls, int level, uint32_t point, int n, const uint32_t *words,
                         const char *str)
{
  if (!kTraceOn(cls, level) || n < 0 || n > static_cast<int>(TRC_MAX_NOSTRING_WORDS))
    return;
  if (str == nullptr)
    str = "";
  unsigned room = TRC_STRING_ROOM - 4u * n;
  unsigned len = static_cast<unsigned>(__builtin_strnlen(str, room));
  unsigned area = (len + 1 + 3) & ~3u;
  unsigned char rec[TRC_MAX_RECLEN];
  TraceRecHdr h = {kTraceHook(point), static_cast<uint8_t>(n), static_cast<uint8_t>(n),
                   static_cast<uint16_t>(area)};
  __builtin_memcpy(rec, &h, sizeof(h));
  __builtin_memcpy(rec + TRC_HDR_LEN, words, 4u * n);
  unsigned char *s = rec + TRC_HDR_LEN + 4u * n;
  __builtin_memcpy(s, str, len);
  __builtin_memset(s + len, 0, area - len);
  cxiTraceRecord(rec, TRC_HDR_LEN + 4u * n + area);
}

#endif
