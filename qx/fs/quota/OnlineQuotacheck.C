// The quota check of a mounted file system on its quota manager: the inode
// allocation map walked segment by segment and, within a segment, region
// by region over a private copy of the segment's map, every file opened
// exclusively and counted into recount tables, while the mounting nodes
// report in shadow updates the changes they make to inodes the walk has
// passed; at the end the recount replaces the usage of the manager's
// entries (see QuotaMgr.h).
//
// A node about to use a slot of the segment being walked asks where the
// walk is (MarkAndGetQuotaCheckPos), and the slot is marked in the copy,
// so a file made in a slot the copy shows free is still counted.  The
// start and the merge hold the exclusive quota section, so no share is
// computed while the clients switch to shadow accounting or while their
// last shadow updates are merged.
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/FatBitmap.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/Chown.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/quota/QuotaCheck.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const int CheckToolReconnect = 9;
const int ProgressSeconds = 29;

// Once armed, the walk's next exclusive open of a file meets the file as
// held by a SAN client, so that a test sees it counted through the second
// open and announced.
TriggerPoint quotacheckFluxarHeld("quotacheckFluxarHeld", "The online quota check meets a file a SAN client holds");
// The steps of quotaMsgOnlineQuotacheck.
enum CheckStep : int32_t
{
  StepStart = 0,
  StepRegion = 1,
  StepEnd = 2,
  StepClean = 3,
};

bool isSkippedFixedInode(int ino)
{
  return ino == INODENUM_INODE_FILE || ino == INODENUM_BLOCKALLOC_FILE || ino == INODENUM_IALLOC_FILE ||
         ino == INODENUM_ACLDATA_FILE;
}

bool hasNoLimits(const QuotaEntry *e)
{
  return e->blockHardLimit == 0 && e->blockSoftLimit == 0 && e->inodeHardLimit == 0 && e->inodeSoftLimit == 0;
}

// One step to every mounting node: a node's error answer is the step's,
// except this node's 237 when it does not mount the file system.  With
// failedP a node that failed is added to it instead: its changes are
// lost to the check, which goes on and advises to repeat it.
Errno sendCheckStep(QuotaMgr *mgrP, int32_t step, int32_t region, int32_t segment,
                    std::vector<NodeAddr> *failedP = nullptr)
{
  StripeGroup *sgP = mgrP->sgP;
  const int32_t rec[3] = {step, region, segment};
  const int len = static_cast<int>(step == StepRegion ? sizeof rec : sizeof rec[0]);
  Errno status = E_OK;
  Errno err = quotaSendToMountingNodes(mgrP, quotaMsgOnlineQuotacheck, rec, len, [&](const QxcReply &r, NodeAddr n) {
    Errno e = E_OK;
    if (r.status == QxcReply::node_failed)
      e = E_NODE_FAILED;
    else if (r.status != QxcReply::success)
      e = r.err != E_OK ? r.err : E_IO;
    if (e == E_QUOTA_NOT_ENABLED && n == sgP->myAddr && !sgP->mountedHere)
      e = E_OK;
    if (e == E_NODE_FAILED && failedP != nullptr)
    {
      if (std::find(failedP->begin(), failedP->end(), n) == failedP->end())
        failedP->push_back(n);
      e = E_OK;
    }
    if (e != E_OK && status == E_OK)
      status = e;
  });
  return err != E_OK ? err : status;
}

class OnlineCheck
{
 public:
  OnlineCheck(QuotaMgr *m, int *fd, const struct sockaddr_in &addr, int pid, int v)
      : mgrP(m), sgP(m->sgP), fdP(fd), toolAddr(addr), toolPid(pid), verbose(v)
  {
  }
  ~OnlineCheck() { free(diffs); }
  OnlineCheck(const OnlineCheck &) = delete;
  OnlineCheck &operator=(const OnlineCheck &) = delete;

  Errno run(unsigned *completeP, int *nDiffsP, QCheckDiff **diffsP, int *nodeFailuresP);

