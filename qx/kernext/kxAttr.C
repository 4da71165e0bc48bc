#include "qx/kernext/kxAttr.h"

namespace {

// The cached mode word's bit that only the inode format uses.
const uint32_t kModeFormatBit = 0x02000000u;

bool isDeviceMode(uint32_t mode)
{
  uint32_t t = mode & 0xF000u;
  return t == 0x2000u || t == 0x6000u;
}

cxiTimeStruc_t pair(uint32_t secs, uint32_t nsecs)
{
  cxiTimeStruc_t t;
  t.tv_sec = secs;
  t.tv_nsec = nsecs;
  return t;
}

// The header fields both forms show the same way.
struct HeaderFields
{
  uint32_t mode, uid, gid, extendedAcl, devWord, gen;
  uint16_t nlink;
  cxiTimeStruc_t atime, mtime, ctime;
};

HeaderFields fieldsOf(const CachedInodeHeader &h)
{
  return HeaderFields{h.mode, h.uid, h.gid, h.extendedAcl, h.var.dev.devNum, h.generation.get(), h.nlink,
                      pair(h.atimeSecs, h.atimeNsecs), pair(h.mtimeSecs, h.mtimeNsecs),
                      pair(h.ctimeSecs, h.ctimeNsecs)};
}

// A compacted header keeps the variable area as bytes.
HeaderFields fieldsOf(const CompactInodeHeader &h)
{
  uint32_t devWord;
  __builtin_memcpy(&devWord, h.var, sizeof(devWord));
  return HeaderFields{h.mode, h.uid, h.gid, h.extendedAcl, devWord, h.generation.get(), h.nlink,
                      pair(h.atimeSecs, h.atimeNsecs), pair(h.mtimeSecs, h.mtimeNsecs),
                      pair(h.ctimeSecs, h.ctimeNsecs)};
}

void fillCommon(cxiVattr_t *vP, const HeaderFields &f, uint32_t inodeNum, int32_t snapId, bool uidRemap)
{
  vP->va_type = static_cast<int32_t>(modeToNodeType(f.mode));
  vP->va_mode = f.mode & ~kModeFormatBit;
  vP->va_uid = f.uid;
  vP->va_gid = f.gid;
  vattrSetFsid(vP, 0);
  vP->va_serialno = makeExternalInodeNum(inodeNum, snapId);
  vP->va_nlink = f.nlink;
  vP->va_pad30 = 0;
  vP->va_word32 = 0;
  vP->va_atime = f.atime;
  vP->va_mtime = f.mtime;
  vP->va_ctime = f.ctime;
  vattrSetRdev(vP, isDeviceMode(f.mode) ? statDevNumber(f.devWord) : 0);
  vP->va_word84 = 0;
  vP->va_word88 = 0;
  vP->va_word92 = 0;
  vP->va_xflags = f.extendedAcl != 0 || uidRemap ? VA_XFLAG_ACL : 0;
  vP->va_gen = f.gen;
}

}  // namespace

uint32_t makeExternalInodeNum(uint32_t inodeNum, int32_t snapId)
{
  if (snapId == 0)
    return inodeNum;
  if (snapId == SNAPID_SNAPLINK)
    return kSnapRootInodeBase;
  if (inodeNum != kRootInodeNum)
    return inodeNum;
  return kSnapRootInodeBase + static_cast<uint32_t>(snapId % 65536);
}

uint32_t modeToNodeType(uint32_t mode)
{
  switch (mode & 0xF000u)
  {
    case 0x1000u: return 8;
    case 0x2000u: return 4;
    case 0x4000u: return 2;
    case 0x6000u: return 3;
    case 0x8000u: return 1;
    case 0xA000u: return 5;
    case 0xC000u: return 6;
    case 0xF000u: return 7;
    default: return 0;
  }
}

uint64_t statDevNumber(uint32_t devWord)
{
  return (static_cast<uint64_t>(devWord >> 16) << 8) | (devWord & 0xFFu);
}

