// The walk of one inode's block tree (Fsck.h): every replica address of
// every pointer tested against the disk geometry and entered in the
// observed subblock map, indirect block headers tested, and the inode's
// block count, last-block subblocks and size compared with what the walk
// found.  Repairs change the cached inode and indirect blocks, which the
// caches write back.  Every count used here comes from the descriptor or
// is checked against it, never taken from a block as it stands.
#include <algorithm>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/pfsck/BlockCompare.h"
#include "qx/pfsck/DupFrag.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/pfsck/FsckGeometry.h"
#include "qx/pfsck/FsckSubblockMap.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The largest block size code: 32 subblocks of a 32-bit allocation word.
const int MaxBlockSizeCode = 5;

bool isNull(const DiskAddr96 &da)
{
  return da == realInvDiskAddr96 || (da.diskNum.get() == 0 && da.getSector() == 0);
}

// What the walk needs of one inode, computed once.
struct Walk
{
  int level;
  int f;          // subblocks of a file block
  int64_t z;      // last block index, -1 none
  int t;          // subblocks of the last block
  int fan[32];    // children of a block at each level, 0 unusable
  int64_t count[32];  // blocks at each level
};

}  // namespace

// Rows of the address table under -v (pointers of the inode or of an
// indirect block).
void Fsck::addrRow(const RepDiskAddr *parentP, int level, int64_t blockNo, int slot, int msgNo, const char *word)
{
  if ((fsckFlags & FsckVerbose) == 0)
    return;
  if (parentP == nullptr || parentP->nValidDiskAddrs == 0)
    (void)rprintf(RemoteStderr, FsckMsgSet, 44, "Inode                      %5d  %12lld       %-4d  %7s\n", level,
                  static_cast<long long>(blockNo), slot, word);
  else
    (void)rprintf(RemoteStderr, FsckMsgSet, 45, "Indirect    %3d:%09lld  %5d  %12lld       %-4d  %7s\n",
                  parentP->da[0].getDiskNum(), static_cast<long long>(parentP->da[0].getSector()), level,
                  static_cast<long long>(blockNo), slot, word);
  (void)msgNo;
}

// What the replicas of one pointer were found to be.
struct PointerTally
{
  int nNull = 0, nBroken = 0, nGood = 0, nAvail = 0, nSusp = 0, nCorrupt = 0, nDup = 0;
  bool corrupt[RepDiskAddr::MAX_REPLICAS] = {};
  bool dup[RepDiskAddr::MAX_REPLICAS] = {};
  bool broken[RepDiskAddr::MAX_REPLICAS] = {};
  bool good[RepDiskAddr::MAX_REPLICAS] = {};
};

// One replica's address judged: null, ditto, broken, corrupt, duplicate,
// freed (the inode is being deleted) or good.
void Fsck::judgeReplica(int iNum, int snapId, CheckFixAction action, CheckPhase phase, const DiskAddr96 &da, int r,
                        int slot, int nSubblocks, int level, int64_t blockNo, const RepDiskAddr *parentP,
                        unsigned isIndirect, CheckInodeStatus *stP, InodeProblem *pP, PointerTally *tP)
{
  if (isNull(da))
  {
    tP->nNull++;
    return;
  }
  if (da == realDittoDiskAddr96)
    return;
  if (!da.isMarker() && (da.getFlags() & DA_FLAG_SAN) != 0)
    stP->hyperAllocated++;
  if (da == realBrknDiskAddr96)
  {
    tP->nBroken++;
    tP->broken[r] = true;
    if (action == Prompt)
      addrRow(parentP, level, blockNo, slot, 48, "broken");
    return;
  }
  (isIndirect ? stP->indAddrs : stP->dataAddrs)++;
  const int disk = da.getDiskNum();
  const int64_t sector = static_cast<int64_t>(da.getSector());
  int region = 0, sub = 0;
  if (nSubblocks == 0 || da.isMarker() || !diskInfoP->isDiskAddrFeasible(disk, sector) ||
      diskInfoP->sector2Subblock(sector, disk, &region, &sub, 1) != E_OK || diskInfoP->isDiskDeleted(disk) ||
      !diskInfoP->isFragmentFeasible(sub, nSubblocks))
  {
    tP->corrupt[r] = true;
    tP->nCorrupt++;
    if (action == Check)
    {
      pP->errors.set(AddrCorrupt);
      pP->flags |= ProblemNew;
    }
    else if (action == Prompt)
      addrRow(parentP, level, blockNo, slot, 51, "corrupt");
    return;
  }
  bool isDup = false;
  if (action == Check && (phase == PhaseAllocScan || phase == PhaseFirstRef))
  {
    isDup = checkDup(iNum, snapId, phase, disk, region, sub, nSubblocks) != 0;
    if (isDup)
    {
      pP->errors.set(AddrDuplicate);
      pP->flags |= ProblemNew;
    }
  }
  else if (pP->errors.get(AddrDuplicate))
  {
    int s = sub, len = nSubblocks;
    isDup = dupFragListP->intersects(disk, region, &s, &len) != 0;
    if (isDup && action == Prompt)
      addrRow(parentP, level, blockNo, slot, 53, "duplicate");
  }
  if (isDup)
  {
    tP->dup[r] = true;
    tP->nDup++;
    return;
  }
  if (pP->errors.isFatal() && action == Fix)
  {
    (void)deallocFrags(disk, region, sub, nSubblocks, 1);
    return;
  }
  tP->nGood++;
  tP->good[r] = true;
  (isIndirect ? stP->goodIndAddrs : stP->goodDataAddrs)++;
  if (diskInfoP->isDiskAvailable(disk))
    tP->nAvail++;
  if (diskInfoP->isDiskSuspended(disk))
    tP->nSusp++;
}

