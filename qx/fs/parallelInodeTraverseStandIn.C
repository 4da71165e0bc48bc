// STAND-IN (see parallelInodeTraverseStandIn.h).
#include "qx/fs/parallelInodeTraverseStandIn.h"

#include <stdint.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/SGMgr.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const int PitMsgSet = 1;
const int32_t AclDataInode = 4;
const int InodeLogFile = 5;

}  // namespace

Errno BrokenAddrMsg::addDA(int32_t inodeNum, int32_t snapId, int status, int64_t block, const RepDiskAddr &da)
{
  if (nEntries == MaxEntries)
    (void)sendReport();
  entries[nEntries++] = Entry{inodeNum, snapId, status, block, da};
  if (da.isBroken() || !fileIdRun)
    nBroken++;
  return E_OK;
}

// A file-id search's line per replica of a found address (and one for a
// broken one), naming the file as the kind of file asks.
void BrokenAddrMsg::print(const Entry &e)
{
  const long long ino = e.inodeNum;
  auto line = [&](bool broken, long long sector) {
    if (e.inodeNum == AclDataInode)
      return broken ? cprintf(fd, PitMsgSet, 83, "Address (broken) is contained in the ACL Data file (inode %d, snapId %d)\n",
                              e.inodeNum, e.snapId)
                    : cprintf(fd, PitMsgSet, 85, "Address %lld is contained in the ACL Data file (inode %d, snapId %d)\n",
                              sector, e.inodeNum, e.snapId);
    if (e.status == InodeLogFile)
      return broken ? cprintf(fd, PitMsgSet, 81, "Address (broken) is contained in the Log File (inode %lld, snapId %d)\n",
                              ino, e.snapId)
                    : cprintf(fd, PitMsgSet, 86, "Address %lld is contained in the Log File (inode %lld, snapId %d)\n",
                              sector, ino, e.snapId);
    return cprintf(fd, PitMsgSet, 80, "%lld %lld %d\n", ino, broken ? -1LL : sector, e.snapId);
  };
  if (e.da.isBroken())
    (void)line(true, -1);
  for (int k = 0; !e.da.isBroken() && k < e.da.nValidDiskAddrs && k < RepDiskAddr::MAX_REPLICAS; k++)
    (void)line(false, static_cast<long long>(e.da.da[k].getSector()));
}

// A repair's line per replica of a block it gave up as unreadable: the
// block's bytes in the file, the file, and where the replica lies.
void BrokenAddrMsg::printUnreadable(const Entry &e)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const long long bs = d.fullBlockSize > 0 ? d.fullBlockSize : 0;
  const long long first = e.block >= 0 ? e.block * bs : -1;
  const long long last = e.block >= 0 ? (e.block + 1) * bs - 1 : -1;
  for (int k = 0; !e.da.isBroken() && k < e.da.nValidDiskAddrs && k < RepDiskAddr::MAX_REPLICAS; k++)
  {
    const DiskAddr96 &r = e.da.da[k];
    const SGDiskData *diskP = r.isMarker() ? nullptr : d.getDiskData(r.getDiskNum());
    const char *name = diskP != nullptr && diskP->devNameHintP != nullptr ? diskP->devNameHintP : "?";
    (void)eprintf(fd, PitMsgSet, 380,
                  "  Unreadable bytes %lld-%lld of inode %d snapId %d given up: disk %s sector %lld\n", first, last,
                  e.inodeNum, e.snapId, name, static_cast<long long>(r.getSector()));
  }
}

Errno BrokenAddrMsg::sendReport()
{
  for (int i = 0; i < nEntries; i++)
  {
    if (fileIdRun)
      print(entries[i]);
    else if (sgP != nullptr)
      printUnreadable(entries[i]);
  }
  nEntries = 0;
  return E_OK;
}

Errno pitContinue(StripeGroup *) { return E_OK; }