 private:
  bool toolGone();
  Errno broadcast(int32_t step, int32_t region, int32_t segment);
  Errno walk();
  Errno walkSegment(SGInodeMap *imP, int32_t r, int32_t s);
  Errno countSlot(int32_t ino);
  Errno openSlot(FSOperation &op, const FileUID &anyGen, OpenInstance **oiPP, uint32_t *isNewP, bool *skippedP);
  Errno countFile(OpenFile *ofP);
  void progress(int32_t r, int32_t s, int32_t nRegions, int32_t nSegments);
  Errno merge(unsigned *completeP);
  Errno mergeEntry(int type, QuotaEntry *countP, unsigned *completeP);
  Errno recordDiff(int type, const QuotaEntry *countP, const QuotaEntry *entryP);
  bool skipped(int32_t ino) const;

  QuotaMgr *mgrP;
  StripeGroup *sgP;
  int *fdP;
  struct sockaddr_in toolAddr;
  int toolPid;
  int verbose;
  QCheckDiff *diffs = nullptr;
  size_t nDiffs = 0;
  size_t diffRoom = 0;
  int nEntries = 0;
  int fluxarFiles = 0;
  // The nodes a step found failed.
  std::vector<NodeAddr> failedNodes;
  bool gone = false;
  bool exclusive = false;
  time_t lastProgress = 0;
  int lastPercent = -1;
};

bool OnlineCheck::toolGone()
{
  if (!gone && (*fdP < 0 || chk_for_client_term(*fdP) != E_OK))
    gone = true;
  return gone;
}

Errno OnlineCheck::broadcast(int32_t step, int32_t region, int32_t segment)
{
  return sendCheckStep(mgrP, step, region, segment, &failedNodes);
}

bool OnlineCheck::skipped(int32_t ino) const
{
  const StripeGroupDesc &d = sgP->sgDesc;
  return isSkippedFixedInode(ino) || mgrP->isQuotaFile(ino, 0) || d.isAllocMapInode(ino) ||
         (d.curFmtVersion > 901 && ino == d.filesetMetadataFileInode);
}

Errno OnlineCheck::countFile(OpenFile *ofP)
{
  Errno err = ofP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  const FileMetadata &m = ofP->metadata;
  const int64_t subblocks = chargedSubblocksOf(ofP);
  const uint32_t ids[MAXQUOTAS] = {m.getOwnerUid(), m.getOwnerGid(), static_cast<uint32_t>(m.getFilesetId())};
  for (int t = 0; t < MAXQUOTAS && err == E_OK; t++)
  {
    int created = 0;
    QuotaEntry *c = mgrP->shadowTab[t]->findInsertAndHold(ids[t], &err, &created);
    if (c == nullptr)
      break;
    if (created)
      nEntries++;
    c->acquireMutex();
    c->inodeUsage++;
    c->blockUsage += subblocks;
    c->releaseMutex();
    mgrP->shadowTab[t]->relHold(c);
  }
  ofP->ReleaseFlushFlag(0);
  return err;
}

// One slot of the walk: the file opened exclusively (so every node that
// holds it writes it back and lets it go), counted, and let go again.
Errno OnlineCheck::countSlot(int32_t ino)
{
  // The walk is a job of the daemon's, whatever thread runs it.
  DaemonJobOpContext job;
  FSOperation op;
  Errno err = op.CheckSGUse(sgP);
  if (err != E_OK)
  {
    mgrP->nextQuotacheckPosition();
    return err;
  }
  const FileUID anyGen = FileUID::anyGeneration(ino, 0, -1);
  OpenInstance *oiP = nullptr;
  uint32_t isNew = 0;
  bool skipped = false;
  err = openSlot(op, anyGen, &oiP, &isNew, &skipped);
  if (skipped || err == E_NOENT)
    err = E_OK;
  else if (err == E_OK)
  {
    OpenFile *ofP = oiP->ofP.get();
    if (ofP->metadata.getInodeStatus() == INODE_USERFILE)
      err = countFile(ofP);
    closeWalkedFile(&op, oiP, ofP, isNew, false);
  }
  return err;
}

