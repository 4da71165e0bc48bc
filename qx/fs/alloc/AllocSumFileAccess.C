// A pool's allocation summary file as the file system's own reserved
// metadata file (AllocSummaryFile.h): an inode from the reserved range,
// full blocks of the file system's geometry with the metadata replication,
// read and written by block number below the open-file cache, as the
// other reserved files (the allocation maps, the fileset metadata file)
// are.  What the descriptor names is checked before it is used: a number
// outside the reserved range, an inode that is no reserved file or has
// blocks of another size is refused with 22.
#include "qx/fs/alloc/AllocSummaryFile.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

// One block's buffer for the file's I/O (a data buffer: a block is
// checked as it is read when the summary file asks); freed with its
// owner.
class SumFileBlockBuf
{
 public:
  explicit SumFileBlockBuf(int len) : b(len > 0 ? newUMALLOCBuffer(len, btData) : nullptr) {}
  ~SumFileBlockBuf() { delete b; }
  SumFileBlockBuf(const SumFileBlockBuf &) = delete;
  SumFileBlockBuf &operator=(const SumFileBlockBuf &) = delete;
  Buffer *get() const { return b; }
  char *data() const { return dataOf(b); }

 private:
  Buffer *b;
};

// One open instance of a summary file.
struct SumFileHandle
{
  StripeGroup *sgP = nullptr;
  LLOpenFile *fileP = nullptr;
  int32_t inode = -1;
  bool unlinked = false;
};

// Whether the inode number can be one of the file system's additional
// reserved files (on formats that keep none apart, any inode past the
// root directory's).
bool sumFileInodeInRange(const StripeGroupDesc &d, int32_t inode)
{
  if (inode <= INODENUM_ROOT_DIR)
    return false;
  if (d.curFmtVersion <= 900)
    return true;
  return inode >= d.addReservedInodeNum && inode - d.addReservedInodeNum < d.nAddReservedInodes;
}

// Whether the descriptor names the inode as one of its other files (a
// map, the policy, fileset, attribute or quota file, a log) or as the
// summary file of more than one pool: such an inode is no summary file
// to write over or destroy, whatever a pool's record says.
bool namedAsAnotherFile(const StripeGroupDesc &d, int32_t inode)
{
  for (int32_t other : {d.userQFInode, d.groupQFInode, d.filesetQFInode, d.xAttrFileInode, d.policyInode,
                        d.filesetMetadataFileInode})
    if (other == inode)
      return true;
  int sums = d.curFmtVersion <= 900 && d.sumFileInode == inode ? 1 : 0;
  for (int i = 0; d.curFmtVersion > 900 && d.poolDataP != nullptr && i < d.maxSGPoolItems; i++)
  {
    const SGPoolData &p = d.poolDataP[i];
    if (p.poolStatus == PoolNotInUse)
      continue;
    if (p.allocMapInode == inode)
      return true;
    sums += p.allocSumInode == inode ? 1 : 0;
  }
  for (int i = 0; d.logDataP != nullptr && i < d.nLogDataItems; i++)
    if (d.logDataP[i].logInodeNum == inode)
      return true;
  return sums > 1;
}

// A transfer of exactly one block the file has: the file never grows
// through its record I/O.
bool isWholeBlockOf(const LLOpenFile *fileP, int blockNum, int len)
{
  return len == fileP->dataBytesPerFileBlock && blockNum >= 0 && blockNum < fileP->nBlocks();
}

// The file system's pieces a summary file needs: its inode file, inode map
// and the block allocator.

Errno sumFileLayer(StripeGroup *sgP, FileSystem **fsPP)
{
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr || fsP->inodeFileP == nullptr || fsP->inodeMapP == nullptr || getAllocP(sgP) == nullptr)
    return E_XVFS_STALE;
  *fsPP = fsP;
  return E_OK;
}

Errno forceSumFileLog(StripeGroup *sgP, int64_t lsn)
{
  LogFile *lfP = sgP->logFileP.get();
  if (lfP == nullptr || lsn == 0)
    return E_OK;
  return lfP->force(lsn);
}

// The file at inode opened with blocks of blockBytes and able to give its
// blocks back.
Errno openSumFile(StripeGroup *sgP, FileSystem *fsP, int32_t inode, int blockBytes, LLOpenFile **filePP)
{
  *filePP = nullptr;
  if (!sumFileInodeInRange(sgP->sgDesc, inode) || namedAsAnotherFile(sgP->sgDesc, inode) || blockBytes <= 0)
    return E_INVAL;
  LLOpenFile *fileP = nullptr;
  Errno err = LLOpenFile::openWithAllocator(sgP, fsP->inodeFileP, inode, blockBytes, nullptr, &fileP);
  if (err != E_OK)
    return err;
  // Only a reserved file of this geometry is a summary file; any other
  // gets no allocator.
  if (IB_status.get(fileP->inodeP->statusLevel) != INODE_RESERVED || fileP->inodeP->nlink.get() != 1 ||
      fileP->dataBytesPerFileBlock != blockBytes || fileP->recordsPerBlock != 1)
    err = E_INVAL;
  if (err == E_OK)
    err = fileP->useAllocator(getAllocP(sgP));
  if (err != E_OK)
  {
    delete fileP;
    return err;
  }
  *filePP = fileP;
  return E_OK;
}

