// The check object's dumps and the dump command's way to the checks
// (Fsck.h).
#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/alloc/AllocMsgQueue.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/pfsck/DupFrag.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/pfsck/FsckSubblockMap.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/pfsck/ParallelFsck.h"
#include "qx/pfsck/PfsckService.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const char *indicatorName(int v)
{
  switch (v)
  {
    case 0:
      return "none";
    case 1:
      return "some";
    case 2:
      return "all";
    default:
      return "??";
  }
}

int perReplica(int slots, int replicas)
{
  return replicas > 0 ? slots / replicas : 0;
}

// The "fsck" section of the dump command: every check a manager here
// holds.
void dumpAllChecks(int verbose)
{
  for (int i = 0; i < StripeGroupCfg::maxStripeGroups; i++)
  {
    StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
    if (sgP == nullptr || sgP->sgMgrDataP == nullptr)
      continue;
    Fsck *fP = sgP->sgMgrDataP->getFsckReference();
    if (fP == nullptr)
      continue;
    fP->dumpall(-1);
    // The online check's reporting on this node, the queued reports in
    // detail when the check's section alone was asked for.  The check's
    // reference is kept until it is printed: without a check the manager
    // data's clean-up may free a table and queue a pass left, and does
    // not take the client mutex to do so.  (The check's end waits for
    // its references holding neither lock taken here.)
    sgP->openCloseLock.acquireWeakExcl();
    sgP->sgMgrDataP->clientMutex.acquire();
    if (AllocMsgDest *destP = AllocMsgQueues::destOf(sgP); destP != nullptr)
      destP->dump(-1);
    else
      dcprintf(-1, "    allocMsgDestP is NULL\n");
    if (AllocMsgQueue *qP = AllocMsgQueues::queueOf(sgP); qP != nullptr)
      qP->dump(-1, sgP->getFullName(), verbose == 0 ? 1 : 0);
    else
      dcprintf(-1, "    allocMsgQueuesP is NULL\n");
    dcprintf(-1, "    allocMsgStop is %d\n", AllocMsgQueues::stopped(sgP) ? 1 : 0);
    sgP->sgMgrDataP->clientMutex.release();
    sgP->openCloseLock.releaseWeakExcl();
    sgP->sgMgrDataP->putFsckReference(fP);
  }
}

}  // namespace

void Fsck::classInit()
{
  fsckDumpP = dumpAllChecks;
  fsckNodeFailureHookP = pfsckNodeFailure;
}

bool Fsck::fluxarIsEnabled() const
{
  return descP->curFmtVersion >= 700 && descP->EnableFluxar != 0;
}

