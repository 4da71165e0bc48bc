// The patch command's address and data forms (DbPatchAddr.h).
#include "qx/debug/DbPatchAddr.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/debug/DbFormat.h"
#include "qx/debug/DbInode.h"
#include "qx/debug/DbNumbers.h"
#include "qx/debug/DbPatch.h"
#include "qx/debug/DbSector.h"
#include "qx/debug/DbTree.h"
#include "qx/fs/format/Inode.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pfsck/FsckGeometry.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The inode and indirect-block buffers of one form, given back at its end.
struct AddrBuffers
{
  Buffer *inodeP = nullptr;
  Buffer *indP = nullptr;
  ~AddrBuffers()
  {
    delete inodeP;
    delete indP;
  }
};

// Buffers taken and the inode read: its indirection level, or -1 (the
// reason printed).
int readForAddr(int fd, StripeGroup *sgP, int snapId, const char *w2, AddrBuffers *bP, int count,
                inode0_file_info *tableP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if ((bP->inodeP = newDbBuffer(d.inodeSize, DbBufInode)) == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Unable to allocate inode buffer\n");
    return -1;
  }
  if ((bP->indP = newDbBuffer(d.indirectBlockSize, DbBufIndBlock)) == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Unable to allocate indirect block buffer\n");
    return -1;
  }
  int ino = 0;
  if (!getInt(w2, &ino))
  {
    (void)cprintf(fd, 0, 0, "Invalid inode number \"%s\".  Nothing written.\n", w2);
    return -1;
  }
  RepDiskAddr da;
  if (ReadInode(fd, sgP, ino, snapId, 0, bP->inodeP, &da, count, tableP) != E_OK)
    return -1;
  const int L = IB_indirectionLevel.get(reinterpret_cast<const Inode *>(dataOf(bP->inodeP))->statusLevel);
  if (L == 0)
  {
    (void)cprintf(fd, 0, 0, "Inode has no data blocks\n");
    return -1;
  }
  return L;
}

// The new address of the form: a marker, or disk and sector, which must
// fit the file system's address width.
bool newAddress(int fd, const StripeGroup *sgP, const char *w5, const char *w6, DiskAddr96 *daP)
{
  if (strcmp(w5, "null") == 0)
    *daP = *DiskAddr96::invalidDiskAddrP;
  else if (strcmp(w5, "ditto") == 0)
    *daP = *DiskAddr96::dittoDiskAddrP;
  else if (strcmp(w5, "broken") == 0)
    *daP = *DiskAddr96::brokenDiskAddrP;
  else
  {
    int disk = 0;
    int64_t sector = 0;
    if (w6 == nullptr || !isdigit(static_cast<unsigned char>(w5[0])) || !isdigit(static_cast<unsigned char>(w6[0])) ||
        !getInt(w5, &disk) || !getInt64(w6, &sector))
    {
      (void)cprintf(fd, 0, 0, "Invalid patch addr parameter \"%s\".\n", w5);
      DoPatchHelp(fd);
      return false;
    }
    const uint32_t word = static_cast<uint32_t>(disk);
    if (sgP->sgDesc.diskAddrSize == 6 && ((word & DA_DISK_MASK) >= 4096 || static_cast<uint64_t>(sector) > UINT32_MAX))
    {
      (void)cprintf(fd, 0, 0, "Address %d:%lld does not fit the 6-byte form of this file system.  Nothing written.\n",
                    disk, static_cast<long long>(sector));
      return false;
    }
    *daP = DiskAddr96(word, static_cast<uint64_t>(sector));
  }
  return true;
}

// Block range 'a-b' or 'a'.
bool blockRange(const char *w4, int64_t *aP, int64_t *bP)
{
  char first[64];
  const char *dash = strchr(w4, '-');
  const size_t n = dash != nullptr ? static_cast<size_t>(dash - w4) : strlen(w4);
  if (n == 0 || n >= sizeof first)
    return false;
  memcpy(first, w4, n);
  first[n] = '\0';
  if (!getInt64(first, aP))
    return false;
  *bP = *aP;
  return dash == nullptr || getInt64(dash + 1, bP);
}

// Writes the holder of a changed slot: the inode, or the indirect block.
void writeHolder(int fd, StripeGroup *sgP, int snapId, int ino, const RepDiskAddr &holder, AddrBuffers *bP,
                 int count, inode0_file_info *tableP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (holder.nValidDiskAddrs == 0)
  {
    (void)cprintf(fd, 0, 0, "Writing pseudo indirect block in inode\n");
    Inode *ip = reinterpret_cast<Inode *>(dataOf(bP->inodeP));
    ip->checksum.set(CalcChecksum(ip, d.inodeSize, 12));
    (void)WriteInode(fd, sgP, ino, snapId, bP->inodeP, count, tableP);
    return;
  }
  char text[RepDATextLen];
  (void)cprintf(fd, 0, 0, "Writing indirect block at %s\n", printRepDA(holder, text));
  for (int r = 0; r < holder.nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
    if (!dbWritable(fd, sgP, holder.da[r], d.getSectorsPerIndBlock()))
      return;
  Errno err = sgP->writeRepDA(holder, d.getSectorsPerIndBlock(), bP->indP, 0);
  if (err != E_OK)
    (void)cprintf(fd, 0, 0, "Error %d writing indirect block.\n", err);
}

}  // namespace