// The blocks of an opened file given back and its inode written as
// deleted, then the inode free in the map.
void removeSumFile(FileSystem *fsP, LLOpenFile *fileP, int32_t inode)
{
  Errno err = E_OK;
  if (fileP != nullptr && fileP->inodeP != nullptr)
    err = fileP->destroy();
  if (err != E_OK)
  {
    // Its blocks are still named by its inode: the inode stays taken
    // rather than be handed out over them.
    TRACE_X(TRACE_allocmgr, 1, 0x41534644, "summary file inode %d not destroyed, err %d", inode, err);
    return;
  }
  FatBit st = InodeFreeBit;
  if (fsP->inodeMapP->queryInode(inode, &st) != E_OK || st == InodeFreeBit)
    return;
  if (st == InodeUsedBit && fsP->inodeMapP->markToBeDeleted(inode) != E_OK)
    return;
  int wasFree = 0;
  (void)fsP->inodeMapP->deallocInode(inode, 1, &wasFree);
}

class AllocSumFileAccess : public AllocSumFileIO
{
 public:
  Errno create(StripeGroup *sgP, int nBlocks, int blockBytes, int32_t *inodeP, int64_t *lsnP) override
  {
    *inodeP = -1;
    *lsnP = 0;
    const StripeGroupDesc &d = sgP->sgDesc;
    if (nBlocks <= 0 || blockBytes <= 0 || blockBytes != d.subblockSize * d.subblocksPerFullBlock)
      return E_INVAL;
    FileSystem *fsP = nullptr;
    Errno err = sumFileLayer(sgP, &fsP);
    if (err != E_OK)
      return err;
    SumFileBlockBuf zeros(blockBytes);
    if (zeros.get() == nullptr)
      return E_NOMEM;
    memset(zeros.data(), 0, static_cast<size_t>(blockBytes));

    int32_t inode = -1;
    int64_t lsn = 0;
    err = fsP->inodeMapP->allocReservedInode(&inode, &lsn);
    if (err == E_OK && inode == -1)
      err = E_NOSPC;
    if (err != E_OK)
      return err;
    // The allocation durable first: the inode on disk never names an inode
    // the map may hand out again.
    err = forceSumFileLog(sgP, lsn);
    LLOpenFile *fileP = nullptr;
    bool made = false;
    if (err == E_OK)
    {
      fileP = LLOpenFile::New(sgP, &err);
      if (fileP == nullptr)
        err = E_NOMEM;
    }
    if (err == E_OK)
    {
      fileP->inode0FileP = fsP->inodeFileP;
      const int cur = std::max(d.defaultMetadataReplicas, 1);
      const int max = std::max(d.defaultMaxMetadataReplicas, cur);
      err = fileP->create(inode, 0, getAllocP(sgP), d.subblocksPerFullBlock, cur, max, 1, -1);
    }
    made = err == E_OK;
    for (int b = 0; err == E_OK && b < nBlocks; b++)
      err = fileP->append(zeros.get(), nullptr);
    if (err == E_OK)
      err = fileP->sync();
    if (err != E_OK)
    {
      if (made)
        removeSumFile(fsP, fileP, inode);
      else
      {
        int wasFree = 0;
        (void)fsP->inodeMapP->deallocInode(inode, 1, &wasFree);
      }
      delete fileP;
      return err;
    }
    delete fileP;
    TRACE_X(TRACE_allocmgr, 3, 0x41534643, "summary file created at inode %d, %d blocks of %d", inode, nBlocks,
            blockBytes);
    *inodeP = inode;
    *lsnP = lsn;
    return E_OK;
  }

  Errno finishAllocation(StripeGroup *sgP, int32_t inode, int64_t lsn) override
  {
    FileSystem *fsP = nullptr;
    Errno err = sumFileLayer(sgP, &fsP);
    if (err != E_OK)
      return err;
    return fsP->inodeMapP->finishAllocation(inode, lsn);
  }