bool Fsck::checkOrFixAddr(int iNum, int snapId, Inode *inodeP, CheckFixAction action, CheckPhase phase,
                          DiskAddrContainer &block, int index, int nSubblocks, int level, int64_t blockNo,
                          const RepDiskAddr *parentP, unsigned isIndirect, CheckInodeStatus *stP, InodeProblem *pP,
                          const ReplicaCompare *cmpP)
{
  const int m = isIndirect ? inodeP->maxMetadataReplicas : inodeP->maxDataReplicas;
  const int cur = isIndirect ? inodeP->currentMetadataReplicas : inodeP->currentDataReplicas;
  PointerTally t;
  for (int r = 0; r < m; r++)
    judgeReplica(iNum, snapId, action, phase, block[index * m + r], r, index * m + r, nSubblocks, level, blockNo,
                 parentP, isIndirect, stP, pP, &t);
  const bool deleting = pP->errors.isFatal() && action == Fix;
  bool modified = false;
  if (!deleting && comparesReplicas(cmpP, cur, phase, action))
    modified |= compareReplicas(block, index, m, nSubblocks, level, blockNo, parentP, isIndirect, action, *cmpP, stP,
                                pP, &t);
  // Broken replicas beside a good one: the broken ones are dropped.
  if (t.nBroken > 0 && t.nBroken + t.nNull < m && !deleting)
  {
    if (action == Check)
    {
      pP->errors.set(AddrBroken);
      pP->flags |= ProblemNew;
    }
    else if (t.nGood > 0 && (action == Fix || pP->fixed.get(AddrBroken)))
    {
      for (int r = 0; r < m; r++)
        if (t.broken[r])
        {
          block.setDA(index * m + r, realInvDiskAddr96);
          stP->repairedAddrs++;
          modified = true;
        }
    }
    else
      setFsckStatus(FsckDamageLeft);
  }
  if (t.nCorrupt > 0 && !deleting)
  {
    const FsckErrorType type = t.nGood == 0 && t.nDup == 0 ? RepAddrCorrup : AddrCorrupt;
    if (action == Check)
    {
      pP->errors.set(type);
      pP->flags |= ProblemNew;
    }
    else if (action == Fix || pP->fixed.get(type) || pP->fixed.get(AddrCorrupt))
    {
      for (int r = 0; r < m; r++)
        if (t.corrupt[r])
        {
          block.setDA(index * m + r, t.nGood == 0 ? realBrknDiskAddr96 : realInvDiskAddr96);
          stP->repairedAddrs++;
          modified = true;
        }
    }
    else
      setFsckStatus(FsckDamageLeft);
  }
  if (t.nDup > 0 && action != Check && !deleting)
    modified |= dropDuplicates(block, index, m, nSubblocks, action, stP, pP, t.dup, t.nGood);
  if (t.nAvail > 0)
  {
    if (t.nSusp == t.nAvail)
      stP->exposed = 1;
    if (cur != t.nAvail - t.nSusp)
      stP->illReplicated = 1;
  }
  stP->suspendedAddrs += t.nSusp;
  return modified;
}

