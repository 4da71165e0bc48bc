// The records of a block of the active inode file made again from this
// node's cache (InodeRecordRebuild.h).  Only the metanode's image of an
// inode is the inode: an inode cached here for another metanode, or not
// cached at all, cannot be made again, and neither can a reserved file's,
// whose inode only its own open file holds.
#include "qx/fs/InodeRecordRebuild.h"

#include <string.h>

#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The image of inode inodeNum as its metanode here holds it (recP null:
// only whether it is held).  2 when no such image is cached here.
Errno cachedImage(StripeGroup *sgP, SharedHashTab *htP, int32_t inodeNum, char *recP, int inodeSize)
{
  const ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(inodeNum), 0}};
  CacheObj *cP = nullptr;
  Errno err = htP->lookupAndHold(&cP, key, sgP, 0);
  if (err != E_OK || cP == nullptr)
    return E_NOENT;
  auto *ofP = static_cast<OpenFile *>(cP);
  // The object's mutex keeps its lock states, the metanode's among them,
  // from changing between the look and the copy: another node taking the
  // file over in between would leave a copy of an image this node no
  // longer owns (and the copy asserts on it).
  err = E_NOENT;
  if (ofP->metadata.isInodeValid() && mnodeStatusIs(ofP, MN_BECOMING | MN_ACTIVE))
    err = recP != nullptr ? ofP->metadata.marshallInode(recP, inodeSize) : E_OK;
  ofP->cacheObjReleM();
  return err;
}

// A record no file uses: blank, as the growth of the inode file makes it.
Errno blankRecord(StripeGroup *sgP, FileSystem *fsP, int32_t inodeNum, char *recP)
{
  const StripeGroupDesc *d = &sgP->sgDesc;
  if (sgP->isMetadataFileNumber(static_cast<uint32_t>(inodeNum), 0) || fsP->inodeMapP->isAddReserved(inodeNum))
    return E_DATA_LOST;
  if (inodeNum < d->nInodes)
  {
    FatBit state = InodeUsedBit;
    if (fsP->inodeMapP->queryInode(inodeNum, &state) != E_OK || state != InodeFreeBit)
      return E_DATA_LOST;
  }
  if (recP == nullptr)
    return E_OK;
  memset(recP, 0, static_cast<size_t>(d->inodeSize));
  const int headerLen = Inode::getHeaderLen(d);
  const int64_t addrBytes = static_cast<int64_t>(d->getDiskAddrsPerInode()) * d->diskAddrSize;
  if (addrBytes > 0 && headerLen + addrBytes <= d->inodeSize)
    memset(recP + headerLen, 0xFF, static_cast<size_t>(addrBytes));
  Inode::sealUnchecked(recP);
  return E_OK;
}

}  // namespace

Errno RebuildInodeRecords(void *argP, int64_t first, int n, int recordBytes, char *blockP)
{
  auto *sgP = static_cast<StripeGroup *>(argP);
  FileSystem *fsP = sgP != nullptr ? sgP->fsP.get() : nullptr;
  SharedHashTab *htP = gblFS() != nullptr ? gblFS()->OpenFileHTP.get() : nullptr;
  if (fsP == nullptr || fsP->inodeMapP == nullptr || htP == nullptr || first < 0 || n < 1 ||
      first + n > INT32_MAX || recordBytes < sgP->sgDesc.inodeSize || sgP->sgDesc.inodeSize <= 0)
    return E_INVAL;
  for (int i = 0; i < n; i++)
  {
    const int32_t inodeNum = static_cast<int32_t>(first + i);
    char *recP = blockP != nullptr ? blockP + static_cast<int64_t>(i) * recordBytes : nullptr;
    Errno err = cachedImage(sgP, htP, inodeNum, recP, sgP->sgDesc.inodeSize);
    if (err == E_NOENT)
      err = blankRecord(sgP, fsP, inodeNum, recP);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}
