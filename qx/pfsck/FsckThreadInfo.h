// The pool of the checker threads' cache sets of one check: a thread
// takes a set before it checks and gives it back after.
#ifndef QX_PFSCK_FSCKTHREADINFO_H
#define QX_PFSCK_FSCKTHREADINFO_H

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/synch.h"

class FsckCache;
class FsckInodeFiles;
class StripeGroup;

class FsckThreadInfo
{
 public:
  // One set per thread of *nThreadsP.  When memory runs out after the
  // first set, the check runs with as many threads as sets were built:
  // *nThreadsP is lowered and no error reported.  Any other failure, or
  // one of the first set, is left in *errP.
  FsckThreadInfo(int *nThreadsP, const FsckInodeFiles *filesP, StripeGroup *sgP, unsigned readOnly,
                 unsigned compare, Errno *errP);
  ~FsckThreadInfo();
  FsckThreadInfo(const FsckThreadInfo &) = delete;
  FsckThreadInfo &operator=(const FsckThreadInfo &) = delete;

  // A free set, null when every set is taken (a thread took more than one).
  FsckCache *getFreeCache();
  void putFreeCache(FsckCache *cacheP);
  // Every free set forgets what its caches hold.
  void reinit();
  int getNSets() const { return nSets; }

 private:
  FsckCache *freeP = nullptr;
  int nSets = 0;
  ThMutex mutex{185};  // "FsckCache mutex"
};

#endif
