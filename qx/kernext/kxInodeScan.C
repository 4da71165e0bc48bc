#include "qx/kernext/kxInodeScan.h"

#include <string.h>

#include "qx/fs/format/Inode.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxFattr.h"
#include "qx/kernext/kxFsHandle.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/linux/cxiUXfer.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The first bytes of an inode the scan reads.
const int kScannedBytes = 152;

// The daemon's copy of one block of the scanned inode file: its kernel
// address and length in bytes (0 past the end).
Errno getInodeBlock(KernelOperation *kopP, int32_t snapId, int64_t scanId, int64_t blockIndex, uint32_t *bufWP,
                    int32_t *lenP)
{
  *bufWP = 0;
  *lenP = 0;
  KernelRequest req(kopP, MBGetInodeBlock);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBGetInodeBlockParms>();
    p->sgP = kopP->getSGP();
    p->snapId = snapId;
    p->scanId = scanId;
    p->position = blockIndex;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
    {
      *bufWP = p->bufP.kernelForm();
      *lenP = p->count;
    }
  }
  return err;
}

void freeInodeBlock(KernelOperation *kopP, uint32_t bufW)
{
  KernelRequest req(kopP, MBFreeInodeBlock);
  if (req.err != E_OK)
    return;
  auto *p = req.parms<MBFreeInodeBlockParms>();
  p->bufP.setKernelForm(bufW);
  (void)req.sendWithReply(p->result);
}

// Whether an inode of a reserved status is one the scan returns: a quota
// file of the scanned snapshot, or of the active file system.
bool quotaFileOf(StripeGroup *sgP, uint32_t ino, int32_t snapId)
{
  if (snapId != 0)
    return sgP->isSnapQuotaFile(static_cast<int>(ino), snapId);
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int32_t q : {d.userQFInode, d.groupQFInode, d.filesetQFInode})
    if (q > 0 && static_cast<uint32_t>(q) == ino)
      return true;
  return false;
}

// The record's quota-file flag for the inode.
uint16_t quotaFlagOf(const StripeGroupDesc &d, uint32_t ino)
{
  if (d.userQFInode > 0 && static_cast<uint32_t>(d.userQFInode) == ino)
    return IA_USRQUOTA;
  if (d.groupQFInode > 0 && static_cast<uint32_t>(d.groupQFInode) == ino)
    return IA_GRPQUOTA;
  if (d.filesetQFInode > 0 && static_cast<uint32_t>(d.filesetQFInode) == ino)
    return IA_FILESETQUOTA;
  return 0;
}

int32_t dataPoolIdOf(const StripeGroupDesc &d, unsigned index)
{
  if (d.curFmtVersion <= 900)
    return index == 0 ? 0 : -1;
  // The daemon's table, read only where it lies whole in the segment.
  if (d.maxSGPoolItems <= 0 || static_cast<int>(index) >= d.maxSGPoolItems)
    return -1;
  const SGPoolData *slots =
      daemonRecord<SGPoolData>(d.poolDataP, static_cast<uint64_t>(d.maxSGPoolItems) * sizeof(SGPoolData));
  return slots != nullptr ? slots[index].poolId : -1;
}

// What the scan asks: the snapshot scanned and the base of an
// incremental scan (0: none).
Errno scanTarget(const kova_iscan &s, int32_t *snapIdP, int64_t *sinceP)
{
  FsSnapId since, scanned;
  decodeFsSnapId(s.sinceId, &since);
  decodeFsSnapId(s.scannedId, &scanned);
  *sinceP = 0;
  if (since.magic == kFsSnapIdMagic)
  {
    if (static_cast<int64_t>(since.snapId) <= 0)
      return E_BAD_SNAP_IDENTITY;
    *sinceP = static_cast<int64_t>(since.snapId);
  }
  if (scanned.magic != kFsSnapIdMagic)
    return E_BAD_SNAP_IDENTITY;
  *snapIdP = static_cast<int32_t>(static_cast<uint32_t>(scanned.snapId));
  return E_OK;
}

