// A change of a file's owner and group (request 45), with the file's
// blocks and its inode moved from the old owner's and group's quota
// accounts to the new ones.  The module holds the file's lock for the
// whole call; the flush flag keeps the file's allocation still between
// the usage count and the owner change.  The new accounts are charged
// before anything of the inode changes, so a refused charge leaves the
// file as it was; once the owner is set the accounts are settled, user
// first, and that cannot fail.
#include "qx/fs/Chown.h"

#include <sys/stat.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/KernelObjects.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/alloc/QuotaClient.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

int64_t chargedSubblocksOf(OpenFile *ofP)
{
  FileMetadata &m = ofP->metadata;
  const int spb = m.getSubblocksPerFileBlock();
  if (spb <= 0)
    return 0;
  int64_t usage = static_cast<int64_t>(m.inode.nFullBlocks) * spb;
  const int last = m.getLastBlockSubblocks();
  if (last != 0 && last != spb)
  {
    const uint32_t mode = m.getMode();
    const bool dataIsMetadata = S_ISDIR(mode) || m.isMetadataFileInode(mode) != 0;
    usage += static_cast<int64_t>(last) *
             (dataIsMetadata ? m.getCurrentMetadataReplicas() : m.getCurrentDataReplicas());
  }
  int64_t assigned = 0, synched = 0;
  if (ofP->FindAllocDiffs(&assigned, &synched) == E_OK)
    usage += assigned - synched;
  return usage;
}

Errno PVXChown(StripeGroup *sgP, GenNum gen, OpenFile *ofP, int flags, uint32_t newUid, uint32_t newGid,
               const ext_cred_t *credP)
{
  const int32_t inodeNum = static_cast<int32_t>(ofP->getInodeNum());
  TRACE_X(TRACE_fs, 3, 0x43484f57, "PVXChown: inode %d flags 0x%x uid %u gid %u", inodeNum, flags, newUid, newGid);
  // Snapshot files and quota files keep their owner.
  if (ofP->getSnapId() != 0 || isQuotaFile(sgP, inodeNum))
    return E_PERM;
  Errno err = ofP->metadata.getInode(gen, 0x20, nullptr);
  if (err != E_OK)
    return err;
  FileMetadata &m = ofP->metadata;
  const bool root = credP != nullptr && credP->uid == 0;

  QuotaClient *qcP = sgP->quClientP.get();
  bool haveFlag = false;
  bool userCharged = false, groupCharged = false;
  int64_t usage = 0;
  const uint32_t oldUid = m.getOwnerUid(), oldGid = m.getOwnerGid();
  if (qcP != nullptr)
  {
    // With tree quotas only root moves a file to another group's account.
    const SharedSeg *segP = shSeg();
    if (segP != nullptr && segP->enableTreeBasedQuotas != 0 && sgP->quotaInodeNums[GroupQuota] > 0 && !root)
      flags |= CHOWN_KEEP_GID;
    err = ofP->AcquireFlushFlag(0, 0);
    if (err != E_OK)
      return err;
    haveFlag = true;
    usage = chargedSubblocksOf(ofP);
    if (newUid != oldUid && (flags & CHOWN_KEEP_UID) == 0)
    {
      err = qcP->GetLocalQuota(newUid, UserQuota, usage, 1, inodeNum, 0);
      if (err != E_OK)
      {
        ofP->ReleaseFlushFlag(0);
        return err;
      }
      userCharged = true;
    }
    if (newGid != oldGid && (flags & CHOWN_KEEP_GID) == 0)
    {
      err = qcP->GetLocalQuota(newGid, GroupQuota, usage, 1, inodeNum, 0);
      if (err != E_OK)
      {
        if (userCharged)
          (void)qcP->FixLocalQuota(newUid, UserQuota, usage, 1, 0);
        ofP->ReleaseFlushFlag(0);
        return err;
      }
      groupCharged = true;
    }
  }

  // A directory keeps its set-id bits (see the module's owner change).
  if (!root && !S_ISDIR(m.getMode()))
    m.inode.mode = (m.getMode() & ~static_cast<uint32_t>(S_ISUID | S_ISGID)) | 0x2000000u;
  m.setOwn(flags, newUid, newGid);
  m.setInodeDirty();

  if ((flags & CHOWN_NFS) != 0)
  {
    const ByteRange whole = {0, ~0ULL};
    Errno ferr = m.flushFile(FLUSH_INODE_ONLY | (haveFlag ? FLUSH_HAVE_FLAG : 0), whole, nullptr, nullptr, nullptr);
    if (ferr != E_OK)
      err = ferr;
  }
  if (haveFlag)
    ofP->ReleaseFlushFlag(0);

  if (qcP != nullptr && (userCharged || groupCharged))
  {
    if (userCharged)
    {
      (void)qcP->FreeLocalQuota(oldUid, UserQuota, usage, 1, inodeNum, 0);
      (void)qcP->FixLocalQuota(newUid, UserQuota, usage, 1, 1);
    }
    if (groupCharged)
    {
      (void)qcP->FreeLocalQuota(oldGid, GroupQuota, usage, 1, inodeNum, 0);
      (void)qcP->FixLocalQuota(newGid, GroupQuota, usage, 1, 1);
    }
    qcP->onlineCheckMutex.acquire();
    if (qcP->onlineQuotacheckRunning)
    {
      LOGASSERT_TEXT(ofP->inodeLk.lock_state != 0 && ofP->inodeLk.eff_token_mode != lm_nl,
                     "ofP->inodeLk.get_lock_state() != 0 && ofP->inodeLk.get_token_mode() != LkObj::nl");
      int32_t region = 0, segment = 0, bit = 0;
      if (SGInodeMap::inode2IAllocSeg(inodeNum, sgP->sgDesc.imapLayout, &region, &segment, &bit) == E_OK &&
          segment < sgP->sgDesc.nSegmentsPerIRegion)
      {
        const uint32_t fileset = static_cast<uint32_t>(m.getFilesetId());
        const uint32_t uidTo = userCharged ? newUid : oldUid, gidTo = groupCharged ? newGid : oldGid;
        qcP->FixShadowTable(uidTo, gidTo, fileset, usage, 1, region, segment, bit);
        qcP->FixShadowTable(oldUid, oldGid, fileset, -usage, -1, region, segment, bit);
      }
    }
    qcP->onlineCheckMutex.release();
  }
  return err;
}

void HandleMBChown(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBChownParms>(mbP);
  if (!xvfsDaemonActive())
  {
    p->result = E_XVFS_STALE;
    return;
  }
  StripeGroup *sgP = kernelStripeGroup(p->sgP.kernelForm());
  OpenFile *ofP = kernelOpenFile(p->ofP.kernelForm());
  const ext_cred_t *credP = p->credP.get();
  if (sgP == nullptr || ofP == nullptr || ofP->sgP.get() != sgP || credP == nullptr)
  {
    p->result = E_INVAL;
    return;
  }
  setQuotaFlags(quotaFlagsOfCred(credP));
  p->result = PVXChown(sgP, GenNum(p->genNum), ofP, p->requestFlags, p->newUid, p->newGid, credP);
}
