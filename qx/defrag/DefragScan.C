// The scan of one defragmentation pass (DefragRun.h): every inode of the
// file system once; each file owning fragments on a disk of the pass is
// opened and its blocks handed to the file's own defragmentation step.
#include <stdio.h>
#include <time.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/defrag/DefragRun.h"
#include "qx/defrag/DefragTrace.h"
#include "qx/disk/Disk.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/FluxarOpenFileState.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/pfsck/InodeCache.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint afterDefragFile("defragFile_after", "Kill daemon after defragFile and flushFile");
TriggerPoint defragInodeDone("defragInode_done", "Kill daemon before returning from defragInode");
#ifdef KOVA_TEST_HOOKS
// Holds each pass at its start while armed (a test's second command meets
// the run registered), until disarmed or the tool goes away.
TriggerPoint defragPassHold("defragPassHold", "Hold a defragmentation pass at its start while armed");

void holdPass(int sock)
{
  if (!defragPassHold.goesOffStanding())
    return;
  while (defragPassHold.isEnabled() && chk_for_client_term(sock) == E_OK)
    Thread::delayFor(HiResTime(0.05), 0, "defragPassHold trigger");
}

// Holds each file's step, from the armed pass on, before the file is
// opened, until the one-shot release is armed (the next file holds
// again), the hold is disarmed or the tool goes away: a test writes to
// the held file there, and the step meets a dirty block in new space.
// Each held file is named on the daemon's standard error.
TriggerPoint defragInodeHold("defragInodeHold", "Hold each file's defragmentation before its open while armed");
TriggerPoint defragInodeRelease("defragInodeRelease", "Let the file held before its open go on");

void holdInode(int sock, int ino)
{
  if (!defragInodeHold.goesOffStanding())
    return;
  fprintf(stderr, "defragInode: inode %d held before its open\n", ino);
  fflush(stderr);
  while (defragInodeHold.isEnabled() && !defragInodeRelease.goesOff() && chk_for_client_term(sock) == E_OK)
    Thread::delayFor(HiResTime(0.01), 0, "defragInodeHold trigger");
}

// The SAN file-sharing service, which would hold a file locked for its
// clients, is not built: once armed, the next file's open answers as such
// a lock does, so that a test sees the file skipped and the run go on.
TriggerPoint defragInodeFluxarLocked("defragInodeFluxarLocked",
                                     "The next file's open for defragmentation finds it locked by the SAN service");

bool fakedFluxarLock()
{
  return defragInodeFluxarLocked.goesOff();
}
#else
bool fakedFluxarLock()
{
  return false;
}
#endif

// Whether SAN clients hold the file through this node: its state is the
// active map, or its SAN metanode state has a lease not yet ended.  Its
// blocks then stay where they are.
bool sanClientsHoldHere(OpenFile *ofP)
{
  ofP->mutex.acquire();
  bool held = ofP->sanOFState.sanState == inFluxarActiveMapState;
  HiResTime expiry = *HiResTime::neverP;
  if (!held && sanMNStateLease(ofP, &expiry))
    held = expiry != *HiResTime::neverP && expiry > HiResTime::now();
  ofP->mutex.release();
  return held;
}

// The file system format from which the fileset metadata file is a
// reserved file the scan passes over.
const int FilesetFileFormatVersion = 902;

// Blocks of `unit` bytes a file of `size` bytes needs, over C addresses
// per indirect block: its indirect blocks.
int64_t indirectBlocks(int64_t size, int64_t unit, int64_t C)
{
  if (size <= 0 || unit <= 0 || C <= 0)
    return 0;
  return ((size - 1) / unit + C - 1) / C;
}

bool passedOver(const StripeGroup *sgP, int ino)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  return ino <= 4 || d.isAllocMapInode(ino) || sgP->isAllocSumFile(ino) ||
         (d.curFmtVersion >= FilesetFileFormatVersion && ino == d.filesetMetadataFileInode);
}

}  // namespace

