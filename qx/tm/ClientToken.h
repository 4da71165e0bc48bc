// The node's cached token of one object, embedded in each lock object, and
// the byte-range client token embedded in each byte-range lock object.
// Their layouts are read by the kernel module in the shared segment.
//
//   ClientToken (32)              ClientRangeToken (16)
//   +0  seqNo (i64)               +0  seqNo (i64)
//   +8  mode                      +8  objType
//   +9  state                     +9  flags
//   +10 flags                     +10 -
//   +11 objType                   +12 treeP (stored pointer, null: empty)
//   +12 cond "ClientToken condvar"
//   +28 -
//
// The token client's operations (acquire, release, compaction) are
// stand-ins until the token client exists: on a single node no token is
// ever held, so none of them is reached (clientTokenStandIn.C).
#ifndef QX_TM_CLIENTTOKEN_H
#define QX_TM_CLIENTTOKEN_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"
#include "qx/tm/Conflict.h"

class CacheObj;

// Token acquire flags used here.
enum : int
{
  TM_RELEASE = 0x1,
  TM_OPLOCK_READER = 0x10,
  TM_METANODE_ACQUIRE = 0x1000,
  TM_OPLOCK_WRITER = 0x80000,
  TM_MODE_MAY_DIFFER = TM_OPLOCK_READER | TM_METANODE_ACQUIRE | TM_OPLOCK_WRITER,  // 0x81010
};

class ClientToken
{
 public:
  int64_t seqNo;
  uint8_t mode;
  uint8_t state;
  uint8_t flags;
  uint8_t objType;
  ThCond cond;
  uint8_t rsvd28[4];

#ifndef KOVA_KERNEL
  // Bound to the cached object's mutex ("ClientToken condvar").
  ClientToken(BaseMutexClass *mutexP, CondvarName name) : cond(mutexP, name) {}
  // STAND-INS until the token client exists (not reached on a single node).
  Errno ctAcquire(CacheObj *cP, int mode, int *gotModeP, int flags, void *revokeP);
  Errno ctReleaseTokens(CacheObj *cP);
  void ctSetMode(int m) { mode = static_cast<uint8_t>(m); }
  uint16_t ctCompact();
  void ctExpand(uint16_t state);
#endif
};
static_assert(sizeof(ClientToken) == 32);
static_assert(offsetof(ClientToken, mode) == 8);
static_assert(offsetof(ClientToken, objType) == 11);
static_assert(offsetof(ClientToken, cond) == 12);

struct BRTree;

class ClientRangeToken
{
 public:
  int64_t seqNo;
  uint8_t objType;
  uint8_t flags;
  uint8_t rsvd10[2];
  SXPtr<BRTree> treeP;

  bool isEmpty() const { return treeP.isNull(); }
#ifndef KOVA_KERNEL
  // STAND-INS until the token client exists (not reached on a single node).
  Errno crtAcquire(CacheObj *cP, int mode, ByteRange range);
  void crtCleanup() { treeP = nullptr; }
  uint16_t crtCompact(int flag);
  Errno crtExpand(CacheObj *cP, uint16_t state);
#endif
};
static_assert(sizeof(ClientRangeToken) == 16);
static_assert(offsetof(ClientRangeToken, treeP) == 12);

#endif
