// What a snapshot holds of its own, for the list of snapshots with their
// use (qxlssnapshot -d): its copies' data and indirect blocks and the
// blocks of its inode file.
#ifndef QX_FS_SNAPSHOTCOUNT_H
#define QX_FS_SNAPSHOTCOUNT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MultiThreadWork.h"

class StripeGroup;
class LLOpenFile;
struct FileUID;

// The bytes the file's copy holds of its own, added to *dataP and *indP:
// only a user file with a block map that is not a device counts; the
// fileset metadata file counts nothing.
[[nodiscard]] Errno PVXCountSnapshotFile(StripeGroup *sgP, const FileUID &fid, int64_t *dataP, int64_t *indP);

// The count over every block of a snapshot's inode file, a block a step.
class lsSnapshotWork : public MultiThreadWork
{
 public:
  lsSnapshotWork(StripeGroup *sgP, int32_t snapId, LLOpenFile *inodeFileP);

  // Runs the count; the totals are read after it.
  [[nodiscard]] Errno count();
  int64_t dataBytes() const { return dataTotal; }
  int64_t metadataBytes() const { return metadataTotal; }

 protected:
  [[nodiscard]] Errno doOneStep(int step) override;
  // One file of the block: its data and metadata bytes in this snapshot.
  [[nodiscard]] virtual Errno doOneInode(const FileUID &fid, int64_t *dataP, int64_t *metaP);

  StripeGroup *sgP;
  int32_t snapId;
  LLOpenFile *inodeFileP;

 private:
  int64_t dataTotal = 0;
  int64_t metadataTotal = 0;
};

#endif
