// What the file system sync and the online check's walks over the cached
// files call, through a table that tests replace to record the calls:
// `removeOpenFile` is `RemoveOpenFile` (flags 36, steal and minimise, for
// an idle file of another cluster's file system),
// `cleanAndRebalanceUidRemapCache` the trim of the user-id remapping
// caches, and `recordIncoreAllocations` a cached file's report of its
// in-memory disk addresses to the online check
// (`OpenFile::recordIncoreAllocations`).
#ifndef QX_FS_SYNCCALLS_H
#define QX_FS_SYNCCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class OpenFile;

struct SyncCalls
{
  void (*cleanAndRebalanceUidRemapCache)();
  Errno (*removeOpenFile)(OpenFile *ofP, int reason);
  Errno (*recordIncoreAllocations)(OpenFile *ofP);
};
extern SyncCalls syncCalls;
void resetSyncCalls();

#endif
