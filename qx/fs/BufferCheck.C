// The checks the buffer cache runs on the blocks it holds: the type of a
// descriptor's block (from its file), the read check of every fill that
// starts at the block's first byte, and the write check before every write
// of the block's contents.  A data block, and a block of a metadata file
// whose blocks have no type of their own, is read without a check: the
// code that uses such a block checks what it takes from it.
//
// The cache knows the types of three more files' blocks by the file: the
// ACL data file (its reserved inode), the attribute file (the inode the
// descriptor names) and a symbolic link's block; their checks take the
// block's place in its file.  (A policy file's blocks hold its text byte
// for byte, with nothing a check could hold them to: the policy engine's
// check of the rules is theirs.)
//
// Directory blocks are the cache's own type.  They carry no checksum: the
// write check has nothing to seal and holds the block to what a read would
// accept.  A block the log replay marked damaged is a state the format
// knows (the replay reads it again to finish it): its header is checked
// as the replay checks it.
#include <string.h>
#include <sys/stat.h>

#include "qx/fs/BlockCheck.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DirBlockHeader.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/acl/AclBlock.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/xattr/XAttrBlock.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// A file's blocks read without a check of their own.
Errno fileBlockAsRead(char *, void *)
{
  return E_OK;
}

Errno dirBlockAsStored(const char *dataP, void *layoutP)
{
  const auto *hP = reinterpret_cast<const DirBlockHeader *>(dataP);
  if (hP->freeListHead.get() != DirDamagedMark)
    return ValidateDirBlock(dataP, layoutP);
  DirBlockHeader h;
  memcpy(&h, dataP, sizeof h);
  h.freeListHead.set(0);
  return ValidateDirBlock(reinterpret_cast<const char *>(&h), layoutP);
}

Errno dirBlockBeforeWrite(char *dataP, void *layoutP)
{
  return dirBlockAsStored(dataP, layoutP);
}

bool allZero(const char *p, int32_t n)
{
  for (int32_t i = 0; i < n; i++)
    if (p[i] != 0)
      return false;
  return true;
}

// A block of the ACL data file, checked only when it was read whole (the
// file reads a part again whole before it uses it).  Block 0 zeroed is
// the empty file older formats wrote, and block 0 of another version is
// named by the mount's check of the header (its own error): both are
// left to it.
Errno aclBlockAsStored(const char *dataP, void *placeP)
{
  const auto *at = static_cast<const BlockPlace *>(placeP);
  if (at->blockBytes <= 0 || at->bytes < at->blockBytes)
    return E_OK;
  const auto bytes = static_cast<uint32_t>(at->blockBytes);
  if (at->blockNum == 0)
  {
    const auto *h = reinterpret_cast<const AclFileHeader *>(dataP);
    if (allZero(dataP, at->blockBytes) || (h->magic.get() == aclFileMagic && h->version.get() != aclFileVersion))
      return E_OK;
  }
  return aclCheckBlock(dataP, at->blockNum, bytes) == E_OK ? E_OK : E_VALIDATE;
}

Errno aclBlockBeforeWrite(char *dataP, void *placeP)
{
  return aclBlockAsStored(dataP, placeP);
}

// A block of the attribute file: its magic, and, in a block of the
// version this code writes read whole, entries that lie inside the used
// bytes.  A block of another version is named by its reader (its own
// error).
Errno xattrBlockAsStored(const char *dataP, void *placeP)
{
  const auto *at = static_cast<const BlockPlace *>(placeP);
  if (at->bytes < static_cast<int32_t>(sizeof(XAttrBlockHeader)))
    return E_VALIDATE;
  const auto *h = reinterpret_cast<const XAttrBlockHeader *>(dataP);
  if (h->magic.get() != XAttrBlockMagic)
    return E_VALIDATE;
  const int32_t used = at->blockBytes < XAttrMaxUsedBytes ? at->blockBytes : XAttrMaxUsedBytes;
  if (h->version.get() != XAttrBlockVersion || at->bytes < used)
    return E_OK;
  int pos = -1, end = 0;
  return XAttrFind(dataP, used, 1, nullptr, 0, &pos, &end, nullptr, nullptr) == E_OK ? E_OK : E_VALIDATE;
}

Errno xattrBlockBeforeWrite(char *dataP, void *placeP)
{
  return xattrBlockAsStored(dataP, placeP);
}