bool Fsck::comparesReplicas(const ReplicaCompare *cmpP, int cur, CheckPhase phase, CheckFixAction action) const
{
  // Once per check: in the first group of regions of the passes, by the
  // scan and the prompting pass.
  return (fsckFlags & FsckCompareReplicas) != 0 && cmpP != nullptr && cmpP->comparerP != nullptr && cur > 1 &&
         subblockMapP->getStartRegion() == 0 && (phase == PhaseAllocScan || action != Check);
}

bool Fsck::compareReplicas(DiskAddrContainer &block, int index, int m, int nSubblocks, int level, int64_t blockNo,
                           const RepDiskAddr *parentP, unsigned isIndirect, CheckFixAction action,
                           const ReplicaCompare &cmp, CheckInodeStatus *stP, InodeProblem *pP, PointerTally *tP)
{
  BlockCompare &c = *cmp.comparerP;
  c.newBlock();
  bool bad = false;
  for (int r = 0; r < m; r++)
  {
    Errno err = E_OK;
    if (tP->good[r] && c.compare(block[index * m + r], nSubblocks, cmp.level, cmp.blockNo, r, &err) == 0)
      bad = true;
  }
  if (!bad)
    return false;
  const int ref = c.getRefReplica();
  const FsckErrorType type = ref == -1 ? CmpNomatch : CmpMismatch;
  if (action == Check)
  {
    pP->errors.set(type);
    pP->flags |= ProblemNew;
    return false;
  }
  if (action == Prompt && (fsckFlags & FsckVeryVerbose) != 0)
    addrRow(parentP, level, blockNo, index * m, type == CmpNomatch ? 55 : 57,
            type == CmpNomatch ? "invalid copies" : "mismatched copies");
  if (action != Fix && !pP->fixed.get(type))
  {
    setFsckStatus(FsckDamageLeft);
    return false;
  }
  bool modified = false;
  for (int r = 0; r < m; r++)
  {
    if (!tP->good[r] || r == ref)
      continue;
    const DiskAddr96 da = block[index * m + r];
    if (type == CmpMismatch)
    {
      Errno err = c.setToReference(da, nSubblocks, cmp.level, cmp.blockNo, r);
      if (err != E_OK)
      {
        (void)rprintf(RemoteStderr, FsckMsgSet, 66, "Error making replicas identical.\n");
        (void)printErrnoMsg(sock, err, sgP);
        setFsckStatus(FsckDamageLeft);
      }
      else
        noteRepair();
      continue;
    }
    // No copy reads as the block must: every copy goes.
    int region = 0, sub = 0;
    (void)diskInfoP->sector2Subblock(static_cast<int64_t>(da.getSector()), da.getDiskNum(), &region, &sub, 1);
    (void)deallocFrags(da.getDiskNum(), region, sub, nSubblocks, 1);
    block.setDA(index * m + r, realInvDiskAddr96);
    tP->good[r] = false;
    tP->nGood--;
    if (diskInfoP->isDiskAvailable(da.getDiskNum()))
      tP->nAvail--;
    if (diskInfoP->isDiskSuspended(da.getDiskNum()))
      tP->nSusp--;
    (isIndirect ? stP->goodIndAddrs : stP->goodDataAddrs)--;
    stP->deletedAddrs++;
    modified = true;
    noteRepair();
  }
  return modified;
}

// Duplicate replicas given up: each becomes null beside a good copy, else
// broken; a run another file still holds is freed only with its last
// reference.
bool Fsck::dropDuplicates(DiskAddrContainer &block, int index, int m, int nSubblocks, CheckFixAction action,
                          CheckInodeStatus *stP, InodeProblem *pP, const bool *dupP, int nGood)
{
  if (action != Fix && !pP->fixed.get(AddrDuplicate))
  {
    setFsckStatus(FsckDamageLeft);
    return false;
  }
  bool modified = false;
  for (int r = 0; r < m; r++)
  {
    if (!dupP[r])
      continue;
    const DiskAddr96 da = block[index * m + r];
    int region = 0, sub = 0;
    (void)diskInfoP->sector2Subblock(static_cast<int64_t>(da.getSector()), da.getDiskNum(), &region, &sub, 1);
    block.setDA(index * m + r, nGood == 0 ? realBrknDiskAddr96 : realInvDiskAddr96);
    stP->deletedAddrs++;
    modified = true;
    if (dupFragListP->decrementRef(da.getDiskNum(), region, sub, nSubblocks) == 0)
      (void)deallocFrags(da.getDiskNum(), region, sub, nSubblocks, 1);
  }
  return modified;
}

