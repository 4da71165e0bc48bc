// STAND-INS for pieces of the daemon core that do not exist yet, used by
// the configuration reader and the trigger points.  Each says what replaces
// it; replacing one changes no caller except for the include and, where
// the real name differs, the name at the call.
#ifndef QX_TASKING_RUNTIMESTANDINS_H
#define QX_TASKING_RUNTIMESTANDINS_H

#include <pthread.h>
#include <stdint.h>

// Start-up's shut-down flag (`DaemonShuttingDown`), shared with threads.
#include "qx/tasking/daemonGlobals.h"

// A daemon-memory `ThMutex` with its mutex name number (threads and locks).
// Trivially destructible, so that objects destroyed at exit may still take
// it.
class ThMutexStandIn
{
 public:
  void init(int mutexName) { name = mutexName; }
  void lock() { pthread_mutex_lock(&mutex); }
  void unlock() { pthread_mutex_unlock(&mutex); }

 private:
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  int name = 0;
};

// The shared segment's words that configuration pass 2 writes, with their
// byte offsets in `SharedSeg` (shared segment).  Here: a record of their
// own that segCfgWordsP points to once "the segment" exists.
struct SegCfgWords
{
  int32_t watchdogtimeout;           // 292
  int32_t pinDataSize;               // 472, KB
  int32_t pinStackSize;              // 476, KB
  int32_t maxblocksize;              // 9388
  int32_t writebehindThreshhold;     // 9392
  int32_t seqDiscardThreshhold;      // 9396
  int32_t dmapiEnable;               // 9400
  int32_t IgnoreReplicaSpaceOnStat;  // 9624
  int32_t enableTreeBasedQuotas;     // 9628
  int32_t nfsPrefetchStrategy;       // 42388
  int32_t enableNFSCluster;          // 42392
  int32_t enableUIDremap;            // 42396
  int32_t enableStatUIDremap;        // 42400
  int32_t uidExpiration;             // 42404
  int32_t readReplicaPolicy;         // 42412
  int32_t maxNFSDelegationTimeout;   // 42416
};
extern SegCfgWords *segCfgWordsP;

// The words' initial values, as the segment's creation sets them before
// configuration pass 2.
void segCfgWordsInitStandIn(SegCfgWords *wordsP);

// The daemon's start-up around pass 2: the record filled from the words of
// the mapped segment, and the words set from the record afterwards.
void segCfgWordsFromSegmentStandIn(SegCfgWords *wordsP);
void segCfgWordsToSegmentStandIn(const SegCfgWords *wordsP);

#endif
