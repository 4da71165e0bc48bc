// The file-id search (see FileIdSearch.h).  Output on the command's tool
// in catalogue set 8.
#include "qx/fs/FileIdSearch.h"

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/FiduRanges.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

const int FiduMsgSet = 8;
// Past this severity a metadata walk ends the search.
const int SeverityEndsWalk = 6;

// What the check of a reserved metadata file's block needs.
struct MetaWalk
{
  StripeGroup *sgP;
  SGMgrData *mgrP;
  int fd;
};

// The pool whose block allocation map is inode ino, -1 for none.
int allocMapPool(const StripeGroupDesc &d, int32_t ino)
{
  for (int i = 0; d.poolDataP != nullptr && i < d.maxSGPoolItems; i++)
    if (d.poolDataP[i].poolStatus != PoolNotInUse && d.poolDataP[i].allocMapInode == ino)
      return i;
  return -1;
}

void printMetadataMatch(const MetaWalk &w, int32_t ino, int32_t snapId, long long sector)
{
  const StripeGroupDesc &d = w.sgP->sgDesc;
  const int pool = allocMapPool(d, ino);
  if (ino == INODENUM_INODE_FILE)
    (void)cprintf(w.fd, FiduMsgSet, 68, "Address %lld is contained in the Inode File (inode %d, snapId %d)\n", sector,
                  ino, snapId);
  else if (pool >= 0)
  {
    const char *name = w.sgP->getStoragePoolName(pool);
    (void)cprintf(w.fd, FiduMsgSet, 71,
                  "Address %lld is contained in the Block allocation map (inode %d) for storage pool '%s'.\n", sector,
                  ino, name != nullptr ? name : "");
  }
  else if (ino == INODENUM_IALLOC_FILE)
    (void)cprintf(w.fd, FiduMsgSet, 70, "Address %lld is contained in the Inode allocation map (inode %d)\n", sector,
                  ino);
  else
    (void)cprintf(w.fd, FiduMsgSet, 67, "Address %lld is contained in system file (inode %d)\n", sector, ino);
}

// One block of a reserved file's addresses: its first match printed.
Errno checkMetadataBlock(void *ctxP, int32_t ino, int32_t snapId, int nEntries, int sectorsPerAddr,
                         const char *entriesP, int daSize)
{
  const MetaWalk &w = *static_cast<const MetaWalk *>(ctxP);
  diskAddr_par par;
  par.owner = ino;
  par.count = nEntries;
  par.sectorsPerAddr = sectorsPerAddr;
  par.addrs.init(const_cast<char *>(entriesP), daSize, nEntries);
  fsDiskAddr found;
  if (w.mgrP->CheckDiskAddress(&par, &found) == E_FIDU_MATCH)
    printMetadataMatch(w, ino, snapId, found.isOK() ? static_cast<long long>(found.da[0].getSector()) : -1);
  return E_OK;
}

// One search: what its steps share.
class FiduSearch
{
 public:
  FiduSearch(StripeGroup *sgP, int flags, int fd) : sgP(sgP), mgrP(SGMgrData::of(sgP)), flags(flags), fd(fd) {}
  Errno loadRanges(const PitWorkerPacket *reqP);
  Errno metadataFiles();
  Errno userFiles(const NodeAddr *nodes, int nNodes);

 private:
  Errno inodeFiles(const MetaWalk &w);
  bool walkEnds(int32_t ino, int32_t snapId, Errno err, int msg, const char *text);

  StripeGroup *sgP;
  SGMgrData *mgrP;
  int flags;
  int fd;
  // The ranges, which the nodes that take part get with their start.
  const PitWorkerPacket *packetP = nullptr;
  ErrorDetails details;
};

Errno FiduSearch::loadRanges(const PitWorkerPacket *reqP)
{
  packetP = reqP;
  const StripeGroupDesc &d = sgP->sgDesc;
  packetP = reqP;
  for (int i = 0; i < reqP->nDiskAddr; i++)
  {
    const FiduRange &r = reqP->ranges[i];
    if (r.disk == FiduBrokenDisk)
    {
      mgrP->fiduAnyDisk = 1;
      continue;
    }
    const SGDiskData *diskP = d.getDiskData(r.disk);
    const int64_t systemEnd = static_cast<int64_t>(diskP->inode0Sector) + d.getSectorsPerInode();
    if (r.start <= systemEnd)
      (void)cprintf(fd, FiduMsgSet, 66, "Address %lld-%lld contains data in the system area of the disk %s.\n",
                    static_cast<long long>(r.start), static_cast<long long>(r.end < systemEnd ? r.end : systemEnd),
                    diskP->devNameHintP != nullptr ? diskP->devNameHintP : "");
    FIDUDiskAddr *listP = mgrP->getFIDUReference(r.disk);
    Errno err = listP != nullptr ? listP->rangeTree.addRange(r.start, r.end) : E_NOMEM;
    if (err != E_OK)
    {
      (void)printErrnoMsg(fd, err, sgP);
      return err;
    }
  }
  return E_OK;
}

bool FiduSearch::walkEnds(int32_t ino, int32_t snapId, Errno err, int msg, const char *text)
{
  (void)details.update(ino, snapId, err);
  if (ErrorSeverity(flags, err) <= SeverityEndsWalk)
    return false;
  if (text != nullptr)
    (void)eprintf(fd, FiduMsgSet, msg, "%s", text);
  return true;
}

