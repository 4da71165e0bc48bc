// STAND-INS for what the file system sync and the online check's walks
// over the cached files ask of parts not built yet,
// through a table that tests replace:
// - `InodeLkObj::token_revoke`, the inode token revoke a sync runs to give
//   up the token of a clean file idle on its metanode: "not supported",
//   so the file keeps its token and its idle clock starts again;
// - `QuotaClient::SyncQuotaClt` with the quota client's clean test: no
//   quota client is started yet; "not supported";
// - `ClusterConfiguration::cleanAndRebalanceUidRemapCache`: no user-id
//   remapping is cached yet, so there is nothing to trim;
// - `OpenFile::recordIncoreAllocations`, the report of a cached file's
//   in-memory disk addresses to the online check, whose map is not
//   built: "not supported".
// The table's `removeOpenFile` is the real `RemoveOpenFile` (flags 36,
// steal and minimise, for an idle file of another cluster's file
// system); tests replace it to record the calls.
#ifndef QX_FS_SYNCSTANDIN_H
#define QX_FS_SYNCSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class CacheObj;
class LkObj;
class OpenFile;
class QuotaClient;
struct RevokeParms;

struct SyncStandIns
{
  // The new mode in *newModeP and the count of tokens to release in
  // *releaseP.
  Errno (*inodeTokenRevoke)(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP, uint8_t *releaseP);
  // Whether the client has nothing to sync.
  bool (*quotaClientClean)(QuotaClient *qcP);
  Errno (*syncQuotaClt)(QuotaClient *qcP);
  void (*cleanAndRebalanceUidRemapCache)();
  Errno (*removeOpenFile)(OpenFile *ofP, int reason);
  Errno (*recordIncoreAllocations)(OpenFile *ofP);
};
extern SyncStandIns syncStandIns;
void resetSyncStandIns();

#endif
