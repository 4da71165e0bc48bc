// The data of one received message: the buffer and whether it belongs to
// this object (released with it) or is borrowed (a caller's reply buffer).
//
// Buffers of large messages come from a bounded pool of buffers kept for
// reuse (MsgBufPool): a fresh buffer of a megabyte costs its page faults
// and zero-filling on every message, a reused one nothing.  Every buffer
// the pool hands out is an ordinary heap block, so one that leaves
// messaging (reply data given to a caller) may still be released with
// free(); released through the pool, it is kept or freed.
#ifndef QX_CLASSES_QXCOMM_MSGDATABUF_H
#define QX_CLASSES_QXCOMM_MSGDATABUF_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"

class MsgDataBuf
{
 public:
  char *dataP = nullptr;  // null for a message without data
  int32_t toBeFreed = 0;

  MsgDataBuf() = default;
  ~MsgDataBuf();
  MsgDataBuf(const MsgDataBuf &) = delete;
  MsgDataBuf &operator=(const MsgDataBuf &) = delete;

  // The buffer for the data of the message `hdrP` heads (the object must
  // be empty): none for no data; for a reply whose caller supplied a
  // buffer large enough, that buffer, borrowed; else one of the pool's
  // (MsgBufPool::take), retried until there is memory.  E_MSGSIZE for a
  // length beyond MAX_MSG_LEN.
  [[nodiscard]] Errno allocBuf(const QxcMsgHeader *hdrP);
  // A buffer of `newSize` bytes keeping the first min(oldLen, newSize):
  // E_MSGSIZE beyond MAX_MSG_LEN, E_NOMEM.
  [[nodiscard]] Errno reallocBuf(int oldLen, int newSize);
  // Adopts a buffer without owning it (the object must be empty).
  void setdataP(char *p);
};

// The buffers kept for reuse.  Lengths below POOL_MIN_LEN are served by
// the heap directly (its own free lists reuse small blocks); larger
// buffers are rounded up to POOL_GRAIN, and at most POOL_MAX_BUFFERS of
// them, POOL_MAX_BYTES in all, are kept.  A buffer handed out for `len`
// bytes holds zeros after them: nothing of an earlier message is seen
// past the end of a later one.
class MsgBufPool
{
 public:
  static constexpr size_t POOL_MIN_LEN = 64 * 1024;
  static constexpr size_t POOL_GRAIN = 64 * 1024;
  static constexpr int POOL_MAX_BUFFERS = 8;
  static constexpr size_t POOL_MAX_BYTES = 24u << 20;

  // Empties the pool and clears its counts.
  static void classInit();
  // A heap block of at least `len` bytes (len > 0), or null without
  // memory.
  static char *take(size_t len);
  // Keeps or frees a block from take or malloc; null is ignored.
  static void release(char *p);
  static void dump();

  struct Stats
  {
    int buffers;       // kept now
    size_t bytes;      // their sizes
    uint64_t reused;   // takes served from the pool
    uint64_t fresh;    // takes of POOL_MIN_LEN or more served by the heap
    uint64_t dropped;  // releases freed because the pool was full
  };
  static Stats stats();

 private:
  static std::mutex classMutex;
  static char *kept[POOL_MAX_BUFFERS];
  static size_t keptSize[POOL_MAX_BUFFERS];
  static int nKept;
  static size_t keptBytes;
  static uint64_t nReused;
  static uint64_t nFresh;
  static uint64_t nDropped;
};

#endif
