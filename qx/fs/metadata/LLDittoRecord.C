// Reading a record of a snapshot's inode file that the snapshot has no
// copy of: the record of the next newer version stands for it, as long as
// that version's inode was not changed after the snapshot was taken.  A
// block of a snapshot's fileset metadata file is read the same way.
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/SnapInodeBlock.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint triggerFSErrSnapInodeModified("triggerFSErrSnapInodeModified", "Provoke FSErrSnapInodeModified");

namespace {

// Reads of the newer version before a record still too new is taken for
// damage: the copy of that inode into this snapshot may be under way (the
// manager is asked before the last).
const int kNewerReads = 3;

// The same file of the newer version `newer`: the active file system's
// own, or a newer snapshot's inode file, opened when no one has yet.
LLOpenFile *newerVersion(StripeGroup *sgP, int inodeNum, int32_t newer, Errno *errP)
{
  if (newer != 0 && inodeNum == 0)
    return sgP->getSnapshotFileP(newer, 1, errP);
  return InodeToOpenFile(sgP, inodeNum, newer, 1, errP);
}

}  // namespace

Errno LLOpenFile::readDittoBlock(int64_t blockNum, Buffer *bufP, Errno (*validator)(const char *, void *), void *argP)
{
  LOGASSERT_TEXT(sgDescP != nullptr, "sgDescP != NULL");
  if (inodeNum == 0 || inodeNum != sgDescP->filesetMetadataFileInode)
    return E_INVAL;
  Errno err = readBlock(blockNum, bufP, 0, validator, argP);
  if (err != E_HOLE || snapId == 0 || blockNum < 0 || blockNum >= nBlocks())
    return err;
  int beingDeleted = 0;
  const int32_t newer = sgP->getNextSnapshotId(snapId, &beingDeleted);
  if (newer == -1)
    return E_HOLE;
  LLOpenFile *newerP = newerVersion(sgP, inodeNum, newer, &err);
  if (newerP == nullptr)
    return err != E_OK ? err : E_HOLE;
  return newerP->readDittoBlock(blockNum, bufP, validator, argP);
}

Errno LLOpenFile::readInodeRecord(int recordNum, Buffer *bufP, int offset, bool validate, LLCachedRecAddr *recdaP)
{
  LOGASSERT_TEXT(sgDescP != nullptr, "sgDescP != NULL");
  const int inodeSize = sgDescP->inodeSize;
  return readDittoRecord(recordNum, bufP, offset, inodeSize, validate ? Inode::validateInode : nullptr,
                         reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize)), recdaP);
}

Errno LLOpenFile::readDittoRecord(int recordNum, Buffer *bufP, int offset, int len,
                                  Errno (*validator)(const char *, void *), void *argP, LLCachedRecAddr *recdaP)
{
  LOGASSERT_TEXT(sgDescP != nullptr, "sgDescP != NULL");
  const bool inodeFile = inodeNum == 0;
  LOGASSERT_TEXT(inodeFile || inodeNum == sgDescP->filesetMetadataFileInode,
                 "inodeNum == 0 || inodeNum == sgDescP->filesetMetadataFileInode");
  int32_t newer = -1;
  for (int pass = 0;; pass++)
  {
    Errno err = readRecord(recordNum, bufP, offset, len, validator, argP, recdaP);
    if (err != E_HOLE || snapId == 0 || recordsPerBlock <= 0 || recordNum / recordsPerBlock >= nBlocks())
      return err;
    int beingDeleted = 0;
    newer = sgP->getNextSnapshotId(snapId, &beingDeleted);
    if (newer == -1)
      return E_HOLE;
    LLOpenFile *newerP = newerVersion(sgP, inodeNum, newer, &err);
    if (newerP == nullptr)
      return err != E_OK ? err : E_HOLE;
    err = newerP->readDittoRecord(recordNum, bufP, offset, len, validator, argP, recdaP);
    if (recdaP != nullptr)
      recdaP->detach();
    if (err != E_OK || !inodeFile)
      return err;
    char *inodeP = dataOf(bufP) + offset;
    auto *ip = reinterpret_cast<Inode *>(inodeP);
    // A test makes the record look changed after this snapshot on every
    // read while armed: the refusal below, with its error-log entry.
    if (triggerFSErrSnapInodeModified.goesOffStanding())
      ip->fileModifiedSnapId.set(static_cast<uint32_t>(sgP->sgDesc.maxSGSnapId));
    if (static_cast<int32_t>(ip->fileModifiedSnapId.get()) < snapId)
    {
      // The record has no address of its own in this snapshot.
      if (recdaP != nullptr)
      {
        recdaP->recordNum = recordNum;
        recdaP->recDA.setNULL();
        recdaP->attach(this);
      }
      inodeToSnapshotForm(sgP, recordNum, inodeP);
      return E_OK;
    }
    if (pass + 1 >= kNewerReads)
      break;
    // The copy of that inode into this snapshot may be under way: read
    // once more, then ask the manager, which answers once a copy of the
    // block ended, and read a third time when the block has its own now.
    if (pass + 2 == kNewerReads)
    {
      err = checkInodeAddrAtSGMgr(recordNum);
      TRACE_X(TRACE_fs, 1, 0x7B140024, "readInodeRecord: inode %d of snap %d checked at the manager err %d\n",
              recordNum, snapId, err);
      if (err == E_HOLE)
        break;
      if (err != E_OK)
        return err;
    }
  }
  // Still changed after this snapshot: the copy that should stand for it
  // here is missing.  Refused, never taken for this snapshot's.
  const auto *ip = reinterpret_cast<const Inode *>(dataOf(bufP) + offset);
  TRACE_X(TRACE_fs, 0, 0x7B140020, "readInodeRecord: inode %d of snap %d modified in snap %d (next %d)\n", recordNum,
          snapId, static_cast<int>(ip->fileModifiedSnapId.get()), newer);
  LogFSError(FSErrSnapInodeModified, sgP->getFullName(), "4 444 v", recordNum, snapId, newer,
             static_cast<int>(ip->fileModifiedSnapId.get()), dataOf(bufP) + offset, len);
  return E_VALIDATE;
}

Errno LLOpenFile::checkInodeAddrAtSGMgr(int64_t recordNum)
{
  return checkRecordAddrThroughManagerP(sgP, snapId, inodeNum, recordNum);
}
