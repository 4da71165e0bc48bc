// The defaults of what the sync asks of parts not built (syncStandIn.h).
#include "qx/fs/syncStandIn.h"

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/metadataNotSupported.h"

namespace {

// Built: the trim of the user-id remapping caches, which tests replace to
// count it.
void cleanAndRebalanceUidRemapCache()
{
  ClusterConfiguration::cleanAndRebalanceUidRemapCache();
}

// Built: the real removal, which tests replace to record it.
Errno removeOpenFile(OpenFile *ofP, int flags)
{
  return RemoveOpenFile(ofP, flags);
}

Errno recordIncoreAllocations(OpenFile *)
{
  return E_METADATA_NOT_SUPPORTED;
}

const SyncStandIns defaults = {cleanAndRebalanceUidRemapCache, removeOpenFile, recordIncoreAllocations};

}  // namespace

SyncStandIns syncStandIns = defaults;

void resetSyncStandIns()
{
  syncStandIns = defaults;
}
