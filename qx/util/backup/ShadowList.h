// The listing half of a backup run: the shadow list of the snapshot (one
// record per path, sorted by path), the transaction list of a full run,
// and the deletions and changes found by comparing with the last run.
#ifndef QX_UTIL_BACKUP_SHADOWLIST_H
#define QX_UTIL_BACKUP_SHADOWLIST_H

#include <memory>
#include <string>

#include "qx/util/backup/BackupRun.h"
#include "qx/util/backup/Bitmap.h"

namespace backup {

// The full inode scan of the snapshot: the bit map of its inodes, the
// file-size list, and the scan's figures and snapshot id in run.ctl.
int doInodeScan(BackupRun &run, std::unique_ptr<Bitmap> *mapP);
// The inodes changed since the snapshot whose id is sinceId (48 bytes);
// deleted ones are left out of the map.
int doIncrInodeScan(BackupRun &run, const uint8_t *sinceId, std::unique_ptr<Bitmap> *mapP);
// The unsorted shadow part 0 from the directory walk of the snapshot.
int createSnapshotShadows(BackupRun &run, const Bitmap &map);
int sortShadowfilesByInode(BackupRun &run);
int updateShadowfilesFilesizes(BackupRun &run);
int sortShadowfilesByFilename(BackupRun &run);
// All five in order (the callers name the first in their own message).
int buildShadowList(BackupRun &run, const char *caller);

// The transaction list of a full run from the shadow list.
int createFilelist(BackupRun &run);
// The deletions list of oldPath against newPath; *foundP tells whether it
// holds a record (it is removed otherwise).
int getFilelistDeletions(BackupRun &run, const std::string &oldPath, const std::string &newPath, bool *foundP,
                         const std::string &outPath);
// The changes list: every record of the shadow list whose inode is set in
// the map, or whose path the old shadow list does not hold.
int extractChangedFiles(BackupRun &run, const std::string &shadowPath, const std::string &oldPath, const Bitmap &map,
                        bool *foundP, const std::string &outPath);
// Builds the shadow list and expires the deleted files: 0, 1 or 2.
int doFSFileDeletions(BackupRun &run);
// Sends the files changed since the snapshot sinceId: 0, 1 or 2.
int doFSFileChanges(BackupRun &run, const uint8_t *sinceId);

// The directory walk with nThreads threads (the caller one of them) from
// the snapshot's root, writing shadow records of the inodes set in map to
// outFd; the count of records written into *countP.  0, or the error of
// its start.
int startDirectoryWalk(BackupRun &run, const Bitmap &map, int outFd, int nThreads, int64_t *countP);

}  // namespace backup

#endif