// The table of what the scan recorded, asked before the prompting walk.
void Fsck::promptAddrProblems(int iNum, int snapId, InodeProblem *pP)
{
  static const struct
  {
    FsckErrorType t;
    int msgNo;
    const char *text;
    int qNo;
    const char *question;
    bool table;
  } rows[] = {
      {RepAddrBroken, 47, "Inode %s has one or more broken disk blocks.\n", 0, nullptr, true},
      {AddrBroken, 46, "Inode %s has one or more replicas with broken disk addresses.\n", 60, "Delete bad addresses? ",
       false},
      {AddrCorrupt, 49, "Inode %s has one or more bad disk addresses.\n", 62, "Invalidate bad addresses? ", true},
      {RepAddrCorrup, 50, "Inode %s has one or more bad disk blocks.\n", 63, "Invalidate bad blocks? ", true},
      {AddrDuplicate, 52, "Inode %s has one or more multiply referenced disk addresses.\n", 61, "Delete bad blocks? ",
       true},
      {CmpNomatch, 54, "Inode %s has one or more replicas with no valid copies.\n", 58, "Delete bad replicas? ", true},
      {CmpMismatch, 56, "Inode %s has one or more replicas with mismatched copies.\n", 59, "Make replicas identical? ",
       true},
  };
  bool table = false;
  for (const auto &r : rows)
  {
    if (!pP->errors.get(r.t))
      continue;
    (void)rprintf(RemoteStderr, FsckMsgSet, r.msgNo, r.text, inodeName(0, iNum, snapId));
    table = table || r.table;
    if (r.question == nullptr)
      continue;
    if (getAnswer(FsckMsgSet, r.qNo, "%s", r.question) != 0)
      pP->fixed.set(r.t);
    else
      setFsckStatus(FsckDamageLeft);
  }
  if (table && (fsckFlags & FsckVerbose) != 0)
    (void)rprintf(RemoteStderr, FsckMsgSet, 41,
                  "Block type  Address        Level  Block number  Bad index  Problem\n----------  -------------  -----  "
                  "------------  ---------  -------\n");
}

void Fsck::checkOrFixBlocks(int iNum, int snapId, Inode *inodeP, CheckFixAction action, CheckPhase phase,
                            FsckCache *cacheP, CheckInodeStatus *stP, InodeProblem *pP)
{
  Walk w{};
  w.level = IB_indirectionLevel.get(inodeP->statusLevel);
  if (w.level == INDIRECTION_INODE)
    return;
  const int code = IB_fblockSize.get(inodeP->flagBits);
  if (!walkFigures(inodeP, code, &w))
  {
    // Figures no tree can have (a block size past the allocation word,
    // replica counts outside 1 and 2, a tree deeper than any address
    // reaches): the inode cannot be walked and is fatal.
    pP->errors.set(IndblockBad);
    pP->flags |= ProblemNoScan | (action == Check ? ProblemNew : 0);
    if (action != Check)
    {
      pP->fixed.set(IndblockBad);
      markInodeFatal(pP, action);
    }
    return;
  }
  (void)code;
  if (action == Prompt)
    promptAddrProblems(iNum, snapId, pP);
  if ((fsckFlags & FsckCompareReplicas) != 0 && cacheP->comparerP != nullptr)
    cacheP->comparerP->newInode(static_cast<uint32_t>(iNum), snapId, inodeP);
  if (w.level == 1)
  {
    walkDataBlock(iNum, snapId, inodeP, action, phase, cacheP, stP, pP, &w, nullptr, 0);
    return;
  }
  for (int v = w.level - 1; v >= 1; v--)
    if (!walkLevel(iNum, snapId, inodeP, action, phase, cacheP, stP, pP, &w, v))
      return;
}