// The slot's file opened exclusively, or as it is when another service
// holds it (*skippedP when even that fails).
Errno OnlineCheck::openSlot(FSOperation &op, const FileUID &anyGen, OpenInstance **oiPP, uint32_t *isNewP,
                            bool *skippedP)
{
  Errno err = quotacheckFluxarHeld.goesOff()
                ? E_FLUXAR_LOCK
                : op.createOpenInstance(oiPP, sgP, anyGen, 2, lm_xw, 0, oiAffectedFile, isNewP, LK_NO_LX, 0, 0);
  mgrP->nextQuotacheckPosition();
  if (err == E_FLUXAR_LOCK || err == E_DATA_SHIPPING)
  {
    // Held by another service: counted as it is, and announced as
    // possibly incomplete.
    if (err == E_FLUXAR_LOCK)
      fluxarFiles++;
    err = op.createOpenInstance(oiPP, sgP, anyGen, 2, lm_rf, 0, oiAffectedFile, isNewP, 0, 0, 0);
    *skippedP = err != E_OK;
  }
  return err;
}

void OnlineCheck::progress(int32_t r, int32_t s, int32_t nRegions, int32_t nSegments)
{
  const time_t now = time(nullptr);
  if (now - lastProgress <= ProgressSeconds)
    return;
  lastProgress = now;
  const int64_t all = static_cast<int64_t>(nSegments) * nRegions;
  const int percent = all > 0 ? static_cast<int>((r + static_cast<int64_t>(nRegions) * s) * 100 / all) : 0;
  if (percent <= lastPercent)
    return;
  lastPercent = percent;
  char when[32] = "";
  (void)ctime_r(&now, when);
  when[strcspn(when, "\n")] = '\0';
  (void)cprintf(*fdP, QuotaMsgSet, 77, " %3d %% complete on %s\n", percent, when);
}

Errno OnlineCheck::walkSegment(SGInodeMap *imP, int32_t r, int32_t s)
{
  InodeAllocSegment *segP = imP->segment(r, s);
  if (segP == nullptr)
    return E_INVAL;
  // Every node learns where the walk is before the map is copied: an
  // inode it makes here from then on is asked about, and so marked in the
  // copy or already in the map when it is copied.
  mgrP->acquireOnlineQuotacheckMgrMutex();
  mgrP->currCheckRegion = r;
  mgrP->currCheckSegment = s;
  mgrP->checkSegmentMap = nullptr;
  mgrP->currCheckPos = -1;
  mgrP->releaseOnlineQuotacheckMgrMutex();
  if (verbose)
    progress(r, s, imP->nRegions, imP->nSegmentsPerIRegion);
  Errno err = broadcast(StepRegion, r, s);
  if (err == E_OK && toolGone())
    err = E_CHECK_TOOL_GONE;
  if (err != E_OK)
    return err;
  // The copy is put in place before the segment's exclusive lock goes, so
  // no slot is used between the copy and the marks it takes.
  FatBitmap *copyP = nullptr;
  imP->mutex.acquire();
  err = segP->accessIAlloc(lm_xw, 0, 1);
  if (err == E_OK)
  {
    copyP = segP->mapP != nullptr ? segP->mapP->makeCopy() : nullptr;
    mgrP->acquireOnlineQuotacheckMgrMutex();
    mgrP->checkSegmentMap = copyP;
    mgrP->releaseOnlineQuotacheckMgrMutex();
    segP->unlockIAlloc(lm_xw);
  }
  imP->mutex.release();
  if (err == E_OK && copyP == nullptr)
    err = E_NOMEM;
  if (err != E_OK)
    return err;
  Errno walkErr = E_OK;
  for (int32_t e = 0; err == E_OK && e < copyP->size; e++)
  {
    int32_t ino = 0;
    if (SGInodeMap::iAllocSeg2Inode(r, s, e, imP->layout, &ino) != E_OK || ino >= sgP->sgDesc.nInodes)
    {
      mgrP->nextQuotacheckPosition();
      break;
    }
    mgrP->acquireOnlineQuotacheckMgrMutex();
    FatBit value = InodeFreeBit;
    (void)copyP->getValue(e, &value);
    mgrP->releaseOnlineQuotacheckMgrMutex();
    if (value == InodeFreeBit || skipped(ino))
    {
      mgrP->nextQuotacheckPosition();
      continue;
    }
    Errno e2 = countSlot(ino);
    if (e2 == E_PANIC)
      err = e2;
    else if (e2 != E_OK && walkErr == E_OK)
      walkErr = e2;
  }
  mgrP->acquireOnlineQuotacheckMgrMutex();
  mgrP->checkSegmentMap = nullptr;
  mgrP->releaseOnlineQuotacheckMgrMutex();
  delete copyP;
  return err != E_OK ? err : walkErr;
}

