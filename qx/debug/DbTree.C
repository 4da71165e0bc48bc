// The debugger's block-tree and directory displays (DbTree.h).
#include "qx/debug/DbTree.h"

#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/debug/DbFormat.h"
#include "qx/debug/DbInode.h"
#include "qx/debug/DbSector.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pfsck/FsckGeometry.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const int MaxLevels = INDIRECTION_INDIRECT_MAX + 2;

int dirBlockSectors(const StripeGroup *sgP)
{
  return sgP->sgDesc.subblocksPerDirBlock * sgP->sgDesc.sectorsPerSubblock;
}

// The directory block at dataP shown through a view bound to uid.
Errno showDirBlock(int fd, StripeGroup *sgP, const DirLayout &layout, FileUID uid, char *dataP, int len, int level,
                   int filesetRoot, int *checkP)
{
  Direct view;
  Errno err = view.dinitContig(&layout, sgP, uid, -1, dataP, len, 0, filesetRoot);
  if (err != E_OK)
    return err;
  dprintfInit(fd);
  view.dump(fd, level);
  dprintfTerm();
  if (checkP != nullptr)
    *checkP = view.check();
  return E_OK;
}

}  // namespace

void DoIndirect(int fd, DiskAddr96 da, StripeGroup *sgP, int terse)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const long long sector = static_cast<long long>(da.getSector());
  (void)cprintf(fd, 0, 0, "Indirect block starting in sector %d:%lld:\n", shownDiskNum(da), sector);
  if (d.indirectBlockSize < IndirectBlock::headerLen)
    return;
  Buffer *bufP = newDbBuffer(d.indirectBlockSize, DbBufIndBlock);
  if (bufP == nullptr)
    return;
  Errno err = sgP->readDA(da, d.getSectorsPerIndBlock(), bufP, 0);
  if (err != E_OK)
    (void)cprintf(fd, 0, 0, "RC=%d reading sector %d:%lld\n", err, shownDiskNum(da), sector);
  else
  {
    IndirectBlock *ibP = reinterpret_cast<IndirectBlock *>(dataOf(bufP));
    (void)cprintf(fd, 0, 0, "  magic=0x%X generation=0x%X blockNum=%lld inodeNum=%d\n", ibP->magic.get(),
                  ibP->ibGeneration.get(), static_cast<long long>(ibP->ibBlockNum.get()),
                  static_cast<int>(ibP->ibInodeNum.get()));
    (void)cprintf(fd, 0, 0, "  indirection level=%d\n", ibP->ibLevel + 1);
    (void)cprintf(fd, 0, 0, "  checksum=0x%X\n", ibP->checksum.get());
    (void)cprintf(fd, 0, 0, "  Data pointers:\n");
    DiskAddrContainer dac;
    dac.init(ibP, &d);
    DumpDiskAddrs(fd, dac, d.getDiskAddrsPerIndBlock(), terse);
  }
  delete bufP;
}

int getNReplicas(const Inode *inodeP, int level)
{
  const int top = IB_indirectionLevel.get(inodeP->statusLevel);
  return top == 1 || level == 1 ? inodeP->maxDataReplicas : inodeP->maxMetadataReplicas;
}

