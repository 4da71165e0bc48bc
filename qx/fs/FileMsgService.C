// The open-file service (FileMsgService.h).
#include "qx/fs/FileMsgService.h"

#include <string.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FileMapped.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/MNodeBlockMsgs.h"
#include "qx/fs/MNodeMsgs.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/Conflict.h"

namespace {
const Errno E_NO_SUCH_FS = 19;
}

int32_t askCachedKeyFile(StripeGroup *sgP, const FileKey &key, int32_t (*ask)(const OpenFile *))
{
  ObjKey okey;
  SharedHashTab *htP = SharedHashTab::tableOf(objClassFile);
  if (htP == nullptr || sgP->isPanicked() || sgP->fsP.get() == nullptr || !key.toObjKey(&okey))
    return 0;
  CacheObj *cP = nullptr;
  // Also finds a compacted entry, without expanding it.
  if (htP->lookupAndHold(&cP, okey, sgP, LO_STAT_COMPACT) != E_OK || cP == nullptr)
    return 0;
  const int32_t answer = cP->isCompact() ? 0 : ask(static_cast<const OpenFile *>(cP));
  cP->cacheObjReleM();
  return answer;
}

namespace {

const QxcMsgDesc fileMsgHandlers[3] = {
  {mhCheckMapping, "fileMsgCheckMapping", 0},
  {mhSyncFile, "fileMsgSyncFile", 0},
  {nullptr, nullptr, 0},
};

// The file's dirty state written back under a ro inode lock taken
// without a token change.
Errno syncKeyFile(StripeGroup *sgP, const FileKey &key, int options)
{
  const FileUID id = FileUID::anyGeneration(static_cast<int32_t>(key.inodeNum & 0xFFFFFFFFu), key.snapId,
                                            key.filesetId);
  OpenFile *ofP = nullptr;
  int got = lm_nl;
  Errno err = LockFile(&ofP, sgP, id, 0, lm_ro, &got, nullptr, LK_NO_TOKEN_CHANGE | LK_NO_LX);
  if (err == E_NOENT)
    return E_OK;
  if (err != E_OK)
    return err;
  const ByteRange all = {0, ~0ULL};
  err = ofP->metadata.flushFile(options != 0 ? options : FLUSH_NO_MNODE_SYNC, all, nullptr, nullptr, nullptr);
  if (got != lm_nl)
    ofP->inodeLk.unlock_pelix(ofP, got);
  return err;
}

// Whether the file of the key may be mapped on this node
// (fileMayBeMappedHere).
int32_t keyFileMapped(StripeGroup *sgP, const FileKey &key)
{
  return askCachedKeyFile(sgP, key, [](const OpenFile *ofP) -> int32_t { return fileMayBeMappedHere(ofP) ? 1 : 0; });
}

// Takes a use of the file system that a message's key names.
Errno useKeyStripeGroup(const FileKey &key, StripeGroup **sgPP)
{
  DiskUID uid;
  memcpy(&uid, key.sgUid, sizeof uid);
  return StripeGroupCfg::useStripeGroup(sgPP, nullptr, &uid, 0, 0, -1);
}

}  // namespace

Errno mhCheckMapping(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgKey msg(dataP, rctxP->msgP->msg_len);
  Errno err = msg.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  const FileKey key = msg.key();
  StripeGroup *sgP = nullptr;
  int32_t mapped = 0;
  if (useKeyStripeGroup(key, &sgP) == E_OK && sgP != nullptr)
  {
    mapped = keyFileMapped(sgP, key);
    sgP->EndUse();
  }
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof mapped), &mapped, QXC_PL_END);
  return E_OK;
}

void OpenFile::classInit()
{
  // Other nodes' flushes of their files wait on this node's answers: a
  // daemon that cannot serve them must not run.
  Errno err = qxcRegisterService(FileMsgService, 1, 3, fileMsgHandlers);
  if (err != E_OK)
    TRACE_X(TRACE_fs, 1, 0x46535301, "OpenFile::classInit: registering the open-file service failed, err %d", err);
  LOGASSERT_TEXT(err == E_OK, "rc == 0");
}

Errno mhSyncFile(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgKeyAndWord msg(dataP, rctxP->msgP->msg_len);
  Errno err = msg.cnvmsg(rctxP->ncP);
  if (err != E_OK)
    return err;
  const FileKey key = msg.key();
  StripeGroup *sgP = nullptr;
  err = useKeyStripeGroup(key, &sgP);
  if (err == E_NO_SUCH_FS || (err == E_OK && sgP == nullptr))
    err = E_OK;
  else if (err == E_OK)
  {
    err = sgP->isPanicked() ? E_PANIC : sgP->fsP.get() == nullptr ? E_OK : syncKeyFile(sgP, key, msg.word());
    sgP->EndUse();
  }
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return err;
}