Errno OnlineCheck::walk()
{
  FileSystem *fsP = sgP->fsP.get();
  SGInodeMap *imP = fsP != nullptr ? fsP->inodeMapP : nullptr;
  if (imP == nullptr)
    return E_STALE;
  for (int32_t s = 0; s < imP->nSegmentsPerIRegion; s++)
    for (int32_t r = 0; r < imP->nRegions; r++)
    {
      if (sgP->isPanicked())
        return E_PANIC;
      Errno err = walkSegment(imP, r, s);
      if (err != E_OK)
      {
        mgrP->acquireOnlineQuotacheckMgrMutex();
        mgrP->currCheckRegion = imP->nRegions;
        mgrP->releaseOnlineQuotacheckMgrMutex();
        return err;
      }
    }
  return E_OK;
}

Errno OnlineCheck::recordDiff(int type, const QuotaEntry *countP, const QuotaEntry *entryP)
{
  return appendQuotaCheckDiff(&diffs, &nDiffs, &diffRoom, type, countP, entryP);
}

// One recounted id into the manager's entry (its mutex first, then the
// recount's): grace ends where the recount first crosses a soft limit,
// the counted usage replaces the entry's, and an id with a record but
// neither limits nor usage leaves the file (never the root).
Errno OnlineCheck::mergeEntry(int type, QuotaEntry *countP, unsigned *completeP)
{
  QuotaHashTab *tabP = mgrP->entryTab[type];
  Errno err = E_OK;
  int created = 0;
  QuotaEntry *e = tabP->findInsertAndHold(countP->quotaId, &err, &created);
  if (e == nullptr)
    return err;
  e->acquireMutex();
  countP->acquireMutex();
  const uint32_t id = countP->quotaId;
  if (id != 0 && e->blockSoftLimit != 0 && e->blockUsage <= e->blockSoftLimit &&
      countP->blockUsage > e->blockSoftLimit)
    e->blockGraceTime = 0;
  if (id != 0 && e->inodeSoftLimit != 0 && e->inodeUsage <= e->inodeSoftLimit &&
      countP->inodeUsage > e->inodeSoftLimit)
    e->inodeGraceTime = 0;
  if (verbose && *completeP && (e->blockUsage != countP->blockUsage || e->inodeUsage != countP->inodeUsage))
  {
    if (recordDiff(type, countP, e) != E_OK)
      *completeP = 0;
  }
  e->blockUsage = countP->blockUsage;
  e->blockInDoubt = countP->blockInDoubt;
  e->inodeUsage = countP->inodeUsage;
  e->inodeInDoubt = countP->inodeInDoubt;
  countP->releaseMutex();
  bool drop = false;
  if (id != 0 && e->positionInFile != NoQuotaPosition && hasNoLimits(e) && e->blockUsage == 0 &&
      e->inodeUsage == 0 && e->blockInDoubt == 0 && e->inodeInDoubt == 0)
  {
    err = mgrP->freeFilePosition(type, e);
    drop = err == E_OK;
  }
  else
    err = mgrP->WriteEntry(type, e, true);
  e->releaseMutex();
  tabP->acquireMutex();
  if (drop)
    e->markedToDelete = 1;
  int wasDeleted = 0;
  e->relHold(&wasDeleted);
  tabP->releaseMutex();
  return err;
}

