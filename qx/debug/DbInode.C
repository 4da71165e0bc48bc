// The debugger's inode files, inode read and write, and the inode
// commands (DbInode.h).
#include "qx/debug/DbInode.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/debug/DbFormat.h"
#include "qx/debug/DbSector.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The summary lines are sent in batches: the text buffer is printed once
// it holds FlushAt bytes, which leaves room for the longest line.
const int SummaryBufLen = 4000;
const int SummaryFlushAt = 3744;

// The debugger shows what the disk holds, damaged or not: its reads take
// every record as it is.
Errno acceptAll(const char *, void *)
{
  return E_OK;
}

int inodeSectors(const StripeGroup *sgP)
{
  const int n = sgP->sgDesc.inodeSize / dbSectorSize(sgP);
  return n > 0 ? n : 1;
}

bool inRange(int fd, const StripeGroup *sgP, int inodeNum, const char *format)
{
  if (inodeNum >= 0 && inodeNum < sgP->sgDesc.nInodes)
    return true;
  (void)cprintf(fd, 0, 0, format, inodeNum, sgP->sgDesc.nInodes);
  return false;
}

// Where the record of inodeNum lies: the inode file's block address moved
// on to the record.  The file's read lock covers the look-up.
Errno recordAddr(LLOpenFile *fileP, int inodeNum, int sectorsPerRecord, RepDiskAddr *daP)
{
  if (fileP->recordsPerBlock <= 0)
    return E_INVAL;
  fileP->readLockAcquire();
  Errno err = fileP->getBlockAddr(inodeNum / fileP->recordsPerBlock, daP, LLOpenFile::gbaCachedOnly);
  fileP->readLockRelease();
  if (err == E_WOULDBLOCK)
    err = fileP->getBlockAddr(inodeNum / fileP->recordsPerBlock, daP, LLOpenFile::gbaMayRead);
  if (err == E_OK && !daP->isOK())
    err = E_HOLE;
  if (err == E_OK && fileP->recordsPerBlock > 1)
    daP->incSectorAddress(static_cast<int64_t>(inodeNum % fileP->recordsPerBlock) * sectorsPerRecord);
  return err;
}

}  // namespace

int initInode0Files(int fd, StripeGroup *sgP, inode0_file_info *tableP)
{
  for (int i = 0; i < MaxInode0Files; i++)
    tableP[i] = inode0_file_info();
  tableP[0].snapId = 0;
  int count = 1;
  int n = sgP->sgDesc.nSGSnapItems;
  if (n >= MaxInode0Files)
  {
    (void)cprintf(fd, 0, 0, "SGDesc has %d snapItems, max of %d allowed\n", n, MaxInode0Files - 1);
    n = MaxInode0Files - 1;
  }
  for (int i = 0; i < n; i++)
  {
    SGSnapId id = 0;
    RepDiskAddr da;
    if (sgP->getSnapIdViaIndex(i, &id, &da) != E_OK)
      continue;
    tableP[count].snapId = id;
    tableP[count].inode0DA = da;
    count++;
  }
  return count;
}

