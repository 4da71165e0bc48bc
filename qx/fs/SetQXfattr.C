// Changes of an open file's replication factors and storage pool, and
// its restripe (request 17).  The file is held xw on its metanode for the
// whole change; what cannot be done answers with a reason code beside the
// result, and a refused change leaves the inode as it was.
#include "qx/fs/SetQXfattr.h"

#include <string.h>
#include <sys/stat.h>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/AclAccessCheck.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileHandlers.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/KernelObjects.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SanClients.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

const Errno E_NO_POOLS = 236;     // the file system's format has no storage pools
const Errno E_POOL_UNFIT = 244;   // the pool cannot hold the file
const Errno E_FLUXAR_LOCK = 318;  // SAN clients hold the file
const int REPAIR_REPLICATION = 0x0010;
const int REPAIR_POOL_PLACEMENT = 0x8000;

// Refusal reasons of the request itself (those below 7 are the
// replication change's).
enum : int32_t
{
  RC_NO_SUCH_POOL = 7,
  RC_POOL_NO_DATA = 8,
  RC_DIR_POOL_NO_METADATA = 9,
  RC_LINK_POOL_NO_METADATA = 10,
  RC_RESERVED_POOL_NO_METADATA = 11,
  RC_NO_POOLS = 12,
};

struct RepairReason
{
  Errno err;
  int32_t reason;
};
const RepairReason repairReasons[] = {{219, 14}, {220, 15}, {221, 16}, {222, 17}, {226, 18}};

// A pool that can hold the kind of data (metadata or file data).
bool poolUsable(const StripeGroupDesc &d, int poolId, bool metadata)
{
  if (d.curFmtVersion <= 900)
    return poolId == 0;
  const int idx = poolId & 0xFFFF;
  if (poolId < 0 || d.poolDataP == nullptr || idx >= d.maxSGPoolItems)
    return false;
  const SGPoolData &p = d.poolDataP[idx];
  if (p.poolId != poolId || p.poolStatus == PoolNotInUse || p.poolStatus == PoolInvalid)
    return false;
  return (metadata ? p.nMetadataDisks : p.nDataDisks) > 0;
}

Errno refuse(qxfattrReasonCodeInfo *rcP, int32_t reason, Errno err)
{
  rcP->reason = reason;
  return err;
}

// The pool of the name, checked against the file's kind.
Errno poolFor(const StripeGroupDesc &d, FileMetadata &m, const char *name, qxfattrReasonCodeInfo *rcP, int *poolIdP)
{
  if (d.curFmtVersion <= 900)
    return refuse(rcP, RC_NO_POOLS, E_NO_POOLS);
  const int poolId = d.getStoragePoolId(name);
  if (poolId < 0)
    return refuse(rcP, RC_NO_SUCH_POOL, E_POOL_UNFIT);
  const uint32_t mode = m.getMode();
  const bool metaOK = poolUsable(d, poolId, true);
  if (S_ISDIR(mode) && !metaOK)
    return refuse(rcP, RC_DIR_POOL_NO_METADATA, E_POOL_UNFIT);
  if (S_ISLNK(mode) && !metaOK)
    return refuse(rcP, RC_LINK_POOL_NO_METADATA, E_POOL_UNFIT);
  if (m.getInodeStatus() == INODE_RESERVED && !metaOK)
    return refuse(rcP, RC_RESERVED_POOL_NO_METADATA, E_POOL_UNFIT);
  const bool dataIsMetadata = S_ISDIR(mode) || m.isMetadataFileInode(mode) != 0;
  if (!(dataIsMetadata ? metaOK : poolUsable(d, poolId, false)))
    return refuse(rcP, RC_POOL_NO_DATA, E_POOL_UNFIT);
  *poolIdP = poolId;
  return E_OK;
}