Errno OnlineCheck::merge(unsigned *completeP)
{
  mgrP->EnterCSandComCritSec();
  exclusive = true;
  // The clients send their last usage and shadow updates; the error of
  // a node does not stop the merge (its updates are what it could send).
  (void)broadcast(StepEnd, 0, 0);
  if (verbose)
  {
    diffRoom = nEntries > 0 ? static_cast<size_t>(nEntries) : 1;
    diffs = static_cast<QCheckDiff *>(malloc(diffRoom * sizeof(QCheckDiff)));
    if (diffs == nullptr)
    {
      diffRoom = 0;
      *completeP = 0;
      return E_OK;
    }
  }
  Errno result = E_OK;
  for (int t = 0; t < MAXQUOTAS && *completeP; t++)
  {
    if (!mgrP->quotaInstalled[t])
      continue;
    QuotaHashTab *tabP = mgrP->shadowTab[t];
    for (QuotaEntry *c = tabP->get_first_entry_and_hold(); c != nullptr;)
    {
      Errno err = mergeEntry(t, c, completeP);
      QuotaEntry *nextP = tabP->get_next_entry_and_hold(c->quotaId);
      tabP->relHold(c);
      c = nextP;
      if (err == E_PANIC || !*completeP)
      {
        if (c != nullptr)
          tabP->relHold(c);
        if (err == E_PANIC)
          return err;
        break;
      }
      if (err != E_OK)
        result = err;
    }
    Errno err = mgrP->FlushQuotaFile(t);
    if (err == E_PANIC)
      return err;
    if (err != E_OK && result == E_OK)
      result = err;
  }
  return result;
}

Errno OnlineCheck::run(unsigned *completeP, int *nDiffsP, QCheckDiff **diffsP, int *nodeFailuresP)
{
  *completeP = 0;
  Errno err = E_OK;
  if (*fdP < 0 && socketConnect(toolAddr, toolPid, fdP) != E_OK)
  {
    *fdP = -1;
    gone = true;
    (void)consprintf(stdout, "Quota check for '%s' ended prematurely.\n", sgP->getName());
    return E_CHECK_TOOL_GONE;
  }
  if (verbose)
    (void)cprintf(*fdP, QuotaMsgSet, 78, "%s: Start quota check\n", sgP->getFullName());
  lastProgress = time(nullptr);
  err = mgrP->startOnlineQuotacheck(&nEntries);
  // Any start but one that found a check running marked one running.
  const bool started = err != 1;
  if (err == 1)
    err = E_ALREADY_REGISTERED;
  if (err == E_OK && toolGone())
    err = E_CHECK_TOOL_GONE;
  if (err == E_OK)
    err = walk();
  if (err == E_OK)
  {
    *completeP = 1;
    err = merge(completeP);
  }
  if (exclusive)
    mgrP->ExitCSandComCritSec();
  // A panic skips the clean up of the clients: the file system is gone.
  if (err != E_PANIC && started)
  {
    Errno cleanErr = broadcast(StepClean, 0, 0);
    if (err == E_OK)
      err = cleanErr;
  }
  if (fluxarFiles > 0 && *fdP >= 0)
    (void)cprintf(*fdP, QuotaMsgSet, 366, "%s: quota check may be incomplete because of Fluxar activity on %d files.\n",
                  sgP->getName(), fluxarFiles);
  if (gone)
    (void)consprintf(stdout, "Quota check for '%s' ended prematurely.\n", sgP->getName());
  *nDiffsP = static_cast<int>(nDiffs);
  *diffsP = diffs;
  diffs = nullptr;
  // A failure the steps met counts even when the cluster has not yet
  // told the manager of it.
  mgrP->acquireOnlineQuotacheckMgrMutex();
  *nodeFailuresP = std::max(mgrP->checkNodeFailures, static_cast<int32_t>(failedNodes.size()));
  mgrP->releaseOnlineQuotacheckMgrMutex();
  if (started)
    mgrP->endOnlineQuotacheck();
  if (*fdP >= 0)
  {
    (void)resetConnection(*fdP, toolPid, CheckToolReconnect, E_OK);
    *fdP = -1;
  }
  return err;
}

}  // namespace

