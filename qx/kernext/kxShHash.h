// The module's side of the lock-object cache: finding a cached object in
// the daemon's shared hash tables and holding it, building new objects
// from a table's free list, and the mailbox requests that let the daemon
// do what the kernel cannot do alone (look up or create, drop the last
// hold, fetch an object's token and data, acquire an SMB oplock token).
#ifndef QX_KERNEXT_KXSHHASH_H
#define QX_KERNEXT_KXSHHASH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"

class KernelOperation;

// Mailbox message types of these requests.
enum : uint32_t
{
  MB_HASH_FETCH = 18,
  MB_HASH_LOOKUP = 20,
  MB_HASH_ACQUIRE_TOKEN = 21,
  MB_HASH_RELEASE = 35,
  MB_HASH_FETCH_ASYNC = 106,
  MB_HASH_ACQUIRE_TOKEN_ASYNC = 120,
};

// The table of a class as the daemon anchored it in the segment; null for
// a class outside 1..8, no table, or an anchor outside the segment.
SharedHashTab *kSharedHashTable(int oclass);

// An object address the daemon handed over (a chain, a reply): the object
// when it lies in the segment and carries the magic, else null.
BaseCacheObj *kCheckedObject(uint32_t addr);

// The lock object of `otype` in a full object: null when the type is not
// registered for the object's class or the lock object there is not one
// of that type.
LkObj *kLkObjOf(CacheObj *cP, int otype);

// Request 20: the daemon looks the key up, creating it if needed, and
// hands back the object with one hold (its mutex not held).
[[nodiscard]] Errno kShHashLookup(StripeGroup *sgP, uint16_t oclass, const ObjKey &key, CacheObj **cPP);
// Request 35, not awaited: the daemon drops one hold.
[[nodiscard]] Errno kShHashRelease(CacheObj *cP);
// Request 18 (106 when asynchronous, SMB open objects only): the daemon
// brings the object's token (and data) up to date for the type and, with a
// lock mode, hands that lock to the calling thread.  At most
// MB_FETCH_ARGS_LEN bytes of data.  The caller does not hold the object
// mutex.  11 after an asynchronous send.
[[nodiscard]] Errno kShHashFetch(KernelOperation *opP, CacheObj *cP, uint16_t otype, int16_t mode,
                                 int32_t flags, const void *dataP, int32_t dataLen, uint32_t async);
// Request 21 (120 asynchronous, SMB oplock objects only).
[[nodiscard]] Errno kShHashAcquireToken(CacheObj *cP, uint16_t otype, int16_t mode, int32_t flags,
                                        uint32_t async);

// What the module sent and did (statistics; tests read them).
struct KShHashStats
{
  uint32_t sent[6];  // by request: 18, 20, 21, 35, 106, 120
  uint32_t builtFromFree;
  uint32_t compactHits;
  uint32_t expandFailures;
};
extern KShHashStats kShHashStats;
// The index of a request type in KShHashStats::sent, -1 for others.
int kShHashStatIndex(uint32_t msgType);

#endif
