// The defaults of what the sync calls (SyncCalls.h).
#include "qx/fs/SyncCalls.h"

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/OpenFile.h"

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

// Built: the report of the file's in-memory addresses to the online
// check, which tests replace to record the walk.
Errno recordIncoreAllocations(OpenFile *ofP)
{
  return ofP->recordIncoreAllocations();
}

const SyncCalls defaults = {cleanAndRebalanceUidRemapCache, removeOpenFile, recordIncoreAllocations};

}  // namespace

SyncCalls syncCalls = defaults;

void resetSyncCalls()
{
  syncCalls = defaults;
}