LLOpenFile *getInode0FileP(int count, inode0_file_info *tableP, int fd, StripeGroup *sgP, int snapId)
{
  inode0_file_info *rP = nullptr;
  for (int i = 0; i < count && rP == nullptr; i++)
    if (tableP[i].snapId == snapId)
      rP = &tableP[i];
  if (rP == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Failed to locate inode file for snap %d\n", snapId);
    return nullptr;
  }
  if (rP->fileP != nullptr)
    return rP->fileP;
  Errno err = E_OK;
  // The file system's own inode files where it is open here: the active
  // one with the file system, a snapshot's with the stripe group.  A
  // second object over the same file would share its cached blocks.
  if (sgP->fsP.get() != nullptr)
  {
    LLOpenFile *fileP =
      snapId == 0 ? InodeToOpenFile(sgP, 0, snapId, 1, &err) : sgP->getSnapshotFileP(snapId, 1, &err);
    if (fileP != nullptr)
    {
      rP->fileP = fileP;
      rP->owned = 0;
      return fileP;
    }
    (void)cprintf(fd, 0, 0, "Error creating inode file for snap %d, rc=%d\n", snapId, err != E_OK ? err : E_NOENT);
    return nullptr;
  }
  err = E_OK;
  LLOpenFile *fileP = new LLOpenFile(sgP, &err);
  if (fileP == nullptr || err != E_OK)
  {
    (void)cprintf(fd, 0, 0, "Error creating inode file for snap %d, rc=%d\n", snapId, fileP == nullptr ? E_NOMEM : err);
    delete fileP;
    return nullptr;
  }
  err = fileP->open(0, snapId, sgP->sgDesc.inodeSize, snapId == 0 ? nullptr : &rP->inode0DA);
  if (err != E_OK)
  {
    (void)cprintf(fd, 0, 0, "Cannot open inode file for snap %d, rc=%d\n", snapId, err);
    delete fileP;
    return nullptr;
  }
  rP->fileP = fileP;
  rP->owned = 1;
  return fileP;
}

void freeInode0Files(int count, inode0_file_info *tableP)
{
  for (int i = 0; i < count; i++)
  {
    inode0_file_info &r = tableP[i];
    if (!r.owned)
      continue;
    delete r.fileP;
    r.fileP = nullptr;
    r.owned = 0;
    r.inode0DA.broken = 0;
    r.inode0DA.nValidDiskAddrs = 0;
  }
}

Errno ReadInode(int fd, StripeGroup *sgP, int inodeNum, int snapId, int quiet, Buffer *bufP, RepDiskAddr *daP,
                int count, inode0_file_info *tableP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (!inRange(fd, sgP, inodeNum, "Inode number %d out of range [0..%d]\n"))
    return E_NOENT;
  LLOpenFile *fileP = getInode0FileP(count, tableP, fd, sgP, snapId);
  if (fileP == nullptr)
    return 228;
  if (inodeNum == 0 && snapId == 0)
  {
    Errno err = sgP->readRepDA(d.inode0Addr, inodeSectors(sgP), bufP, 0, dbAcceptAll, nullptr);
    if (err != E_OK)
      (void)cprintf(fd, 0, 0, "Error %d reading inode 0\n", err);
    else
      *daP = d.inode0Addr;
    return err;
  }
  LLCachedRecAddr recda;
  Errno err = fileP->readRecord(inodeNum, bufP, 0, d.inodeSize, acceptAll, nullptr, &recda);
  if (err == E_OK && recda.recDA.isOK())
    *daP = recda.recDA;
  else if (err == E_OK)
    err = E_HOLE;
  if (err == E_HOLE)
  {
    if (!quiet)
      (void)cprintf(fd, 0, 0, "HOLE found for inode %d in inode0 file for snap %d\n", inodeNum, snapId);
  }
  else if (err != E_OK)
    (void)cprintf(fd, 0, 0, "Error %d reading inode %d snap %d\n", err, inodeNum, snapId);
  return err;
}

