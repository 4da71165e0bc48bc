// The node's cached token of one object, embedded in each lock object, and
// the byte-range client token embedded in each byte-range lock object.
// Their layouts are read by the kernel module in the shared segment.
//
//   ClientToken (32)              ClientRangeToken (40)
//   +0  seqNo (i64)               +0  the ClientToken fields (mode unused:
//   +8  mode                          the tree holds the modes)
//   +9  state                     +32 treeP (stored pointer, null: no tree)
//   +10 flags                     +36 -
//   +11 objType
//   +12 cond "ClientToken condvar"
//   +28 -
//
// The token client works on the lock manager's cached objects, so its
// sources sit above the lock manager, in qx/tm/client, while this header,
// which the lock objects embed, sits below it.  The whole-object token
// client (acquire, tell, revoke pass, relinquish, release) is
// ClientToken.C; the byte-range token (the same fields, then its client
// tree of the ranges this node holds) is ClientRangeToken.C.  What needs
// no token server (the range token's construction and clean-up, the
// compact forms) is ClientTokenState.C, built into the run-time library
// with the lock manager; the lock manager reaches the rest through the
// calls ClientToken::registerLockManagerCalls hands it.
#ifndef QX_TM_CLIENTTOKEN_H
#define QX_TM_CLIENTTOKEN_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"
#include "qx/tm/Conflict.h"

class CacheObj;

class TokenClass;
class CopysetRevoke;
struct MultiRequest;
struct ReturnableMultiAcquire;
struct ReturnableObject;
struct RevokeReq;

// Token acquire flags used here.
enum : int
{
  TM_RELEASE = 0x1,
  TM_RELINQUISH = 0x100,
  TM_OPLOCK_READER = 0x10,
  TM_METANODE_ACQUIRE = 0x1000,
  TM_OPLOCK_WRITER = 0x80000,
  TM_MODE_MAY_DIFFER = TM_OPLOCK_READER | TM_METANODE_ACQUIRE | TM_OPLOCK_WRITER,  // 0x81010
};

// What an acquire with FOPEN_QUERY answers when the holders it asked all
// said no: nothing was taken.  Never leaves the node.
const Errno E_QUERY_ANSWERED = 300;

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

  // Back from the compact form ctCompact made (flags in the low byte, the
  // mode in the high one); the module expands compacted files as well.
  void ctExpand(uint16_t c)
  {
    flags = static_cast<uint8_t>(c & 0xFF);
    mode = static_cast<uint8_t>(c >> 8);
  }

#ifndef KOVA_KERNEL
  // Bound to the cached object's mutex ("ClientToken condvar").
  ClientToken(BaseMutexClass *mutexP, CondvarName name) : cond(mutexP, name) {}
  // Changes the cached token (the object's mutex held, released around
  // every message): obtains at least `mode` (with TM_RELEASE gives it back,
  // `mode` nl), or with TM_RELINQUISH and a revoke request lowers it to
  // `mode` and answers the revoking node.
  [[nodiscard]] Errno ctAcquire(CacheObj *cP, int mode, int *gotModeP, int flags, RevokeReq *revokeP);
  // One request to the object's server (the object's mutex not held): 0
  // granted (*modeP), 3 copyset (*csrPP), or an error.
  [[nodiscard]] Errno ctTellServer(CacheObj *cP, int *modeP, int16_t *serverP, int32_t *changeP,
                                   CopysetRevoke **csrPP, int flags, ReturnableObject *replyP);
  // Revokes the token from the holders in *csrPP with one message and
  // folds their answers into it (the object's mutex not held).
  [[nodiscard]] Errno ctRevokeFromClients(CacheObj *cP, int wanted, CopysetRevoke **csrPP, int flags);
  // Applies release-table row `row` to the object's tokens; with `tell`
  // also gives them back at the server in one multi-release request.
  [[nodiscard]] Errno ctReleaseTokens(CacheObj *cP, int row, unsigned tell);
  // Writes this node's holding of the token into the recovery record at
  // *cursorPP, advances the cursor and takes one from *roomP.
  void ctTransferState(CacheObj *cP, MultiRequest **cursorPP, int *roomP);
  void ctIncSeqNumAll(CacheObj *cP);
  void ctIncSeqNum() { seqNo++; }
  void ctSetSeqNum(int64_t s) { seqNo = s; }
  void ctSetMode(int m) { mode = static_cast<uint8_t>(m); }
  void ctTransitionWait();
  void ctTransitionWake() { cond.broadcast(E_OK); }
  void ctIncPrefetchStats(TokenClass *tcP, int m, int row);
  void ctIncUseStats(TokenClass *tcP, int used);
  void ctIncRelinquishStats() { flags &= static_cast<uint8_t>(~(CTF_PREFETCH_MODE | CTF_PREFETCH_UNUSED)); }
  uint16_t ctCompact();
  void ctPrint() const;
  // Hands the lock manager (qx/lockmgr/ShHash/TokenClientCalls.h) the
  // token client's acquires, releases, range test, expansion and revoke
  // answer.
  static void registerLockManagerCalls();
#endif
  // Flag bits.
  static const uint8_t CTF_DMNODE_CHECK = 0x04;
  static const uint8_t CTF_MULTIACQUIRE = 0x08;
  static const uint8_t CTF_PREFETCH_MODE = 0x10;
  static const uint8_t CTF_PREFETCH_UNUSED = 0x20;
  static const uint8_t CTF_SHARE_EXCL = 0x40;
};
static_assert(sizeof(ClientToken) == 32);
static_assert(offsetof(ClientToken, mode) == 8);
static_assert(offsetof(ClientToken, objType) == 11);
static_assert(offsetof(ClientToken, cond) == 12);

