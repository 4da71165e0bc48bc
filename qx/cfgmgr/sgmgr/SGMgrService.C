// The file system manager's message service (service 2): its
// registration at daemon start, the four families of handlers (requests
// to the manager, updates from the manager, manager-role messages, the
// remote unmount) and the receiver's side of a descriptor update.  A
// handler replies exactly when it returns 0; every record is checked
// against the received length before a field of it is read.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/CCMsgs.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdRecords.h"
#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/cfgmgr/RestoreControl.h"
#include "qx/cfgmgr/sgmgr/SGLogList.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrStatus.h"
#include "qx/cfgmgr/sgmgr/FsetOpsMsg.h"
#include "qx/cfgmgr/sgmgr/SGMgrUpdates.h"
#include "qx/cfgmgr/sgmgr/SgmPanicRecords.h"
#include "qx/cfgmgr/sgmgr/SgmTakeoverRecords.h"
#include "qx/cfgmgr/sgmgr/SgmUpdateRecords.h"
#include "qx/classes/basic/textParse.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/SGDescHeader.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const int SgmService = 2;
const int SgmVersion = 1;
const int SgmNTypes = 36;

const MutexName MountRPCMutexName = 79;     // "SGMountRPCPendingMutex"
const CondvarName MountRPCCondName = 41;    // "wait for pending SGMount RPC"
const int WaitMountRPCs = 1 * 1024 + 59;    // "wait for pending SGMount RPCs"
const int WaitMountRPC = 1 * 1024 + 51;     // "waiting for SGMount to finish"

StaticThMutex MountRPCMutex;
StaticThCond MountRPCCond;
int32_t NMountRPCStarted;
int32_t NMountRPCCompleted;
// Set once the two above are made (the service's registration).
bool mountRPCReady = false;

bool swapped(const RpcContext *rctxP)
{
  return rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
}

uint32_t word32(const RpcContext *rctxP, const char *p)
{
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return swapped(rctxP) ? ByteSwap32(v) : v;
}

uint64_t word64(const RpcContext *rctxP, const char *p)
{
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return swapped(rctxP) ? __builtin_bswap64(v) : v;
}

void replyEmpty(RpcContext *rctxP)
{
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
}

// A use of the file system named by the record's leading DiskUID.
Errno useByUid(const char *dataP, uint32_t len, StripeGroup **sgPP)
{
  *sgPP = nullptr;
  if (dataP == nullptr || len < sizeof(DiskUID))
    return E_INVAL;
  DiskUID uid;
  memcpy(&uid, dataP, sizeof uid);
  return StripeGroupCfg::useStripeGroup(sgPP, nullptr, &uid, 0, 0, -1);
}

// The file system named by the record of a type-13 request (the name and
// its NUL), existing stripe groups only.
Errno useByName(const char *dataP, uint32_t len, StripeGroup **sgPP)
{
  *sgPP = nullptr;
  if (dataP == nullptr || len < 2 || memchr(dataP, 0, len) == nullptr || dataP[0] == '\0')
    return E_INVAL;
  return StripeGroupCfg::useStripeGroupByName(sgPP, dataP, SG_USE_WAIT_CLEANUP, nullptr, -1);
}

bool isClientRequest(int type)
{
  return type == 0 || (type >= 3 && type <= 7);
}

bool isRealDA(const DiskAddr96 &a)
{
  return !a.isMarker() && a != *DiskAddr96::invalidDiskAddrP;
}

DiskAddr96 diskAddrAt(const char *p)
{
  DiskAddr96 a;
  memcpy(&a, p, sizeof a);
  return a;
}