Errno WriteInode(int fd, StripeGroup *sgP, int inodeNum, int snapId, Buffer *bufP, int count,
                 inode0_file_info *tableP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (inodeNum < 0 || inodeNum >= d.nInodes)
  {
    (void)cprintf(fd, 0, 0, "Inode number out of range\n");
    return E_NOENT;
  }
  LLOpenFile *fileP = getInode0FileP(count, tableP, fd, sgP, snapId);
  if (fileP == nullptr)
    return 228;
  // The image goes out as the command made it: the inode file's own
  // write would seal it again and refuse what a test means to damage.
  RepDiskAddr da;
  Errno err = E_OK;
  if (inodeNum == 0 && snapId == 0)
    da = d.inode0Addr;
  else
    err = recordAddr(fileP, inodeNum, inodeSectors(sgP), &da);
  for (int r = 0; err == E_OK && r < da.nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
    if (!dbWritable(fd, sgP, da.da[r], inodeSectors(sgP)))
      err = 19;  // no such device
  if (err == E_OK)
    err = sgP->writeRepDA(da, inodeSectors(sgP), bufP, 0);
  if (err != E_OK && inodeNum == 0 && snapId == 0)
    (void)cprintf(fd, 0, 0, "Error %d writing inode 0\n", err);
  else if (err != E_OK)
    (void)cprintf(fd, 0, 0, "Error %d writing inode %d snap %d\n", err, inodeNum, snapId);
  return err;
}

void DoInode(int fd, int inodeNum, int snapId, DiskAddr96 da, StripeGroup *sgP, int terse, int count,
             inode0_file_info *tableP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  Buffer *bufP = newDbBuffer(d.inodeSize, DbBufInode);
  if (bufP == nullptr)
    return;
  memset(dataOf(bufP), 0, d.inodeSize);
  RepDiskAddr from;
  Errno err = E_OK;
  if (inodeNum == -1)
  {
    (void)cprintf(fd, 0, 0, "Reading inode in sector %d:%lld\n", shownDiskNum(da),
                  static_cast<long long>(da.getSector()));
    err = sgP->readDA(da, inodeSectors(sgP), bufP, 0);
    if (err != E_OK)
      (void)cprintf(fd, 0, 0, "RC=%d reading sector %d:%lld\n", err, shownDiskNum(da),
                    static_cast<long long>(da.getSector()));
    from.nValidDiskAddrs = 1;
    from.da[0] = da;
  }
  else
    err = ReadInode(fd, sgP, inodeNum, snapId, 0, bufP, &from, count, tableP);
  if (err == E_OK)
    DumpInode(fd, inodeNum, snapId, &d, terse, dataOf(bufP), from);
  delete bufP;
}

void DoVinode(int fd, int *firstP, int snapId, StripeGroup *sgP, int terse, int last, int summary, int count,
              inode0_file_info *tableP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (last < 0 || last >= d.nInodes)
    last = d.nInodes - 1;
  const int first = *firstP;
  if (first < -1 || first > last)
  {
    (void)cprintf(fd, 0, 0, "Inode number %d is out of range\n", first);
    if (first >= 1)
      *firstP = first - 1;
    return;
  }
  Buffer *bufP = newDbBuffer(d.fullBlockSize > d.inodeSize ? d.fullBlockSize : d.inodeSize, DbBufInode);
  if (bufP == nullptr)
    return;
  char *textP = nullptr;
  if (summary)
  {
    textP = static_cast<char *>(malloc(SummaryBufLen));
    if (textP == nullptr)
    {
      delete bufP;
      return;
    }
    textP[0] = '\0';
    (void)cprintf(fd, 0, 0,
                  "    inode       gen    uid    gid       size      space     mode nlink      atime               "
                  "mtime               ctime        flags\n");
  }
  char *cursor = textP;
  int n = first < 0 ? 0 : first;
  int at = last;
  for (; n <= last; n++)
  {
    RepDiskAddr from;
    Errno err = ReadInode(fd, sgP, n, snapId, 1, bufP, &from, count, tableP);
    if (err == E_HOLE && snapId != 0)
      continue;
    if (err != E_OK)
    {
      at = n;
      break;
    }
    const Inode *ip = reinterpret_cast<const Inode *>(dataOf(bufP));
    if (IB_status.get(ip->statusLevel) == INODE_DELETED)
      continue;
    if (!summary)
      DumpInode(fd, n, snapId, &d, terse, dataOf(bufP), from);
    else
    {
      if (cursor - textP >= SummaryFlushAt)
      {
        (void)cprintf(fd, 0, 0, "%s", textP);
        cursor = textP;
        *cursor = '\0';
      }
      DumpInodeSummary(n, &d, dataOf(bufP), &cursor);
    }
  }
  *firstP = at;
  if (textP != nullptr)
  {
    if (cursor != textP)
      (void)cprintf(fd, 0, 0, "%s", textP);
    free(textP);
  }
  delete bufP;
}
