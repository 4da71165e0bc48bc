#include "qx/kernext/kxRequests.h"

#include "qx/fs/OpenFile.h"
#include "qx/kernext/base/kTrace.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/pools/MemoryPool.h"

namespace {

const uint32_t kTraceReqEntry = 0x300;  // message type, key words
const uint32_t kTraceReqExit = 0x301;   // message type, failure point, result
const int kTraceReqLevel = 2;

// The length of s when it fits `max` bytes with its NUL, else -1.
int boundedLen(const char *s, int max)
{
  int n = static_cast<int>(__builtin_strnlen(s, static_cast<unsigned long>(max)));
  return n < max ? n : -1;
}

}  // namespace

const char *kernelRequestFailPointName(uint32_t point)
{
  switch (point)
  {
    case kReqFailNone: return "none";
    case kReqFailSend: return "send";
    case kReqFailReply: return "reply";
    case kReqFailBuffer: return "buffer";
    default: return "unknown";
  }
}

void traceRequestEntry(uint32_t msgType, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3)
{
  uint32_t w[5] = {msgType, a0, a1, a2, a3};
  kTraceWords(kTrcKxvfs, kTraceReqLevel, kTraceReqEntry, 5, w);
}

void traceRequestExit(uint32_t msgType, uint32_t failPoint, Errno result)
{
  uint32_t w[3] = {msgType, failPoint, static_cast<uint32_t>(result)};
  kTraceWords(kTrcKxvfs, kTraceReqLevel, kTraceReqExit, 3, w);
}

KernelRequest::KernelRequest(KernelOperation *opP, uint32_t msgType, int cls, bool waitAllowed)
{
  err = KernelMailbox::getFree(opP, cls, waitAllowed, &mbP, msgType);
  if (err != E_OK)
  {
    mbP = nullptr;
    failAt = kReqFailSend;
  }
}

KernelRequest::~KernelRequest()
{
  MemoryPool *poolP = kEphemeralPool();
  for (int i = 0; i < nBuffers; i++)
    if (poolP != nullptr)
      poolP->shFree(buffers[i], muGeneral);
  if (mbP != nullptr)
    mbP->kFree();
}

void *KernelRequest::allocBuffer(int bytes, const char *tag, Errno *errP)
{
  *errP = E_NOMEM;
  MemoryPool *poolP = kEphemeralPool();
  if (nBuffers == kMaxBuffers || poolP == nullptr || bytes <= 0)
  {
    failAt = kReqFailBuffer;
    return nullptr;
  }
  void *p = poolP->shAlloc(bytes, mdTemp, muGeneral, errP, tag);
  if (p == nullptr)
  {
    if (*errP == E_OK)
      *errP = E_NOMEM;
    failAt = kReqFailBuffer;
    return nullptr;
  }
  *errP = E_OK;
  buffers[nBuffers++] = p;
  return p;
}

Errno KernelRequest::attachCred(ext_cred_t &area, KPtr<ext_cred_t> &ptrWord, const ext_cred_t *credP)
{
  int size = extCredBytes(credP);
  if (credP->ngroups <= EXT_CRED_MAX_GROUPS)
  {
    __builtin_memcpy(&area, credP, static_cast<unsigned long>(size));
    ptrWord = &area;
    return E_OK;
  }
  Errno e;
  void *p = allocBuffer(size, "credBufP", &e);
  if (p == nullptr)
    return e;
  __builtin_memcpy(p, credP, static_cast<unsigned long>(size));
  ptrWord = static_cast<ext_cred_t *>(p);
  return E_OK;
}

Errno KernelRequest::sendWithReply(int32_t &replyWord, Errno preset)
{
  replyWord = preset;
  Errno e = mbP->sendToDaemonWithReply();
  if (e != E_OK)
  {
    failAt = kReqFailSend;
    return e;
  }
  e = replyWord;
  if (e != E_OK)
    failAt = kReqFailReply;
  return e;
}

Errno KernelRequest::sendNoReply()
{
  // Its buffers go when the request does, while the daemon may still read
  // them: such a request must wait for its reply.
  if (nBuffers != 0)
  {
    failAt = kReqFailSend;
    return E_INVAL;
  }
  Errno e = Mailbox::sendToDaemon(mbP);
  if (e != E_OK)
  {
    failAt = kReqFailSend;
    return e;
  }
  mbP = nullptr;  // the daemon frees it
  return E_OK;
}

