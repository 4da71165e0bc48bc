// The fault injector's inode reader and printouts, and its metadata and
// inode map menus (Infect.h).
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/debug/DbFormat.h"
#include "qx/debug/DbSector.h"
#include "qx/debug/Infect.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int MenuLineLen = 1024;

const char MetaUsage[] =
    "\n"
    "Metadata commands:\n"
    " fb [+|-]newValue              - change number of full blocks\n"
    " fs [+|-]newValue              - change file size\n"
    " sb [+|-]newValue              - change number of last block subblocks\n"
    " cksm                          - create an invalid checksum\n"
    " indlvl Direct|Indirect|Inode  - change indirection level\n"
    " gen newValue                  - change the inode generation\n"
    " link newValue                 - change the inode nlink\n"
    " show                          - display the inode\n"
    " commit                        - write changes to disk\n"
    " quit or q                     - done changing metadata information\n";

const char ImapUsageText[] =
    "Inode Map Commands \n"
    "  show inode#| set inode# new_value: 0 InodeUsed\n"
    "                                     1 ToBeDeleted\n"
    "                                     2 BeingCreated\n"
    "                                     3 InodeFree\n";

const char *const StateNames[] = {"InodeUsed", "ToBeDeleted", "BeingCreated", "InodeFree"};

// The inode file: the file system's own where it is open here (a second
// object over it would share its cached blocks), else one of the
// caller's, which *ownP then holds.
LLOpenFile *inodeFile(int fd, StripeGroup *sgP, LLOpenFile **ownP)
{
  *ownP = nullptr;
  Errno err = E_OK;
  if (sgP->fsP.get() != nullptr)
  {
    LLOpenFile *fileP = InodeToOpenFile(sgP, 0, 0, 1, &err);
    if (fileP == nullptr)
      (void)cprintf(fd, 0, 0, "Error accessing inode file\n");
    return fileP;
  }
  LLOpenFile *fileP = new LLOpenFile(sgP, &err);
  if (fileP == nullptr || err != E_OK)
  {
    (void)cprintf(fd, 0, 0, "Error accessing inode file\n");
    delete fileP;
    return nullptr;
  }
  if ((err = fileP->open(0, 0, sgP->sgDesc.inodeSize, nullptr)) != E_OK)
  {
    (void)cprintf(fd, 0, 0, "Cannot open inode file, rc=%d\n", err);
    delete fileP;
    return nullptr;
  }
  *ownP = fileP;
  return fileP;
}

Errno acceptAll(const char *, void *)
{
  return E_OK;
}

int inodeSectors(const StripeGroup *sgP)
{
  const int n = sgP->sgDesc.inodeSize / dbSectorSize(sgP);
  return n > 0 ? n : 1;
}

// The inode's map state into *stateP: 0, or why not (printed by caller).
Errno mapState(StripeGroup *sgP, int inodeNum, int *stateP, InodeAllocSegment **segPP, int32_t *bitP)
{
  FileSystem *fsP = sgP->fsP.get();
  SGInodeMap *mapP = fsP != nullptr ? fsP->inodeMapP : nullptr;
  if (mapP == nullptr)
    return E_NOENT;
  Errno err = mapP->locate(inodeNum, segPP, bitP);
  if (err == E_OK && ((*segPP) == nullptr || (*segPP)->mapP == nullptr))
    err = E_NOENT;
  FatBit v = 0;
  if (err == E_OK)
    err = (*segPP)->mapP->getValue(*bitP, &v);
  *stateP = v;
  return err;
}

}  // namespace