// The spare request: the manager's answer is its address (the invalid
// one when it has none).
Errno handleSpareRequest(RpcContext *rctxP, SGMgrData *mgrP, const char *recP)
{
  const int32_t groupNum = static_cast<int32_t>(word32(rctxP, recP + offsetof(SgmSpareRecord, logGroupNum)));
  const int flags = static_cast<int>(word32(rctxP, recP + offsetof(SgmSpareRecord, flags)));
  DiskAddr96 spare = *DiskAddr96::invalidDiskAddrP;
  Errno err = mgrP->get_spare_log_file(rctxP->sender, groupNum, flags,
                                       diskAddrAt(recP + offsetof(SgmSpareRecord, oldDA)), &spare);
  if (err == E_NO_LOG)
  {
    spare = *DiskAddr96::invalidDiskAddrP;
    err = E_OK;
  }
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof spare), &spare, QXC_PL_END);
  return err;
}

// A disk failure report from a node that mounts the file system: the
// listed disks (each an index below nDiskDataItems) marked down.
Errno handleDiskFailed(RpcContext *rctxP, SGMgrData *mgrP, const char *recP, uint32_t recLen)
{
  StripeGroup *sgP = mgrP->sgP;
  const uint32_t n = word32(rctxP, recP + offsetof(SgmDiskFailHead, count));
  const char *indexesP = recP + sizeof(SgmDiskFailHead);
  if (n == 0 || n > static_cast<uint32_t>(MAX_DISKS_PER_SG) || (recLen - sizeof(SgmDiskFailHead)) / 4 < n)
    return E_INVAL;
  auto *indicesP = static_cast<int *>(malloc(sizeof(int) * n));
  if (indicesP == nullptr)
    return E_NOMEM;
  Errno err = E_OK;
  sgP->descMutex.acquire();
  const int nDisks = sgP->sgDesc.nDiskDataItems;
  sgP->descMutex.release();
  for (uint32_t i = 0; i < n && err == E_OK; i++)
  {
    indicesP[i] = static_cast<int32_t>(word32(rctxP, indexesP + sizeof(int32_t) * i));
    if (indicesP[i] < 0 || indicesP[i] >= nDisks)
      err = E_INVAL;
  }
  mgrP->mountListMutex.acquire();
  const bool mounted = mgrP->mounts.find(rctxP->sender.addr) >= 0;
  mgrP->mountListMutex.release();
  if (err == E_OK && !mounted)
    err = 248;
  if (err == E_OK)
  {
    const int status = word32(rctxP, recP + offsetof(SgmDiskFailHead, suspend)) != 0 ? Suspended : DiskStatusUnchanged;
    err = sgServices.changeDiskStates(sgP, static_cast<int>(n), indicesP, status, DiskUnavailable, 0);
  }
  free(indicesP);
  return err;
}

// Types 0 and 3 to 7: each record is checked against its layout before a
// field of it is read.
Errno handleClientRequest(RpcContext *rctxP, SGMgrData *mgrP, const char *recP, uint32_t recLen)
{
  const int type = rctxP->msgP->msg_type;
  static const uint32_t minLen[8] = {sizeof(SgmTestOpRecord), 0, 0, sizeof(SgmSpareRecord), sizeof(DiskAddr96),
                                     sizeof(SgmLogGroupChangeRecord), sizeof(int32_t), sizeof(SgmDiskFailHead)};
  if (recLen < minLen[type])
    return E_INVAL;
  switch (type)
  {
    case 0:
    {
      const int32_t pri = static_cast<int32_t>(word32(rctxP, recP + offsetof(SgmTestOpRecord, priority)));
      const int32_t delay = static_cast<int32_t>(word32(rctxP, recP + offsetof(SgmTestOpRecord, delay)));
      if (pri < 0 || pri >= sgmOpPriMax || delay < 0)
        return E_INVAL;
      return mgrP->sg_test_op(static_cast<int32_t>(word32(rctxP, recP + offsetof(SgmTestOpRecord, testId))), pri,
                              delay);
    }
    case 3:
      return handleSpareRequest(rctxP, mgrP, recP);
    case 4:
      mgrP->release_spare(rctxP->sender, diskAddrAt(recP));
      return E_OK;
    case 5:
    {
      const DiskAddr96 oldDA = diskAddrAt(recP + offsetof(SgmLogGroupChangeRecord, oldDA));
      const DiskAddr96 newDA = diskAddrAt(recP + offsetof(SgmLogGroupChangeRecord, newDA));
      if (!isRealDA(oldDA) && !isRealDA(newDA))
        return E_INVAL;
      const int32_t group = static_cast<int32_t>(word32(rctxP, recP + offsetof(SgmLogGroupChangeRecord, logGroupNum)));
      return mgrP->change_log_group(rctxP->sender, group, oldDA, newDA);
    }
    case 6:
      return mgrP->dissolve_log_group(rctxP->sender, static_cast<int32_t>(word32(rctxP, recP)), 0);
    default:
      return handleDiskFailed(rctxP, mgrP, recP, recLen);
  }
}