Errno FiduSearch::inodeFiles(const MetaWalk &w)
{
  const int nSlots = sgP->sgDesc.nSGSnapItems > 0 ? sgP->sgDesc.nSGSnapItems : 0;
  for (int slot = 0; slot <= nSlots; slot++)
  {
    int32_t snapId = 0;
    LLOpenFile *fileP = nullptr;
    Errno openErr = E_OK;
    if (!RepairInodeFileOfSlot(sgP, slot, &snapId, &fileP, &openErr))
      continue;
    const Errno err = fileP != nullptr ? fileP->traverseIndBlock(checkMetadataBlock, const_cast<MetaWalk *>(&w))
                                       : E_VITAL_LOST;
    if (err == E_VITAL_LOST)
    {
      SayInodeFileUnreachable(fd, sgP, snapId, fileP == nullptr ? openErr : E_OK);
      return err;
    }
    (void)details.update(INODENUM_INODE_FILE, snapId, err);
  }
  return E_OK;
}

Errno FiduSearch::metadataFiles()
{
  MetaWalk w{sgP, mgrP, fd};
  Errno err = inodeFiles(w);
  if (err != E_OK)
    return err;
  SGAllocSet *setP = sgP->allocSetP.get();
  err = setP != nullptr ? setP->traverseIndBlocks(flags, nullptr, nullptr, &details, fd, checkMetadataBlock, &w)
                        : E_LLFILE_NOT_OPEN;
  if (setP == nullptr)
    (void)details.update(INODENUM_BLOCKALLOC_FILE, 0, err);
  if (ErrorSeverity(flags, err) > SeverityEndsWalk)
    return err;
  FileSystem *fsP = sgP->fsP.get();
  LLOpenFile *mapFileP = fsP != nullptr && fsP->inodeMapP != nullptr ? fsP->inodeMapP->llFileP : nullptr;
  err = mapFileP != nullptr ? mapFileP->traverseIndBlock(checkMetadataBlock, &w) : E_LLFILE_NOT_OPEN;
  if (walkEnds(INODENUM_IALLOC_FILE, 0, err, 152, "Error processing inode allocation map.\n"))
    return err;
  return E_OK;
}

Errno FiduSearch::userFiles(const NodeAddr *nodes, int nNodes)
{
  Errno err = chk_for_client_term(fd);
  if (err == E_OK)
    err = waitForReplicatedWritesAndFlushNewInodes(sgP);
  if (err != E_OK)
    return err;
  SGPoolIdList all, none;
  err = all.addToList(AllPoolsId);
  if (err == E_OK)
    err = ParallelInodeTraverse(sgP, all, none, PitForRestripe, flags, nodes, nNodes, 1, &details, fd, packetP,
                                PitNoFileset);
  if (err != E_OK)
  {
    (void)eprintf(fd, FiduMsgSet, 154, "Error processing user file metadata.\n");
    (void)printErrnoMsg(fd, err, sgP);
  }
  return err;
}

}  // namespace

Errno CheckFiduRequest(StripeGroup *sgP, const PitWorkerPacket *reqP, int fd)
{
  if (reqP == nullptr || reqP->nDiskAddr < 0 || reqP->nDiskAddr > MAX_FIDU_DISK_ADDRESSES)
  {
    (void)eprintf(fd, 0, 0, "A file-id request holds 0 to %d ranges, not %d.\n", MAX_FIDU_DISK_ADDRESSES,
                  reqP != nullptr ? reqP->nDiskAddr : -1);
    return E_INVAL;
  }
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int i = 0; i < reqP->nDiskAddr; i++)
  {
    const FiduRange &r = reqP->ranges[i];
    if (r.disk == FiduBrokenDisk)
      continue;
    if (d.getDiskData(r.disk) == nullptr)
    {
      (void)eprintf(fd, 0, 0, "Range %d names disk %d, which file system %s does not have.\n", i + 1, r.disk,
                    sgP->getFullName());
      return E_INVAL;
    }
    if (r.start > r.end)
    {
      (void)eprintf(fd, 0, 0, "Range %d of disk %d starts at sector %lld, after its end %lld.\n", i + 1, r.disk,
                    static_cast<long long>(r.start), static_cast<long long>(r.end));
      return E_INVAL;
    }
  }
  return E_OK;
}

Errno PVXCheckFS(StripeGroup *sgP, int repairFlags, int fd, const NodeAddr *nodes, int nNodes,
                 const PitWorkerPacket *reqP)
{
  TRACE_X(TRACE_fs, 1, 0x46494453, "PVXCheckFS: flags 0x%x ranges %d nodes %d\n", repairFlags,
          reqP != nullptr ? reqP->nDiskAddr : -1, nNodes);
  Errno err = RepairOpenRecovered(sgP, OpenForMgmnt, fd);
  if (err != E_OK)
    return err;
  if ((err = CheckFiduRequest(sgP, reqP, fd)) != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  if ((err = mgrP->createFIDUDiskAddrList(sgP->sgDesc.nDiskDataItems)) != E_OK)
    return err;
  holdWhileArmed();
  FiduSearch s(sgP, repairFlags, fd);
  err = s.loadRanges(reqP);
  if (err == E_OK)
    err = s.metadataFiles();
  if (err == E_OK)
    err = s.userFiles(nodes, nNodes);
  mgrP->destroyFIDUDiskAddrList();
  return err;
}
