// The patch command's directory entry form (DbPatchDir.h).  The block is
// changed on disk below the file layer, as the debugger's other writes
// are: that is sound only while no node has the file system mounted,
// whose directory caches would not see it, so a mounted file system is
// refused.
#include "qx/debug/DbPatchDir.h"

#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/debug/DbFormat.h"
#include "qx/debug/DbInode.h"
#include "qx/debug/DbNumbers.h"
#include "qx/debug/DbPatch.h"
#include "qx/debug/DbSector.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// Whether some node has the file system mounted, by the manager's list.
bool mountedSomewhere(StripeGroup *sgP)
{
  if (sgP->mountedHere)
    return true;
  SGMgrData *mgrP = sgP->sgMgrDataP;
  bool mounted = false;
  if (mgrP == nullptr)
    return false;
  // The mutex is held whatever the answer.
  if (mgrP->acquireMgrMutex() == E_OK)
  {
    const NodeEntry *eP = mgrP->mounts.entries.get();
    for (int i = 0; eP != nullptr && i < mgrP->mounts.count; i++)
      if ((eP[i].value & 0x7) != 0)
        mounted = true;
  }
  mgrP->releaseMgrMutex();
  return mounted;
}

struct DirBuffers
{
  Buffer *inodeP = nullptr;
  Buffer *blockP = nullptr;
  ~DirBuffers()
  {
    delete inodeP;
    delete blockP;
  }
};

// Block 0 of the directory at ip read into bP->blockP from its first
// readable replica; its replicas in *daP.  False with the reason printed.
bool readBlock0(int fd, StripeGroup *sgP, int dir, const Inode *ip, DirBuffers *bP, RepDiskAddr *daP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const int r = ip->maxDataReplicas;
  if ((ip->mode.get() & 0xF000u) != 0x4000u || IB_indirectionLevel.get(ip->statusLevel) != INDIRECTION_DIRECT ||
      r < 1 || r > RepDiskAddr::MAX_REPLICAS)
  {
    (void)cprintf(fd, 0, 0, "Error accessing directory with inode %d\n", dir);
    return false;
  }
  DiskAddrContainer dac;
  dac.init(const_cast<Inode *>(ip), &d);
  daP->setNULL();
  for (int k = 0; k < r; k++)
  {
    const DiskAddr96 a = dac[k];
    if (a != *DiskAddr96::invalidDiskAddrP && a != *DiskAddr96::dittoDiskAddrP && a != *DiskAddr96::brokenDiskAddrP)
      daP->da[daP->nValidDiskAddrs++] = a;
  }
  const int sectors = d.subblocksPerDirBlock * d.sectorsPerSubblock;
  for (int k = 0; k < daP->nValidDiskAddrs; k++)
    if (sgP->readDA(daP->da[k], sectors, bP->blockP, 0) == E_OK)
      return true;
  (void)cprintf(fd, 0, 0, "Error accessing directory with inode %d\n", dir);
  return false;
}

// The entry named as the block stores it: its target and generation
// untouched by any fileset lookup, since the entry patched may be a
// junction that leads nowhere.
bool storedEntry(const Direct &view, const char *name, FileUID *uidP)
{
  char found[MAX_DIR_NAME + 1];
  int cursor = 0;
  while (view.getEntry(&cursor, uidP, found, nullptr) == E_OK)
    if (strcmp(found, name) == 0)
      return true;
  return false;
}

}  // namespace

