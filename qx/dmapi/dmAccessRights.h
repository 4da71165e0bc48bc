// The access rights held through one event token, at the node of the
// token's session: one entry per file handle, each holding the file's
// DMAPI lock (shared `wf`, exclusive `xw`), one open of the file, one use
// of its stripe group and one unit of the stripe group's count of DMAPI
// rights.  The first two rights sit inline; further ones follow in a
// doubly linked list in the order granted.  Every method but ReleaseAll
// runs under the DMAPI session mutex, which guards every queue and its
// elements; none waits for a lock.
#ifndef QX_DMAPI_DMACCESSRIGHTS_H
#define QX_DMAPI_DMACCESSRIGHTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class OpenFile;
class StripeGroup;

// dm_right_t
const uint32_t DM_RIGHT_NULL = 0;
const uint32_t DM_RIGHT_SHARED = 1;
const uint32_t DM_RIGHT_EXCL = 2;

struct fileAccessRight
{
  dmHandleRec handle;
  uint32_t ARight = DM_RIGHT_NULL;
  int dmLockMode = 0;  // lm_wf for a shared right, lm_xw for an exclusive one
  OpenFile *ofP = nullptr;
};

struct linkedFileAccessRight
{
  fileAccessRight ar;
  linkedFileAccessRight *next = nullptr;
  linkedFileAccessRight *prev = nullptr;
};

class AccessRights
{
 public:
  AccessRights();
  // Frees the list entries; the rights were released before.
  ~AccessRights();
  AccessRights(const AccessRights &) = delete;
  AccessRights &operator=(const AccessRights &) = delete;

  // The entry of the handle (inline slots first), or null.
  fileAccessRight *FindAccessRight(const dmHandleRec &h);
  // 0 when the handle's right is at least `right`, else 13.
  [[nodiscard]] Errno CheckAccessRight(const dmHandleRec &h, uint32_t right);
  // A new right (12 when no list entry can be had); version unchanged.
  // Those below touch the files' locks (dmRightCalls.C).
  [[nodiscard]] Errno AddToList(const dmHandleRec &h, uint32_t level, int lockMode, OpenFile *ofP);
  // Exclusive to shared, waking the lock's waiters: 22 without a right,
  // 1 for a right that is not exclusive.
  [[nodiscard]] Errno DowngradeAccessRight(const dmHandleRec &h);
  // The handle's right given up: its lock unlocked, the entry gone, the
  // stripe group's count lowered; the open file it held into *ofPP (null
  // without a right), for OpenFile clean-up without the mutex.
  void ReleaseAccessRight(const dmHandleRec &h, OpenFile **ofPP);
  // Every right given back, without the session mutex: the element is
  // out of its queue and is destroyed next.
  void ReleaseAll();
  // Every right on a file of `sgP` given up at a forced unmount or a panic
  // of the file system here (lock unlocked, entry gone, the stripe
  // group's count lowered), the version raised once; the open files they
  // held appended to ofPs (room for `room`, *nP counts them) for
  // dmCleanupAccessRight without the mutex, which also ends the rights'
  // uses of the stripe group.  Whether any right went.
  bool releaseAllARforSg(StripeGroup *sgP, OpenFile **ofPs, int32_t room, int32_t *nP);

  // Every right, inline ones first, in a new array (malloc, the caller
  // frees it; null when there is none) with their count, and the level
  // held on `h` (DM_RIGHT_NULL without one): 12 without memory.
  [[nodiscard]] Errno getAllAccessRights(const dmHandleRec &h, dmFileHandleAndAR **outPP, int32_t *countP,
                                         uint32_t *rightP);
  // The nodes that keep a copy of these rights, each listed once: 12
  // without memory.
  [[nodiscard]] Errno addNodeToCachedARList(uint32_t node);
  void removeNodeFromCachedARList(uint32_t node);

  // The rights on the dump output, as the session's queue shows them.
  void dump() const;

  int32_t numAR = 0;
  int32_t version = 0;
  // NodeAddr values of the nodes that keep a copy.
  uint32_t *cachedNodes = nullptr;
  int32_t numCachedNodes = 0;

 private:
  // The n-th right (0-based): inline, then the list.
  fileAccessRight *nth(int32_t n);
  // The n-th right's entry gone, numAR one lower; version unchanged.
  void removeAt(int32_t n);

  fileAccessRight FAR[2];
  linkedFileAccessRight *listHead = nullptr;
  linkedFileAccessRight *listTail = nullptr;
  int32_t cachedRoom = 0;
};

// What a released right held on its open file given back (one open and
// one use of its stripe group); without the session mutex.
void dmCleanupAccessRight(OpenFile *ofP);

#endif