  void discard(StripeGroup *sgP, int32_t inode) override
  {
    FileSystem *fsP = nullptr;
    if (sumFileLayer(sgP, &fsP) != E_OK)
      return;
    LLOpenFile *fileP = nullptr;
    if (openSumFile(sgP, fsP, inode, sgP->sgDesc.dataBytesPerFullBlock, &fileP) != E_OK)
      return;
    removeSumFile(fsP, fileP, inode);
    delete fileP;
  }

  Errno open(StripeGroup *sgP, int32_t inode, int mode, int recSize, void **handleP) override
  {
    *handleP = nullptr;
    if (inode == -1)
      return E_NOENT;
    if (mode < 1 || mode > 3)
      return E_INVAL;
    FileSystem *fsP = nullptr;
    Errno err = sumFileLayer(sgP, &fsP);
    if (err != E_OK)
      return err;
    auto *hP = new (std::nothrow) SumFileHandle;
    if (hP == nullptr)
      return E_NOMEM;
    err = openSumFile(sgP, fsP, inode, recSize, &hP->fileP);
    if (err != E_OK)
    {
      delete hP;
      return err;
    }
    hP->sgP = sgP;
    hP->inode = inode;
    *handleP = hP;
    return E_OK;
  }

  void close(void *handle) override
  {
    auto *hP = static_cast<SumFileHandle *>(handle);
    if (hP == nullptr)
      return;
    FileSystem *fsP = nullptr;
    if (hP->unlinked && sumFileLayer(hP->sgP, &fsP) == E_OK)
      removeSumFile(fsP, hP->fileP, hP->inode);
    delete hP->fileP;
    delete hP;
  }

  Errno fileBlocks(void *handle, int64_t *nFullBlocksP, int *replicasP) override
  {
    auto *hP = static_cast<SumFileHandle *>(handle);
    *nFullBlocksP = static_cast<int64_t>(hP->fileP->inodeP->nFullBlocks.get());
    *replicasP = hP->fileP->inodeP->currentDataReplicas;
    return E_OK;
  }

  Errno readBlock(void *handle, int blockNum, char *bufP, int len, const AllocSumCheckArgs *checkP) override
  {
    LLOpenFile *fileP = static_cast<SumFileHandle *>(handle)->fileP;
    if (!isWholeBlockOf(fileP, blockNum, len) || (checkP != nullptr && checkP->len != len))
      return E_INVAL;
    SumFileBlockBuf buf(len);
    if (buf.get() == nullptr)
      return E_NOMEM;
    // The replicated read runs the check on each copy it reads, so that a
    // damaged copy is refused by its type and the other one read.
    Errno err = fileP->readBlock(blockNum, buf.get(), 0, checkP != nullptr ? allocSumBlockReadCheck : nullptr,
                                 const_cast<AllocSumCheckArgs *>(checkP));
    if (err == E_OK)
      memcpy(bufP, buf.data(), static_cast<size_t>(len));
    return err;
  }

  Errno writeBlock(void *handle, int blockNum, const char *bufP, int len) override
  {
    LLOpenFile *fileP = static_cast<SumFileHandle *>(handle)->fileP;
    if (!isWholeBlockOf(fileP, blockNum, len))
      return E_INVAL;
    SumFileBlockBuf buf(len);
    if (buf.get() == nullptr)
      return E_NOMEM;
    memcpy(buf.data(), bufP, static_cast<size_t>(len));
    return fileP->writeBlock(blockNum, buf.get());
  }

  Errno setTimes(void *handle) override
  {
    auto *hP = static_cast<SumFileHandle *>(handle);
    Inode *ip = hP->fileP->inodeP;
    const HiResTime now = HiResTime::now();
    ip->mtimeSecs.set(now.tv_sec);
    ip->mtimeNsecs.set(now.tv_nsec);
    ip->ctimeSecs.set(now.tv_sec);
    ip->ctimeNsecs.set(now.tv_nsec);
    return hP->fileP->writeInode(0);
  }

  Errno markToBeDeleted(void *handle) override
  {
    auto *hP = static_cast<SumFileHandle *>(handle);
    FileSystem *fsP = nullptr;
    Errno err = sumFileLayer(hP->sgP, &fsP);
    if (err != E_OK)
      return err;
    // The map panics over a free inode: only one in use is marked.
    FatBit st = InodeFreeBit;
    err = fsP->inodeMapP->queryInode(hP->inode, &st);
    if (err != E_OK)
      return err;
    if (st == ToBeDeletedBit)
      return E_OK;
    if (st != InodeUsedBit)
      return E_INVAL;
    return fsP->inodeMapP->markToBeDeleted(hP->inode);
  }

  void unlink(void *handle) override
  {
    auto *hP = static_cast<SumFileHandle *>(handle);
    hP->unlinked = true;
  }
};

}  // namespace

AllocSumFileIO *allocSumFileIO()
{
  static AllocSumFileAccess access;
  return &access;
}
