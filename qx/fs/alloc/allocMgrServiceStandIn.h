// STAND-IN for what the allocation manager's message handler asks of the
// file system manager and of the allocation manager before those are
// built: the file system manager's operation gate admits every level and
// records the last one, its membership check admits every sender; a use of
// the allocation manager and every manager operation the handler calls
// (request region, query, update, free space, ownership, inode figures,
// close cursor) answer "not supported" (ENOSYS), so every call of a node
// is refused and nothing is handed out.
#ifndef QX_FS_ALLOC_ALLOCMGRSERVICESTANDIN_H
#define QX_FS_ALLOC_ALLOCMGRSERVICESTANDIN_H

#include <atomic>

// Several messaging workers pass the gate at once.
struct AllocMgrGateStandInRecord
{
  std::atomic<int> starts{0};
  std::atomic<int> ends{0};
  std::atomic<int> lastLevel{-1};
};
extern AllocMgrGateStandInRecord allocMgrGateStandInRecord;

#endif