TriggerPoint sgmRpcUmountTrigger("SgmRpcUmount", "SG Mgr RPC: panic after receiving umount message");

// Type 2: the sender leaves the file system (entirely when the record's
// flag is set).
Errno handleUmount(RpcContext *rctxP, SGMgrData *mgrP, const char *recP, uint32_t recLen)
{
  uint32_t entirely = 0;
  Errno err = decodeWord(recP, recLen, swapped(rctxP), &entirely);
  if (err != E_OK)
    return err;
  // The pass that goes off also disarms the point.
  if (sgmRpcUmountTrigger.goesOff())
    mgrP->sgP->SGPanic(__FILE__, __LINE__, E_OK, 0, 0);
  return mgrP->sg_unmount(rctxP->sender, entirely != 0 ? 1 : 0, 0);
}

// Type 9: a device command given on another node runs here, the
// manager of its file system; the sender has its answer before the
// command runs, which talks to the tool over its own connection.
Errno handleClientCmd(RpcContext *rctxP, char *dataP, uint32_t len)
{
  InitMessage msg;
  const NodeChar *ncP = rctxP->ncP;
  Errno err = decodeRelayRequest(dataP, len, swapped(rctxP), ncP == nullptr || ncP->isLinux == 1, &msg);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = nullptr;
  err = StripeGroupCfg::useStripeGroupByName(&sgP, bypassDevPrefix(msg.routing), SG_USE_WAIT_CLEANUP, rctxP->ccP, -1);
  if (err == E_NOENT || err == 19)
    return E_NOT_MANAGER;
  if (err != E_OK)
    return err;
  err = SGMgrData::of(sgP)->sgm_rpc_mh_check(rctxP->sender, 0);
  if (err == E_OK)
  {
    replyEmpty(rctxP);
    (void)RunClientCmd(&msg, -1, sgP, rctxP);
  }
  sgP->EndUse();
  return err;
}

