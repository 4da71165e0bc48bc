// The defaults of the metanode role (mnodeStandIn.h).
#include "qx/fs/metadata/mnodeStandIn.h"

#include "qx/fs/metadata/metadataWriteStandIn.h"

namespace {

Errno mnGetInode(FileMetadata *)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno mnForceInodeFlags(FileMetadata *, int, unsigned)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno getSubIndirectBlock(FileMetadata *, int64_t, int, int, char *)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno getMtime(FileMetadata *, uint32_t, MnodeMtimeAttrs *, int *)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno applyLocalUnsentUpdates(FileMetadata *, indBlockDesc *, Errno answer)
{
  return answer;
}

Errno mnPutInode(FileMetadata *)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno mnFileSync(FileMetadata *, int, int)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno mnUpdateSomeDataBlockDiskAddrs(FileMetadata *, uint64_t, uint64_t, int)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno relaySyncMsg(OpenFile *, int)
{
  return E_METADATA_NOT_SUPPORTED;
}

}  // namespace

MnodeStandIn mnodeStandIn = {mnGetInode, mnForceInodeFlags,
                             getSubIndirectBlock, getMtime, applyLocalUnsentUpdates, mnPutInode, mnFileSync,
                             mnUpdateSomeDataBlockDiskAddrs, relaySyncMsg};

void resetMnodeStandIn()
{
  mnodeStandIn = MnodeStandIn{mnGetInode, mnForceInodeFlags,
                              getSubIndirectBlock, getMtime, applyLocalUnsentUpdates, mnPutInode, mnFileSync,
                              mnUpdateSomeDataBlockDiskAddrs, relaySyncMsg};
}
