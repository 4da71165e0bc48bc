// The remote stat of the file-control entry (kxRemoteStat.h).
#include "qx/kernext/kxRemoteStat.h"

#include "qx/classes/basic/BigEndian.h"
#include "qx/cxi/cxi.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/kernext/kxInodeChange.h"
#include "qx/kernext/kxRemap.h"
#include "qx/stripe/StripeGroup.h"

void fillRemoteStat(KernelOperation *opP, OpenFile *ofP, kova_remote_stat *recP)
{
  const StripeGroup *sgP = opP->getSGP();
  const CachedInodeHeader &in = ofP->metadata.inode;
  // A file system of another user-id domain, its callers remapped: the
  // ACL tools convert its ACLs on its own cluster, by names.  The owner
  // and group below are that cluster's numbers.
  recP->flags = kAclIdsRemapped(opP, false) ? kRemoteStatOtherDomain : 0;
  recP->sgId[0] = HostToBe32(sgP->sgUid.word[0]);
  recP->sgId[1] = HostToBe32(sgP->sgUid.word[1]);
  recP->inodeNum = ofP->getInodeNum();
  // The mode as stat shows it, without the module's own marker.
  recP->mode = in.mode & ~kModeStoredBit;
  recP->uid = in.uid;
  recP->gid = in.gid;
}

Errno kPVXRemoteStat(KernelOperation *opP, OpenFile *ofP, void *dataP)
{
  if (dataP == nullptr)
    return E_INVAL;
  kova_remote_stat rec{};
  fillRemoteStat(opP, ofP, &rec);
  return cxiCopyOut(&rec, dataP, sizeof rec);
}
