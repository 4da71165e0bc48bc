// The defaults of the metanode role (mnodeStandIn.h).
#include "qx/fs/metadata/mnodeStandIn.h"

#include "qx/fs/FileFlush.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/metadataWriteStandIn.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// A request that has no other node to go to is answered as the real one
// answers it before sending: no usable metanode, so that the caller
// tries to become the metanode itself.  One that would go to another
// node cannot be served yet.
Errno standInAnswer(OpenFile *ofP)
{
  if (ofP != nullptr && ofP->sgP.get() != nullptr &&
      ofP->mnodeLk.remoteMnodeAddr(ofP->sgP.get()).value() == MN_NODE_UNKNOWN)
    return E_NO_MNODE;
  return E_METADATA_NOT_SUPPORTED;
}

Errno standInAnswer(FileMetadata *fmP)
{
  return standInAnswer(fmP != nullptr ? fmP->getOfP() : nullptr);
}

Errno mnForceInodeFlags(FileMetadata *fmP, int, unsigned)
{
  return standInAnswer(fmP);
}

Errno getSubIndirectBlock(FileMetadata *fmP, int64_t, int, int, char *)
{
  return standInAnswer(fmP);
}

Errno getMtime(FileMetadata *, uint32_t, MnodeMtimeAttrs *, int *)
{
  return E_METADATA_NOT_SUPPORTED;
}

Errno applyLocalUnsentUpdates(FileMetadata *, indBlockDesc *, Errno answer)
{
  return answer;
}

Errno mnFileSync(FileMetadata *fmP, int, int)
{
  return standInAnswer(fmP);
}

Errno mnUpdateSomeDataBlockDiskAddrs(FileMetadata *fmP, uint64_t, uint64_t, int)
{
  return standInAnswer(fmP);
}

Errno relaySyncMsg(OpenFile *ofP, int)
{
  return standInAnswer(ofP);
}

}  // namespace

MnodeStandIn mnodeStandIn = {mnForceInodeFlags,
                             getSubIndirectBlock, getMtime, applyLocalUnsentUpdates, mnFileSync,
                             mnUpdateSomeDataBlockDiskAddrs, relaySyncMsg};

void resetMnodeStandIn()
{
  mnodeStandIn = MnodeStandIn{mnForceInodeFlags,
                              getSubIndirectBlock, getMtime, applyLocalUnsentUpdates, mnFileSync,
                              mnUpdateSomeDataBlockDiskAddrs, relaySyncMsg};
}
