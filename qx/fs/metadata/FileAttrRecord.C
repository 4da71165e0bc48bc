// The record a file's cached inode gives (FileAttrRecord.h) and where a
// cached block's data ends.
#include "qx/fs/metadata/FileAttrRecord.h"

#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const uint32_t nsecPerSec = 1000000000u;

// Nanoseconds of a second or more carry into the seconds.
kova_iattr_time normalised(uint32_t secs, uint32_t nsecs)
{
  return kova_iattr_time{secs + nsecs / nsecPerSec, nsecs % nsecPerSec};
}

}  // namespace

int BufferDesc::calcEOFOffset(int64_t allocSize, uint32_t useAllocSize)
{
  const FileMetadata &m = ofP->metadata;
  return eofOffsetOf(m.getFileSize(), m.getLastDataBlock(), m.getDataBytesPerFileBlock(), bufferdataBlockNum,
                     allocSize, useAllocSize);
}

int32_t FileMetadata::iattrPoolId() const
{
  const StripeGroupDesc *d = ofP->sgP.get()->getSGDescP();
  const int index = inode.dataPoolIndex;
  if (d->curFmtVersion <= 900)
    return index == 0 ? 0 : -1;
  if (index >= d->getNSGPoolItems() || d->poolDataP == nullptr || index >= d->maxSGPoolItems)
    return -1;
  return d->poolDataP[index].poolId;
}

uint16_t FileMetadata::iattrQuotaFlags() const
{
  StripeGroup *sg = ofP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  const int32_t n = static_cast<int32_t>(ofP->getInodeNum());
  static const uint16_t bits[3] = {IA_userQuotaFile, IA_groupQuotaFile, IA_filesetQuotaFile};
  // A file system without the quota file has -1 there.
  const int32_t active[3] = {d->userQFInode, d->groupQFInode, d->filesetQFInode};
  uint16_t f = 0;
  for (int type = 0; type < 3; type++)
  {
    bool is = false;
    if (ofP->getSnapId() == 0)
      is = active[type] >= 0 && active[type] == n;
    else
      is = sg->isSnapQuotaFile(n, ofP->getSnapId(), type);
    if (is)
      f |= bits[type];
  }
  return f;
}

void FileMetadata::cachedInode2iattr(kova_iattr *rP) const
{
  LOGASSERT_TEXT(isInodeValid(), "ofIsInodeValid()");
  kova_iattr r;
  memset(&r, 0, sizeof r);
  r.ia_recversion = IATTR_RECVERSION;
  r.ia_reclength = IATTR_RECLEN;
  r.ia_mode = inode.mode;
  r.ia_uid = inode.uid;
  r.ia_gid = inode.gid;
  r.ia_inode = ofP->getInodeNum();
  r.ia_generation = inode.generation.get();
  r.ia_nlink = inode.nlink;
  r.ia_hasacl = inode.extendedAcl != 0 ? 1 : 0;
  r.ia_lastmodsnap = inode.fileModifiedSnapId;
  r.ia_fileset = static_cast<uint32_t>(filesetId);
  r.ia_pool = iattrPoolId();

  uint16_t f = iattrQuotaFlags();
  if (IB_filesetRoot.get(inode.hashBits) != 0)
    f |= IA_filesetRoot;
  if (IB_noSnapRestore.get(inode.hashBits) != 0)
    f |= IA_noSnapRestore;
  if (inode.currentMetadataReplicas > 1)
    f |= IA_metaReplicated;
  if (inode.currentDataReplicas > 1)
    f |= IA_dataReplicated;
  static const struct
  {
    uint32_t inodeFlag;
    uint16_t bit;
  } fromInode[] = {
    {IF_illPlaced, IA_illPlaced},   {IF_exposed, IA_exposed},
    {IF_illReplicated, IA_illReplicated}, {IF_unbalanced, IA_unbalanced},
    {IF_dataUpdateMiss, IA_dataUpdateMiss}, {IF_metaUpdateMiss, IA_metaUpdateMiss},
  };
  const uint32_t word = inodeFlagsFromHeader();
  for (const auto &m : fromInode)
    if ((word & m.inodeFlag) != 0)
      f |= m.bit;
  r.ia_flags = f;

  r.ia_atime = normalised(inode.atimeSecs, inode.atimeNsecs);
  r.ia_mtime = normalised(inode.mtimeSecs, inode.mtimeNsecs);
  r.ia_ctime = normalised(inode.ctimeSecs, inode.ctimeNsecs);
  r.ia_devnum = getRdev();
  *rP = r;
}

void FileMetadata::cachedInode2iattr(char *bufP, int len) const
{
  LOGASSERT_TEXT(len >= static_cast<int>(sizeof(kova_iattr_t)), "len >= sizeof(kova_iattr_t)");
  kova_iattr r;
  cachedInode2iattr(&r);
  Errno err = encodeIattr(r, bufP, len);
  LOGASSERT_TEXT(err == E_OK, "err == E_OK");
}