int inodeFragmFlags(const defragData &run, const Inode &ip, defragStat *statP)
{
  int flags = NO_FRAGM;
  const int perBlock = 1 << IB_fblockSize.get(ip.flagBits);
  const uint32_t type = ip.mode.get() & 0xF000u;
  const int level = IB_indirectionLevel.get(ip.statusLevel);
  const int64_t size = static_cast<int64_t>(ip.fileSize.get());
  if (ip.lastBlockSubblocks != 0 && ip.lastBlockSubblocks < perBlock)
    flags |= FRAGM_LAST_BLOCK;
  // The image on disk may not hold the last block's count yet (it is
  // written with the inode, after the block map's change is logged): a
  // file whose size ends inside a block is looked at too, and the open
  // file's own figures decide.
  else if (ip.lastBlockSubblocks == 0 && type == 0x8000u && run.fullBlkBytes > 0 && size % run.fullBlkBytes != 0)
    flags |= FRAGM_LAST_BLOCK;
  int64_t indBlocks = 0, dirBlocks = 0;
  if (type == 0x8000u && level > 1 && ip.maxDataReplicas > 0)
    indBlocks = indirectBlocks(size, run.fullBlkBytes, run.nDiskAddrsIndBlk / ip.maxDataReplicas);
  if (type == 0x4000u)
  {
    if (level > 1 && ip.maxMetadataReplicas > 0)
      indBlocks = indirectBlocks(size, run.dirBlkBytes, run.nDiskAddrsIndBlk / ip.maxMetadataReplicas);
    if (run.dirBlkBytes > 0 && run.dirBlkBytes < run.fullBlkBytes && size > 0)
      dirBlocks = (size - 1) / run.dirBlkBytes + 1;
  }
  if (indBlocks >= 1)
    flags |= FRAGM_IN_FULL_BLK;
  if (dirBlocks >= 1)
    flags |= FRAGM_DIR_BLOCKS;
  if (statP != nullptr)
  {
    if ((flags & FRAGM_LAST_BLOCK) != 0)
      statP->addData();
    statP->addDirBlocks(dirBlocks);
    statP->addIndBlocks(indBlocks);
  }
  return flags;
}

Errno DefragRun::defragInode(int ino, const Inode &ip, int flags)
{
  if (!sgP->mountedHere || sgP->fsP.get() == nullptr)
    return 208;
  FSOperation op;
  Errno err = op.CheckSGUse(sgP);
  if (err != E_OK)
    return err;
#ifdef KOVA_TEST_HOOKS
  holdInode(sock, ino);
#endif
  const uint32_t scannedGen = ip.generation.get();
  OpenInstance *oiP = nullptr;
  uint32_t isNew = 0;
  // xw it must be, never the lx that may stand in for it: the step moves
  // the lock to rf itself.
  err = fakedFluxarLock() ? E_FLUXAR_LOCK
                          : op.createOpenInstance(&oiP, sgP, FileUID::anyGeneration(ino, 0, -1), 2, lm_xw, 0,
                                                  oiAffectedFile, &isNew, LK_NO_LX, 0, 0);
  if (err == E_OK && sanClientsHoldHere(oiP->ofP.get()))
  {
    closeWalkedFile(&op, oiP, oiP->ofP.get(), isNew, true);
    err = E_FLUXAR_LOCK;
  }
  if (err == E_FLUXAR_LOCK)
    (void)cprintf(sock, DefragMsgSet, 30, "        inode %d is locked by Fluxar. Skip it.\n", ino);
  if (err != E_OK)
    return err;
  OpenFile *ofP = oiP->ofP.get();
  FileMetadata &m = ofP->metadata;
  const int status = IB_status.get(m.inode.statusLevel);
  Errno result = E_OK;
  if (status == INODE_DELETED || !defragSameGeneration(m.getGeneration().get(), scannedGen) ||
      (status != INODE_USERFILE && status != INODE_RESERVED))
    result = E_NOENT;
  else if (m.getFileSize() == 0)
    result = E_NOENT;
  // Only the last block was in question: the open file's own count says
  // whether it is a fragment; a whole block leaves nothing to do.
  bool nothingToDo = false;
  if (result == E_OK && flags == FRAGM_LAST_BLOCK)
  {
    const int last = m.pendingLastBlockSubblocks();
    nothingToDo = last == 0 || last >= m.getSubblocksPerFileBlock();
  }
  if (result == E_OK && !nothingToDo && !mnodeStatusIs(ofP, MN_ACTIVE))
    (void)mnTryToBecomeMnode(ofP, lm_xw, 0);
  // A file another node is the metanode of keeps its blocks this pass.
  if (result == E_OK && !nothingToDo && !mnodeStatusIs(ofP, MN_ACTIVE))
    result = E_NO_MNODE;
  if (result == E_OK && !nothingToDo)
  {
    const Errno stepErr = m.defragFile(&op, this);
    // Counted only where the step moved a block: a kill after any other
    // step tells nothing.
    if (movesUnsettled > 0 && afterDefragFile.goesOffStanding())
      afterDefragFile.abort(__FILE__, __LINE__);
    // A moved block's old space is freed in its map change's record where
    // this node owns the space's region; the rest waits on the
    // deallocation queues, which a crash empties: those frees are applied
    // and logged before the file's step ends, so that a crash after it
    // leaves nothing taken by no file.
    if (movesUnsettled > 0 && stepErr != E_PANIC)
    {
      movesUnsettled = 0;
      const Errno settleErr = settleFrees();
      TRACE_X(TRACE_defrag, 3, 0x44464953, "defragInode: inode %d frees settled %d\n", ino, settleErr);
    }
    char flagText[IsCandidateBytes];
    TRACE_X(TRACE_defrag, 3, 0x44464931, "defragInode: inode %d flags %s defragFile %d\n", ino,
            is_candidate(curFragmFlags, flagText), stepErr);
    if (stepErr == E_PANIC)
      result = E_PANIC;
  }
  closeWalkedFile(&op, oiP, ofP, isNew, true);
  if (defragInodeDone.goesOffStanding())
    defragInodeDone.abort(__FILE__, __LINE__);
  return result;
}

