// STAND-INS for what the file system sync and the online check's walks
// over the cached files ask of parts not built yet,
// through a table that tests replace:
// - `OpenFile::recordIncoreAllocations`, the report of a cached file's
//   in-memory disk addresses to the online check, whose map is not
//   built: "not supported".
// The table's `removeOpenFile` is the real `RemoveOpenFile` (flags 36,
// steal and minimise, for an idle file of another cluster's file
// system), and its `cleanAndRebalanceUidRemapCache` the real trim of the
// user-id remapping caches; tests replace them to record the calls.
#ifndef QX_FS_SYNCSTANDIN_H
#define QX_FS_SYNCSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class OpenFile;

struct SyncStandIns
{
  void (*cleanAndRebalanceUidRemapCache)();
  Errno (*removeOpenFile)(OpenFile *ofP, int reason);
  Errno (*recordIncoreAllocations)(OpenFile *ofP);
};
extern SyncStandIns syncStandIns;
void resetSyncStandIns();

#endif