// Types 0 to 15, on the manager.
Errno handleRPC(RpcContext *rctxP, char *dataP)
{
  int type = rctxP->msgP->msg_type;
  uint32_t len = rctxP->msgP->msg_len;
  // Nobody sends the mount-list query.
  if (type == 11)
    return E_BAD_MSG_TYPE;
  if (type == 1)
    return handleSGMountMsg(rctxP, dataP);
  if (type == 9)
    return handleClientCmd(rctxP, dataP, len);
  StripeGroup *sgP = nullptr;
  Errno err = type == 13 ? useByName(dataP, len, &sgP) : useByUid(dataP, len, &sgP);
  if (err == E_NOENT || err == 19)
    return E_NOT_MANAGER;
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  err = mgrP->sgm_rpc_mh_check(rctxP->sender, type == 3);
  if (err == E_OK && mgrP->status == sgStateUnknown && !mgrP->mgrRestricted)
    err = 248;
  if (err == E_OK && type == 13)
    err = mgrP->sg_resetEFOptions();
  else if (err == E_OK && isClientRequest(type))
    err = handleClientRequest(rctxP, mgrP, dataP + sizeof(DiskUID), len - static_cast<uint32_t>(sizeof(DiskUID)));
  else if (err == E_OK)
  {
    const char *recP = dataP + sizeof(DiskUID);
    uint32_t recLen = len - static_cast<uint32_t>(sizeof(DiskUID));
    switch (type)
    {
      case 2:
        err = handleUmount(rctxP, mgrP, recP, recLen);
        break;
      case 8:
      {
        // The record is decoded whole: the uid again, then its fields.
        SgmPanicRec rec;
        err = decodePanicRecord(dataP, len, swapped(rctxP), &rec);
        if (err == E_OK)
          err = mgrP->sg_panic_report(rctxP->sender, rec);
        break;
      }
      case 10:
        err = mgrP->garbageCollectAcl();
        break;
      case 12:
        // The inode count to expand to.
        if (recLen < 8)
          err = E_INVAL;
        else if (sgP->fsP.get() == nullptr)
          err = E_NOTREADY;
        else
          err = sgMgrLayerCalls.expandInodes(sgP, static_cast<uint32_t>(word64(rctxP, recP)));
        break;
      case 14:
        // The inode (64 bits) and the status the restore gives it.
        if (recLen < 12)
          err = E_INVAL;
        else
        {
          const int64_t ino = static_cast<int64_t>(word64(rctxP, recP));
          const int32_t status = static_cast<int32_t>(word32(rctxP, recP + 8));
          err = ino < 0 || ino >= sgP->sgDesc.maxInodes ? E_INVAL
                                                         : mgrP->move_meta_inode(static_cast<int32_t>(ino), status);
        }
        break;
      case 15:
        // A restore program's start or end.
        if (recLen < sizeof(kova_rcontrol))
          err = E_INVAL;
        else
        {
          const kova_rcontrol rc = decodeRcontrol(recP, swapped(rctxP));
          err = mgrP->start_end_restore(&rc);
        }
        break;
      default:
        err = KovaErrno(ENOSYS);
        break;
    }
  }
  sgP->EndUse();
  // The spare request answers with its address itself.
  if (err == E_OK && type != 3)
    replyEmpty(rctxP);
  return err;
}

// Once armed, a takeover query is held here before it is looked at, until
// disarmed, so that a test can make this node fail while a new manager
// waits for its answer.
TriggerPoint holdTakeoverAnswer("holdTakeoverAnswer", "Hold the answer to a takeover query until disarmed");

void holdTakeoverQuery()
{
  if (!holdTakeoverAnswer.goesOffStanding())
    return;
  while (holdTakeoverAnswer.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdTakeoverAnswer trigger");
}

// Type 25: a new manager asks what this node holds.  The 64-byte answer
// always goes (that of a node that knows nothing when the file system is
// not here); a record that cannot be read gets 22.
Errno handleTakeoverQuery(RpcContext *rctxP, const char *dataP, uint32_t len)
{
  holdTakeoverQuery();
  SgmTakeoverQueryRec rec;
  Errno err = decodeTakeoverQuery(dataP, len, swapped(rctxP), &rec);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = nullptr;
  err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &rec.uid, 0, 0, -1);
  if (err != E_OK)
    err = StripeGroupCfg::useStripeGroupByName(&sgP, rec.nameP, 0, rctxP->ccP, -1);
  TakeoverQueryReply reply = takeoverReplyUnknown();
  if (err == E_OK)
    SGMgrData::of(sgP)->takeover_query(rctxP->sender, rec.mgrSeq, &reply);
  // Answered before the use ends: a last use closes the file system here
  // and tells the new manager, which holds its mutex until every answer
  // is in.
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof reply), &reply, QXC_PL_END);
  if (err == E_OK)
    sgP->EndUse();
  return E_OK;
}

