// The course of the DMAPI calls on a file's handle (dmFileOp.h).
#include "qx/dmapi/dmFileOp.h"

#include <string.h>

#include "qx/classes/basic/GenNum.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/InodeLkObj.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

// The inode number a file handle names, -1 when it names no file: inode
// numbers are 31 bits, and a generation of all ones is the one that
// would match any file, which no handle of a file carries.
int32_t fileInodeOf(const dmHandleRec &h)
{
  const uint64_t ino = h.inode.get();
  if (ino == 0 || ino > 0x7FFFFFFFull || h.generation == 0xFFFFFFFFu)
    return -1;
  return static_cast<int32_t>(ino);
}

}  // namespace

bool dmIsReservedFile(StripeGroup *sgP, int32_t ino, dmReservedSet)
{
  return sgP->isMetadataFileNumber(static_cast<uint32_t>(ino), 0) || sgP->isActiveQuotaFile(ino);
}

dmFileOp::~dmFileOp()
{
  reset();
}

void dmFileOp::reset()
{
  op.relAllLocks();
  if (sgP != nullptr)
    sgP->EndUse();
  sgP = nullptr;
  ofP = nullptr;
}

Errno dmFileOp::lock(const dmHandleRec &h, int kind, int mode, dmReservedSet reserved, int flags)
{
  const int32_t ino = fileInodeOf(h);
  if (ino < 0)
    return E_BADF;
  const Errno notHere = forMetanode ? E_DM_NOT_SERVED_HERE : E_BADF;
  DiskUID fsId = h.fsId;
  StripeGroup *foundP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&foundP, nullptr, &fsId, 0, 0, -1) != E_OK || foundP == nullptr)
    return notHere;
  sgP = foundP;
  if (sgP->sgOpen == 0 || sgP->fsP.get() == nullptr || op.CheckSGUse(sgP) != E_OK)
    return notHere;
  if (ino >= sgP->sgDesc.maxInodes)
    return E_BADF;
  Errno err = op.createLockedFile(sgP, FileUID::anyGeneration(ino, 0, -1), kind, mode, &ofP, nullptr, flags);
  if (err == E_DATA_SHIPPING || (forMetanode && err != E_OK))
    return err;
  if (err != E_OK || ofP == nullptr)
    return (flags & (LK_NOWAIT | LK_NOWAIT_HERE)) != 0 ? E_AGAIN : E_BADF;
  // The handle carries the generation as the inode stores it.
  GenNum gen;
  gen.gen.set(HostToBe32(h.generation));
  if (ofP->metadata.getInode(gen, 0, nullptr) != E_OK)
    return E_BADF;
  if (ofP->metadata.getInodeStatus() != INODE_USERFILE || dmIsReservedFile(sgP, ino, reserved))
    return E_BADF;
  return E_OK;
}

void dmFileOp::unlockAndDropKernelAttrs()
{
  if (ofP == nullptr)
    return;
  const FileUID id = fileUIDOf(ofP);
  op.relFileLock();
  // A node the module does not hold needs nothing dropped.
  (void)kxInvalidateOSNode(sgKernelForm(sgP), &id, InvalidateAttrs);
}