void patchDir(int fd, StripeGroup *sgP, int snapId, const char *const w[7], int count, inode0_file_info *tableP)
{
  if (w[2] == nullptr || w[3] == nullptr || w[4] == nullptr || w[5] == nullptr)
  {
    DoPatchHelp(fd);
    return;
  }
  int dir = 0;
  int value = 0;
  if (!getInt(w[2], &dir) || !getInt(w[5], &value))
  {
    (void)cprintf(fd, 0, 0, "Invalid patch dir parameter: not a number.  Nothing written.\n");
    return;
  }
  (void)cprintf(fd, 0, 0, "Patching entry %s in directory %d\n", w[3], dir);
  const bool retarget = strcmp(w[4], "entryInodeNum") == 0;
  if (retarget)
    (void)cprintf(fd, 0, 0, "inodeNum is %d\n", value);
  else if (strcmp(w[4], "isJunction") == 0)
    (void)cprintf(fd, 0, 0, "isJunction is %d\n", value);
  else
  {
    (void)cprintf(fd, 0, 0, "unrecognized subcommand %s", w[4]);
    return;
  }
  if (mountedSomewhere(sgP))
  {
    (void)cprintf(fd, 0, 0, "Error locking inode %d\n", dir);
    (void)cprintf(fd, 0, 0, "The file system is mounted: unmount it everywhere to patch a directory.\n");
    return;
  }
  const StripeGroupDesc &d = sgP->sgDesc;
  const int bytes = d.subblocksPerDirBlock * d.subblockSize;
  DirBuffers bufs;
  if (bytes <= 0 || bytes > d.fullBlockSize || (bufs.inodeP = newDbBuffer(d.inodeSize, DbBufInode)) == nullptr ||
      (bufs.blockP = newDbBuffer(d.fullBlockSize, DbBufMetadata)) == nullptr)
    return;
  RepDiskAddr inodeDA;
  if (ReadInode(fd, sgP, dir, snapId, 0, bufs.inodeP, &inodeDA, count, tableP) != E_OK)
  {
    (void)cprintf(fd, 0, 0, "Error accessing inode %d\n", dir);
    return;
  }
  const Inode *ip = reinterpret_cast<const Inode *>(dataOf(bufs.inodeP));
  RepDiskAddr blockDA;
  if (!readBlock0(fd, sgP, dir, ip, &bufs, &blockDA))
    return;
  DirLayout layout;
  layout.init(&d, d.subblocksPerDirBlock);
  FileUID dirUid;
  dirUid.inodeNum = dir;
  dirUid.gen = ip->generation.gen;
  dirUid.filesetId = static_cast<int32_t>(ip->filesetId.get());
  Direct view;
  const uint32_t fold = foldName(w[3]);
  FileUID uid;
  DirEntryRef start = 0;
  int elen = 0;
  int merged = 0;
  int64_t ov = 0;
  if (view.dinitContig(&layout, sgP, dirUid, 0, dataOf(bufs.blockP), bytes, 1, IB_filesetRoot.get(ip->hashBits)) !=
        E_OK ||
      view.dquery(w[3], fold, nullptr, &start, &elen, &merged, &ov) != E_OK || !storedEntry(view, w[3], &uid))
  {
    (void)cprintf(fd, 0, 0, "Error querying entry %s\n", w[3]);
    return;
  }
  if (retarget)
    uid.inodeNum = value;
  // In place: no area of the lookup is moved.
  if (view.dupdate(w[3], fold, uid, 0, retarget ? 0 : value, 0, 0) != E_OK)
  {
    (void)cprintf(fd, 0, 0, "Error updating directory entry %s\n", w[3]);
    return;
  }
  // The block goes out as its type's write check takes it, to every
  // replica.
  const int sectors = d.subblocksPerDirBlock * d.sectorsPerSubblock;
  Errno err = runBlockWriteCheck(bcDirBlock, dataOf(bufs.blockP), &layout, sgP->getName(), blockDA.da[0]);
  for (int k = 0; err == E_OK && k < blockDA.nValidDiskAddrs; k++)
    err = dbWritable(fd, sgP, blockDA.da[k], sectors) ? sgP->writeDA(blockDA.da[k], sectors, bufs.blockP, 0) : 19;
  if (err != E_OK)
  {
    (void)cprintf(fd, 0, 0, "Error updating directory entry %s\n", w[3]);
    return;
  }
  (void)cprintf(fd, 0, 0, "Dir entry successfully modified\n");
}