bool Fsck::walkFigures(const Inode *inodeP, int code, void *wP)
{
  Walk &w = *static_cast<Walk *>(wP);
  if (code > MaxBlockSizeCode || w.level > INDIRECTION_INDIRECT_MAX || inodeP->maxDataReplicas < 1 ||
      inodeP->maxDataReplicas > 2 || inodeP->maxMetadataReplicas < 1 || inodeP->maxMetadataReplicas > 2)
    return false;
  w.f = 1 << code;
  const int64_t blockBytes = static_cast<int64_t>(bytesPerSubblock) * w.f;
  const int64_t size = static_cast<int64_t>(inodeP->fileSize.get());
  w.z = size > 0 && blockBytes > 0 ? (size - 1) / blockBytes : -1;
  w.t = inodeP->lastBlockSubblocks == 0 || inodeP->lastBlockSubblocks > w.f ? w.f : inodeP->lastBlockSubblocks;
  // Blocks at each level: the top has one; a level below has its
  // parents' children, which must stay far from overflowing.
  w.count[w.level] = 1;
  for (int v = w.level; v >= 1; v--)
  {
    w.fan[v] = getIndFanout(v, sgP, inodeP);
    if (w.fan[v] <= 0)
      return false;
    if (v > 1 && w.count[v] > (INT64_C(1) << 50) / w.fan[v])
      return false;
    if (v > 1)
      w.count[v - 1] = w.count[v] * w.fan[v];
  }
  return true;
}

// The data pointers of one block of level 1 (the inode's own slots for a
// tree of one level), from the last to the first.
void Fsck::walkDataBlock(int iNum, int snapId, Inode *inodeP, CheckFixAction action, CheckPhase phase,
                         FsckCache *cacheP, CheckInodeStatus *stP, InodeProblem *pP, const void *wP,
                         IndirectBlock *ibP, int64_t b)
{
  const Walk &w = *static_cast<const Walk *>(wP);
  DiskAddrContainer dac;
  if (ibP == nullptr)
    dac.init(inodeP, descP);
  else
    dac.init(ibP, descP);
  const int m = inodeP->maxDataReplicas;
  const int perBlock = std::min(w.fan[1], (dac.maxIndex + 1) / m);
  const RepDiskAddr *parentP = ibP != nullptr ? &cacheP->indCacheP[1]->getBlockAddr() : nullptr;
  bool modified = false;
  for (int n = perBlock - 1; n >= 0; n--)
  {
    const int64_t k = b * w.fan[1] + n;
    const int need = k < w.z ? w.f : k == w.z ? w.t : w.t == w.f ? w.f : 0;
    const ReplicaCompare cmp{cacheP->comparerP.get(), 0, k};
    modified |= checkOrFixAddr(iNum, snapId, inodeP, action, phase, dac, n, need, 1, b, parentP, 0, stP, pP, &cmp);
    if (stP->goodDataAddrs != 0 && stP->lastDataBlockCopies == 0)
    {
      stP->lastDataBlock = k;
      stP->lastDataBlockCopies = static_cast<uint32_t>(stP->goodDataAddrs);
    }
  }
  if (!modified)
    return;
  if (ibP == nullptr)
    resealInode(inodeP, cacheP);
  else
  {
    cacheP->indCacheP[1]->markDirty();
    (void)cacheP->indCacheP[1]->flushCache(inodeP);
  }
}

// An indirect block that cannot be read or belongs to no tree: the inode
// is fatal and its walk ends.
void Fsck::indirectUnreadable(int iNum, int snapId, CheckFixAction action, const RepDiskAddr &da, Errno err,
                              InodeProblem *pP)
{
  pP->errors.set(IndblockBad);
  if (action == Check)
  {
    pP->flags |= ProblemNew;
    return;
  }
  if (action == Prompt)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 77, "Error reading indirect block at %d:%lld for inode %s.\n",
                  da.nValidDiskAddrs > 0 ? da.da[0].getDiskNum() : 0,
                  static_cast<long long>(da.nValidDiskAddrs > 0 ? da.da[0].getSector() : 0),
                  inodeName(0, iNum, snapId));
    (void)printErrnoMsg(sock, err, sgP);
  }
  pP->fixed.set(IndblockBad);
  markInodeFatal(pP, action);
}

