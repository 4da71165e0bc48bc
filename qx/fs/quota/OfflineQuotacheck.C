// The quota check of a file system that no node mounts: every inode of
// the inode file read once through an inode cache, the usage of every
// user, group and fileset counted into tables of its own, then each
// enabled type's entries corrected and written (see QuotaMgr.h).  The
// manager prints its progress to the tool over its own connection; a
// tool that goes away before the corrections stops the check with none
// made.
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/classes/basic/Console.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/quota/QuotaCheck.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaInodeReader.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const int CheckToolReconnect = 9;
const int ProgressSeconds = 30;

// Once armed, a check is held at the start of its first phase until the
// point is disarmed, so that a test can end the tool there.
TriggerPoint holdQuotacheckPhase1("holdQuotacheckPhase1", "Hold the offline quota check in phase 1 until disarmed");

void holdInPhase1()
{
  if (!holdQuotacheckPhase1.goesOffStanding())
    return;
  while (holdQuotacheckPhase1.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdQuotacheckPhase1 trigger");
}

// Files the file system keeps for itself that no id is charged for: the
// inode file, the block and inode allocation files and the ACL data file.
bool isSkippedFixedInode(int ino)
{
  return ino == INODENUM_INODE_FILE || ino == INODENUM_BLOCKALLOC_FILE || ino == INODENUM_IALLOC_FILE ||
         ino == INODENUM_ACLDATA_FILE;
}

bool hasNoLimits(const QuotaEntry *e)
{
  return e->blockHardLimit == 0 && e->blockSoftLimit == 0 && e->inodeHardLimit == 0 && e->inodeSoftLimit == 0;
}

// One offline check: the tool connection, the recount tables and the
// differences found.
class OfflineCheck
{
 public:
  OfflineCheck(QuotaMgr *m, int *fd, const struct sockaddr_in &addr, int pid, int v)
      : mgrP(m), sgP(m->sgP), fdP(fd), toolAddr(addr), toolPid(pid), verbose(v)
  {
  }
  ~OfflineCheck()
  {
    free(diffs);
    if (readerP != nullptr)
      quotaInodeReader.close(readerP);
    if (ownFile)
      delete fileP;
  }
  OfflineCheck(const OfflineCheck &) = delete;
  OfflineCheck &operator=(const OfflineCheck &) = delete;

  // The check; the differences handed to the caller (free()).
  Errno run(unsigned *completeP, int *nDiffsP, QCheckDiff **diffsP);

 private:
  bool toolGone();
  Errno openInodeFile();
  Errno buildTables();
  Errno countInode(const Inode *inodeP);
  Errno phase1();
  void progress(int ino);
  Errno correctType(int type, unsigned *completeP);
  Errno correctEntry(int type, const QuotaEntry *countP, unsigned *completeP);
  Errno recordDiff(int type, const QuotaEntry *countP, const QuotaEntry *entryP);
  void finish(Errno err);

  QuotaMgr *mgrP;
  StripeGroup *sgP;
  int *fdP;
  struct sockaddr_in toolAddr;
  int toolPid;
  int verbose;
  QCheckDiff *diffs = nullptr;
  size_t nDiffs = 0;
  LLOpenFile *fileP = nullptr;
  bool ownFile = false;
  void *readerP = nullptr;
  std::unique_ptr<QuotaHashTab> tabs[MAXQUOTAS];
  size_t diffRoom = 0;
  bool gone = false;
  time_t lastProgress = 0;
  int lastPercent = 0;
};

bool OfflineCheck::toolGone()
{
  if (!gone && (*fdP < 0 || chk_for_client_term(*fdP) != E_OK))
    gone = true;
  return gone;
}

Errno OfflineCheck::openInodeFile()
{
  if (quotaInodeReader.open == nullptr)
    return KovaNotSupported();
  Errno err = E_OK;
  fileP = InodeToOpenFile(sgP, INODENUM_INODE_FILE, 0, 0, &err);
  if (fileP == nullptr)
  {
    err = E_OK;
    fileP = new LLOpenFile(sgP, &err);
    if (fileP == nullptr)
      return E_NOMEM;
    ownFile = true;
    if (err == E_OK)
      err = fileP->open(INODENUM_INODE_FILE, 0, sgP->sgDesc.inodeSize, nullptr);
    if (err != E_OK)
      return err;
  }
  err = E_OK;
  readerP = quotaInodeReader.open(sgP, fileP, &err);
  return readerP == nullptr && err == E_OK ? E_NOMEM : err;
}

// Every entry of the manager's tables copied with its limits, grace
// times and record, its usage zero.
Errno OfflineCheck::buildTables()
{
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    tabs[t].reset(new (std::nothrow) QuotaHashTab(QuotaHashBuckets));
    if (tabs[t] == nullptr)
      return E_NOMEM;
    QuotaHashTab *srcP = mgrP->entryTab[t];
    for (QuotaEntry *e = srcP != nullptr ? srcP->get_first_entry_and_hold() : nullptr; e != nullptr;)
    {
      auto *c = new (std::nothrow) QuotaEntry(
          e->quotaId, static_cast<int32_t>(e->positionInFile), e->blockHardLimit, e->blockSoftLimit, 0, 0,
          e->inodeHardLimit, e->inodeSoftLimit, 0, 0, e->blockGraceTime, e->inodeGraceTime, e->entryType);
      const uint32_t id = e->quotaId;
      QuotaEntry *nextP = srcP->get_next_entry_and_hold(id);
      srcP->relHold(e);
      e = nextP;
      if (c == nullptr)
      {
        if (e != nullptr)
          srcP->relHold(e);
        return E_NOMEM;
      }
      if (tabs[t]->insert(c, 0, 0) != E_OK)
        delete c;
      else
        diffRoom++;
    }
  }
  return E_OK;
}

