// The records the layer, the module and the daemon all lay out alike: the
// layer's blocking mutex and wait event (inside records the daemon builds
// for the module) and its record-lock description.  Data only.
#ifndef QX_CXI_CXIRECORDS_H
#define QX_CXI_CXIRECORDS_H

#include <stdint.h>

typedef struct cxiBlockingMutex_t
{
  uint32_t lockWord;  // 0 free, 1 held, 2 held with sleepers
  int32_t lockId;
  int32_t ownerTid;   // cxiGetThreadId of the holder, 0 when free
  uint32_t magic;
  uint8_t reserved[28];
} cxiBlockingMutex_t;
static_assert(sizeof(cxiBlockingMutex_t) == 44);

typedef struct cxiWaitEvent_t
{
  uint32_t seq;      // futex word, advanced by every wake-up
  int32_t waiters;
  uint32_t rcSeq;    // seq value that carried rc
  int32_t rc;
} cxiWaitEvent_t;
static_assert(sizeof(cxiWaitEvent_t) == 16);

// POSIX record locks kept in the layer's lock lists (48 bytes).
typedef struct cxiFlock_t
{
  int16_t l_type;    // 0 read, 1 write, 2 unlock
  int16_t l_whence;  // 0 start, 1 current, 2 end
  int32_t l_word4;
  int32_t l_pid;
  int32_t l_word12;
  int64_t l_start;
  int64_t l_len;
  uint64_t l_owner;
  uint32_t l_word40;
  uint8_t l_flags;
  uint8_t l_pad[3];
} cxiFlock_t;
static_assert(sizeof(cxiFlock_t) == 48);

#endif