Errno waitForReplicatedWritesAndFlushNewInodes(StripeGroup *sgP)
{
  Errno err = sgP->fsP.isNull() ? E_OK : syncFS(sgP, 0, nullptr, nullptr);
  if (err != E_OK)
    return err;
  // The inodes other nodes made and hold dirty are not in the inode file
  // on disk yet: the manager has every mounting node write them first.
  SGMgrData *mgrP = sgP->sgMgrDataP;
  if (mgrP != nullptr && mgrP->isSGMgr())
    err = bcastWaitForReplicatedWritesAndFlushNewInodes(sgP);
  return err;
}

namespace {

// One inode file's blocks in order: each block's results are counted, only
// a panic ends the walk.
Errno walkInodeFile(StripeGroup *sgP, LLOpenFile *fileP, int32_t snapId, const SGPoolIdList *pools,
                    const SGPoolIdList *pools2, int repairFlags, Buffer *bufP, ErrorDetails *detailsP,
                    BrokenAddrMsg *msgP)
{
  const int perBlock = sgP->sgDesc.inodesPerBlock;
  // The inode file may grow meanwhile: its length is taken anew per block.
  for (int64_t b = 0; b < fileP->nBlocks(); b++)
  {
    if (b * perBlock > INT32_MAX - perBlock)
      break;  // beyond the numbers an inode can have
    if (sgP->isPanicked())
      return E_PANIC;
    int32_t start = static_cast<int32_t>(b * perBlock);
    const Errno rerr = RepairInodeRange(sgP, pools, pools2, &start, snapId, perBlock, nullptr, nullptr, bufP,
                                        repairFlags | REPAIR_UNDER_TRAVERSAL, detailsP, msgP);
    (void)msgP->sendReport();
    if (rerr == E_PANIC)
      return rerr;
  }
  return E_OK;
}

}  // namespace

Errno ParallelInodeTraverse(StripeGroup *sgP, const SGPoolIdList *pools, const SGPoolIdList *pools2, int purpose,
                            int repairFlags, const NodeAddr *, int nNodes, int priority, ErrorDetails *detailsP,
                            int fd)
{
  FileSystem *fsP = sgP->fsP.get();
  LLOpenFile *fileP = fsP != nullptr ? fsP->inodeFileP : nullptr;
  if (fileP == nullptr || fileP->dataBytesPerFileBlock <= 0 || sgP->sgDesc.inodesPerBlock <= 0)
    return E_LLFILE_NOT_OPEN;
  Buffer *bufP = newBuffer(fileP->dataBytesPerFileBlock, btMetadata, 0, nullptr, 0, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  TRACE_X(TRACE_fs, 2, 0x50495431, "ParallelInodeTraverse: purpose %d flags 0x%x nodes %d priority %d\n", purpose,
          repairFlags, nNodes, priority);
  BrokenAddrMsg msg(sgP, fd, (repairFlags & REPAIR_FIND_FILE_ID) != 0);
  // The active file system's inode file, then each snapshot's in the order
  // of the snapshot table; an entry without a snapshot or without an open
  // inode file is passed over.
  Errno err = walkInodeFile(sgP, fileP, 0, pools, pools2, repairFlags, bufP, detailsP, &msg);
  const int nSlots = sgP->sgDesc.nSGSnapItems > 0 ? sgP->sgDesc.nSGSnapItems : 0;
  for (int slot = 1; slot <= nSlots && err == E_OK; slot++)
  {
    int32_t snapId = 0;
    LLOpenFile *snapFileP = nullptr;
    if (RepairInodeFileOfSlot(sgP, slot, &snapId, &snapFileP) && snapFileP != nullptr &&
        snapFileP->dataBytesPerFileBlock == fileP->dataBytesPerFileBlock)
      err = walkInodeFile(sgP, snapFileP, snapId, pools, pools2, repairFlags, bufP, detailsP, &msg);
  }
  delete bufP;
  return err;
}
