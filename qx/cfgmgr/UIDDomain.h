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
//   URHashTab: 0 bucket count   4 the array of bucket heads   8 entries
//   UIDDomain: the lock, the two tables, the use count and the name
//
// Entry values, all in the segment: kind 1 a copy of the remapped
// credential (ext_cred_t); kind 4 a `URName2Cred` (the names text, the
// count and the numbers); kinds 5 and 6 the name; kinds 2 and 3 the
// mapped number itself.
#ifndef QX_CFGMGR_UIDDOMAIN_H
#define QX_CFGMGR_UIDDOMAIN_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

struct ext_cred_t;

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

// The value of a kind-4 entry: the names text first, as nameOf reads it.
struct URName2Cred
{
  SXPtr<char> namesP;
  uint32_t count;
  uint32_t ids[];
};
static_assert(offsetof(URName2Cred, ids) == 8);

struct URHashTab
{
  uint32_t nBuckets;
  SXPtr<SXPtr<URCacheObj>> bucketsP;
  uint32_t nEntries;

  // The bucket of a name (the sum of its bytes) or, without one, of an
  // id (the sum of its four bytes); 0 without buckets.
  static uint32_t hash_func(uint32_t id, uint32_t nBuckets, const char *name);
  // The first entry of the bucket's chain that matches, or null.
  URCacheObj *find(uint32_t id, int kind, const char *name) const;

#ifndef KOVA_KERNEL
  // The daemon's changes, under the domain's lock held exclusive.
  // Buckets for a new table (12 without memory).
  [[nodiscard]] Errno init(uint32_t buckets);
  // Every entry and the bucket array freed.
  void destroy();
  // At the head of its bucket.
  void insert(URCacheObj *p);
  // Unlinks and frees the matching entry: 0, or 2 when there is none.
  [[nodiscard]] Errno remove(uint32_t id, int kind, const char *name);
  // Frees every entry older than maxAge seconds.
  void cleanCache(uint32_t maxAge);
  // Doubles the buckets when the table holds more than twice as many
  // entries as buckets and has fewer than 4,096; 12 (the table as it
  // was) without memory.
  [[nodiscard]] Errno rebalance();
  void dump(const char *what, int level) const;
#endif
};
static_assert(sizeof(URHashTab) == 12);

class UIDDomain
{
 public:
  ThSXLock lock;  // "UID Domain Mutex", "UID Domain Condvar"
  URHashTab credTab;  // kinds 1 and 4; without buckets unless credentials are remapped
  URHashTab idTab;    // kinds 2, 3, 5 and 6; without buckets unless stat ids are remapped
  int32_t holdCount = 1;
  SXPtr<char> domainName = {};  // null for an empty name

#ifndef KOVA_KERNEL
  UIDDomain();
  UIDDomain(const UIDDomain &) = delete;
  UIDDomain &operator=(const UIDDomain &) = delete;

  // A domain of that name (empty: none) with the tables the settings
  // ask for, held once: null with *errP (12) without memory.
  static UIDDomain *create(const char *name, bool credentials, bool stat, Errno *errP);
  // One use more; one less, destroying the domain with its last use.
  void incUseCount();
  static void EndUse(UIDDomain *domP);
  const char *name() const { return domainName.get() != nullptr ? domainName.get() : ""; }

  // The cache writers (lock exclusive): an entry of the same key is
  // refreshed in place, else one is made.  12 without memory; 2 for a
  // kind whose table the settings left out.
  // Kind 1 (credP: the remapped credential of local user `uid`) or kind
  // 4 (namesP: the names text and its `count` numbers).
  [[nodiscard]] Errno cacheCred(uint32_t uid, const ext_cred_t *credP, const char *namesP, uint32_t count,
                                const uint32_t *ids);
  // Kinds 2 and 3 (the mapped number) or 5 and 6 (the name).
  [[nodiscard]] Errno cacheIDMapping(uint32_t id, uint32_t newId, const char *name, int kind);
  // The names text of a reverse map: the user name first when both
  // numbers were asked for; 22 for such a text without a newline.
  [[nodiscard]] Errno cacheIDMappings(int nUids, int nGids, const uint32_t *uids, const uint32_t *gids,
                                      const char *names);
  // Lookups of the answering side (lock shared): the numbers of a names
  // text (0, 2 none, 52 stale), and the names of numbers (2 unless every
  // one is cached and fresh).
  [[nodiscard]] Errno findCachedName2cred(const char *names, uint32_t *countP, uint32_t *ids, uint32_t maxIds);
  [[nodiscard]] Errno findCachedIDs(int nUids, int nGids, const uint32_t *uids, const uint32_t *gids,
                                    char *out, size_t outLen);
  // Removes the entry of that number and kind: 0, or 2 when none.
  [[nodiscard]] Errno invalidateCachedMapping(uint32_t id, int kind);
  // Stale entries removed from both tables, then both rebalanced.
  void cleanCache();
  [[nodiscard]] Errno rebalance();
  void dump(int level);
  // Frees both tables and the name; the last use goes through EndUse.
  ~UIDDomain();
#endif

  // The credential cached for a remote user id: 0 with *credPP, 2 when
  // none is cached, 52 when it is stale, or the lock's error.
  [[nodiscard]] Errno findCachedCred(uint32_t id, void **credPP);
  // The same, the credential copied to *outP under the lock, so that a
  // writer that replaces or removes the entry meanwhile frees nothing the
  // caller still reads.
  [[nodiscard]] Errno copyCachedCred(uint32_t id, ext_cred_t *outP);
  // A remapped id (kinds 2 and 3: newIdP given, namePP null) or a name
  // (other kinds: the reverse); 2 none, 52 stale, or the lock's error.
  [[nodiscard]] Errno findCachedID(uint32_t id, uint32_t *newIdP, const char **namePP, int kind);
};

#endif