Errno OfflineCheck::countInode(const Inode *inodeP)
{
  const int64_t subblocks = inodeQuotaSubblocks(inodeP);
  const uint32_t ids[MAXQUOTAS] = {inodeP->uid.get(), inodeP->gid.get(), inodeP->filesetId.get()};
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    int created = 0;
    Errno err = E_OK;
    QuotaEntry *c = tabs[t]->findInsertAndHold(ids[t], &err, &created);
    if (c == nullptr)
      return err;
    if (created)
      diffRoom++;
    c->inodeUsage++;
    c->blockUsage += subblocks;
    tabs[t]->relHold(c);
  }
  return E_OK;
}

// A progress line at most every 30 seconds, only when the percentage grew.
void OfflineCheck::progress(int ino)
{
  const time_t now = time(nullptr);
  if (now - lastProgress < ProgressSeconds)
    return;
  lastProgress = now;
  const int64_t n = sgP->sgDesc.nInodes;
  const int percent = n > 0 ? static_cast<int>(static_cast<int64_t>(ino) * 100 / n) : 0;
  if (percent <= lastPercent)
    return;
  lastPercent = percent;
  char when[32] = "";
  (void)ctime_r(&now, when);
  when[strcspn(when, "\n")] = '\0';
  (void)cprintf(*fdP, QuotaMsgSet, 77, " %3d %% complete on %s\n", percent, when);
}

Errno OfflineCheck::phase1()
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const int n = d.nInodes;
  holdInPhase1();
  for (int ino = 0; ino < n; ino++)
  {
    if (isSkippedFixedInode(ino) || mgrP->isQuotaFile(ino, 0) || d.isAllocMapInode(ino) ||
        (d.curFmtVersion > 901 && ino == d.filesetMetadataFileInode))
      continue;
    Errno err = E_OK;
    const Inode *inodeP = quotaInodeReader.get(readerP, ino, &err);
    if (inodeP == nullptr)
      return err != E_OK ? err : E_IO;
    if (err != E_OK)
      return err;
    if ((inodeP->statusLevel & 0x7) == INODE_USERFILE)
    {
      err = countInode(inodeP);
      if (err != E_OK)
        return err;
    }
    if (verbose)
      progress(ino);
  }
  return E_OK;
}

// The array, allocated after phase 1 with one slot per recount entry,
// grows by 20 slots when full (appendQuotaCheckDiff).
Errno OfflineCheck::recordDiff(int type, const QuotaEntry *countP, const QuotaEntry *entryP)
{
  return appendQuotaCheckDiff(&diffs, &nDiffs, &diffRoom, type, countP, entryP);
}

// One recounted id against the manager's entry: an id with neither limits
// nor usage leaves the file (never the root), grace ends where the recount
// first crosses a soft limit, and a changed usage is written at once.
Errno OfflineCheck::correctEntry(int type, const QuotaEntry *countP, unsigned *completeP)
{
  QuotaHashTab *tabP = mgrP->entryTab[type];
  Errno err = E_OK;
  int created = 0;
  QuotaEntry *e = tabP->findInsertAndHold(countP->quotaId, &err, &created);
  if (e == nullptr)
    return err;
  e->acquireMutex();
  const bool differs = e->blockUsage != countP->blockUsage || e->inodeUsage != countP->inodeUsage;
  if (verbose && differs && *completeP)
  {
    if (recordDiff(type, countP, e) != E_OK)
      *completeP = 0;
  }
  bool unlinked = false, drop = false;
  if (countP->quotaId != 0 && hasNoLimits(e) && countP->blockUsage == 0 && countP->inodeUsage == 0)
  {
    if (e->positionInFile != NoQuotaPosition)
    {
      err = mgrP->freeFilePosition(type, e);
      unlinked = err == E_OK;
    }
    drop = err == E_OK;
  }
  else
  {
    if (countP->quotaId != 0 && e->blockSoftLimit != 0 && e->blockUsage <= e->blockSoftLimit &&
        countP->blockUsage > e->blockSoftLimit)
      e->blockGraceTime = 0;
    if (countP->quotaId != 0 && e->inodeSoftLimit != 0 && e->inodeUsage <= e->inodeSoftLimit &&
        countP->inodeUsage > e->inodeSoftLimit)
      e->inodeGraceTime = 0;
    if (differs || e->blockInDoubt != 0 || e->inodeInDoubt != 0)
    {
      e->blockUsage = countP->blockUsage;
      e->inodeUsage = countP->inodeUsage;
      e->blockInDoubt = countP->blockInDoubt;
      e->inodeInDoubt = countP->inodeInDoubt;
      err = mgrP->WriteEntry(type, e, true);
    }
  }
  e->releaseMutex();
  tabP->acquireMutex();
  if (drop)
    e->markedToDelete = 1;
  int wasDeleted = 0;
  e->relHold(&wasDeleted);
  tabP->releaseMutex();
  (void)unlinked;
  return err;
}