// The change under the file's lock.
Errno changeLocked(FSOperation &op, OpenFile *ofP, const QXfattrChange &c, const ext_cred_t *credP,
                   qxfattrReasonCodeInfo *rcP)
{
  FileMetadata &m = ofP->metadata;
  const StripeGroupDesc &d = *ofP->sgP.get()->getSGDescP();
  if (sanClientsActive(ofP))
    return E_FLUXAR_LOCK;
  Errno err = m.getInode(GenNum(0xFFFFFFFFu), 34, nullptr);
  if (err == E_OK)
    err = FileMetadata_iaccess(ofP, nsAccessWrite, 256, credP);
  if (err != E_OK)
    return err;

  int poolId = -1;
  if ((c.what & QX_CHANGE_POOL) != 0)
  {
    // A pool change names its pool: without a name there is nothing to
    // move the file to.
    if (c.poolName == nullptr || c.poolName[0] == '\0')
      return E_INVAL;
    err = poolFor(d, m, c.poolName, rcP, &poolId);
    if (err != E_OK)
      return err;
  }
  if ((c.what & QX_RESTRIPE) != 0 && (c.repairFlags & REPAIR_POOL_PLACEMENT) != 0 && d.curFmtVersion <= 900)
    return refuse(rcP, RC_NO_POOLS, E_NO_POOLS);

  int restripeFlags = 0;
  const bool replicas = (c.what & QX_CHANGE_REPLICATION) != 0;
  const bool pool = (c.what & QX_CHANGE_POOL) != 0;
  if (replicas || pool)
  {
    err = replicas ? m.changeReplicationFactors(c.dataReplicas, c.maxDataReplicas, c.metaReplicas,
                                                c.maxMetaReplicas, pool ? poolId : -1, rcP)
                   : m.changeReplicationFactors(0, 0, 0, 0, poolId, rcP);
    if (err != E_OK)
      return err;
    if (pool)
      m.clearFileAllocators();
    restripeFlags = (replicas ? REPAIR_REPLICATION : 0) | (pool ? REPAIR_POOL_PLACEMENT : 0);
  }
  if ((c.what & QX_RESTRIPE) == 0)
    return E_OK;

  restripeFlags |= c.repairFlags;
  SGPoolIdList pools, none;
  err = pools.addToList(m.currentPoolId());
  if (err == E_OK)
    err = m.repairFile(pools, none, restripeFlags, &op, nullptr, nullptr);
  for (const RepairReason &r : repairReasons)
    if (err == r.err)
      rcP->reason = r.reason;
  return err;
}

}  // namespace

Errno PVXSetQXfattr(OpenInstance *oiP, const QXfattrChange &c, const ext_cred_t *credP, qxfattrReasonCodeInfo *rcP)
{
  LOGASSERT_TEXT(rcP != nullptr, "rCodeP != __null");
  memset(rcP, 0, sizeof *rcP);
  OpenFile *ofP = oiP->ofP.get();
  TRACE_X(TRACE_fs, 3, 0x51584641, "PVXSetQXfattr: inode %u what 0x%x repair 0x%x", ofP->getInodeNum(), c.what,
          c.repairFlags);
  FSOperation op;
  Errno err = op.CheckSGUse(ofP->sgP.get());
  if (err != E_OK)
    return err;
  err = lockAsMetanode(op, ofP, 0x9000000);
  if (err != E_OK)
    return err;
  err = changeLocked(op, ofP, c, credP, rcP);
  op.relFileLock();
  return err;
}

void HandleMBSetQXfattrFile(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBSetQXfattrFileParms>(mbP);
  memset(p->reasonCodes, 0, sizeof p->reasonCodes);
  if (!xvfsDaemonActive())
  {
    p->result = E_XVFS_STALE;
    return;
  }
  OpenInstance *oiP = kernelOpenInstance(p->oiP.kernelForm());
  const ext_cred_t *credP = p->credP.get();
  const int32_t nameLen = p->args[6];
  if (oiP == nullptr || credP == nullptr || nameLen < 0 || nameLen >= MB_NAME_BYTES ||
      !mbNameTerminated(p->argString, MB_NAME_BYTES) || strlen(p->argString) != static_cast<size_t>(nameLen))
  {
    p->result = E_INVAL;
    return;
  }
  setQuotaFlags(p->quotaFlags);
  const QXfattrChange c = {p->args[0], p->args[1], p->args[2], p->args[3], p->args[4], p->args[5],
                           nameLen > 0 ? p->argString : nullptr};
  qxfattrReasonCodeInfo rc{};
  p->result = PVXSetQXfattr(oiP, c, credP, &rc);
  p->reasonCodes[0] = static_cast<uint32_t>(rc.reason);
  p->reasonCodes[1] = static_cast<uint32_t>(rc.value);
  p->reasonCodes[2] = static_cast<uint32_t>(rc.limit);
}
