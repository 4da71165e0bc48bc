// Layout figures of the check (FsckGeometry.h).
#include "qx/pfsck/FsckGeometry.h"

#include "qx/fs/format/Inode.h"
#include "qx/fs/formatFiles.h"
#include "qx/stripe/StripeGroup.h"

int getMaxInodesPerSegment(const StripeGroup *sgP, int which)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (which == FsckInodeAllocMap && d.activeInodesPerISegment > 0)
    return d.activeInodesPerISegment;
  const int regions = d.imapLayout.nRegions;
  if (regions <= 0 || d.nInodes < 0)
    return 0;
  return static_cast<int>((static_cast<int64_t>(d.nInodes) + regions - 1) / regions);
}

int getIndFanout(int level, const StripeGroup *sgP, const Inode *inodeP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const int top = IB_indirectionLevel.get(inodeP->statusLevel);
  if (level < 1 || level > top || d.diskAddrSize <= 0)
    return 0;
  const int inodeSlots = d.getDiskAddrsPerInode();
  const int indSlots = d.getDiskAddrsPerIndBlock();
  const int dataReps = inodeP->maxDataReplicas;
  const int metaReps = inodeP->maxMetadataReplicas;
  int slots, reps;
  if (top == 1)
    slots = inodeSlots, reps = dataReps;
  else if (level == top)
    slots = inodeSlots, reps = metaReps;
  else if (level == 1)
    slots = indSlots, reps = dataReps;
  else
    slots = indSlots, reps = metaReps;
  return reps > 0 && slots > 0 ? slots / reps : 0;
}

namespace {

bool snapshotMetadata(const StripeGroupDesc &d, int iNum, int snapId)
{
  for (int i = 0; d.snapDataP != nullptr && i < d.nSGSnapItems; i++)
  {
    const SGSnapData &s = d.snapDataP[i];
    if (s.snapId != snapId)
      continue;
    return iNum == s.snapXAttrFileInode || iNum == s.snapUserQFInode || iNum == s.snapGroupQFInode ||
           iNum == s.snapFilesetQFInode;
  }
  return false;
}

bool activeMetadata(const StripeGroupDesc &d, int iNum)
{
  if (iNum == INODENUM_ACLDATA_FILE || iNum == d.xAttrFileInode || iNum == d.sumFileInode ||
      iNum == d.policyInode || iNum == d.userQFInode || iNum == d.groupQFInode || iNum == d.filesetQFInode)
    return true;
  for (int i = 0; d.poolDataP != nullptr && i < d.maxSGPoolItems; i++)
    if (d.poolDataP[i].poolStatus != PoolNotInUse && iNum == d.poolDataP[i].allocSumInode)
      return true;
  const int64_t first = d.addReservedInodeNum;
  return d.nAddReservedInodes > 0 && iNum >= first && iNum < first + d.nAddReservedInodes;
}

}  // namespace

bool isMetadataFile(const StripeGroup *sgP, int iNum, int snapId, const Inode *inodeP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  // -1 names no file in the descriptor's fields: never a match.
  if (iNum >= 0 && (snapId != 0 ? snapshotMetadata(d, iNum, snapId) : activeMetadata(d, iNum)))
    return true;
  const uint32_t type = inodeP->mode.get() & 0xF000u;
  const int status = IB_status.get(inodeP->statusLevel);
  return type == 0x4000u || type == 0xA000u || status == INODE_RESERVED || status == INODE_LOGFILE;
}