// Phase 2 of one enabled type: every recounted id in turn.  666 ends the
// check at once; any other error is kept and the next id goes on.
Errno OfflineCheck::correctType(int type, unsigned *completeP)
{
  Errno result = E_OK;
  QuotaHashTab *tabP = tabs[type].get();
  for (QuotaEntry *c = tabP->get_first_entry_and_hold(); c != nullptr;)
  {
    Errno err = correctEntry(type, c, completeP);
    QuotaEntry *nextP = tabP->get_next_entry_and_hold(c->quotaId);
    tabP->relHold(c);
    c = nextP;
    if (err == E_PANIC)
    {
      if (c != nullptr)
        tabP->relHold(c);
      return err;
    }
    if (err != E_OK)
      result = err;
    if (!*completeP)
    {
      if (c != nullptr)
        tabP->relHold(c);
      break;
    }
  }
  return result;
}

void OfflineCheck::finish(Errno err)
{
  (void)err;
  if (gone)
    (void)consprintf(stdout, "Quota check for '%s' ended prematurely.\n", sgP->getName());
  if (*fdP >= 0)
  {
    (void)resetConnection(*fdP, toolPid, CheckToolReconnect, E_OK);
    *fdP = -1;
  }
}

Errno OfflineCheck::run(unsigned *completeP, int *nDiffsP, QCheckDiff **diffsP)
{
  *completeP = 1;
  const char *name = sgP->getName();
  Errno err = E_OK;
  if (*fdP < 0 && socketConnect(toolAddr, toolPid, fdP) != E_OK)
  {
    *fdP = -1;
    gone = true;
    err = E_CHECK_TOOL_GONE;
  }
  if (err == E_OK && verbose)
    (void)cprintf(*fdP, QuotaMsgSet, 78, "%s: Start quota check\n", name);
  if (err == E_OK)
    err = openInodeFile();
  if (err == E_OK)
    err = buildTables();
  if (err == E_OK && toolGone())
    err = E_CHECK_TOOL_GONE;
  if (err == E_OK)
  {
    if (verbose)
      (void)cprintf(*fdP, QuotaMsgSet, 79, "  Phase %d\n", 1);
    lastProgress = time(nullptr);
    err = phase1();
  }
  if (err == E_OK && verbose)
  {
    diffs = static_cast<QCheckDiff *>(malloc((diffRoom > 0 ? diffRoom : 1) * sizeof(QCheckDiff)));
    diffRoom = diffRoom > 0 ? diffRoom : 1;
    if (diffs == nullptr)
      *completeP = 0;
    else
      (void)cprintf(*fdP, QuotaMsgSet, 79, "  Phase %d\n", 2);
  }
  // The tool's end is looked at once more: a tool gone in phase 1 gets
  // no corrections.
  if (err == E_OK && toolGone())
    err = E_CHECK_TOOL_GONE;
  Errno updateErr = E_OK;
  for (int t = 0; err == E_OK && *completeP && t < MAXQUOTAS; t++)
  {
    if (!mgrP->quotaInstalled[t])
      continue;
    Errno e = correctType(t, completeP);
    if (e == E_PANIC)
      err = e;
    else if (e != E_OK)
      updateErr = e;
  }
  if (err == E_OK)
    err = updateErr;
  finish(err);
  *nDiffsP = static_cast<int>(nDiffs);
  *diffsP = diffs;
  diffs = nullptr;
  return err;
}

}  // namespace

QuotaInodeReader quotaInodeReader = {};

Errno QuotaMgr::OfflineQuotacheck(int *fdP, const struct sockaddr_in &toolAddr, int toolPid, int verbose,
                                  unsigned *completeP, int *nDiffsP, QCheckDiff **diffsP)
{
  *nDiffsP = 0;
  *diffsP = nullptr;
  OfflineCheck check(this, fdP, toolAddr, toolPid, verbose);
  return check.run(completeP, nDiffsP, diffsP);
}