namespace infect
{

void metaUsage(int fd)
{
  (void)cprintf(fd, 0, 0, "%s", MetaUsage);
}

void ImapUsage(int fd)
{
  (void)cprintf(fd, 0, 0, "%s", ImapUsageText);
}

Errno readInode(int fd, int inodeNum, Buffer *bufP, StripeGroup *sgP, LLCachedRecAddr *recdaP)
{
  LLOpenFile *ownP = nullptr;
  LLOpenFile *fileP = inodeFile(fd, sgP, &ownP);
  if (fileP == nullptr)
    return E_INVAL;
  Errno err = E_OK;
  if (inodeNum < 0 || inodeNum >= sgP->sgDesc.nInodes)
  {
    (void)cprintf(fd, 0, 0, "Inode number out of range\n");
    err = E_INVAL;
  }
  else
  {
    if (inodeNum == 0)
      err = sgP->readRepDA(sgP->sgDesc.inode0Addr, inodeSectors(sgP), bufP, 0, dbAcceptAll, nullptr);
    else
      err = fileP->readRecord(inodeNum, bufP, 0, sgP->sgDesc.inodeSize, acceptAll, nullptr, recdaP);
    if (err != E_OK)
      (void)cprintf(fd, 0, 0, "Error %d reading inode %d\n", err, inodeNum);
  }
  // The record's address stays valid without the file: it is a copy.
  if (recdaP != nullptr && recdaP->llfP.get() != nullptr)
  {
    const RepDiskAddr da = recdaP->recDA;
    recdaP->detach();
    recdaP->recDA = da;
  }
  delete ownP;
  return err;
}

void DumpDiskAddrs(int fd, const DiskAddrContainer &dac, int count)
{
  int printed = 0;
  for (int i = 0; i < count; i++)
  {
    const DiskAddr96 da = dac[i];
    if (da == *DiskAddr96::invalidDiskAddrP)
      continue;
    if (da == *DiskAddr96::brokenDiskAddrP)
      (void)cprintf(fd, 0, 0, " %4d: (broken)", i);
    else
      (void)cprintf(fd, 0, 0, " %4d: %s%d:%-6lld", i,
                    !da.isMarker() && (da.diskNum.get() & DA_FLAG_PREALLOC) != 0 ? "P " : "", shownDiskNum(da),
                    static_cast<long long>(da.getSector()));
    if (++printed % 5 == 0)
      (void)cprintf(fd, 0, 0, "\n");
  }
  if (printed % 5 != 0)
    (void)cprintf(fd, 0, 0, "\n");
}

void prtInode(int fd, const char *imageP, StripeGroup *sgP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const Inode *ip = reinterpret_cast<const Inode *>(imageP);
  const int level = IB_indirectionLevel.get(ip->statusLevel);
  const int status = IB_status.get(ip->statusLevel);
  static const char *const levels[] = {"  indirectionLevel=INODE", "  indirectionLevel=DIRECT",
                                       "  indirectionLevel=INDIRECT"};
  if (level <= 2)
    (void)cprintf(fd, 0, 0, "%s", levels[level]);
  else
    (void)cprintf(fd, 0, 0, "  indirectionLevel=%d", level);
  switch (status)
  {
    case INODE_DELETED: (void)cprintf(fd, 0, 0, " status=DELETED\n"); break;
    case INODE_USERFILE: (void)cprintf(fd, 0, 0, " status=USERFILE\n"); break;
    case INODE_RESERVED: (void)cprintf(fd, 0, 0, " status=RESERVED\n"); break;
    case INODE_LOGFILE: (void)cprintf(fd, 0, 0, " status=LOGFILE\n"); break;
    default: (void)cprintf(fd, 0, 0, " status=%d\n", status); break;
  }
  const struct
  {
    bool set;
    const char *text;
  } flags[] = {{IB_exposed.get(ip->flagBits) != 0, " exposed"},
               {IB_illReplicated.get(ip->flagBits) != 0, " illReplicated"},
               {IB_illPlaced.get(ip->placeBits) != 0, " illPlaced"},
               {IB_unbalanced.get(ip->flagBits) != 0, " unbalanced"},
               {IB_dataUpdateMiss.get(ip->flagBits) != 0, " dataUpdateMiss"},
               {IB_metaUpdateMiss.get(ip->flagBits) != 0, " metaUpdateMiss"}};
  bool any = false;
  for (const auto &f : flags)
    any = any || f.set;
  if (any)
  {
    (void)cprintf(fd, 0, 0, "  flags set:");
    for (const auto &f : flags)
      if (f.set)
        (void)cprintf(fd, 0, 0, "%s", f.text);
    (void)cprintf(fd, 0, 0, "\n");
  }
  if ((ip->mode.get() & 0xF000u) == 0x4000u)
    (void)cprintf(fd, 0, 0, "  dirMaxHashLevel=%d\n", IB_dirMaxHashLevel.get(ip->hashBits));
  const int code = IB_fblockSize.get(ip->flagBits);
  (void)cprintf(fd, 0, 0, "  blocksize code=%d (%d subblocks)\n", code, 1 << code);
  (void)cprintf(fd, 0, 0, "  lastBlockSubblocks=%d\n", ip->lastBlockSubblocks);
  (void)cprintf(fd, 0, 0, "  checksum=0x%08X\n", ip->checksum.get());
  (void)cprintf(fd, 0, 0, "  fileSize=%lld nFullBlocks=%lld\n", static_cast<long long>(ip->fileSize.get()),
                static_cast<long long>(ip->nFullBlocks.get()));
  (void)cprintf(fd, 0, 0, "  currentMetadataReplicas=%d maxMetadataReplicas=%d\n", ip->currentMetadataReplicas,
                ip->maxMetadataReplicas);
  (void)cprintf(fd, 0, 0, "  currentDataReplicas=%d maxDataReplicas=%d\n", ip->currentDataReplicas,
                ip->maxDataReplicas);
  const struct
  {
    const char *name;
    uint32_t secs, nsecs;
  } times[] = {{"atime", ip->atimeSecs.get(), ip->atimeNsecs.get()},
               {"mtime", ip->mtimeSecs.get(), ip->mtimeNsecs.get()},
               {"ctime", ip->ctimeSecs.get(), ip->ctimeNsecs.get()}};
  for (const auto &t : times)
  {
    char text[32] = "\n";
    const time_t s = static_cast<time_t>(t.secs);
    if (ctime_r(&s, text) == nullptr)
      strcpy(text, "\n");
    (void)cprintf(fd, 0, 0, "  %s=%d.%09d: %s", t.name, static_cast<int>(t.secs), static_cast<int>(t.nsecs), text);
  }
  (void)cprintf(fd, 0, 0, "  owner uid=%d gid=%d mode=0%o\n", static_cast<int>(ip->uid.get()),
                static_cast<int>(ip->gid.get()), ip->mode.get());
  (void)cprintf(fd, 0, 0, "  access acl=%d  default acl=%d\n", static_cast<int>(ip->extendedAcl.get()),
                static_cast<int>(ip->defaultAcl.get()));
  (void)cprintf(fd, 0, 0, "  nlink=%d\n", ip->nlink.get());
  (void)cprintf(fd, 0, 0, "  objectVersion=%lld generation=%d\n", static_cast<long long>(ip->objectVersion.get()),
                static_cast<int>(ip->generation.get()));
  if (InodeModeIsDevice(ip->mode.get()))
  {
    Be32 dev;
    memcpy(static_cast<void *>(&dev), imageP + Inode::getHeaderLen(&d), sizeof dev);
    (void)cprintf(fd, 0, 0, "  device major=%d, minor=%d\n", static_cast<int>(dev.get() >> 16),
                  static_cast<int>(dev.get() & 0xFFFF));
  }
  (void)cprintf(fd, 0, 0, "  dataPoolIndex=%d\n", ip->dataPoolIndex);
  (void)cprintf(fd, 0, 0, "  filesetId=%d, filesetRoot=%d, noSnapRestore=%d\n", static_cast<int>(ip->filesetId.get()),
                IB_filesetRoot.get(ip->hashBits), IB_noSnapRestore.get(ip->hashBits));
  if (level != 0)
  {
    (void)cprintf(fd, 0, 0, "  Disk pointers:\n");
    DiskAddrContainer dac;
    dac.init(const_cast<Inode *>(ip), &d);
    DumpDiskAddrs(fd, dac, d.getDiskAddrsPerInode());
  }
}

void DoInode(int fd, int inodeNum, StripeGroup *sgP, int withState)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  Buffer *bufP = newDbBuffer(d.inodeSize, DbBufInode);
  if (bufP == nullptr)
    return;
  LLCachedRecAddr recda;
  if (readInode(fd, inodeNum, bufP, sgP, &recda) == E_OK)
  {
    const RepDiskAddr &da = inodeNum == 0 ? d.inode0Addr : recda.recDA;
    const int perBlock = d.inodesPerBlock > 0 ? d.inodesPerBlock : 1;
    if (inodeNum == 0)
      (void)cprintf(fd, 0, 0, "Inode 0:\n");
    else
      (void)cprintf(fd, 0, 0, "Inode %d (index %d in block %d):\n", inodeNum, inodeNum % perBlock,
                    inodeNum / perBlock);
    (void)cprintf(fd, 0, 0, "  Inode address:");
    for (int r = 0; r < da.nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
      (void)cprintf(fd, 0, 0, " %d:%lld", shownDiskNum(da.da[r]), static_cast<long long>(da.da[r].getSector()));
    (void)cprintf(fd, 0, 0, "\n");
    prtInode(fd, dataOf(bufP), sgP);
    if (withState)
    {
      int state = 0;
      InodeAllocSegment *segP = nullptr;
      int32_t bit = 0;
      Errno err = mapState(sgP, inodeNum, &state, &segP, &bit);
      if (err == E_OK)
        (void)cprintf(fd, 0, 0, "Inode status: %s\n", state >= 0 && state <= 3 ? StateNames[state] : "Error");
      else
        (void)cprintf(fd, 0, 0, "Error %d reading inode status\n", err);
    }
  }
  delete bufP;
}

}  // namespace infect
