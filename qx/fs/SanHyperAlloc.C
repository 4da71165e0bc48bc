// Blocks allocated ahead of a file's size for SAN clients
// (FileMetadata::sanHyperAlloc): on the file's metanode, every hole of a
// block range gets a full block whose addresses carry the SAN flag, and
// the inode is marked hyper-allocated, so that the allocated size
// (SanAllocSize.C) covers them and the flush keeps them past the size.
// The file size does not change.
#include <stdint.h>

#include "qx/fs/FSOperation.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NewSpaceInMemory.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/AllocWithChange.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

const unsigned HOOK_SAN_HYPER_ALLOC = 0x4B2F0031;
// A block address of the file that carries this flag may not be handed
// to a SAN client.
const Errno E_SAN_BLOCK_REFUSED = 711;

// The quota-exemption bits of the calling thread, cleared for the owner
// that is not the superuser, so that the new blocks are charged to the
// file's owners; put back when the allocation ends.
class OwnersQuota
{
 public:
  explicit OwnersQuota(const FileMetadata &m) : saved(currentQuotaFlags())
  {
    uint32_t flags = saved;
    if (m.getOwnerUid() != 0)
      flags &= ~1u;
    if (m.getOwnerGid() != 0)
      flags &= ~2u;
    setQuotaFlags(flags);
  }
  ~OwnersQuota() { setQuotaFlags(saved); }
  OwnersQuota(const OwnersQuota &) = delete;
  OwnersQuota &operator=(const OwnersQuota &) = delete;

 private:
  uint32_t saved;
};

}  // namespace

Errno FileMetadata::sanHyperAllocBlock(int64_t blockNum, bool *firstP)
{
  OpenFile *fP = ofP.get();
  fsDiskAddr na;
  Errno err = allocDataBlock(getSubblocksPerFileBlock(), &na, takesNewSpaceInMemory(fP->sgP.get(), fP));
  if (err != E_OK)
    return err;
  for (int i = 0; i < na.nValidDiskAddrs; i++)
    na.da[i].diskNum.set(na.da[i].diskNum.get() | DA_FLAG_SAN);
  AllocWithChange alloc;
  err = updateDataBlockDiskAddr(blockNum, nullptr, na, 0, nullptr, nullptr, &alloc);
  if (err != E_OK)
    return err;
  if (*firstP && IB_sanHyperAllocated.get(inode.summaryBits) == 0)
  {
    IB_sanHyperAllocated.set(inode.summaryBits, 1);
    setInodeDirty();
  }
  *firstP = false;
  setTimes(ST_mtime | ST_ctime, nullptr);
  return E_OK;
}

Errno FileMetadata::sanHyperAlloc(FSOperation *, int64_t first, int64_t last)
{
  if (first < 0 || last < first)
    return E_INVAL;
  OpenFile *fP = ofP.get();
  // Flags written to the inode on disk behind this node's back (another
  // node's record update) are taken in before the inode changes.
  Errno err = inodeDAm.outOfBandUpdate != 0 ? refreshInodeFlags(nullptr) : E_OK;
  if (err != E_OK)
    return err;
  err = fP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  err = fP->CheckBufferAddrs(nullptr);
  const unsigned asMetanode = mnodeStatusIs(fP, MN_ACTIVE | MN_BECOMING) ? 1 : 0;
  OwnersQuota quota(*this);
  bool first1 = true;
  for (int64_t b = first; err == E_OK && b <= last; b++)
  {
    err = intendModifyIndirect(b, asMetanode);
    if (err != E_OK)
      break;
    fsDiskAddr a;
    a.setNULL();
    a.nSubblocks = 0;
    if (retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0) != E_OK)
    {
      TRACE_X(TRACE_fluxar, 2, HOOK_SAN_HYPER_ALLOC, "sanHyperAlloc: block %lld cannot be looked up, passed over",
              static_cast<long long>(b));
      continue;
    }
    // Only a hole gets a block: a broken or ditto address stays as it is.
    if (a.isNULL())
      err = sanHyperAllocBlock(b, &first1);
    else if (a.isOK() && (a.da[0].getFlags() & DA_FLAG_PREALLOC) != 0)
      err = E_SAN_BLOCK_REFUSED;
  }
  fP->ReleaseFlushFlag(0);
  return err;
}
