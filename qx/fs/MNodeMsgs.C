// The metanode service's records and their converters (MNodeMsgs.h).
#include "qx/fs/MNodeMsgs.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"

namespace {

const char *const msgNames[MN_NTYPES] = {
  "mnMsgGetInode",        "mnMsgPutInode",          "mnMsgGetIndBlock",          "mnMsgUpdateDataBlockDiskAddrs",
  "mnMsgFileSync",        "mnMsgPushDiskAddrs",     "mnMsgForceInodeFlags",      "mnMsgGetMtime",
  "mnMsgRepairFile",      "mnMsgDoubleUpdateDiskAddr", "mnMsgFTrunc",           "mnMsgFClear",
  "mnMsgRemoveFile",      "mnMsgFindIndBlocksInRange", "mnMsgSanActiveMap",     "mnMsgSanUnlockMap",
  "mnMsgSanSetFileSizes", "mnMsgSanRepairFile",     "mnMsgUpdateInodeAndIndBlock", "mnMsgRelaySyncMsg",
};

}  // namespace

const char *mnMsgName(int type)
{
  return type >= 0 && type < MN_NTYPES ? msgNames[type] : "unknown message";
}

void cnvFileKey(FileKey *keyP)
{
  mnSwapField(&keyP->inodeNum);
  mnSwapField(&keyP->snapId);
  mnSwapField(&keyP->filesetId);
}

void cnvAuxGetInodeData(AuxGetInodeData *p)
{
  mnSwapField(&p->synchedFSize);
  mnSwapField(&p->flushVersion);
  mnSwapField(&p->synchedModifiedSnapId);
  mnSwapField(&p->assignedInodeFlags);
  mnSwapField(&p->dataShipMode);
  mnSwapField(&p->dsPartitionSize);
  mnSwapField(&p->mnDSNumServers);
}

void cnvAuxPutInodeData(AuxPutInodeData *p)
{
  mnSwapField(&p->synchedFSize);
  mnSwapField(&p->flushVersionBefore);
  mnSwapField(&p->flushVersionAfter);
}

Errno rpc_mnMsgKey::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(sizeof(FileKey));
  if (err == E_OK && mnPeerSwapped(ncP))
    convertAt<FileKey>(msgDataP, cnvFileKey);
  return err;
}

FileKey rpc_mnMsgKey::key() const
{
  return recordAt<FileKey>(msgDataP);
}

Errno rpc_mnReplyGetInode::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(MN_GET_REPLY_MIN);
  if (err != E_OK)
    return err;
  // The count is checked in the sender's order before anything moves.
  AuxGetInodeData aux = recordAt<AuxGetInodeData>(msgDataP);
  if (mnPeerSwapped(ncP))
    cnvAuxGetInodeData(&aux);
  const int64_t n = aux.mnDSNumServers;
  if (n < 0 || static_cast<uint64_t>(msgLen) - MN_GET_REPLY_MIN < static_cast<uint64_t>(n) * sizeof(NodeAddr))
    return E_INVAL;
  memcpy(msgDataP, static_cast<const void *>(&aux), sizeof aux);
  for (int64_t i = 0; i < n; i++)
  {
    char *p = msgDataP + sizeof(AuxGetInodeData) + i * sizeof(NodeAddr);
    uint32_t w;
    memcpy(&w, p, sizeof w);
    if (mnPeerSwapped(ncP))
      w = ByteSwap32(w);
    NodeAddr a = rewriteNodeAddr(NodeAddr(static_cast<int32_t>(w)), ncP);
    w = a.value();
    memcpy(p, &w, sizeof w);
  }
  return E_OK;
}

AuxGetInodeData rpc_mnReplyGetInode::auxData() const
{
  return recordAt<AuxGetInodeData>(msgDataP);
}

NodeAddr rpc_mnReplyGetInode::dsAgent(int i) const
{
  return NodeAddr(static_cast<int32_t>(recordAt<uint32_t>(dsAgentListP() + static_cast<size_t>(i) * sizeof(NodeAddr))));
}

const char *rpc_mnReplyGetInode::imageP() const
{
  return dsAgentListP() + static_cast<size_t>(auxData().mnDSNumServers) * sizeof(NodeAddr);
}

Errno rpc_mnMsgPutInode::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(sizeof(MnPutInodeMsg));
  if (err == E_OK && mnPeerSwapped(ncP))
    convertAt<FileKey>(msgDataP, cnvFileKey);
  return err;
}

FileKey rpc_mnMsgPutInode::key() const
{
  return recordAt<FileKey>(msgDataP);
}

Errno rpc_mnReplyPutInode::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(sizeof(AuxPutInodeData));
  if (err == E_OK && mnPeerSwapped(ncP))
    convertAt<AuxPutInodeData>(msgDataP, cnvAuxPutInodeData);
  return err;
}

AuxPutInodeData rpc_mnReplyPutInode::auxData() const
{
  return recordAt<AuxPutInodeData>(msgDataP);
}