Errno getBlockAddr(int fd, StripeGroup *sgP, Inode *inodeP, int64_t slotNum, int level, Buffer *bufP,
                   RepDiskAddr *holderP, DiskAddrContainer *dacP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  *dacP = DiskAddrContainer();
  holderP->setNULL();
  const int L = IB_indirectionLevel.get(inodeP->statusLevel);
  if (level < 1 || level > L || L >= MaxLevels - 1 || slotNum < 0)
    return E_NOENT;
  int64_t I[MaxLevels] = {};
  int F[MaxLevels] = {};
  for (int k = 1; k <= L; k++)
    if ((F[k] = getIndFanout(k, sgP, inodeP)) <= 0 || getNReplicas(inodeP, k) <= 0)
      return E_NOENT;
  I[level] = slotNum;
  for (int k = level + 1; k <= L; k++)
    I[k] = I[k - 1] / F[k - 1];
  I[L + 1] = 0;
  DiskAddrContainer dac;
  dac.init(inodeP, &d);
  int limit = d.getDiskAddrsPerInode();
  for (int k = L;; k--)
  {
    const int64_t s = I[k] - I[k + 1] * F[k];
    const int reps = getNReplicas(inodeP, k);
    if (k == level)
    {
      const int64_t index = s * reps;
      if (index < 0 || index >= limit)
        return E_NOENT;
      dac.seek(static_cast<int>(index));
      *dacP = dac;
      return E_OK;
    }
    if (s >= F[k] || s * reps >= limit)
      return E_NOENT;
    RepDiskAddr child;
    for (int r = 0; r < reps && r < RepDiskAddr::MAX_REPLICAS; r++)
    {
      const DiskAddr96 a = dac[static_cast<int>(s * reps) + r];
      if (a == *DiskAddr96::brokenDiskAddrP)
        child.setBroken();
      else if (!child.isBroken() && a != *DiskAddr96::invalidDiskAddrP)
        child.da[child.nValidDiskAddrs++] = a;
    }
    if (!child.isOK() || child.isDITTO())
      return E_NOENT;
    Errno err = sgP->readRepDA(child, d.getSectorsPerIndBlock(), bufP, 0, dbAcceptAll, nullptr);
    if (err != E_OK)
    {
      char text[RepDATextLen];
      (void)cprintf(fd, 0, 0, "Error reading block %s, err %d\n", printRepDA(child, text), err);
      return err;
    }
    *holderP = child;
    dac.init(reinterpret_cast<IndirectBlock *>(dataOf(bufP)), &d);
    limit = d.getDiskAddrsPerIndBlock();
  }
}

void DoDirectory(int fd, DiskAddr96 da, StripeGroup *sgP, int terse)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const long long sector = static_cast<long long>(da.getSector());
  (void)cprintf(fd, 0, 0, "Directory block starting in sector %d:%lld:\n", shownDiskNum(da), sector);
  const int bytes = d.subblocksPerDirBlock * d.subblockSize;
  if (bytes <= 0 || bytes > d.fullBlockSize)
    return;
  Buffer *bufP = newDbBuffer(d.fullBlockSize, DbBufMetadata);
  if (bufP == nullptr)
    return;
  memset(dataOf(bufP), 0, d.fullBlockSize);
  Errno err = sgP->readDA(da, dirBlockSectors(sgP), bufP, 0);
  if (err != E_OK)
    (void)cprintf(fd, 0, 0, "RC=%d reading sector %d:%lld\n", err, shownDiskNum(da), sector);
  else
  {
    DirLayout layout;
    layout.init(&d, d.subblocksPerDirBlock);
    FileUID none = FileUID::anyGeneration(-1, 0, -1);
    int rc = 0;
    if (showDirBlock(fd, sgP, layout, none, dataOf(bufP), bytes, terse ? 1 : 3, 0, &rc) == E_OK && rc != 0)
      (void)cprintf(fd, 0, 0, "RC=%d from dir block check %d:%lld\n", rc, shownDiskNum(da), sector);
  }
  delete bufP;
}

