// The SAN records of the metanode service (SanMNodeMsgs.h).
#include "qx/fs/SanMNodeMsgs.h"

#include <string.h>

#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"

namespace {

void cnvRecord(sanLockedMapInfo *p) { cnvsanLockedMapInfo(p); }
void cnvRecord(sanUnlockMapInfo *p) { cnvsanUnlockMapInfo(p); }
void cnvRecord(sanUnlockMapReply *p) { cnvsanUnlockMapReply(p); }
void cnvRecord(sanSetSizesInfo *p) { cnvsanSetSizesInfo(p); }
void cnvRecord(sanErrnoReply *p) { mnSwapField(&p->err); }

// Whatever the byte order: a Boolean is 0 or 1.
void normalise(sanLockedMapInfo *p) { p->addHolder = p->addHolder != 0 ? 1 : 0; }
void normalise(sanUnlockMapInfo *p) { p->dropHolder = p->dropHolder != 0 ? 1 : 0; }
void normalise(sanUnlockMapReply *p) { p->mapReleased = p->mapReleased != 0 ? 1 : 0; }
template <typename T>
void normalise(T *)
{
}

}  // namespace

sanFileId sanFileId::of(const OpenFile *ofP)
{
  sanFileId f;
  memset(static_cast<void *>(&f), 0, sizeof f);
  f.fsUid = ofP->sgP.get()->sgUid;
  // The inode number's sign goes into the high word; receivers read the
  // low one.
  f.fileId.inodeNum = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ofP->getInodeNum())));
  f.fileId.genNum = ofP->metadata.getGeneration().get();
  f.fileId.snapId = static_cast<uint32_t>(ofP->getSnapId());
  f.fileId.filesetId = static_cast<uint32_t>(ofP->getFilesetId());
  return f;
}

void cnvsanFileId(sanFileId *p)
{
  cnvFileUIDRpc(&p->fileId);
}

void cnvsanLockedMapInfo(sanLockedMapInfo *p)
{
  cnvsanFileId(&p->fileId);
  cnvFileKey(&p->key);
  mnSwapField(&p->clientNode);
  cnvHiResTime(&p->leaseExpiry);
  mnSwapField(&p->addHolder);
}

void cnvsanUnlockMapInfo(sanUnlockMapInfo *p)
{
  cnvsanFileId(&p->fileId);
  mnSwapField(&p->dropHolder);
}

void cnvsanUnlockMapReply(sanUnlockMapReply *p)
{
  mnSwapField(&p->err);
  mnSwapField(&p->mapReleased);
}

void cnvsanSetSizesInfo(sanSetSizesInfo *p)
{
  cnvsanFileId(&p->fileId);
  mnSwapField(&p->sanSize1);
  mnSwapField(&p->sanSize2);
  mnSwapField(&p->sanSize3);
}

template <typename T>
Errno rpc_sanRecord<T>::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(sizeof(T));
  if (err != E_OK)
    return err;
  T v = record();
  if (mnPeerSwapped(ncP))
    cnvRecord(&v);
  normalise(&v);
  memcpy(msgDataP, static_cast<const void *>(&v), sizeof v);
  return E_OK;
}

template <typename T>
T rpc_sanRecord<T>::record() const
{
  T v;
  memset(static_cast<void *>(&v), 0, sizeof v);
  if (msgDataP != nullptr)
    memcpy(static_cast<void *>(&v), msgDataP, msgLen < sizeof(T) ? msgLen : sizeof(T));
  return v;
}

template class rpc_sanRecord<sanLockedMapInfo>;
template class rpc_sanRecord<sanUnlockMapInfo>;
template class rpc_sanRecord<sanSetSizesInfo>;
template class rpc_sanRecord<sanErrnoReply>;
template class rpc_sanRecord<sanUnlockMapReply>;
