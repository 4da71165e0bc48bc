// PolicyPelix: the placement policy of one file system.  It keeps the rule
// set that is active, checks new policy text for the administration
// commands, installs text at mount and when a new policy is broadcast, and
// answers, for every new file, the storage pool and the data and metadata
// replica counts.  Without a rule set every file goes to pool 0.
//
// Its mutex "PolicyClassMutex" guards the rule set and the pool id cache
// and is held for a whole evaluation: the rule set keeps the current file's
// row, its status area and its message buffers in itself, so evaluations
// of one file system are serialised.  Parsing new text runs without it on
// a package no other thread sees; only the swap and the cache rebuild run
// under it.  The fileset lookup of a choice runs under it; no other lock.
#ifndef QX_PC_POLICYPELIX_H
#define QX_PC_POLICYPELIX_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/synch.h"

class pcRulesExp;

// What the holder asks of its file system: names, format version, storage
// pools by name and count, and the name of a fileset.
class PolicyStripeGroup
{
 public:
  virtual ~PolicyStripeGroup() {}
  virtual const char *getFullName() = 0;
  virtual int getFormatVersion() = 0;
  // The pool's id, or -1 when no pool has that name.
  virtual int getStoragePoolId(const char *name) = 0;
  // The number of storage pools.
  virtual int getNSGPoolItems() = 0;
  // The fileset's name into buf (size bytes, terminated): 0, or an Errno
  // when it cannot be found.
  virtual Errno findFilesetName(uint32_t filesetId, char *buf, int size) = 0;
};

// Where an administration command's messages go: the command's sink
// prints warnings and errors as its normal output, the rest as its error
// output.
class MsgThing
{
 public:
  enum EWI
  {
    Information = 1,
    Warning = 2,
    Error = 3,
  };
  virtual ~MsgThing() {}
  virtual void mtprintf(EWI kind, const char *text) = 0;
};

class PolicyPelix
{
 public:
  // No storage pool for the file: no rule takes it, its rule's pool does
  // not exist, or a condition failed; also a policy that cannot place.
  static constexpr Errno E_NO_PLACEMENT = 244;
  enum
  {
    CatalogSet = 52,
    MutexNameId = 170,     // "PolicyClassMutex"
    LineOffset = 4,        // the header comment the install command puts ahead
    FilesetNameSize = 256,
    Unresolved = -2,       // cache entry: the pool name is not looked up yet
    NoSuchPool = -1,       // cache entry: the rule names no existing pool
  };

  explicit PolicyPelix(PolicyStripeGroup *sg);
  ~PolicyPelix();
  PolicyPelix(const PolicyPelix &) = delete;
  PolicyPelix &operator=(const PolicyPelix &) = delete;

  // Drops the rule set and the cache.
  void cleanup();
  // Every rule's pool name is looked up again at its next use.
  void resetPolicyCache();
  // The replica counts come in as the caller's defaults and are overwritten
  // only where the matching rule gives one.  0 with *poolId, or 244.
  Errno policyPoolChoice(const char *fileName, uint32_t filesetId, int32_t creationTime,
                         uint32_t userId, uint32_t groupId, int *dataReplicas,
                         int *metadataReplicas, int *poolId);
  // 0, 22 (the text does not load) or 244 (its placement rules are not
  // usable here, or it is empty while there is more than one pool).
  Errno validateRules(const char *text, int length, const char *policyName, MsgThing *sink);
  // 0 or 22; a text whose pools are wrong is installed all the same, an
  // empty one keeps what is installed.
  Errno installRules(const char *text, int length, const char *policyName, bool console,
                     MsgThing *sink);
  Errno loadRules(const char *text, int length, const char *policyName, bool console,
                  bool install, MsgThing *sink);
  // 0, or 244 with the reasons appended to the package's error buffer.
  Errno checkPoolsInRules(pcRulesExp *rules);

  bool hasRules() const { return ruleSet != nullptr; }
  // The cache entry of a placement rule (for dumps and tests).
  int cachedPoolId(int rule);
  void dump();

 private:
  void zapFields();
  void zapCache();
  // A message of set 52 to the sink (as `kind`) or, with the console
  // flag, to the console's output or error stream.
  void report(MsgThing *sink, bool console, MsgThing::EWI kind, const char *text);

  PolicyStripeGroup *sgP;
  ThMutex mutex;
  pcRulesExp *ruleSet;
  int32_t *poolIdCache;
  int cacheEntries;
};

#endif