Errno statSpace(const StatSpaceInput &in, const StatGeometry &g, uint32_t *blocksP, int64_t *sizeP)
{
  if (g.subblocksPerFileBlock <= 0 || g.subblockSize <= 0)
    return E_INVAL;
  if (in.nFullBlocks < 0 || in.dataReplicas == 0 || in.metadataReplicas == 0)
    return E_VALIDATE;
  int64_t frag = in.lastBlockSubblocks == static_cast<uint32_t>(g.subblocksPerFileBlock)
                     ? 0
                     : static_cast<int64_t>(in.lastBlockSubblocks) * in.dataReplicas;
  int64_t total, bytes;
  if (__builtin_mul_overflow(in.nFullBlocks, static_cast<int64_t>(g.subblocksPerFileBlock), &total) ||
      __builtin_add_overflow(total, frag, &total))
    return E_VALIDATE;
  int64_t shown = g.ignoreReplicaSpace && in.dataReplicas > 1 ? total / in.dataReplicas : total;
  if (__builtin_mul_overflow(shown, static_cast<int64_t>(g.subblockSize), &bytes) || bytes > INT64_MAX - 511)
    return E_VALIDATE;
  *blocksP = static_cast<uint32_t>((bytes + 511) / 512);
  uint32_t type = in.mode & 0xF000u;
  if (type == 0x2000u || type == 0x6000u)
    *sizeP = 0;
  else if (type == 0x4000u)
  {
    int64_t perReplica = (total + in.metadataReplicas - 1) / in.metadataReplicas;
    if (__builtin_mul_overflow(perReplica, static_cast<int64_t>(g.subblockSize), sizeP))
      return E_VALIDATE;
  }
  else
    *sizeP = in.fileSize;
  return E_OK;
}

Errno statFromCachedHeader(cxiVattr_t *vP, const CachedInodeHeader &h, uint32_t inodeNum, int32_t snapId,
                           const StatGeometry &g)
{
  if (g.dataBytesPerFileBlock <= 0)
    return E_INVAL;
  StatSpaceInput in = {h.nFullBlocks, h.lastBlockSubblocks, h.currentDataReplicas, h.currentMetadataReplicas,
                       h.mode, h.fileSize};
  uint32_t blocks;
  int64_t size;
  Errno err = statSpace(in, g, &blocks, &size);
  if (err != E_OK)
    return err;
  fillCommon(vP, fieldsOf(h), inodeNum, snapId, g.uidRemap);
  vattrSetSize(vP, size);
  vP->va_blocks = blocks;
  vP->va_blocksize = static_cast<uint32_t>(g.dataBytesPerFileBlock);
  return E_OK;
}

Errno statFromCompactHeader(cxiVattr_t *vP, const CompactInodeHeader &h, uint32_t inodeNum, int32_t snapId,
                            const StatGeometry &g)
{
  StatSpaceInput in = {h.nFullBlocks, h.lastBlockSubblocks, h.currentDataReplicas, h.replicaNibbles & 0x0Fu,
                       h.mode, h.fileSize};
  uint32_t blocks;
  int64_t size, blockBytes;
  Errno err = statSpace(in, g, &blocks, &size);
  if (err != E_OK)
    return err;
  if (__builtin_mul_overflow(static_cast<int64_t>(g.subblocksPerFileBlock), static_cast<int64_t>(g.subblockSize),
                             &blockBytes) ||
      blockBytes > UINT32_MAX)
    return E_INVAL;
  fillCommon(vP, fieldsOf(h), inodeNum, snapId, g.uidRemap);
  vattrSetSize(vP, size);
  vP->va_blocks = blocks;
  vP->va_blocksize = static_cast<uint32_t>(blockBytes);
  return E_OK;
}

