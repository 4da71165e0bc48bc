// Creating and deleting a recovery log file while the file system is
// mounted, as ordinary file system operations: the file is a metadata file
// without a directory entry whose blocks all lie on one disk, every block
// allocated and zeroed through the buffer cache before block 0 gets the
// inode copy and the two descriptor sectors.  The new inode stays "being
// created" in the inode map: the manager finishes its allocation only
// after the descriptor records the file, so that a daemon killed in
// between leaves the deferred deletion of the next recovery to remove a
// file nothing names, with its blocks.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MetaFileCreate.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/log/LogFile.h"
#include "qx/log/TestLog.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/SGDiskDeleteCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/xvfsFrame.h"

TriggerPoint LogFileCreateAfterFill("LogFileCreateAfterFill",
                                    "LogFile::create: Kill daemon after allocating and zeroing the blocks");
TriggerPoint LogFileCreateAfterHeader("LogFileCreateAfterHeader",
                                      "LogFile::create: Kill daemon after writing the log file header");

namespace {

const int modifyNoMtime = 0x10;

// Block blockNum acquired through the operation, the len bytes at srcP
// (zeroes for a null source) written into it in full, and released; the
// modify flags of BufferDesc::modifyBuffer.
Errno writeBlock(FSOperation &op, OpenFile *ofP, int64_t blockNum, const char *srcP, int32_t len, int flags)
{
  Errno err = op.acquireBuffer(blockNum, lm_lx, ofP, LO_CREAT | fsoFetchBlock);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(op.bgP != nullptr, "op.bgP != NULL");
  LOGASSERT_TEXT(op.bgP->bufferdataBlockNum == blockNum, "op.bgP->bufferdataBlockNum == oldBlockNum");
  FilePosition pos{blockNum * len, blockNum, 0};
  err = op.bgP->modifyBuffer(&op, srcP, len, &pos, flags);
  op.releaseBuffer(0, lm_nl);
  return err;
}

// The file's nBlocks blocks allocated and zeroed on its disk, then block 0
// laid out; out its generation, block 0's address and data sectors.
Errno fillLogFile(StripeGroup *sgP, FSOperation &op, OpenInstance *oiP, int diskIndex, int nBlocks, Buffer *bufP,
                  GenNum *genP, DiskAddr96 *daP, int *nDataSectorsP)
{
  OpenFile *ofP = oiP->ofP.get();
  FileMetadata &m = ofP->metadata;
  const int blockBytes = sgP->sgDesc.fullBlockSize;
  Errno err = E_OK;
  FileAllocator *allocP = sgP->getRestrictedAllocator(diskIndex, &err);
  if (allocP == nullptr)
    return err != E_OK ? err : E_NOMEM;
  if (!m.useDataAllocator(allocP))
  {
    sgP->freeFileAllocator(allocP);
    return E_INVAL;
  }
  // A log is a reserved file no data management application ever sees:
  // no DMAPI lock, which also leaves the manager free to create a
  // newcomer's log in a message worker that serves no kernel call.
  err = op.getFileLock(ofP, lm_xw, 0, 0);
  if (err == E_OK)
    err = op.lockRange(br_xw);
  for (int64_t b = 0; err == E_OK && b < nBlocks; b++)
    err = writeBlock(op, ofP, b, nullptr, blockBytes, 0);
  if (err == E_OK)
    err = m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
  if (err != E_OK)
    return err;
  sgMgrKillPoint(sgP, LogFileCreateAfterFill, "qx/log/makelog", __LINE__);

  char *p = dataOf(bufP);
  memset(p, 0, static_cast<size_t>(blockBytes));
  err = m.marshallInode(p, blockBytes);
  if (err != E_OK)
    return err;
  LogFile::fillNewLogBlock0(sgP, p, nBlocks, genP, daP, nDataSectorsP);
  // Without a new modification time, so that the copy stays the inode.
  err = writeBlock(op, ofP, 0, p, blockBytes, modifyNoMtime);
  op.relAllBuffers(0);
  if (err == E_OK)
    err = m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
  if (err == E_OK)
    sgMgrKillPoint(sgP, LogFileCreateAfterHeader, "qx/log/makelog", __LINE__);
  return err;
}

// The half-made file goes with its instance, as a file without links
// (its allocator with it).
void discardLogFile(FSOperation &op, OpenInstance *oiP)
{
  OpenFile *ofP = oiP->ofP.get();
  ofP->metadata.setNlink(0);
  ofP->destroyOnLastClose = 1;
  op.relAllLocks();
  (void)oiP->deleteOpenInstance();
}

// The manager's calls (SGMgrFSCalls) in descriptor terms.
Errno createForManager(StripeGroup *sgP, int diskIndex, int logFileSize, SGLogData *itemP)
{
  int64_t bytes = logFileSize;
  FileUID id;
  GenNum gen;
  int nSectors = 0;
  DiskAddr96 da;
  Errno err = LogFile::create(sgP, diskIndex, &bytes, &id, &da, &nSectors);
  if (err != E_OK)
    return err;
  itemP->da = da;
  gen.gen = id.gen;
  memcpy(itemP->logGenNum, &gen, sizeof itemP->logGenNum);
  itemP->logInodeNum = id.inodeNum;
  itemP->nSectors = nSectors;
  return E_OK;
}

// The log self-test's "create".
Errno createForSelfTest(StripeGroup *sgP, int diskIndex, TestLogFile *fileP)
{
  FileUID id;
  Errno err = LogFile::create(sgP, diskIndex, &fileP->bytes, &id, &fileP->da, &fileP->nDataSectors);
  if (err != E_OK)
    return err;
  fileP->genNum = id.gen.get();
  fileP->inodeNum = id.inodeNum;
  return E_OK;
}

Errno destroyForManager(StripeGroup *sgP, int inodeNum, const uint8_t genNum[4])
{
  FileUID id = FileUID::anyGeneration(inodeNum, 0, 0);
  memcpy(&id.gen, genNum, sizeof id.gen);
  return LogFile::destroy(sgP, id);
}

Errno finishForManager(StripeGroup *sgP, int inodeNum)
{
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr || fsP->inodeMapP == nullptr)
    return E_XVFS_STALE;
  return fsP->inodeMapP->finishAllocation(inodeNum, 0);
}

}  // namespace

