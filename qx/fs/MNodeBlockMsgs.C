// The records of a non-metanode's reads and writes through the metanode
// and their converters (MNodeBlockMsgs.h).
#include "qx/fs/MNodeBlockMsgs.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/MNodeFileOpMsgs.h"

namespace {

void cnvRecord(MnGetIndBlockMsg *p)
{
  cnvFileKey(&p->key);
  cnvSubIndirectBlock(&p->sub);
}
void cnvRecord(GetDBDA *p) { cnvGetDBDA(p); }
void cnvRecord(UpdateDBDA *p) { cnvUpdateDBDA(p); }
void cnvRecord(MnBatchReply *p) { cnvMnBatchReply(p); }
void cnvRecord(DoubleUpdParms *p) { cnvDoubleUpdParms(p); }
void cnvRecord(MnFileSyncMsg *p)
{
  mnSwapField(&p->lockMode);
  cnvFileKey(&p->key);
}
void cnvRecord(MnFileSyncReply *p)
{
  mnSwapField(&p->flushVersion);
  mnSwapField(&p->synchedFileSize);
  mnSwapField(&p->syncedFileModifiedSnapId);
}
void cnvRecord(MnForceInodeFlagsMsg *p)
{
  cnvFileKey(&p->key);
  mnSwapField(&p->flags);
}
void cnvRecord(MtimeAttrs *p) { cnvMtimeAttrs(p); }
void cnvRecord(MnFTruncInfo *p) { cnvMnFTruncInfo(p); }
void cnvRecord(MnFClearInfo *p) { cnvMnFClearInfo(p); }
void cnvRecord(MnRemoveInfo *p) { cnvMnRemoveInfo(p); }
void cnvRecord(MnRemoveReply *p) { cnvMnRemoveReply(p); }
void cnvRecord(MnRepairReply *p) { mnSwapField(&p->flagsRecorded); }

// Whatever the byte order: a Boolean is 0 or 1.
void normalise(MnForceInodeFlagsMsg *p) { p->skipBeginRecord = p->skipBeginRecord != 0 ? 1 : 0; }
void normalise(MnFTruncInfo *p) { p->checkSize = p->checkSize != 0 ? 1 : 0; }
void normalise(MnRemoveInfo *p) { p->removeFlags = p->removeFlags != 0 ? 1 : 0; }
void normalise(MnRepairReply *p) { p->flagsRecorded = p->flagsRecorded != 0 ? 1 : 0; }
template <typename T>
void normalise(T *)
{
}

}  // namespace

void cnvSubIndirectBlock(SubIndirectBlock *p)
{
  mnSwapField(&p->indBlockIndex);
  mnSwapField(&p->firstDataBlock);
  mnSwapField(&p->lastDataBlock);
}

void cnvGetDBDA(GetDBDA *p)
{
  mnSwapField(&p->fileSize);
  mnSwapField(&p->synchedFileSize);
  mnSwapField(&p->flushVersion);
  mnSwapField(&p->lastBlockSubblocks);
  mnSwapField(&p->headerLen);
  mnSwapField(&p->diskAddrSize);
  mnSwapField(&p->nDiskAddrs);
}

void cnvUpdateDBDA(UpdateDBDA *p)
{
  cnvFileKey(&p->key);
  mnSwapField(&p->fileSize);
  mnSwapField(&p->lastBlockSubblocks);
  mnSwapField(&p->rangeStart);
  mnSwapField(&p->rangeEnd);
  mnSwapField(&p->flags);
  mnSwapField(&p->count);
}

void cnvMnBatchReply(MnBatchReply *p)
{
  mnSwapField(&p->flushVersionBefore);
  mnSwapField(&p->flushVersionAfter);
  mnSwapField(&p->synchedFileSize);
}

void cnvDoubleUpdParms(DoubleUpdParms *p)
{
  cnvFileKey(&p->key);
  mnSwapField(&p->fileSize);
  mnSwapField(&p->blockNumA);
  mnSwapField(&p->blockNumB);
}

fsDiskAddr DoubleUpdParms::addrOf(const unsigned char (&bytes)[32])
{
  fsDiskAddr a;
  memcpy(static_cast<void *>(&a), bytes, sizeof a);
  return a;
}

void DoubleUpdParms::put(unsigned char (&bytes)[32], const fsDiskAddr &a)
{
  memcpy(bytes, static_cast<const void *>(&a), sizeof a);
}

void cnvMtimeAttrs(MtimeAttrs *p)
{
  mnSwapField(&p->mtimeSecs);
  mnSwapField(&p->mtimeNsecs);
  mnSwapField(&p->atimeSecs);
  mnSwapField(&p->atimeNsecs);
  mnSwapField(&p->ctimeSecs);
  mnSwapField(&p->ctimeNsecs);
  mnSwapField(&p->nFullBlocks);
}

