// The user-id remapping caches of a cluster, in the segment shared with
// the module: a shared/exclusive lock and two hash tables, one of the
// credentials of remote user ids and one of remapped ids and names.
// Readers (the daemon and the module) take the lock shared; the writers
// of the remapping take it exclusive.  Entries older than the configured
// "uidexpiration" seconds are stale: a reader answers 52 and the caller
// asks for the mapping again.
//
//   URCacheObj (20 bytes)
//    0 next in the bucket's chain   4 id   8 time stamp (seconds)
//   12 kind (u8)   16 value: the credential, the remapped id, a name, or
//      for kind 4 a record whose first word is the user name
//   URHashTab: 0 bucket count   4 the array of bucket heads
#ifndef QX_CFGMGR_UIDDOMAIN_H
#define QX_CFGMGR_UIDDOMAIN_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

// Kinds of cached entries.
enum : uint8_t
{
  UR_credOfUid = 1,
  UR_remappedUid = 2,
  UR_remappedGid = 3,
  UR_credOfUserName = 4,  // matched by name
  UR_nameOfUid = 5,
  UR_nameOfGid = 6,
};

// 52: the entry is there but too old to use.
const Errno E_UR_STALE = 52;

struct URCacheObj
{
  SXPtr<URCacheObj> next;
  uint32_t id;
  uint32_t timeStamp;
  uint8_t kind;
  uint8_t pad[3];
  uint32_t value;

  // Older than maxAge seconds by the current time of day.
  bool isStale(uint32_t maxAge) const;
  // Same kind and, for kind 4, the same name, else the same id.
  bool match(uint32_t id, int kind, const char *name) const;
  // The name an entry of kind 4, 5 or 6 holds (null when none).
  const char *nameOf() const;
};
static_assert(sizeof(URCacheObj) == 20);
static_assert(offsetof(URCacheObj, kind) == 12 && offsetof(URCacheObj, value) == 16);

struct URHashTab
{
  uint32_t nBuckets;
  SXPtr<SXPtr<URCacheObj>> bucketsP;

  // The bucket of a name (the sum of its bytes) or, without one, of an
  // id (the sum of its four bytes); 0 without buckets.
  static uint32_t hash_func(uint32_t id, uint32_t nBuckets, const char *name);
  // The first entry of the bucket's chain that matches, or null.
  URCacheObj *find(uint32_t id, int kind, const char *name) const;
};
static_assert(sizeof(URHashTab) == 8);

class UIDDomain
{
 public:
  ThSXLock lock;  // "UID Domain Mutex", "UID Domain Condvar"
  URHashTab credTab;
  URHashTab idTab;

#ifndef KOVA_KERNEL
  UIDDomain();
  UIDDomain(const UIDDomain &) = delete;
  UIDDomain &operator=(const UIDDomain &) = delete;
#endif

  // The credential cached for a remote user id: 0 with *credPP, 2 when
  // none is cached, 52 when it is stale, or the lock's error.
  [[nodiscard]] Errno findCachedCred(uint32_t id, void **credPP);
  // A remapped id (kinds 2 and 3: newIdP given, namePP null) or a name
  // (other kinds: the reverse); 2 none, 52 stale, or the lock's error.
  [[nodiscard]] Errno findCachedID(uint32_t id, uint32_t *newIdP, const char **namePP, int kind);
};

#endif