// The named file system's manager data runs `step` for the sender; an
// empty reply when it succeeds.
Errno runNamedStep(RpcContext *rctxP, const char *dataP, uint32_t len,
                   Errno (SGMgrData::*step)(NodeIncarnation sender))
{
  const char *nameP = nullptr;
  Errno err = decodeNameRecord(dataP, len, &nameP);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = nullptr;
  err = StripeGroupCfg::useStripeGroupByName(&sgP, nameP, SG_USE_CREATE, rctxP->ccP, -1);
  if (err != E_OK)
    return err;
  err = (SGMgrData::of(sgP)->*step)(rctxP->sender);
  sgP->EndUse();
  if (err == E_OK)
    replyEmpty(rctxP);
  return err;
}

// Type 27: the cluster manager moves the role away from this node.
Errno handleQuiesce(RpcContext *rctxP, const char *dataP, uint32_t len)
{
  return runNamedStep(rctxP, dataP, len, &SGMgrData::sg_quiesce);
}

// Type 34: the manager asks this node to serve tokens of a file system.
Errno handleTMServe(RpcContext *rctxP, const char *dataP, uint32_t len)
{
  return runNamedStep(rctxP, dataP, len, &SGMgrData::sg_serve_tm);
}

// Types 25 to 29 and 32 to 34: manager-role and cluster-manager messages.
Errno handleMsg(RpcContext *rctxP, char *dataP)
{
  int type = rctxP->msgP->msg_type;
  uint32_t len = rctxP->msgP->msg_len;
  if (type == 33)
    return E_BAD_MSG_TYPE;
  if (type == 28)
    return SGHandleDispStatus(rctxP, dataP);
  if (type == 25)
    return handleTakeoverQuery(rctxP, dataP, len);
  if (type == 29)
    return handlePanicNotify(rctxP, dataP, len);
  if (type == 27)
    return handleQuiesce(rctxP, dataP, len);
  if (type == 34)
    return handleTMServe(rctxP, dataP, len);
  if (type == SgmMsgFsetOps)
    return fsetOpsHandlerP != nullptr ? fsetOpsHandlerP(rctxP, dataP) : KovaErrno(ENOSYS);
  if (type != 26)
    return KovaErrno(ENOSYS);
  // Flags, the name with its NUL, the appointment's sequence number.
  if (dataP == nullptr || len < 9)
    return E_INVAL;
  const char *nameP = dataP + 4;
  const void *nul = memchr(nameP, 0, len - 4);
  if (nul == nullptr)
    return E_INVAL;
  uint32_t nameLen = static_cast<uint32_t>(static_cast<const char *>(nul) - nameP);
  if (nameLen == 0 || len - 4 - nameLen - 1 < 4)
    return E_INVAL;
  uint32_t flags = word32(rctxP, dataP);
  int32_t seq = static_cast<int32_t>(word32(rctxP, nameP + nameLen + 1));
  StripeGroup *sgP = nullptr;
  Errno err;
  if (flags & 0x1)
    err = StripeGroupCfg::useStripeGroupByName(&sgP, nameP, SG_USE_CREATE, nullptr, -1);
  else
    err = StripeGroupCfg::useAndVerifyStripeGroup(&sgP, nameP, -1, 0);
  if (err != E_OK)
    return err;
  err = SGMgrData::of(sgP)->sg_manage(rctxP->sender, static_cast<int>(flags), seq);
  sgP->EndUse();
  if (err == E_OK)
    replyEmpty(rctxP);
  return err;
}

QxcMsgDesc SgmMsgHandlers[SgmNTypes];
QxcMsgDesc QuotaMsgHandlers[QuotaNTypes];

}  // namespace