void snapLinkGetattr(cxiVattr_t *vP, const SnapLinkInfo &info)
{
  __builtin_memset(vP, 0, sizeof(*vP));
  vP->va_atime = vP->va_mtime = vP->va_ctime = pair(info.snaplinkMTime, 0);
  vP->va_nlink = static_cast<uint16_t>(info.nSGSnapItems + 2);
  vP->va_mode = 040555;
  vattrSetSize(vP, info.subblockSize);
  vP->va_blocks = 1;
  vP->va_blocksize = static_cast<uint32_t>(info.subblocksPerDirBlock) * static_cast<uint32_t>(info.subblockSize);
  vP->va_type = 2;
  vP->va_serialno = kSnapRootInodeBase;
  vP->va_gen = 1;
  vP->va_xflags = VA_XFLAG_VOLATILE;
}

Errno statFillForUpdate(cxiVattr_t *vP, const CachedInodeHeader &h, const StatGeometry &g, uint32_t mask,
                        bool *deletedP)
{
  __builtin_memset(vP, 0, sizeof(*vP));
  *deletedP = false;
  if ((mask & kUpdAtimeOnly) != 0)
  {
    vP->va_atime = pair(h.atimeSecs, h.atimeNsecs);
    return E_OK;
  }
  if ((mask & (kUpdSize | kUpdBlocks)) != 0)
  {
    StatSpaceInput in = {h.nFullBlocks, h.lastBlockSubblocks, h.currentDataReplicas, h.currentMetadataReplicas,
                         h.mode, h.fileSize};
    uint32_t blocks;
    int64_t size;
    Errno err = statSpace(in, g, &blocks, &size);
    if (err != E_OK)
      return err;
    vP->va_blocks = blocks;
    vattrSetSize(vP, size);
  }
  if ((mask & kUpdTimes) != 0)
  {
    vP->va_atime = pair(h.atimeSecs, h.atimeNsecs);
    vP->va_mtime = pair(h.mtimeSecs, h.mtimeNsecs);
  }
  if ((mask & (kUpdTimes | kUpdMode | kUpdOwner)) != 0)
    vP->va_ctime = pair(h.ctimeSecs, h.ctimeNsecs);
  if ((mask & (kUpdMode | kUpdOwner | kUpdAccess)) != 0)
    vP->va_mode = h.mode & ~kModeFormatBit;
  if ((mask & (kUpdOwner | kUpdAccess)) != 0)
  {
    vP->va_uid = h.uid;
    vP->va_gid = h.gid;
  }
  if ((mask & kUpdAccess) != 0)
    vP->va_xflags = h.extendedAcl != 0 || g.uidRemap ? VA_XFLAG_ACL : 0;
  if ((mask & kUpdNlink) != 0)
  {
    vP->va_nlink = h.nlink;
    *deletedP = h.nlink == 0;
  }
  return E_OK;
}

void statFailedGetattr(cxiVattr_t *vP, uint64_t fsId, uint32_t inodeNum)
{
  __builtin_memset(vP, 0, sizeof(*vP));
  vattrSetFsid(vP, fsId);
  vP->va_serialno = inodeNum;
  vP->va_nlink = 1;
}

TimesRefresh timesRefresh(uint32_t now, uint32_t lastRefresh, uint32_t atime, uint32_t mtime, int tokenMode, bool nfs,
                          bool inProgress)
{
  // The read-shared mode's bits.
  const int rsBits = 0x07;
  const uint32_t window = nfs ? 10 : 60;
  const uint32_t threshold = window - 2;
  // A time ahead of the clock counts as recent.
  auto within = [&](uint32_t t, uint32_t limit) { return t >= now || now - t <= limit; };
  if (within(lastRefresh, threshold) ||
      (within(atime, threshold) && (within(mtime, threshold) || (tokenMode & rsBits) == rsBits)))
    return TimesRefresh::none;
  if (inProgress)
    return within(lastRefresh, window) ? TimesRefresh::none : TimesRefresh::wait;
  return TimesRefresh::send;
}