// The blocks of level v, from the highest down, each through the pointer
// of its parent; holes are passed over whole.  False when the walk ends.
bool Fsck::walkLevel(int iNum, int snapId, Inode *inodeP, CheckFixAction action, CheckPhase phase,
                     FsckCache *cacheP, CheckInodeStatus *stP, InodeProblem *pP, const void *wP, int v)
{
  const Walk &w = *static_cast<const Walk *>(wP);
  IndirectCache &parentC = *cacheP->indCacheP[0];
  IndirectCache &childC = *cacheP->indCacheP[1];
  for (int64_t b = w.count[v] - 1; b >= 0; b--)
  {
    int foundLevel = 0;
    int64_t foundIndex = 0;
    Errno err = E_OK;
    const int64_t pIdx = b / w.fan[v + 1];
    const int slot = static_cast<int>(b % w.fan[v + 1]);
    IndirectBlock *parentP = parentC.getIndirect(iNum, snapId, inodeP, v + 1, pIdx, &foundLevel, &foundIndex, &err);
    if (err == E_HOLE)
    {
      // The hole below the missing pointer at foundLevel: every block of
      // this level under that pointer's child.
      int64_t span = 1;
      for (int u = v + 1; u <= foundLevel - 1 && u <= w.level; u++)
        span *= w.fan[u];
      b = b / span * span;
      continue;
    }
    if (parentP == nullptr || err != E_OK)
    {
      indirectUnreadable(iNum, snapId, action, parentC.getBlockAddr(), err, pP);
      return false;
    }
    DiskAddrContainer dac;
    if (parentC.isPseudo())
      dac.init(inodeP, descP);
    else
      dac.init(parentP, descP);
    const int m = inodeP->maxMetadataReplicas;
    if ((slot + 1) * m - 1 > dac.maxIndex)
      continue;
    CheckInodeStatus ps{};
    const RepDiskAddr *addrP = parentC.isPseudo() ? nullptr : &parentC.getBlockAddr();
    const ReplicaCompare cmp{cacheP->comparerP.get(), v, b};
    if (checkOrFixAddr(iNum, snapId, inodeP, action, phase, dac, slot, subblocksPerIndBlock, v + 1, pIdx, addrP, 1,
                       &ps, pP, &cmp))
    {
      if (parentC.isPseudo())
        resealInode(inodeP, cacheP);
      else
      {
        parentC.markDirty();
        (void)parentC.flushCache(inodeP);
      }
    }
    stP->indAddrs += ps.indAddrs;
    stP->goodIndAddrs += ps.goodIndAddrs;
    stP->deletedAddrs += ps.deletedAddrs;
    stP->repairedAddrs += ps.repairedAddrs;
    stP->illReplicated |= ps.illReplicated;
    stP->exposed |= ps.exposed;
    if (ps.goodIndAddrs == 0 || ps.goodIndAddrs != ps.indAddrs)
      continue;
    IndirectBlock *childP = childC.getIndirect(iNum, snapId, inodeP, v, b, &foundLevel, &foundIndex, &err);
    if (childP == nullptr && err == E_VALIDATE)
    {
      // The block was read, but no copy carries the header of this block
      // of this file.
      headerBad(iNum, snapId, action, v, b, pP);
      return false;
    }
    if (childP == nullptr || err != E_OK || foundLevel != v || foundIndex != b)
    {
      indirectUnreadable(iNum, snapId, action, childC.getBlockAddr(), err != E_OK ? err : E_VALIDATE, pP);
      return false;
    }
    if (checkOrFixIndirectHeader(iNum, snapId, inodeP, action, v, b, childP, pP) != E_OK)
      return false;
    if (v == 1)
      walkDataBlock(iNum, snapId, inodeP, action, phase, cacheP, stP, pP, wP, childP, b);
  }
  return true;
}

Errno Fsck::checkOrFixIndirectHeader(int iNum, int snapId, Inode *inodeP, CheckFixAction action, int level,
                                     int64_t blockNo, IndirectBlock *blockP, InodeProblem *pP)
{
  const uint32_t g1 = blockP->ibGeneration.get();
  const uint32_t g2 = inodeP->generation.get();
  const bool genOk = iNum <= 3 || g1 == g2 || (((g1 >> 16) == 0 || (g2 >> 16) == 0) && (g1 & 0xFFFF) == (g2 & 0xFFFF));
  if (blockP->ibInodeNum.get() == static_cast<uint32_t>(iNum) &&
      static_cast<int64_t>(blockP->ibBlockNum.get()) == blockNo && blockP->ibLevel == level - 1 && genOk)
    return E_OK;
  headerBad(iNum, snapId, action, level, blockNo, pP);
  return E_INVAL;
}