// A symbolic link's block holds its text, as long as the file: a text
// longer than a block, or with a zero byte in it (a block never written,
// or zeroed), is no link's.
Errno symlinkBlockAsStored(const char *dataP, void *placeP)
{
  const auto *at = static_cast<const BlockPlace *>(placeP);
  if (at->blockNum != 0 || at->fileSize < 0 || at->fileSize > at->blockBytes)
    return E_VALIDATE;
  const int64_t n = at->fileSize < at->bytes ? at->fileSize : at->bytes;
  return memchr(dataP, 0, static_cast<size_t>(n)) == nullptr ? E_OK : E_VALIDATE;
}

Errno symlinkBlockBeforeWrite(char *dataP, void *placeP)
{
  return symlinkBlockAsStored(dataP, placeP);
}

}  // namespace

void registerBufferBlockChecks()
{
  registerBlockCheck(bcDirBlock, {"directory block", vkDirBlock, dirBlockAsStored, dirBlockBeforeWrite});
  registerBlockCheck(bcAclBlock, {"ACL block", vkOther, aclBlockAsStored, aclBlockBeforeWrite});
  registerBlockCheck(bcXAttrBlock, {"extended-attribute block", vkOther, xattrBlockAsStored, xattrBlockBeforeWrite});
  registerBlockCheck(bcSymlinkBlock,
                     {"symbolic-link block", vkOther, symlinkBlockAsStored, symlinkBlockBeforeWrite});
}

BlockCheckType BufferDesc::blockCheckType(void **argPP, BlockPlace *placeP) const
{
  *argPP = nullptr;
  const OpenFile *fileP = ofP.get();
  if (fileP == nullptr)
    return bcOther;
  const FileMetadata &fm = fileP->metadata;
  const StripeGroup *sgOfP = sgP.get();
  BlockCheckType placed = bcOther;
  if ((fm.getMode() & S_IFMT) == S_IFLNK)
    placed = bcSymlinkBlock;
  else if (fm.metadataFile && fileP->getInodeNum() == static_cast<uint32_t>(INODENUM_ACLDATA_FILE))
    placed = bcAclBlock;
  else if (fm.metadataFile && sgOfP != nullptr && sgOfP->sgDesc.xAttrFileInode > 0 &&
           fileP->getInodeNum() == static_cast<uint32_t>(sgOfP->sgDesc.xAttrFileInode))
    placed = bcXAttrBlock;
  if (placed != bcOther)
  {
    *placeP = {bufferdataBlockNum, fm.getFileSize(), fm.getDataBytesPerFileBlock(), validBufferLength};
    *argPP = placeP;
    return placed;
  }
  if ((fm.getMode() & S_IFMT) != S_IFDIR)
    return bcOther;
  // The directory's own layout, else the file system's for full blocks;
  // a directory of another block size is held to the magic alone.
  const FileMetadata &m = fileP->metadata;
  const StripeGroup *sgPtr = sgP.get();
  if (m.dirLayoutP != 0)
    *argPP = sxPtr(m.dirLayoutP);
  else if (sgPtr != nullptr && sgPtr->dirLayoutP.get() != nullptr &&
           m.getSubblocksPerFileBlock() == sgPtr->sgDesc.subblocksPerFullBlock)
    *argPP = const_cast<DirLayout *>(sgPtr->dirLayoutP.get());
  return bcDirBlock;
}

BlockCheckRoutine BufferDesc::fillCheck(int32_t readOffset, int32_t readBytes, BlockCheckCall *callP,
                                        BlockPlace *placeP) const
{
  // Only a fill that holds the block's start can be checked; the rest of
  // a block is read after its start was.  (A directory opened from disk
  // may keep its blocks in data buffers: the type is the file's.)
  void *argP = nullptr;
  const BlockCheckType type = blockCheckType(&argP, placeP);
  const BlockCheck *c = blockCheckOf(type);
  if (c == nullptr || readOffset != 0)
    return (dataBufP.get()->getBufferType() & 0x1F) == btData ? nullptr : fileBlockAsRead;
  if (argP == placeP)
    placeP->bytes = readBytes;
  *callP = {c->readCheck, argP, type};
  return blockCheckThrough;
}

Errno BufferDesc::checkBeforeWrite(int32_t blockOff, const RepDiskAddr &target)
{
  void *argP = nullptr;
  BlockPlace place{};
  const BlockCheckType type = blockCheckType(&argP, &place);
  // A write from past the block's first byte carries no header to check.
  if (type == bcOther || blockOff != 0)
    return E_OK;
  return runBlockWriteCheck(type, bufAddr(), argP, sgP.get()->getFullName(), target.da[0]);
}