Errno QuotaMgr::startOnlineQuotacheck(int *nEntriesP)
{
  *nEntriesP = 0;
  acquireOnlineQuotacheckMgrMutex();
  if (onlineQuotacheckRunning)
  {
    releaseOnlineQuotacheckMgrMutex();
    return 1;
  }
  onlineQuotacheckRunning = 1;
  onlineQuotacheckStarting = 1;
  currCheckRegion = 0;
  currCheckSegment = 0;
  currCheckPos = -1;
  checkSegmentMap = nullptr;
  checkNodeFailures = 0;
  releaseOnlineQuotacheckMgrMutex();
  QuotaHashTab *tabs[MAXQUOTAS] = {};
  bool made = true;
  for (int t = 0; t < MAXQUOTAS; t++)
    made = (tabs[t] = new (std::nothrow) QuotaHashTab(QuotaHashBuckets)) != nullptr && made;
  acquireOnlineQuotacheckMgrMutex();
  if (made)
    for (int t = 0; t < MAXQUOTAS; t++)
      shadowTab[t] = tabs[t];
  else
  {
    for (QuotaHashTab *p : tabs)
      delete p;
    onlineQuotacheckStarting = 0;
  }
  releaseOnlineQuotacheckMgrMutex();
  if (!made)
    return E_NOMEM;
  EnterCSandComCritSec();
  // Every node gives back its unreserved share and starts its shadow
  // accounting.
  Errno err = sendCheckStep(this, StepStart, 0, 0);
  // Every id the manager knows is recounted, from zero.
  for (int t = 0; err == E_OK && t < MAXQUOTAS; t++)
    for (QuotaEntry *e = entryTab[t] != nullptr ? entryTab[t]->get_first_entry_and_hold() : nullptr; e != nullptr;)
    {
      int created = 0;
      QuotaEntry *c = shadowTab[t]->findInsertAndHold(e->quotaId, &err, &created);
      if (c != nullptr)
      {
        if (created)
          (*nEntriesP)++;
        shadowTab[t]->relHold(c);
      }
      QuotaEntry *nextP = entryTab[t]->get_next_entry_and_hold(e->quotaId);
      entryTab[t]->relHold(e);
      e = nextP;
      if (err != E_OK && e != nullptr)
      {
        entryTab[t]->relHold(e);
        break;
      }
    }
  ExitCSandComCritSec();
  acquireOnlineQuotacheckMgrMutex();
  onlineQuotacheckStarting = 0;
  releaseOnlineQuotacheckMgrMutex();
  return err;
}

void QuotaMgr::endOnlineQuotacheck()
{
  acquireOnlineQuotacheckMgrMutex();
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    delete shadowTab[t];
    shadowTab[t] = nullptr;
  }
  currCheckRegion = currCheckSegment = currCheckPos = -1;
  onlineQuotacheckRunning = 0;
  onlineQuotacheckStarting = 0;
  checkSegmentMap = nullptr;
  checkNodeFailures = 0;
  releaseOnlineQuotacheckMgrMutex();
}

void QuotaMgr::nextQuotacheckPosition()
{
  acquireOnlineQuotacheckMgrMutex();
  currCheckPos++;
  releaseOnlineQuotacheckMgrMutex();
}

void QuotaMgr::MarkAndGetQuotaCheckPos(int32_t *posP, int32_t *regionP, int32_t *segmentP)
{
  acquireOnlineQuotacheckMgrMutex();
  if (!onlineQuotacheckRunning)
    *posP = *regionP = *segmentP = -1;
  else
  {
    auto *copyP = static_cast<FatBitmap *>(checkSegmentMap);
    if (*regionP == currCheckRegion && *segmentP == currCheckSegment && copyP != nullptr && *posP >= 0 &&
        *posP < copyP->size)
    {
      FatBit old = 0;
      (void)copyP->setToValue(*posP, BeingCreatedBit, &old);
    }
    *posP = currCheckPos;
    *regionP = currCheckRegion;
    *segmentP = currCheckSegment;
  }
  releaseOnlineQuotacheckMgrMutex();
}

Errno QuotaMgr::OnlineQuotacheck(int *fdP, const struct sockaddr_in &toolAddr, int toolPid, int verbose,
                                 unsigned *completeP, int *nDiffsP, QCheckDiff **diffsP, int *nodeFailuresP)
{
  *nDiffsP = 0;
  *diffsP = nullptr;
  *nodeFailuresP = 0;
  OnlineCheck check(this, fdP, toolAddr, toolPid, verbose);
  return check.run(completeP, nDiffsP, diffsP, nodeFailuresP);
}