namespace {

void printPassHeader(DefragRun *r, int *nDisksP)
{
  (void)cprintf(r->sock, DefragMsgSet, 7, "Processing Pass %d of %d\nDisk Name: ", r->curPass + 1, r->lastPass + 1);
  int n = 0;
  for (int j = 0; j < r->nDisk; j++)
    if (r->isThisPass(j))
    {
      Disk *diskP = r->sgP->getDisk(j);
      (void)cprintf(r->sock, DefragMsgSet, 3, "%s ",
                    diskP != nullptr && diskP->getName() != nullptr ? diskP->getName() : "");
      n++;
    }
  *nDisksP = n;
}

void printProgress(DefragRun *r, int ino)
{
  const long now = static_cast<long>(time(nullptr));
  const int pct = progressDue(r->lastProgressTime, r->lastProgressPct, now, ino, r->nInode);
  if (pct < 0)
    return;
  char when[64];
  (void)cprintf(r->sock, DefragMsgSet, 8, " %3d %% complete on %s\n", pct, consoleTime(when));
  r->lastProgressPct = pct;
  r->lastProgressTime = now;
}

}  // namespace

bool defragSameGeneration(uint32_t opened, uint32_t scanned)
{
  if ((opened & 0xFFFF) != 0 && (scanned & 0xFFFF) != 0)
    return opened == scanned;
  return (opened >> 16) == (scanned >> 16);
}

int progressDue(long lastTime, int lastPct, long now, int ino, int nInode)
{
  if (now - lastTime < 3 || nInode <= 0 || ino < 0)
    return -1;
  const int pct = static_cast<int>(100LL * ino / nInode);
  return pct > lastPct ? pct : -1;
}

Errno defragInodeTraversal(DefragRun *r)
{
  Errno err = chk_for_client_term(r->sock);
  if (err != E_OK)
    return err;
  if (r->curPass > r->lastPass)
    return E_INVAL;
  int n = 0;
  printPassHeader(r, &n);
  if (n == 0)
  {
    (void)cprintf(r->sock, -1, -1, "no disk to be processed at Pass %d\n", r->curPass + 1);
    return E_OK;
  }
  (void)cprintf(r->sock, DefragMsgSet, 6, "\n");
  if ((err = chk_for_client_term(r->sock)) != E_OK)
    return err;
  r->lastProgressTime = static_cast<long>(time(nullptr));
  r->lastProgressPct = -1;
  r->fragmStat.reset();
#ifdef KOVA_TEST_HOOKS
  // Held once the scan's start is noted: a hold longer than the progress
  // interval has the first file print a progress line.
  holdPass(r->sock);
  if ((err = chk_for_client_term(r->sock)) != E_OK)
    return err;
#endif
  if ((err = bcastWaitForReplicatedWritesAndFlushNewInodes(r->sgP)) != E_OK)
    return err;
  if (r->sgP->allocSetP.get() == nullptr)
    return E_INVAL;
  Errno result = E_OK;
  for (int ino = 0; ino < r->nInode; ino++)
  {
    if (passedOver(r->sgP, ino))
      continue;
    if ((err = chk_for_client_term(r->sock)) != E_OK)
      return err;
    r->curInode = ino;
    r->curFragmFlags = NO_FRAGM;
    Errno readErr = E_OK;
    const Inode *ip = r->inodeCacheP->getInode(ino, 0, 0, &readErr);
    if (ip == nullptr && readErr != E_OK)
      return readErr;
    // An image that fails its check is passed over: nothing of it can be
    // trusted to name blocks.
    if (ip == nullptr || readErr == E_VALIDATE)
      continue;
    const int status = IB_status.get(ip->statusLevel);
    if (status == INODE_DELETED)
      continue;
    r->nInodeScanned++;
    const int flags = status == INODE_LOGFILE ? NO_FRAGM : inodeFragmFlags(*r, *ip, &r->fragmStat);
    char flagText[IsCandidateBytes];
    TRACE_X(TRACE_defrag, 4, 0x44464954, "defragInodeTraversal: inode %d %s\n", ino, is_candidate(flags, flagText));
    if (status == INODE_LOGFILE)
      continue;
    if (flags != NO_FRAGM)
    {
      r->curFragmFlags = flags;
      result = r->defragInode(ino, *ip, flags);
      if (result == E_PANIC)
        return E_PANIC;
    }
    printProgress(r, ino);
  }
  return result;
}