// The block's records that the scan returns, into the user's buffer; the
// inode after the last one examined in *afterP.
Errno walkBlock(StripeGroup *sgP, const char *blockP, int count, uint32_t firstIno, int32_t snapId, int64_t since,
                kova_iscan *sP, uint32_t *afterP)
{
  const int inodeSize = sgP->sgDesc.inodeSize;
  for (int i = 0; i < count; i++)
  {
    const uint32_t ino = firstIno + static_cast<uint32_t>(i);
    const char *inodeP = blockP + static_cast<size_t>(i) * static_cast<size_t>(inodeSize);
    const auto *hdrP = reinterpret_cast<const Inode *>(inodeP);
    const unsigned status = IB_status.get(hdrP->statusLevel);
    if (ino < sP->nextInode || (sP->endInode != 0 && ino >= sP->endInode))
      continue;
    *afterP = ino + 1;
    if (status > 1 && !quotaFileOf(sgP, ino, snapId))
      continue;
    if (since == 0 ? status == 0
                   : static_cast<int64_t>(static_cast<int32_t>(hdrP->fileModifiedSnapId.get())) < since)
      continue;
    kova_iattr ia;
    inode2iattr(sgP, ino, snapId, inodeP, &ia);
    if (Inode::validateInode(inodeP, reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize))) != E_OK)
    {
      ia.ia_flags = static_cast<uint16_t>(ia.ia_flags | IA_INVALID);
      sealIattr(&ia);
    }
    if (static_cast<uint64_t>(sP->bytesReturned) + sizeof ia > sP->bufLen)
      return E_NOMEM;
    Errno err = cxiCopyOut(&ia, reinterpret_cast<void *>(static_cast<uintptr_t>(sP->bufP) + sP->bytesReturned),
                           sizeof ia);
    if (err != E_OK)
      return err;
    sP->bytesReturned += static_cast<uint32_t>(sizeof ia);
  }
  return E_OK;
}

}  // namespace

void inode2iattr(const StripeGroup *sgP, uint32_t inodeNum, int32_t snapId, const char *inodeP, kova_iattr *iaP)
{
  (void)snapId;
  const StripeGroupDesc &d = sgP->sgDesc;
  const auto *h = reinterpret_cast<const Inode *>(inodeP);
  const unsigned status = IB_status.get(h->statusLevel);
  const uint32_t mode = h->mode.get();
  memset(iaP, 0, sizeof *iaP);
  iaP->ia_version = kIattrVersion;
  iaP->ia_reclen = sizeof *iaP;
  // The mode as stat shows it: the inode's own flag bits above the type
  // stay inside.
  iaP->ia_mode = status == 0 ? 0 : mode & 0xFFFFu;
  iaP->ia_uid = h->uid.get();
  iaP->ia_gid = h->gid.get();
  iaP->ia_inode = inodeNum;
  iaP->ia_gen = h->generation.get();
  iaP->ia_nlink = h->nlink.get();
  uint16_t flags = quotaFlagOf(d, inodeNum);
  flags |= IB_filesetRoot.get(h->hashBits) ? 0x0010 : 0;
  flags |= IB_noSnapRestore.get(h->hashBits) ? 0x0020 : 0;
  flags |= IB_illPlaced.get(h->placeBits) ? 0x0100 : 0;
  flags |= h->currentMetadataReplicas > 1 ? 0x0200 : 0;
  flags |= h->currentDataReplicas > 1 ? 0x0400 : 0;
  flags |= IB_exposed.get(h->flagBits) ? 0x0800 : 0;
  flags |= IB_illReplicated.get(h->flagBits) ? 0x1000 : 0;
  flags |= IB_unbalanced.get(h->flagBits) ? 0x2000 : 0;
  flags |= IB_dataUpdateMiss.get(h->flagBits) ? 0x4000 : 0;
  flags |= IB_metaUpdateMiss.get(h->flagBits) ? 0x8000 : 0;
  iaP->ia_flags = flags;
  const unsigned bsCode = IB_fblockSize.get(h->flagBits);
  iaP->ia_blocksize = static_cast<uint32_t>(d.subblockSize) << bsCode;
  // Allocated subblocks: the full blocks, and the last block's subblocks
  // in each data replica when it is a fragment.
  const uint64_t t = 1ull << bsCode;
  const uint64_t r = h->lastBlockSubblocks;
  const uint64_t dataReplicas = h->currentDataReplicas > 0 ? h->currentDataReplicas : 1;
  const uint64_t subblocks = h->nFullBlocks.get() * t + (r != t ? r * dataReplicas : 0);
  const uint64_t subblockSize = d.subblockSize > 0 ? static_cast<uint64_t>(d.subblockSize) : 0;
  iaP->ia_size = h->fileSize.get();
  iaP->ia_blocks = (subblocks * subblockSize + 511) / 512;
  if ((mode & 0xF000u) == 0x4000u)
  {
    const uint64_t metaReplicas = h->currentMetadataReplicas > 0 ? h->currentMetadataReplicas : 1;
    iaP->ia_size = (subblocks + metaReplicas - 1) / metaReplicas * subblockSize;
  }
  else if (InodeModeIsDevice(mode))
  {
    iaP->ia_size = 0;
    const uint32_t word = LoadBe32(inodeP + Inode::getHeaderLen(&d));
    iaP->ia_rdev = (word >> 16) * 256 + (word & 0xFF);
  }
  iaP->ia_atime[0] = h->atimeSecs.get();
  iaP->ia_atime[1] = h->atimeNsecs.get();
  iaP->ia_mtime[0] = h->mtimeSecs.get();
  iaP->ia_mtime[1] = h->mtimeNsecs.get();
  iaP->ia_ctime[0] = h->ctimeSecs.get();
  iaP->ia_ctime[1] = h->ctimeNsecs.get();
  iaP->ia_hasacl = h->extendedAcl.get() != 0 ? 1 : 0;
  iaP->ia_modsnapid = h->fileModifiedSnapId.get();
  iaP->ia_filesetid = h->filesetId.get();
  iaP->ia_datapoolid = dataPoolIdOf(d, h->dataPoolIndex);
  sealIattr(iaP);
}

