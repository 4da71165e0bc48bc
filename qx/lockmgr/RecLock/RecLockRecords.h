// The records of the record-lock message service (service 10): a retry of
// a waiting record-lock request, and the answer of a lock test, which the
// node holding the fcntl token sends the requester's node.
//
// Bodies travel in the sender's byte order.  The sleeper handle and its
// sequence number mean something only on the destination and are never
// converted.  cnvmsg checks that the body is whole and, when the sender's
// byte order differs, converts it in place; a short body is 22.
#ifndef QX_LOCKMGR_RECLOCK_RECLOCKRECORDS_H
#define QX_LOCKMGR_RECLOCK_RECLOCKRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxiRecords.h"

struct NodeChar;

const int RecLockService = 10;
const int RecLockVersion = 1;
enum RecLockMsgType
{
  recLockPing = 0,
  recLockFlock = 1,
  recLockRetry = 2,
  // The requester's node to every other node: its request (the sleeper
  // handle and sequence number) no longer waits; a copy queued behind a
  // lock there goes.  The body is a retry's, `dest` the requester.
  recLockWithdraw = 3,
  recLockNTypes = 4,
};

// A lock as every node reads it: l_type 1 read, 2 write, 3 unlock.
struct __attribute__((packed)) cxiFlockCommon_t
{
  int16_t l_type;
  int16_t l_whence;
  uint32_t l_sysid;
  int64_t l_pid;
  uint32_t reserved;
  uint32_t l_vfs;
  int64_t l_start;
  int64_t l_len;
  uint64_t l_owner;
};
static_assert(sizeof(cxiFlockCommon_t) == 48);
static_assert(offsetof(cxiFlockCommon_t, l_sysid) == 4 && offsetof(cxiFlockCommon_t, l_pid) == 8 &&
              offsetof(cxiFlockCommon_t, reserved) == 16 && offsetof(cxiFlockCommon_t, l_vfs) == 20 &&
              offsetof(cxiFlockCommon_t, l_start) == 24 && offsetof(cxiFlockCommon_t, l_len) == 32 &&
              offsetof(cxiFlockCommon_t, l_owner) == 40);

struct __attribute__((packed)) RecLockRetryBody
{
  uint32_t dest;      // the node owning the sleeper
  uint64_t handle;    // the sleeper (opaque)
  uint32_t seq;       // its sequence number (opaque)
  int32_t result;     // 0: try the lock again
};
static_assert(sizeof(RecLockRetryBody) == 20);
static_assert(offsetof(RecLockRetryBody, handle) == 4 && offsetof(RecLockRetryBody, seq) == 12 &&
              offsetof(RecLockRetryBody, result) == 16);

struct __attribute__((packed)) RecLockFlockBody
{
  RecLockRetryBody r;
  cxiFlockCommon_t lock;
};
static_assert(sizeof(RecLockFlockBody) == 68);
static_assert(offsetof(RecLockFlockBody, lock) == 20);

// The body of a message of type `type` (1 to 3) of `len` bytes at dataP:
// checked, converted in place for a sender of the other byte order.
[[nodiscard]] Errno recLockCnvMsg(int type, char *dataP, size_t len, const NodeChar *ncP);

cxiFlockCommon_t toCommonFlock(const cxiFlock_t &l);
cxiFlock_t fromCommonFlock(const cxiFlockCommon_t &c);

#endif