// A record shorter than T on the wire (an old reply, a reply without
// T's tail padding) is converted as far as it came.
template <typename T, uint32_t MinLen>
Errno rpc_mnRecord<T, MinLen>::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(MinLen);
  if (err != E_OK)
    return err;
  const size_t n = msgLen < sizeof(T) ? msgLen : sizeof(T);
  T v;
  memset(static_cast<void *>(&v), 0, sizeof v);
  memcpy(static_cast<void *>(&v), msgDataP, n);
  if (mnPeerSwapped(ncP))
    cnvRecord(&v);
  normalise(&v);
  memcpy(msgDataP, static_cast<const void *>(&v), n);
  return E_OK;
}

template <typename T, uint32_t MinLen>
T rpc_mnRecord<T, MinLen>::record() const
{
  T v;
  memset(static_cast<void *>(&v), 0, sizeof v);
  memcpy(static_cast<void *>(&v), msgDataP, msgLen < sizeof(T) ? msgLen : sizeof(T));
  return v;
}

template class rpc_mnRecord<MnGetIndBlockMsg>;
template class rpc_mnRecord<GetDBDA>;
template class rpc_mnRecord<UpdateDBDA>;
template class rpc_mnRecord<MnBatchReply>;
template class rpc_mnRecord<DoubleUpdParms>;
template class rpc_mnRecord<MnFileSyncMsg>;
template class rpc_mnRecord<MnFileSyncReply, MN_FILE_SYNC_REPLY_LEN>;
template class rpc_mnRecord<MnForceInodeFlagsMsg>;
template class rpc_mnRecord<MtimeAttrs>;
template class rpc_mnRecord<MtimeAttrs, MN_MTIME_OLD_LEN>;
template class rpc_mnRecord<MnFTruncInfo>;
template class rpc_mnRecord<MnFClearInfo>;
template class rpc_mnRecord<MnRemoveInfo, sizeof(MnRemoveInfo) + 1>;
template class rpc_mnRecord<MnRemoveReply>;
template class rpc_mnRecord<MnRepairReply>;

Errno rpc_mnReplyGetIndBlock::cnvmsg(const NodeChar *ncP)
{
  Errno err = rpc_mnRecord::cnvmsg(ncP);
  if (err != E_OK)
    return err;
  const GetDBDA g = record();
  if (g.headerLen != 44 || (g.diskAddrSize != 6 && g.diskAddrSize != 12) || g.nDiskAddrs < 0)
    return E_INVAL;
  const uint64_t need = sizeof(GetDBDA) + 44 + static_cast<uint64_t>(g.nDiskAddrs) * static_cast<uint64_t>(g.diskAddrSize);
  return msgLen >= need ? E_OK : E_INVAL;
}

Errno rpc_mnMsgUpdateDataBlockDiskAddrs::cnvmsg(const NodeChar *ncP)
{
  // The count is checked in the sender's order before anything moves.
  Errno err = checkMin(sizeof(UpdateDBDA));
  if (err != E_OK)
    return err;
  UpdateDBDA u = record();
  if (mnPeerSwapped(ncP))
    cnvUpdateDBDA(&u);
  if (u.count < 0 ||
      static_cast<uint64_t>(msgLen) - sizeof(UpdateDBDA) < static_cast<uint64_t>(u.count) * sizeof(IndirectUpdate96))
    return E_INVAL;
  memcpy(msgDataP, static_cast<const void *>(&u), sizeof u);
  if (!mnPeerSwapped(ncP))
    return E_OK;
  for (int32_t i = 0; i < u.count; i++)
  {
    char *p = msgDataP + sizeof(UpdateDBDA) + static_cast<size_t>(i) * sizeof(IndirectUpdate96);
    int64_t b;
    memcpy(&b, p, sizeof b);
    mnSwapField(&b);
    memcpy(p, &b, sizeof b);
  }
  return E_OK;
}

Errno rpc_mnMsgDoubleUpdateDiskAddr::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen != sizeof(DoubleUpdParms))
    return E_INVAL;
  return rpc_mnRecord::cnvmsg(ncP);
}

Errno rpc_mnMsgKeyAndWord::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(MN_KEY_AND_WORD_LEN);
  if (err != E_OK || !mnPeerSwapped(ncP))
    return err;
  FileKey k = key();
  cnvFileKey(&k);
  memcpy(msgDataP, static_cast<const void *>(&k), sizeof k);
  int32_t w = word();
  mnSwapField(&w);
  memcpy(msgDataP + sizeof(FileKey), &w, sizeof w);
  return E_OK;
}

FileKey rpc_mnMsgKeyAndWord::key() const
{
  FileKey k;
  memcpy(static_cast<void *>(&k), msgDataP, sizeof k);
  return k;
}

int32_t rpc_mnMsgKeyAndWord::word() const
{
  int32_t w;
  memcpy(&w, msgDataP + sizeof(FileKey), sizeof w);
  return w;
}