Errno kPVXMount(uint32_t msgType, const char *devName, const char *options, int32_t mountHelperPid,
                uint32_t mountId, uint32_t readOnly, Errno errSoFar)
{
  traceRequestEntry(msgType, mountId, readOnly, static_cast<uint32_t>(mountHelperPid));
  // The names are bounded before anything is taken.
  int nameLen = devName != nullptr ? boundedLen(devName, kMountStringMax) : -1;
  int optLen = options != nullptr ? boundedLen(options, kMountStringMax) : 0;
  if ((msgType != MBMountBegin && msgType != MBMountEnd) || nameLen < 0 || optLen < 0)
  {
    traceRequestExit(msgType, kReqFailNone, E_INVAL);
    return E_INVAL;
  }
  KernelRequest req(nullptr, msgType);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBMountParms>();
    char *bufP = static_cast<char *>(req.allocBuffer(nameLen + optLen + 2, "kPVXMount name-opt", &err));
    if (bufP != nullptr)
    {
      __builtin_memcpy(bufP, devName, static_cast<unsigned long>(nameLen) + 1);
      p->nameP = bufP;
      if (options != nullptr)
      {
        __builtin_memcpy(bufP + nameLen + 1, options, static_cast<unsigned long>(optLen) + 1);
        p->optionsP = bufP + nameLen + 1;
      }
      else
        p->optionsP = nullptr;
      p->mountId = mountId;
      p->mountFlags = readOnly;
      p->mountHelperPid = mountHelperPid;
      // The daemon replaces the error so far with its answer.
      err = req.sendWithReply(p->result, errSoFar);
    }
  }
  traceRequestExit(msgType, req.failPoint(), err);
  return err;
}

Errno kPVXUnmount(KernelOperation *opP, uint32_t mountId, uint32_t force)
{
  traceRequestEntry(MBUnmount, mountId, force);
  KernelRequest req(opP, MBUnmount);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBUnmountParms>();
    p->mountId = mountId;
    p->unmountFlags = force;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBUnmount, req.failPoint(), err);
  return err;
}

Errno kPVXSyncFS(KernelOperation *opP, uint32_t waitWord, int32_t fsId)
{
  traceRequestEntry(MBSync, waitWord, static_cast<uint32_t>(fsId));
  KernelRequest req(opP, MBSync, MBKernelSync, false);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBSyncParms>();
    p->processRequest = waitWord;
    p->mountId = fsId;
    err = req.sendNoReply();
  }
  traceRequestExit(MBSync, req.failPoint(), err);
  return err;
}

Errno kPVXSyncOneFS(KernelOperation *opP, StripeGroup *sgP, const uint32_t *rcontrolP)
{
  traceRequestEntry(MBSyncOne, rcontrolP[0]);
  KernelRequest req(opP, MBSyncOne);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBSyncOneParms>();
    p->sgP = sgP;
    for (int i = 0; i < 8; i++)
      p->rcontrol[i] = rcontrolP[i];
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(MBSyncOne, req.failPoint(), err);
  return err;
}

Errno kPVXNoOp(KernelOperation *opP, const FileUID &fileId)
{
  KernelRequest req(opP, MBNoOp);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBNoOpParms>();
    p->sgP = opP->getSGP();
    p->fileId = toRequest(fileId);
    err = req.sendWithReply(p->result);
  }
  return err;
}

Errno kPVXUpdateMtime(KernelOperation *opP, OpenFile *ofP)
{
  traceRequestEntry(MBUpdateMtime, kAddr(ofP));
  // The request is never sent under a mutex of the segment.
  ofP->mutex.release();
  Errno err;
  uint32_t failPoint;
  bool retake = true;
  {
    KernelRequest req(opP, MBUpdateMtime);
    err = req.err;
    if (err == E_OK)
    {
      auto *p = req.parms<MBUpdateMtimeParms>();
      p->ofP = ofP;
      err = req.sendWithReply(p->result);
    }
    else if (err == E_DAEMON_DEATH)
      retake = false;
    failPoint = req.failPoint();
  }
  if (err == E_BECAME_MNODE)
  {
    err = E_OK;
    failPoint = kReqFailNone;
  }
  if (retake && ofP->mutex.kAcquire() != E_OK)
    err = E_DAEMON_DEATH;
  traceRequestExit(MBUpdateMtime, failPoint, err);
  return err;
}