namespace {

// The listing of the directory whose inode image is at ip.
void listDirectory(int fd, StripeGroup *sgP, int inodeNum, int snapId, const Inode *ip, Buffer *dirBufP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  const int r = ip->maxDataReplicas;
  const int bytes = d.subblocksPerDirBlock * d.subblockSize;
  if (IB_status.get(ip->statusLevel) != INODE_USERFILE)
    (void)cprintf(fd, 0, 0, "Inode %d snap %d is not a USERFILE.\n", inodeNum, snapId);
  else if ((ip->mode.get() & 0xF000u) != 0x4000u)
    (void)cprintf(fd, 0, 0, "Inode %d snap %d is not a directory.\n", inodeNum, snapId);
  else if (IB_indirectionLevel.get(ip->statusLevel) != INDIRECTION_DIRECT)
    (void)cprintf(fd, 0, 0, "Unable to display directory for indirection != DIRECT.\n");
  else if (r == 0 || r > 2)
    (void)cprintf(fd, 0, 0, "Inode %d snap %d has invalid maxDataReplicas %d\n", inodeNum, snapId, r);
  if (IB_status.get(ip->statusLevel) != INODE_USERFILE || (ip->mode.get() & 0xF000u) != 0x4000u ||
      IB_indirectionLevel.get(ip->statusLevel) != INDIRECTION_DIRECT || r == 0 || r > 2 || bytes <= 0 ||
      bytes > d.fullBlockSize)
    return;
  (void)cprintf(fd, 0, 0, "Directory for inode %d snap %d filesize %lld replicas %d\n", inodeNum, snapId,
                static_cast<long long>(ip->fileSize.get()), r);
  DirLayout layout;
  layout.init(&d, d.subblocksPerDirBlock);
  FileUID uid;
  uid.inodeNum = inodeNum;
  uid.gen = ip->generation.gen;
  uid.snapId = snapId;
  uid.filesetId = static_cast<int32_t>(ip->filesetId.get());
  DiskAddrContainer dac;
  dac.init(const_cast<Inode *>(ip), &d);
  int shown = 0;
  for (int i = 0; i + r <= d.getDiskAddrsPerInode(); i += r)
  {
    DiskAddr96 use[2];
    int n = 0;
    for (int k = 0; k < r; k++)
      if (!isDbMarkerAddr(dac[i + k]))
        use[n++] = dac[i + k];
    if (n == 0)
      continue;
    (void)cprintf(fd, 0, 0, "  dir block %4d:", i);
    for (int k = 0; k < r; k++)
      printSlotAddr(fd, dac[i + k]);
    (void)cprintf(fd, 0, 0, "\n");
    for (int k = 0; k < n; k++)
    {
      const long long sector = static_cast<long long>(use[k].getSector());
      Errno err = sgP->readDA(use[k], dirBlockSectors(sgP), dirBufP, 0);
      if (err != E_OK)
      {
        (void)cprintf(fd, 0, 0, "Error %d reading sector %d:%lld\n", err, shownDiskNum(use[k]), sector);
        continue;
      }
      err = showDirBlock(fd, sgP, layout, uid, dataOf(dirBufP), bytes, -1, IB_filesetRoot.get(ip->hashBits), nullptr);
      if (err != E_OK)
      {
        (void)cprintf(fd, 0, 0, "Error %d initialize directory at %d:%lld\n", err, shownDiskNum(use[k]), sector);
        continue;
      }
      shown++;
      break;
    }
  }
  if (shown == 0)
    (void)cprintf(fd, 0, 0, "  All directory block ptrs either NULL, DITTO or BROKEN\n");
}

}  // namespace

void DoLSDirectory(int fd, StripeGroup *sgP, int inodeNum, int snapId, int count, inode0_file_info *tableP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  Buffer *inoBufP = newDbBuffer(d.inodeSize, DbBufInode);
  if (inoBufP == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Unable to allocate inode buffer.\n");
    return;
  }
  Buffer *dirBufP = newDbBuffer(d.fullBlockSize, DbBufMetadata);
  if (dirBufP == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Unable to allocate directory buffer.\n");
    delete inoBufP;
    return;
  }
  RepDiskAddr from;
  if (ReadInode(fd, sgP, inodeNum, snapId, 0, inoBufP, &from, count, tableP) == E_OK)
    listDirectory(fd, sgP, inodeNum, snapId, reinterpret_cast<const Inode *>(dataOf(inoBufP)), dirBufP);
  delete dirBufP;
  delete inoBufP;
}