void Fsck::headerBad(int iNum, int snapId, CheckFixAction action, int level, int64_t blockNo, InodeProblem *pP)
{
  pP->errors.set(IndblockBad);
  if (action == Check)
  {
    pP->flags |= ProblemNew;
    return;
  }
  if (action == Prompt)
    (void)rprintf(RemoteStderr, FsckMsgSet, 78,
                  "Inode %s has an indirect block at level %d and block number %lld with incorrect block header "
                  "information.\n",
                  inodeName(0, iNum, snapId), level, static_cast<long long>(blockNo));
  pP->fixed.set(IndblockBad);
  markInodeFatal(pP, action);
}

void Fsck::checkOrFixSize(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                          CheckInodeStatus *stP, InodeProblem *pP)
{
  const int code = IB_fblockSize.get(inodeP->flagBits);
  if (code > MaxBlockSizeCode)
    return;
  const int f = 1 << code;
  const int64_t s = static_cast<int64_t>(bytesPerSubblock) * f;
  const int64_t size = static_cast<int64_t>(inodeP->fileSize.get());
  const int b11 = inodeP->lastBlockSubblocks;
  int expLast = b11;
  int64_t expFull = static_cast<int64_t>(inodeP->nFullBlocks.get());
  int64_t expSize = size;
  if (stP->goodDataAddrs > 0)
  {
    if (stP->dataAddrs != stP->goodDataAddrs &&
        stP->dataAddrs != stP->goodDataAddrs + stP->repairedAddrs + stP->deletedAddrs)
    {
      // Bad addresses remain: a scan only records, a repair that left
      // them has left damage.
      if (action != Check)
        setFsckStatus(FsckDamageLeft);
    }
    else
    {
      const int64_t z = size > 0 && s > 0 ? (size - 1) / s : -1;
      const int64_t a = stP->lastDataBlock;
      if (a > z)
        expSize = a * s + static_cast<int64_t>(b11) * bytesPerSubblock;
      else if (a == z && b11 > f)
        expLast = size > 0 && size % s == 0 ? f : static_cast<int>((size % s + bytesPerSubblock - 1) / bytesPerSubblock);
      else if (a < z && b11 != 0 && b11 != f)
        expLast = 0;
      expFull = expLast == 0 || expLast == f ? stP->goodDataAddrs
                                             : stP->goodDataAddrs - static_cast<int64_t>(stP->lastDataBlockCopies);
    }
  }
  else
  {
    expFull = 0;
    expLast = 0;
  }
  stP->expLastBlockSubblocks = expLast;
  stP->expFullBlocks = expFull;
  stP->expFileSize = expSize;
  if (snapId != 0)
    return;
  // Named only where it is printed (not by the recording pass's threads).
  const char *name = action == Check ? "" : inodeName(0, iNum, snapId);
  if (iNum > 2 && expFull != static_cast<int64_t>(inodeP->nFullBlocks.get()))
    if (problemFound(pP, FullBlocksBad, action, 70,
                     "Inode %s has an incorrect block count of %lld.\nCorrected block count would be %lld.\n", 72,
                     "Correct count? ", name, static_cast<long long>(inodeP->nFullBlocks.get()),
                     static_cast<long long>(expFull)))
    {
      inodeP->nFullBlocks.set(static_cast<uint64_t>(expFull));
      resealInode(inodeP, cacheP);
    }
  if (expLast % f != b11 % f)
    if (problemFound(pP, SubblocksBad, action, 71,
                     "Inode %s has an incorrect subblock count of %d.\nCorrected subblock count would be %d.\n", 72,
                     "Correct count? ", name, b11, expLast))
    {
      inodeP->lastBlockSubblocks = static_cast<uint8_t>(expLast);
      resealInode(inodeP, cacheP);
    }
  if (expSize != size && IB_sanHyperAllocated.get(inodeP->summaryBits) == 0)
    if (problemFound(pP, SizeBad, action, 67,
                     "Inode %s has an incorrect file size of %lld.\nCorrected size would be %lld.\n", 69,
                     "Correct file size? ", name, static_cast<long long>(size), static_cast<long long>(expSize)))
    {
      inodeP->fileSize.set(static_cast<uint64_t>(expSize));
      resealInode(inodeP, cacheP);
    }
}