Errno inodeBlockScan(KernelOperation *kopP, void *dataP)
{
  if (dataP == nullptr)
    return E_INVAL;
  kova_iscan s;
  Errno err = cxiCopyIn(dataP, &s, sizeof s);
  if (err != E_OK)
    return err;
  int32_t snapId = 0;
  int64_t since = 0;
  err = scanTarget(s, &snapId, &since);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = kopP->getSGP();
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.inodeSize < kScannedBytes || d.fullBlockSize < d.inodeSize)
    return E_VALIDATE;
  const uint32_t perBlock = static_cast<uint32_t>(d.fullBlockSize / d.inodeSize);
  const int64_t blockIndex = s.nextInode / perBlock;
  uint32_t bufW = 0;
  int32_t len = 0;
  err = getInodeBlock(kopP, snapId, static_cast<int64_t>(s.scanId), blockIndex, &bufW, &len);
  if (err != E_OK)
  {
    // The caller goes on past the block that could not be read.
    s.nextInode = static_cast<uint32_t>((blockIndex + 1) * perBlock);
    s.bytesReturned = 0;
    (void)cxiCopyOut(&s, dataP, sizeof s);
    return err;
  }
  // The daemon hands out its buffer of the block: only the bytes its
  // record holds are read, and no more than one block's inodes.
  cxiIOBufferAttachment_t att = {nullptr, 0};
  if (bufW != 0 && len > 0)
  {
    const Buffer *bP = kInSegment(bufW, sizeof(Buffer)) ? kPtr<const Buffer>(bufW) : nullptr;
    err = bP != nullptr ? cxiAttachIOBuffer(bP, &att) : E_VALIDATE;
  }
  int count = (len < att.dataLen ? len : att.dataLen) / d.inodeSize;
  if (count > static_cast<int>(perBlock))
    count = static_cast<int>(perBlock);
  s.bytesReturned = 0;
  uint32_t after = s.nextInode;
  if (err == E_OK && count > 0)
    err = walkBlock(sgP, att.dataP, count, static_cast<uint32_t>(blockIndex) * perBlock, snapId, since, &s, &after);
  if (att.dataP != nullptr)
    cxiDetachIOBuffer(&att);
  if (err == E_OK)
  {
    if (after > s.nextInode)
      s.nextInode = after;
    err = cxiCopyOut(&s, dataP, sizeof s);
  }
  if (bufW != 0)
    freeInodeBlock(kopP, bufW);
  return err;
}
