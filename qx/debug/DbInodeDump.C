// The debugger's inode displays: one inode in full, and the summary line
// of the range listing (DbInode.h).
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/debug/DbFormat.h"
#include "qx/debug/DbInode.h"
#include "qx/fs/format/Inode.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

const char *levelText(int level)
{
  switch (level)
  {
    case 0: return "  indirectionLevel=INODE";
    case 1: return "  indirectionLevel=DIRECT";
    case 2: return "  indirectionLevel=INDIRECT";
    default: return nullptr;
  }
}

const char *statusText(int status)
{
  switch (status)
  {
    case INODE_USERFILE: return " status=USERFILE\n";
    case INODE_DELETED: return " status=DELETED\n";
    case INODE_RESERVED: return " status=RESERVED\n";
    case INODE_LOGFILE: return " status=LOGFILE\n";
    default: return nullptr;
  }
}

struct FlagWord
{
  bool set;
  const char *text;
};

// The health flags in the order both displays print them.
void flagWords(const Inode *ip, FlagWord out[6])
{
  out[0] = {IB_exposed.get(ip->flagBits) != 0, " exposed"};
  out[1] = {IB_illReplicated.get(ip->flagBits) != 0, " illReplicated"};
  out[2] = {IB_illPlaced.get(ip->placeBits) != 0, " illPlaced"};
  out[3] = {IB_unbalanced.get(ip->flagBits) != 0, " unbalanced"};
  out[4] = {IB_dataUpdateMiss.get(ip->flagBits) != 0, " dataUpdateMiss"};
  out[5] = {IB_metaUpdateMiss.get(ip->flagBits) != 0, " metaUpdateMiss"};
}

void printTime(int fd, const char *name, const Be32 &secs, const Be32 &nsecs)
{
  char text[32] = "\n";
  const time_t t = static_cast<time_t>(secs.get());
  if (ctime_r(&t, text) == nullptr)
    strcpy(text, "\n");
  (void)cprintf(fd, 0, 0, "  %s=%d.%09d: %s", name, static_cast<int>(secs.get()), static_cast<int>(nsecs.get()), text);
}

}  // namespace

