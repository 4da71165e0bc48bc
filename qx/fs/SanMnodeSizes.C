// The metanode's part of a SAN client's set-sizes call (sanSetMnodeSizes,
// FluxarMNodeState.h): the file grows to the size the client wrote
// (never shrinks here), and blocks are allocated ahead of the size up to
// the allocation size (hyper-allocation), so that the client may write
// them directly; then the file is written back for the clients, which
// read the disks.
#include "qx/fs/FSOperation.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_SAN_MN_SIZES = 0x4B2F0074;
// The write-back before a map or after a size change: the cached blocks
// written and dropped, under the caller's flush flag.
const int SAN_FLUSH_KIND = FLUSH_DISCARD | FLUSH_HAVE_FLAG;
// What the module refreshes of the file afterwards: its size and times.
const int SAN_OSNODE_REFRESH = 40;

bool partialLastBlock(const FileMetadata &m)
{
  const int frag = m.getLastBlockSubblocks();
  return frag != 0 && frag != m.getSubblocksPerFileBlock();
}

// The file's last block made a full block under a byte-range lock from
// firstByte to the end of the file.
Errno expandPartialLast(FSOperation *opP, OpenFile *ofP, int64_t firstByte)
{
  SizeChangeRange bytes;
  Errno err = bytes.lock(ofP, firstByte, ~0ULL);
  if (err == E_OK)
    err = opP->expandLastBlock(ofP, ofP->metadata.getLastDataBlock(), 0);
  return err;
}

// Blocks allocated ahead up to allocSize, under a byte-range lock over
// them: nothing when the allocated size covers it already.
Errno allocateAhead(FSOperation *opP, OpenFile *ofP, int64_t allocSize, int64_t allocated)
{
  FileMetadata &m = ofP->metadata;
  const int64_t bpb = m.getDataBytesPerFileBlock();
  const int64_t size = m.getFileSize();
  const int64_t covered = allocated == -1 ? size : allocated;
  if (covered >= allocSize)
    return E_OK;
  const int64_t first = (size > covered ? size : covered) / bpb;
  const int64_t last = (allocSize - 1) / bpb;
  if (last < first)
    return E_OK;
  SizeChangeRange bytes;
  Errno err = bytes.lock(ofP, first * bpb, static_cast<uint64_t>((last + 1) * bpb - 1));
  if (err == E_OK)
    err = m.sanHyperAlloc(opP, first, last);
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MN_SIZES, "sanSetMnodeSizes: inode %u blocks %lld..%lld allocated ahead, err %d",
          ofP->getInodeNum(), static_cast<long long>(first), static_cast<long long>(last), err);
  return err;
}

// The whole file written back and dropped from the cache, the module's
// copy of its attributes refreshed.
Errno writeBackForClients(OpenFile *ofP)
{
  Errno err = ofP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  err = ofP->metadata.flushFile(SAN_FLUSH_KIND, WholeFileRange, nullptr, nullptr, nullptr);
  ofP->ReleaseFlushFlag(0);
  refreshKernelInode(ofP, SAN_OSNODE_REFRESH);
  return err;
}

}  // namespace

Errno sanSetMnodeSizes(FSOperation *opP, OpenFile *ofP, int64_t newSize, int64_t allocSize, int64_t size3)
{
  FileMetadata &m = ofP->metadata;
  const int64_t bpb = m.getDataBytesPerFileBlock();
  if (bpb <= 0)
    return E_INVAL;
  const int64_t size = m.getFileSize();
  const int64_t oldLast = size > 0 ? (size - 1) / bpb : 0;
  const bool setSize = newSize != -1 && newSize > size;
  if (!setSize)
    newSize = size;
  const bool allocate = allocSize != -1 && allocSize >= newSize;
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MN_SIZES, "sanSetMnodeSizes: inode %u size %lld new %lld alloc %lld third %lld",
          ofP->getInodeNum(), static_cast<long long>(size), static_cast<long long>(newSize),
          static_cast<long long>(allocSize), static_cast<long long>(size3));
  if (!setSize && !allocate)
    return E_OK;
  const int64_t lastByte = allocate ? allocSize - 1 : newSize - 1;
  Errno err = E_OK;
  if (lastByte >= 0 && lastByte / bpb >= oldLast && partialLastBlock(m))
    err = expandPartialLast(opP, ofP, oldLast * bpb);
  if (err != E_OK)
    return err;
  int64_t allocated = m.sanRetrieveAllocSize(opP);
  if (setSize)
  {
    if (allocated == -1)
      allocated = size;
    if (newSize > allocated)
      return E_RANGE;
    err = opP->sanTruncFile(ofP, 2, newSize, allocated, 0);
    if (err != E_OK)
      return err;
    if (IB_sanHyperAllocated.get(m.inode.summaryBits) != 0 && !allocate && newSize / bpb >= allocated / bpb)
    {
      IB_sanHyperAllocated.set(m.inode.summaryBits, 0);
      m.setInodeDirty();
    }
  }
  if (allocate)
  {
    err = allocateAhead(opP, ofP, allocSize, allocated);
    if (err != E_OK)
      return err;
  }
  return writeBackForClients(ofP);
}