#ifndef KOVA_KERNEL
// The compact form as a dump prints it: "-" for 0, "[mode]" or
// "[mode 0xFLAGS]".
char *ctToString(char *buf, int compact);
// Traces the names of the flags set, in the name table's order.
void TraceAcquireFlags(int flags);
// The same names as one text, each followed by a blank.
void acquireFlagNames(int flags, char *buf, int len);
// The pause between retries after the tenth (1 second); tests replace it.
extern void (*tmClientPause)(const char *why);
// After an acquire of a file's metanode token: the mode granted and the
// metanode the server named (-1 when none, or when no request was sent),
// handed to the file's metanode lock object with the object's mutex held
// (set by the file layer with its lock-object types; unset, nothing is
// recorded).
extern void (*ctSetMnodeModeAddr)(CacheObj *cP, int granted, NodeAddr named);
#endif

struct BRTree;
struct BRTreeNode;
class Copyset;
struct MultiRequest;

// Tree states of a range token (its compact form's high byte).
enum : int
{
  TREE_NO_BR = 0,  // no tree, or an empty one
  TREE_RO = 1,     // one range [0, all ones] held ro
  TREE_XW = 2,     // one range [0, all ones] held xw
  TREE_MIX = 3,    // anything else
};

// Results of the range token's calls beyond the common ones.
const int E_RANGE_NOT_CACHED = 239;
const int E_TOO_MANY_RANGES = 49;

class ClientRangeToken : public ClientToken
{
 public:
  SXPtr<BRTree> treeP;

  bool isEmpty() const { return treeP.isNull(); }
#ifndef KOVA_KERNEL
  ClientRangeToken(BaseMutexClass *mutexP, int type);
  // Changes the cached range token (the object's mutex held, released
  // around every message): obtains `mode` (0 to 3; 3 share-exclusive) on
  // at least `required`, within `desired`; with TM_RELEASE gives
  // `required` back; with TM_RELINQUISH or CTM_A_NO_RELINQUISH answers
  // the revoke request.  22 for a bad mode, range or data length.
  [[nodiscard]] Errno crtAcquire(CacheObj *cP, int mode, int *newModeP, int flags, ByteRange required,
                                 ByteRange desired, ByteRange *grantedP, const void *dataP, int dataLen,
                                 RevokeReq *revokeP);
  // One request to the object's server (the object's mutex not held): 0
  // granted, 3 copyset (*csPP), or an error.
  [[nodiscard]] Errno crtTellServer(CacheObj *cP, int *modeP, int16_t *serverP, int32_t *changeP,
                                    ByteRange required, ByteRange desired, const void *dataP, int dataLen,
                                    ByteRange *grantedP, Copyset **csPP, int tellFlags);
  // Revokes the ranges of the holders in *csPP and folds what each gave
  // up into it (the object's mutex not held).
  [[nodiscard]] Errno crtRevokeFromClients(CacheObj *cP, int wanted, Copyset **csPP, ByteRange required,
                                           ByteRange desired, int flags, const void *dataP, int dataLen);
  // 0 when the range is cached in the mode (a use is counted), 239 when
  // not, 22 for a mode above 3 or an end below the start.
  [[nodiscard]] Errno crtTestRange(CacheObj *cP, ByteRange range, int mode);
  int crtGetTreeState() const;
  bool crtIsTreeEmpty() const;
  int crtGetNRanges() const;
  // A new sequence number; lockers and revokes waiting on the token look
  // again.
  void crtUpSeq(CacheObj *cP);
  // Waits while the acquire that owns sequence number `seq` is in flight
  // (the range and mode are only traced).
  void crtWaitSeqNo(int64_t seq, ByteRange range, int mode);
  // Holds an fcntl grant before it is recorded while the trigger point
  // FcntlGrantHold says so (the mutex released meanwhile); nothing when
  // it is not armed.
  void holdGrantAtTrigger(CacheObj *cP, int tmFlags);
  // Appends a recovery record per range this node holds, from *resumeP
  // on, at *cursorPP while *roomP lasts; *resumeP is then the first byte
  // not yet sent, or 0 when the whole tree was sent.
  [[nodiscard]] Errno crtTransferStateBR(CacheObj *cP, TokenClass *tcP, uint64_t *resumeP, MultiRequest **cursorPP,
                                         int *roomP);
  void crtCleanup();
  // The old-ranges bit of this token in the object's flag byte.
  uint8_t crtOldRangesBit() const;
  uint16_t crtCompact(CacheObj *cP);
  [[nodiscard]] Errno crtExpand(CacheObj *cP, uint16_t state);
  void crtPrint() const;
  void crtIncUseStats(TokenClass *tcP, int used);
  void crtIncRelinquishStats(int m);
#endif
};
static_assert(sizeof(ClientRangeToken) == 40);

#ifndef KOVA_KERNEL
// 1 when `node` holds every byte of the range, contiguously from its
// start, in at least `mode`; 0 otherwise (also for a null tree).
int IsRangeCached(BRTree *treeP, int16_t node, ByteRange range, int mode);
// The compact form as a dump prints it: "-" for 0, "[state]" or
// "[state 0xFLAGS]".
char *crtToString(char *buf, int compact);
const char *crtTreeStateName(int state);
// Record-lock reclaim of what it can give back over a range; until record
// locks across nodes exist it gives back nothing.
extern void (*crtRecLockReclaim)(CacheObj *cP, ByteRange range);
// The state transfer's traversal callback: one node of the tree.
void crtTransferStateBRNode(BRTreeNode *nP, void *argP, int value);
#endif

#endif