void patchAddr(int fd, StripeGroup *sgP, int snapId, const char *const w[7], int count, inode0_file_info *tableP)
{
  if (w[2] == nullptr || w[3] == nullptr || w[4] == nullptr || w[5] == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Missing patch addr parameter.\n");
    DoPatchHelp(fd);
    return;
  }
  AddrBuffers bufs;
  const int L = readForAddr(fd, sgP, snapId, w[2], &bufs, count, tableP);
  if (L < 0)
    return;
  Inode *ip = reinterpret_cast<Inode *>(dataOf(bufs.inodeP));
  int level = 0;
  if (strcmp(w[3], "leaf") == 0)
    level = 1;
  else if (strcmp(w[3], "root") == 0)
    level = L;
  else if (!getInt(w[3], &level) || level < 1 || level > L)
  {
    (void)cprintf(fd, 0, 0, "Invalid patch addr level parameter %s, range %d to %d.\n", w[3], 1, L);
    DoPatchHelp(fd);
    return;
  }
  int64_t a = -1;
  int64_t b = -1;
  if (!blockRange(w[4], &a, &b) || a < 0 || b < a)
  {
    (void)cprintf(fd, 0, 0, "Invalid patch addr block range %lld to %lld.\n", static_cast<long long>(a),
                  static_cast<long long>(b));
    return;
  }
  int64_t max = 1;
  for (int k = L; k >= level; k--)
  {
    const int f = getIndFanout(k, sgP, ip);
    // A fan-out of 0 (an inode keeping no replicas) gives no tree.
    max = f > 0 && max <= INT64_MAX / f ? max * f : 0;
  }
  if (b >= max)
  {
    (void)cprintf(fd, 0, 0, "Invalid block range %lld to %lld for inode level %d max %lld\n",
                  static_cast<long long>(a), static_cast<long long>(b), level, static_cast<long long>(max - 1));
    return;
  }
  DiskAddr96 now;
  if (!newAddress(fd, sgP, w[5], w[6], &now))
    return;
  int ino = 0;
  (void)getInt(w[2], &ino);
  for (int64_t k = a; k <= b; k++)
  {
    RepDiskAddr holder;
    DiskAddrContainer slot;
    if (getBlockAddr(fd, sgP, ip, k, level, bufs.indP, &holder, &slot) != E_OK || slot.startP == nullptr)
      continue;
    if (holder.isBroken())
    {
      (void)cprintf(fd, 0, 0, "Indirect block address is broken.\n");
      continue;
    }
    if (holder.isDITTO())
    {
      (void)cprintf(fd, 0, 0, "Indirect block address is ditto.\n");
      continue;
    }
    const DiskAddr96 old = slot[0];
    (void)cprintf(fd, 0, 0, "Setting block %lld at level %d from %d:%lld to %d:%lld\n", static_cast<long long>(k),
                  level, shownDiskNum(old), static_cast<long long>(old.getSector()), shownDiskNum(now),
                  static_cast<long long>(now.getSector()));
    slot.setDA(0, now);
    writeHolder(fd, sgP, snapId, ino, holder, &bufs, count, tableP);
  }
}

void patchData(int fd, StripeGroup *sgP, int snapId, const char *const w[7], int count, inode0_file_info *tableP)
{
  if (w[2] == nullptr || w[3] == nullptr || w[4] == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Missing patch data parameter.\n");
    DoPatchHelp(fd);
    return;
  }
  AddrBuffers bufs;
  if (readForAddr(fd, sgP, snapId, w[2], &bufs, count, tableP) < 0)
    return;
  const StripeGroupDesc &d = sgP->sgDesc;
  const Inode *ip = reinterpret_cast<const Inode *>(dataOf(bufs.inodeP));
  const int64_t blockBytes = d.dataBytesPerFullBlock > 0 ? d.dataBytesPerFullBlock : 1;
  int64_t offset = 0;
  int64_t inBlock = 0;
  const char *colon = strchr(w[3], ':');
  bool ok;
  if (colon != nullptr)
  {
    // The command loop splits at colons: a position with one never gets
    // here whole, but a caller's word might.
    int64_t block = 0;
    int sub = 0;
    char first[64];
    const size_t n = static_cast<size_t>(colon - w[3]);
    ok = n > 0 && n < sizeof first;
    if (ok)
    {
      memcpy(first, w[3], n);
      first[n] = '\0';
      ok = getInt64(first, &block) && getInt(colon + 1, &sub);
    }
    offset = block * blockBytes + static_cast<int64_t>(sub) * d.subblockSize;
    inBlock = static_cast<int64_t>(sub) * d.subblockSize;
  }
  else
  {
    ok = getInt64(w[3], &offset);
    inBlock = offset % blockBytes;
  }
  int64_t length = 0;
  if (!ok || !getInt64(w[4], &length))
  {
    (void)cprintf(fd, 0, 0, "Invalid patch data parameter: not a number.\n");
    return;
  }
  const int64_t size = static_cast<int64_t>(ip->fileSize.get());
  if (offset > size)
    (void)cprintf(fd, 0, 0, "Can't modify offset (%lld) beyond eof (%lld)\n", static_cast<long long>(offset),
                  static_cast<long long>(size));
  else if (length <= 0 || length > size - offset)
    (void)cprintf(fd, 0, 0, "Invalid patch data size parameter %lld\n", static_cast<long long>(length));
  else if (inBlock + length > blockBytes)
    (void)cprintf(fd, 0, 0, "Modifying more than 1 block not implemented yet.\n");
  else
    (void)cprintf(fd, 0, 0, "Patch data not yet supported.\n");
}