void setQuotaMsgHandler(int type, Errno (*handler)(RpcContext *rctxP, char *dataP))
{
  static const char *const names[QuotaNTypes] = {
    "quotaMsgRequestShare", "quotaMsgUpdateUsage", "quotaMsgRelinquish", "quotaMsgPrefetchShare",
    "quotaMsgQueryMgr", "quotaMsgEndClient", "quotaMsgOn", "quotaMsgOff", "quotaMsgRevoke",
    "quotaMsgWantUpdate", "quotaMsgReplyPrefetch", "quotaMsgSLExceeded", "quotaMsgSLReleased",
    "quotaMsgOnlineQuotacheck", "quotaMsgSGOn", "quotaMsgSGOff", "quotaMsgSGList", "quotaMsgSGReport",
    "quotaMsgSGEdit", "quotaMsgSGCheck", "quotaMsgGetQuotaCheckPos", "quotaMsgShadowUpdate",
    "quotaMsgCheckQuotaOnOff", "quotaMsgSyncClt", "quotaMsgSGReplaceInodes", "quotaMsgDefaultOnOff",
    "quotaMsgSGDefaultOnOff", "quotaMsgSGEditDefault", "quotaMsgSGSync"};
  LOGASSERT_TEXT(type >= 0 && type < QuotaNTypes, "type < QuotaNTypes");
  QuotaMsgHandlers[type] = QxcMsgDesc{handler, names[type], 0};
}

Errno StripeGroupCfg::init()
{
  static const char *const names[SgmNTypes] = {
    "sgmMsgSGTestOp",          "sgmMsgSGMount",         "sgmMsgSGUmount",
    "sgmMsgSGGetSpareLogFile", "sgmMsgSGReleaseSpareLogFile", "sgmMsgSGChangeLogGroup",
    "sgmMsgSGDissolveLogGroup", "sgmMsgSGDiskFailed",   "sgmMsgSGPanicLocal",
    "sgmMsgSGClientCmd",       "sgmMsgSGGarbageCollectAcl", "sgmMsgSGQueryMountList",
    "sgmMsgExpandInodes",      "sgmMsgSGResetEFOpt",    "sgmMsgMoveMetaInode",
    "sgmMsgRestoreFS",         "sgmMsgSGDescUpdate",    "sgmMsgSGReinitAllocMap",
    "sgmMsgExeTMPhase",        "sgmMsgSGNsdUpdate",     "sgmMsgRepWriteWaitNInodeFlush",
    "sgmMsgQuiesceOps",        "sgmMsgResumeOps",       "sgmMsgSyncFS",
    "sgmMsgMigrateLogs",       "sgmMsgSGTakeoverQuery", "sgmMsgManage",
    "sgmMsgQuiesce",           "sgmMsgDispStatus",      "sgmMsgSGPanicNotify",
    "sgmMsgSGDescUpdateCommit", "sgmMsgSGChangePolicy", "sgmMsgFsetOps",
    "unused",                  "sgmMsgTMServe",         "sgmMsgRmtUnmount"};
  for (int t = 0; t < SgmNTypes; t++)
  {
    QxcMsgHandler h = t <= 15                           ? handleRPC
                      : (t <= 24 || t == 30 || t == 31) ? SGHandleUpdate
                      : t == 35                         ? SGHandleRmtUnmount
                                                        : handleMsg;
    SgmMsgHandlers[t] = QxcMsgDesc{h, names[t], 0};
  }
  Errno err = qxcRegisterService(SgmService, SgmVersion, SgmNTypes, SgmMsgHandlers);
  if (err != E_OK)
  {
    TRACE_X(TRACE_fs, 1, 0x4B2C0001, "StripeGroupCfg::init: registering service 2 failed, err %d", err);
    return err;
  }
  // The quota service: the types the quota layer has no handler for are
  // refused (setQuotaMsgHandler).
  err = qxcRegisterService(QuotaService, QuotaVersion, QuotaNTypes, QuotaMsgHandlers);
  if (err != E_OK)
  {
    TRACE_X(TRACE_fs, 1, 0x4B2C0002, "StripeGroupCfg::init: registering service 12 failed, err %d", err);
    return err;
  }
  registerSanExportService();
  SGMgrExceptionsInit();
  SGMountRPCInit();
  return E_OK;
}

