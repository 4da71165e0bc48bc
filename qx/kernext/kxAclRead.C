// The module's reads of stored ACLs (see kxAclRead.h).
#include "qx/kernext/kxAclRead.h"

#include <string.h>

#include "qx/fs/AclImageCodec.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/fs/acl/AclBlock.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/fs/formatFiles.h"
#include "qx/kernext/kernOp.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

namespace {

// Images are stored big-endian.
constexpr bool storedOtherOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

}  // namespace

Errno KernelAclReader::read(uint32_t index, AclLocalEndian *viewP)
{
  release();
  if (index == 0)
    return E_VALIDATE;
  Errno err = lockAttrFile(kopP_, FileUID::anyGeneration(INODENUM_ACLDATA_FILE, 0), lm_rf, &aclOfP_, &wl_);
  if (err != E_OK)
  {
    aclOfP_ = nullptr;
    wl_.reset();
    return err;
  }
  const int32_t blockBytes = aclOfP_->metadata.dataBytesPerFileBlock;
  if (blockBytes <= 0)
    return E_VALIDATE;
  int64_t block = 0;
  uint32_t off = 0;
  aclIndexToBlock(index, static_cast<uint32_t>(blockBytes), &block, &off);
  if (block > aclOfP_->metadata.lastDataBlock)
    return E_VALIDATE;
  err = kHoldFileBlock(kopP_, aclOfP_, kopP_->getSGP(), block, brAclBlock, &blk_);
  if (err != E_OK)
    return err == E_HOLE ? E_VALIDATE : err;
  fetched_ = true;
  // Records lie within the file's whole blocks.
  if (blk_.dataLen < blockBytes)
    return E_VALIDATE;
  const char *imageP = nullptr;
  uint32_t len = 0;
  bool unref = false;
  err = aclCheckRecord(blk_.dataP, block, off, static_cast<uint32_t>(blockBytes), &imageP, &len, &unref);
  if (err != E_OK)
    return err;
  *viewP = AclLocalEndian(imageP, static_cast<int32_t>(len), storedOtherOrder);
  if (!viewP->isValid() || viewP->checkEntries() != E_OK)
    return E_VALIDATE;
  imageP_ = imageP;
  len_ = len;
  return E_OK;
}

Errno KernelAclReader::copyLocal(char *dstP, uint32_t cap) const
{
  if (imageP_ == nullptr || dstP == nullptr || cap < len_)
    return E_INVAL;
  if (!storedOtherOrder)
  {
    memcpy(dstP, imageP_, len_);
    return E_OK;
  }
  return byteSwapAcl(imageP_, len_, dstP);
}

void KernelAclReader::release()
{
  if (fetched_)
    kReleaseFileBlock(&blk_);
  fetched_ = false;
  imageP_ = nullptr;
  len_ = 0;
  if (aclOfP_ != nullptr)
    unlockFile(aclOfP_, wl_);
  aclOfP_ = nullptr;
  wl_.reset();
}

Errno kIaccess(KernelOperation *kopP, OpenFile *ofP, int accessBits, const ext_cred_t *credP, bool mutexHeld)
{
  const int32_t semantics = kopP->getSGP()->sgDesc.AclSupport;
  KernelAclReader reader(kopP);
  const bool reads = ofP->metadata.inode.extendedAcl != 0 && mutexHeld;
  if (reads)
    ofP->mutex.release();
  Errno err =
    aclIaccess(ofP->metadata, ofP->getInodeNum(), semantics, &reader, accessBits, nfs4MaskOf(accessBits), credP);
  reader.release();
  if (reads)
  {
    Errno merr = ofP->mutex.kAcquire();
    if (merr != E_OK)
      return merr;
  }
  return err;
}