void DumpInode(int fd, int inodeNum, int snapId, const StripeGroupDesc *descP, int terse, const char *imageP,
               const RepDiskAddr &da)
{
  const Inode *ip = reinterpret_cast<const Inode *>(imageP);
  const int perBlock = descP->inodesPerBlock > 0 ? descP->inodesPerBlock : 1;
  (void)cprintf(fd, 0, 0, "Inode %d snap %d (index %d in block %d):\n", inodeNum, snapId, inodeNum % perBlock,
                inodeNum / perBlock);
  (void)cprintf(fd, 0, 0, "  Inode address:");
  for (int r = 0; r < da.nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
    (void)cprintf(fd, 0, 0, " %d:%lld", shownDiskNum(da.da[r]), static_cast<long long>(da.da[r].getSector()));
  (void)cprintf(fd, 0, 0, "\n");
  const int level = IB_indirectionLevel.get(ip->statusLevel);
  const int status = IB_status.get(ip->statusLevel);
  if (levelText(level) != nullptr)
    (void)cprintf(fd, 0, 0, "%s", levelText(level));
  else
    (void)cprintf(fd, 0, 0, "  indirectionLevel=%d", level);
  if (statusText(status) != nullptr)
    (void)cprintf(fd, 0, 0, "%s", statusText(status));
  else
    (void)cprintf(fd, 0, 0, " status=%d\n", status);
  (void)cprintf(fd, 0, 0, "  objectVersion=%lld generation=0x%X nlink=%d\n",
                static_cast<long long>(ip->objectVersion.get()), ip->generation.get(), ip->nlink.get());
  char mode[ModeTextLen];
  (void)cprintf(fd, 0, 0, "  owner uid=%d gid=%d mode=0%o: %s\n", static_cast<int>(ip->uid.get()),
                static_cast<int>(ip->gid.get()), ip->mode.get(), pmode(ip->mode.get(), mode));
  FlagWord flags[6];
  flagWords(ip, flags);
  bool any = false;
  for (const FlagWord &f : flags)
    any = any || f.set;
  if (any)
  {
    (void)cprintf(fd, 0, 0, "  flags set:");
    for (const FlagWord &f : flags)
      if (f.set)
        (void)cprintf(fd, 0, 0, "%s", f.text);
    (void)cprintf(fd, 0, 0, "\n");
  }
  if ((ip->mode.get() & 0xF000u) == 0x4000u)
    (void)cprintf(fd, 0, 0, "  dirMaxHashLevel=%d\n", IB_dirMaxHashLevel.get(ip->hashBits));
  const int code = IB_fblockSize.get(ip->flagBits);
  (void)cprintf(fd, 0, 0, "  blocksize code=%d (%d subblocks)\n", code, 1 << code);
  (void)cprintf(fd, 0, 0, "  lastBlockSubblocks=%d\n", ip->lastBlockSubblocks);
  const uint32_t stored = ip->checksum.get();
  const uint32_t computed = CalcChecksum(imageP, descP->inodeSize, 12);
  (void)cprintf(fd, 0, 0, "  checksum=0x%08X is ", stored);
  if (stored == computed)
    (void)cprintf(fd, 0, 0, "Valid\n");
  else if (stored == NoChecksumWord)
    (void)cprintf(fd, 0, 0, "OVERRIDE\n");
  else
    (void)cprintf(fd, 0, 0, "INVALID (computed checksum=0x%08X)\n", computed);
  (void)cprintf(fd, 0, 0, "  fileSize=%lld nFullBlocks=%lld\n", static_cast<long long>(ip->fileSize.get()),
                static_cast<long long>(ip->nFullBlocks.get()));
  (void)cprintf(fd, 0, 0, "  currentMetadataReplicas=%d maxMetadataReplicas=%d\n", ip->currentMetadataReplicas,
                ip->maxMetadataReplicas);
  (void)cprintf(fd, 0, 0, "  currentDataReplicas=%d maxDataReplicas=%d\n", ip->currentDataReplicas,
                ip->maxDataReplicas);
  printTime(fd, "atime", ip->atimeSecs, ip->atimeNsecs);
  printTime(fd, "mtime", ip->mtimeSecs, ip->mtimeNsecs);
  printTime(fd, "ctime", ip->ctimeSecs, ip->ctimeNsecs);
  (void)cprintf(fd, 0, 0, "  fileModifiedSnapId %d dataCopiedSnapId %d\n",
                static_cast<int>(ip->fileModifiedSnapId.get()), static_cast<int>(ip->dataCopiedSnapId.get()));
  (void)cprintf(fd, 0, 0, "  access acl=%u  default acl=%u\n", ip->extendedAcl.get(), ip->defaultAcl.get());
  const char *varP = imageP + Inode::getHeaderLen(descP);
  if (InodeModeIsDevice(ip->mode.get()))
  {
    Be32 dev;
    memcpy(static_cast<void *>(&dev), varP, sizeof dev);
    (void)cprintf(fd, 0, 0, "  device major=%d, minor=%d\n", static_cast<int>(dev.get() >> 16),
                  static_cast<int>(dev.get() & 0xFFFF));
  }
  (void)cprintf(fd, 0, 0, "  dmEventListSummary=%d, dmOpaqueAttrSummary=%d\n",
                IB_dmEventListSummary.get(ip->summaryBits), IB_dmOpaqueAttrSummary.get(ip->summaryBits));
  (void)cprintf(fd, 0, 0, "  dmReadEventSummary=%d, dmWriteEventSummary=%d, dmTruncateEventSummary=%d\n",
                IB_dmReadEventSummary.get(ip->summaryBits), IB_dmWriteEventSummary.get(ip->summaryBits),
                IB_dmTruncateEventSummary.get(ip->summaryBits));
  (void)cprintf(fd, 0, 0, "  dmOpaqueAttr1=%d, dmOpaqueAttr2=%d\n", IB_dmOpaqueAttr1.get(ip->placeBits),
                IB_dmOpaqueAttr2.get(ip->placeBits));
  (void)cprintf(fd, 0, 0, "  hasXAttr=%d\n", IB_hasXAttr.get(ip->summaryBits));
  (void)cprintf(fd, 0, 0, "  sanHyperAllocated=%d\n", IB_sanHyperAllocated.get(ip->summaryBits));
  (void)cprintf(fd, 0, 0, "  dataPoolIndex=%d\n", ip->dataPoolIndex);
  (void)cprintf(fd, 0, 0, "  filesetId=%d, filesetRoot=%d, noSnapRestore=%d\n", static_cast<int>(ip->filesetId.get()),
                IB_filesetRoot.get(ip->hashBits), IB_noSnapRestore.get(ip->hashBits));
  if (level >= 1)
  {
    (void)cprintf(fd, 0, 0, "  Disk pointers:\n");
    DiskAddrContainer dac;
    dac.init(const_cast<Inode *>(ip), descP);
    DumpDiskAddrs(fd, dac, descP->getDiskAddrsPerInode(), terse);
  }
}

void DumpInodeSummary(int inodeNum, const StripeGroupDesc *descP, const char *imageP, char **cursorP)
{
  const Inode *ip = reinterpret_cast<const Inode *>(imageP);
  char *p = *cursorP;
  // The caller leaves well over the longest line free.
  const size_t room = 256;
  int n = snprintf(p, room, "%9d %9d %6d %6d %10lld", inodeNum, static_cast<int>(ip->generation.get()),
                   static_cast<int>(ip->uid.get()), static_cast<int>(ip->gid.get()),
                   static_cast<long long>(ip->fileSize.get()));
  const int code = IB_fblockSize.get(ip->flagBits);
  const int64_t fileBlock = static_cast<int64_t>(descP->subblockSize) << code;
  int64_t space = 0;
  if (static_cast<int64_t>(ip->fileSize.get()) > 0)
  {
    const int64_t full = static_cast<int64_t>(ip->nFullBlocks.get());
    if (full > 0)
      space = full * fileBlock;
    const int last = ip->lastBlockSubblocks;
    if (last != 0 && (last >> code) == 0)
      space += static_cast<int64_t>(last) * descP->subblockSize * (ip->currentDataReplicas == 2 ? 2 : 1);
  }
  char mode[ModeTextLen];
  auto add = [&](const char *fmt, auto... args) {
    if (n >= 0 && static_cast<size_t>(n) < room)
      n += snprintf(p + n, room - n, fmt, args...);
  };
  add(" %10lld %s", static_cast<long long>(space), pmode(ip->mode.get(), mode));
  add(" %d %9d.%09d %9d.%09d %9d.%09d", ip->nlink.get(), static_cast<int>(ip->atimeSecs.get()),
      static_cast<int>(ip->atimeNsecs.get()), static_cast<int>(ip->mtimeSecs.get()),
      static_cast<int>(ip->mtimeNsecs.get()), static_cast<int>(ip->ctimeSecs.get()),
      static_cast<int>(ip->ctimeNsecs.get()));
  if (ip->currentMetadataReplicas > 1)
    add("%s", " replmeta");
  if (ip->currentDataReplicas > 1)
    add("%s", " repldata");
  if (InodeModeIsDevice(ip->mode.get()))
  {
    Be32 dev;
    memcpy(static_cast<void *>(&dev), imageP + Inode::getHeaderLen(descP), sizeof dev);
    add(" device=%d,%d", static_cast<int>(dev.get() >> 16), static_cast<int>(dev.get() & 0xFFFF));
  }
  const int level = IB_indirectionLevel.get(ip->statusLevel);
  if (level >= 2)
    add(" ind=%d", level);
  if (code != 5)
    add(" blk=%d", static_cast<int>(fileBlock));
  if (ip->fileModifiedSnapId.get() != 0)
    add(" modsnap=%d", static_cast<int>(ip->fileModifiedSnapId.get()));
  add(" poolIndex=%d", ip->dataPoolIndex);
  switch (IB_status.get(ip->statusLevel))
  {
    case INODE_USERFILE: break;
    case INODE_DELETED: add("%s", " deleted"); break;
    case INODE_RESERVED: add("%s", " reserved"); break;
    case INODE_LOGFILE: add("%s", " logfile"); break;
    default: add(" unknown=%d", IB_status.get(ip->statusLevel)); break;
  }
  FlagWord flags[6];
  flagWords(ip, flags);
  for (const FlagWord &f : flags)
    if (f.set)
      add("%s", f.text);
  add("%s", "\n");
  if (n > 0)
    *cursorP = p + (static_cast<size_t>(n) < room ? n : room - 1);
}
