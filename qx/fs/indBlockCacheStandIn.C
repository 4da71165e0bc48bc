// STAND-IN until the indirect-block cache exists (see indBlockCacheStandIn.h).
#include "qx/fs/indBlockCacheStandIn.h"

#include "qx/fs/fsTablesStandIn.h"

namespace {
struct IndBlockLocks : CacheObj
{
  LkObj lk;
};
}  // namespace

SharedHashTab *newIndBlockHashTab(int fileCacheMax)
{
  return new EmptyCacheTable(objClassIndBlock, fileCacheMax < 1 ? 1 : fileCacheMax);
}

Errno registerIndBlockObjType()
{
  alignas(IndBlockLocks) static char space[sizeof(IndBlockLocks)];
  IndBlockLocks *p = reinterpret_cast<IndBlockLocks *>(space);
  int offset = static_cast<int>(reinterpret_cast<char *>(&p->lk) - space);
  return SharedHashTab::registerObjType(objClassIndBlock, objTypeIndBlock, offset, 0);
}

void indBlockDesc_classInit() {}