Errno LogFile::create(StripeGroup *sgP, int diskIndex, int64_t *logBytesP, FileUID *idP, DiskAddr96 *daP,
                      int *nDataSectorsP)
{
  *idP = FileUID{-1, Be32(0xFFFFFFFFu), -1, -1};
  int nBlocks = 0;
  int64_t dataBytes = 0;
  Errno err = layoutLogFile(sgP, *logBytesP, &nBlocks, &dataBytes);
  if (err != E_OK)
    return err;
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.getDiskData(diskIndex + 1) == nullptr || d.subblockSize <= 0)
    return E_INVAL;
  FileUID id;
  OpenInstance *oiP = nullptr;
  err = PVXCreateMetaFile(sgP, diskIndex, d.fullBlockSize / d.subblockSize, &id, &oiP);
  if (err != E_OK)
    return err;
  TRACE_X(TRACE_fs, 3, 0x4c4d4b31, "LogFile::create: inode %d disk %d blocks %d", id.inodeNum, diskIndex, nBlocks);
  FSOperation op;
  err = op.CheckSGUse(sgP);
  Buffer *bufP = err == E_OK ? newUMALLOCBuffer(d.fullBlockSize, btLogData) : nullptr;
  if (err == E_OK && bufP == nullptr)
    err = E_NOMEM;
  GenNum gen;
  if (err == E_OK)
    err = fillLogFile(sgP, op, oiP, diskIndex, nBlocks, bufP, &gen, daP, nDataSectorsP);
  delete bufP;
  if (err != E_OK)
  {
    discardLogFile(op, oiP);
    return err;
  }
  op.relAllLocks();
  err = PVXCloseMetaFile(oiP);
  if (err != E_OK)
  {
    // Closed but maybe not all written: nothing may use it.
    (void)destroy(sgP, id);
    return err;
  }
  *logBytesP = dataBytes;
  *idP = id;
  return E_OK;
}

Errno LogFile::destroy(StripeGroup *sgP, const FileUID &fileId)
{
  return PVXDeleteMetaFile(sgP, fileId, INODE_LOGFILE, 1);
}

void LogFile::registerCalls()
{
  sgMgrFSCalls.createLogFile = createForManager;
  testLogCalls.createLogFile = createForSelfTest;
  sgMgrFSCalls.finishLogAllocation = finishForManager;
  sgDiskDeleteCalls.destroyLogFile = destroyForManager;
}