void SGMountRPCInit()
{
  if (mountRPCReady)
    return;
  NMountRPCStarted = NMountRPCCompleted = 0;
  MountRPCMutex.init(MountRPCMutexName);
  MountRPCCond.init(&MountRPCMutex, MountRPCCondName);
  mountRPCReady = true;
}

bool SGMountRPCBegin(SGMgrData *mgrP)
{
  MountRPCMutex.acquire();
  if (mgrP->sgP->mountRpcPending)
  {
    while (mgrP->sgP->mountRpcPending)
      (void)MountRPCCond.wait(WaitMountRPC, "waiting for SGMount to finish");
    MountRPCMutex.release();
    return false;
  }
  mgrP->sgP->mountRpcPending = 1;
  NMountRPCStarted++;
  MountRPCMutex.release();
  return true;
}

int SGMountRPCWaiters()
{
  return mountRPCReady ? __atomic_load_n(&MountRPCCond.waitCount, __ATOMIC_ACQUIRE) : 0;
}

void SGMountRPCEnd(SGMgrData *mgrP)
{
  MountRPCMutex.acquire();
  mgrP->sgP->mountRpcPending = 0;
  NMountRPCCompleted++;
  MountRPCCond.broadcast(E_OK);
  MountRPCMutex.release();
}

Errno SGMountRPCWait(StripeGroup **sgPP, const DiskUID &uid)
{
  MountRPCMutex.acquire();
  Errno err = StripeGroupCfg::useStripeGroup(sgPP, nullptr, &uid, 0, 0, -1);
  int32_t started = NMountRPCStarted;
  while (err != E_OK && NMountRPCCompleted < started)
  {
    (void)MountRPCCond.wait(WaitMountRPCs, "wait for pending SGMount RPCs");
    err = StripeGroupCfg::useStripeGroup(sgPP, nullptr, &uid, 0, 0, -1);
  }
  MountRPCMutex.release();
  return err;
}

void SGMountTokenWait(StripeGroup *sgP)
{
  // Without tokens no domain is ever made; a stripe group with no join
  // in flight has none to wait for (an update for a file system this node
  // does not mount must not hold a worker for good).
  if (!tokensInUse())
    return;
  MountRPCMutex.acquire();
  while (sgP->tokenDomainP.get() == nullptr && !sgP->isPanicked() && sgP->mountRpcPending)
    (void)MountRPCCond.wait(WaitMountRPC, "waiting for SGMount to finish");
  MountRPCMutex.release();
}

void SGMountJoinWait(StripeGroup *sgP)
{
  // Before the service is registered no join can be in flight.
  if (!mountRPCReady)
    return;
  MountRPCMutex.acquire();
  while (sgP->mountRpcPending && !sgP->isPanicked())
    (void)MountRPCCond.wait(WaitMountRPC, "waiting for SGMount to finish");
  MountRPCMutex.release();
}

void SGMountRPCWakeWaiters()
{
  // Before the service is registered nobody can wait.
  if (!mountRPCReady)
    return;
  MountRPCMutex.acquire();
  MountRPCCond.broadcast(E_OK);
  MountRPCMutex.release();
}

Errno sgdesc_update(StripeGroup *sgP, char *bufP, int len, int *consumedP)
{
  auto *tmpP = new (std::nothrow) StripeGroupDesc;
  if (tmpP == nullptr)
    return E_NOMEM;
  Errno err = tmpP->readFromBuf(bufP, len, consumedP, -1, sgP);
  if (err == 215 || err == 323)
    sgP->sgDesc.uid = tmpP->uid;
  if (err == E_OK)
  {
    if (sgP->sgDesc.curFmtVersion == 0)
    {
      // A node without a descriptor takes the received one whole.
      sgP->sgDesc.recycle();
      err = sgP->sgDesc.readFromBuf(bufP, len, consumedP, -1, sgP);
    }
    else if (sgP->sgDesc.configVersion < tmpP->configVersion)
      err = sgP->sgDesc.update(*tmpP);
  }
  tmpP->recycle();
  delete tmpP;
  return err;
}