void Fsck::dump(int fd)
{
  const StripeGroupDesc &d = *descP;
  dcprintf(fd, "  fsckFlags                    0x%X\n", fsckFlags);
  dcprintf(fd, "  needNewLogs                  %d\n", needNewLogs);
  dcprintf(fd, "  nThreads                     %d\n", nThreads);
  dcprintf(fd, "  clientTerm                   %d\n", clientTerm);
  dcprintf(fd, "  fsckReady                    %d\n", fsckReady);
  dcprintf(fd, "  fsckCreated                  %d\n", fsckCreated);
  dcprintf(fd, "  Disks                        %d\n", nDisks);
  dcprintf(fd, "  Bytes per subblock           %d\n", bytesPerSubblock);
  dcprintf(fd, "  Sectors per subblock         %d\n", sectorsPerSubblock);
  dcprintf(fd, "  Sectors per indirect block   %d\n", sectorsPerIndBlock);
  dcprintf(fd, "  Subblocks per block          %d\n", subblocksPerBlock);
  dcprintf(fd, "  Subblocks per indirect block %d\n", subblocksPerIndBlock);
  dcprintf(fd, "  Inodes                       %d\n", nInodes);
  dcprintf(fd, "  Inode size                   %d\n", inodeSize);
  dcprintf(fd, "  singleINum                   %d\n", singleINum);
  dcprintf(fd, "  Inode regions                %d\n", nInodeRegions);
  dcprintf(fd, "  maxInodesPerSegment          %d\n", maxInodesPerSegment);
  dcprintf(fd, "  Segments per inode region    %d\n", segmentsPerIRegion);
  dcprintf(fd, "  Bytes per inode segment      %d\n", bytesPerISegment);
  dcprintf(fd, "  nInode0Files                 %d\n", inode0.count());
  dcprintf(fd, "  Memory available per pass    %lld\n", static_cast<long long>(memAvailPerPass));
  dcprintf(fd, "  Regions per pass             %d\n", regionsPerPass);
  dcprintf(fd, "  fsckStatus                   %d\n", fsckStatus.get());
  dcprintf(fd, "  Inodes per inode block       %d\n", d.inodesPerBlock);
  const int inodeSlots = d.diskAddrSize > 0 ? d.getDiskAddrsPerInode() : 0;
  const int indSlots = d.diskAddrSize > 0 ? d.getDiskAddrsPerIndBlock() : 0;
  dcprintf(fd, "  Data ptrs per inode          %d\n", perReplica(inodeSlots, d.defaultMaxDataReplicas));
  dcprintf(fd, "  Indirect ptrs per inode      %d\n", perReplica(inodeSlots, d.defaultMaxMetadataReplicas));
  dcprintf(fd, "  Data ptrs per indirect       %d\n", perReplica(indSlots, d.defaultMaxDataReplicas));
  dcprintf(fd, "  User files exposed           %s\n", indicatorName(d.userFilesExposed));
  dcprintf(fd, "  Meta files exposed           %s\n", indicatorName(d.metaFilesExposed));
  dcprintf(fd, "  User files ill replicated    %s\n", indicatorName(d.userFilesIllReplicated));
  dcprintf(fd, "  Meta files ill replicated    %s\n", indicatorName(d.metaFilesIllReplicated));
  dcprintf(fd, "  User files unbalanced        %s\n", indicatorName(d.userFilesUnbalanced));
  dcprintf(fd, "  Meta files unbalanced        %s\n", indicatorName(d.metaFilesUnbalanced));
  dcprintf(fd, "  Current snapshots            %d\n", d.nSGSnapItems);
  dcprintf(fd, "  Max snapshots                %d\n", d.maxSGSnapItems);
  (void)dcflush(fd);
}

void Fsck::dumpall(int fd)
{
  dcprintf(fd, "Stripe group %s (sgP 0x%lX):\n", sgP->getName(), reinterpret_cast<unsigned long>(sgP));
  dump(fd);
  if (problemListP != nullptr)
    problemListP->dump(fd, 1);
  if (dupFragListP != nullptr)
    dupFragListP->dump(fd);
  if (parallelP != nullptr)
    parallelP->dump(fd);
  if (diskInfoP != nullptr)
    diskInfoP->dump(fd);
  if (subblockMapP != nullptr)
    subblockMapP->dump(fd);
  dumpDirCheckArray(fd, 0);
  (void)dcflush(fd);
}

void Fsck::dumpDirCheckArray(int fd, int snapId)
{
  if (dotdotArray.pa.getFileSize() <= 0)
    return;
  if (snapId == 0)
    dcprintf(fd, "\n  DirCheckArray: for root file system\n");
  else
    dcprintf(fd, "\n  DirCheckArray: for snapshot %d\n", snapId);
  dcprintf(fd, "  iNum       dir log data dotdotOk parent    links calcLinks gen\n"
               "  ---------- --- --- ---- -------- --------- ----- --------- --------\n");
  for (int64_t n = 0; n < nInodes; n++)
  {
    DirCheckEntry *eP = dotdotArray.getEntry(n);
    if (eP == nullptr)
      break;
    const DirCheckEntry e = *eP;
    dotdotArray.putEntry(n);
    if ((e.flags & DirCheckEntry::InUse) == 0)
      continue;
    const int dir = (e.flags & DirCheckEntry::Dir) != 0;
    const int bit4 = (e.flags & DirCheckEntry::DotDotOk) != 0;
    const int data = (e.flags & DirCheckEntry::Data) != 0;
    if (dir)
      dcprintf(fd, "  %10d %3d %3d %4d %8d %9d                 %10d\n", static_cast<int>(n), dir, bit4, data, bit4,
               static_cast<int32_t>(e.word0), e.gen());
    else
      dcprintf(fd, "  %10d %3d %3d %4d %8d           %5d %9d %10d\n", static_cast<int>(n), dir, bit4, data, bit4,
               e.links(), e.calcLinks(), e.gen());
  }
}
