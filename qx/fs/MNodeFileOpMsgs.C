// The records of the whole-file operations sent to a metanode and their
// converters (MNodeFileOpMsgs.h).
#include "qx/fs/MNodeFileOpMsgs.h"

#include <stdint.h>
#include <string.h>

#include "qx/fs/FSOperation.h"

FileUIDRpc FileUIDRpc::of(const FileUID &id)
{
  FileUIDRpc r;
  memset(static_cast<void *>(&r), 0, sizeof r);
  r.inodeNum = static_cast<uint32_t>(id.inodeNum);
  r.genNum = id.gen.get();
  r.snapId = static_cast<uint32_t>(id.snapId);
  r.filesetId = static_cast<uint32_t>(id.filesetId);
  return r;
}

bool FileUIDRpc::toFileUID(FileUID *idP) const
{
  if (inodeNum > static_cast<uint64_t>(INT32_MAX))
    return false;
  idP->inodeNum = static_cast<int32_t>(inodeNum);
  idP->gen.set(genNum);
  idP->snapId = static_cast<int32_t>(snapId);
  idP->filesetId = static_cast<int32_t>(filesetId);
  return true;
}

void cnvFileUIDRpc(FileUIDRpc *p)
{
  mnSwapField(&p->inodeNum);
  mnSwapField(&p->genNum);
  mnSwapField(&p->snapId);
  mnSwapField(&p->filesetId);
}

void cnvMnFTruncInfo(MnFTruncInfo *p)
{
  cnvFileUIDRpc(&p->fileId);
  mnSwapField(&p->newSize);
  mnSwapField(&p->expectedSize);
  mnSwapField(&p->flags);
  mnSwapField(&p->checkSize);
  mnSwapField(&p->quotaFlags);
  mnSwapField(&p->context);
}

void cnvMnFClearInfo(MnFClearInfo *p)
{
  cnvFileUIDRpc(&p->fileId);
  mnSwapField(&p->offset);
  mnSwapField(&p->length);
  mnSwapField(&p->flags);
  mnSwapField(&p->quotaFlags);
  mnSwapField(&p->context);
}

void cnvMnRemoveInfo(MnRemoveInfo *p)
{
  cnvFileUIDRpc(&p->dirId);
  cnvFileUIDRpc(&p->targetId);
  mnSwapField(&p->context);
  mnSwapField(&p->smbLockMode);
  mnSwapField(&p->removeFlags);
}

void cnvMnRemoveReply(MnRemoveReply *p)
{
  mnSwapField(&p->inodeNum);
  mnSwapField(&p->err);
}

bool validCallerContext(int32_t context)
{
  return context > unknownOp && context < nOpContexts && reqDmLockTable[context * 3] != lm_inv;
}

namespace {

// (The size check switch arrives made a Boolean.)
bool validSizes(const MnFTruncInfo &t)
{
  return t.newSize >= 0;
}

bool validSizes(const MnFClearInfo &c)
{
  return c.offset >= 0 && c.length >= 0 && c.length <= INT64_MAX - c.offset;
}

}  // namespace

template <typename T>
Errno rpc_mnSizeChange<T>::cnvmsg(const NodeChar *ncP)
{
  if (this->msgDataP == nullptr || this->msgLen != sizeof(T))
    return E_INVAL;
  Errno err = rpc_mnRecord<T>::cnvmsg(ncP);
  if (err != E_OK)
    return err;
  const T &r = this->record();
  if (!validCallerContext(r.context) || (r.quotaFlags & ~MN_CALLER_QUOTA_FLAGS) != 0 || !validSizes(r))
    return E_INVAL;
  return E_OK;
}

template class rpc_mnSizeChange<MnFTruncInfo>;
template class rpc_mnSizeChange<MnFClearInfo>;

Errno rpc_mnMsgRemoveFile::cnvmsg(const NodeChar *ncP)
{
  // The name is looked at before anything moves: its zero byte within
  // the message and within the longest name.
  Errno err = checkMin(sizeof(MnRemoveInfo) + 1);
  if (err != E_OK)
    return err;
  const size_t room = msgLen - sizeof(MnRemoveInfo);
  const size_t scan = room < MN_REMOVE_NAME_MAX + 1 ? room : MN_REMOVE_NAME_MAX + 1;
  if (memchr(name(), '\0', scan) == nullptr || name()[0] == '\0')
    return E_INVAL;
  err = rpc_mnRecord::cnvmsg(ncP);
  if (err != E_OK)
    return err;
  return validCallerContext(record().context) ? E_OK : E_INVAL;
}

Errno addPeerPoolId(SGPoolIdList *listP, SGPoolId id)
{
  const bool all = listP->nPools == 1 && listP->poolIdsP != nullptr && listP->poolIdsP[0] == AllPoolsId;
  if (all || id == AllPoolsId)
    return listP->addToList(id);
  for (int i = 0; i < listP->nPools; i++)
    if (listP->poolIdsP[i] == id)
      return E_OK;
  return listP->nPools < SGPoolIdList::MaxPools ? listP->addToList(id) : E_INVAL;
}

int32_t rpc_mnMsgRepairFile::countAt(uint32_t off) const
{
  int32_t n;
  memcpy(&n, msgDataP + off, sizeof n);
  return n;
}

Errno rpc_mnMsgRepairFile::cnvmsg(const NodeChar *ncP)
{
  // Each count is checked in the receiver's order against the bytes that
  // follow it before its ids are touched.
  Errno err = checkMin(MN_REPAIR_MIN_LEN);
  if (err != E_OK)
    return err;
  const bool swapped = mnPeerSwapped(ncP);
  uint32_t off = sizeof(MnRepairHead);
  for (int list = 0; list < 2; list++)
  {
    if (static_cast<uint64_t>(msgLen) < static_cast<uint64_t>(off) + 4)
      return E_INVAL;
    int32_t n = countAt(off);
    if (swapped)
      mnSwapField(&n);
    if (n < 0 || static_cast<uint64_t>(msgLen) - off - 4 < static_cast<uint64_t>(n) * 4)
      return E_INVAL;
    memcpy(msgDataP + off, &n, sizeof n);
    for (int32_t i = 0; swapped && i < n; i++)
    {
      int32_t id = countAt(off + 4 + 4 * static_cast<uint32_t>(i));
      mnSwapField(&id);
      memcpy(msgDataP + off + 4 + 4 * static_cast<uint32_t>(i), &id, sizeof id);
    }
    off += 4 + 4 * static_cast<uint32_t>(n);
  }
  if (swapped)
  {
    MnRepairHead h = head();
    mnSwapField(&h.repairFlags);
    mnSwapField(&h.genNum);
    cnvFileKey(&h.key);
    memcpy(msgDataP, static_cast<const void *>(&h), sizeof h);
  }
  return E_OK;
}

MnRepairHead rpc_mnMsgRepairFile::head() const
{
  MnRepairHead h;
  memcpy(static_cast<void *>(&h), msgDataP, sizeof h);
  return h;
}

Errno rpc_mnMsgRepairFile::readList(uint32_t off, SGPoolIdList *listP) const
{
  const int32_t n = countAt(off);
  for (int32_t i = 0; i < n; i++)
  {
    Errno err = addPeerPoolId(listP, countAt(off + 4 + 4 * static_cast<uint32_t>(i)));
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

Errno rpc_mnMsgRepairFile::deletePools(SGPoolIdList *listP) const
{
  return readList(sizeof(MnRepairHead) + 4 + 4 * static_cast<uint32_t>(countAt(sizeof(MnRepairHead))), listP);
}
