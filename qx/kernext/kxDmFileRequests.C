// The module's DMAPI requests on one file's handle (kxDmFileRequests.h).
#include "qx/kernext/kxDmFileRequests.h"

// The records come with the module's DMAPI calls' header.
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/kxRequests.h"

namespace {

// Traced: the request's inode number and session id.
void traceFile(uint32_t code, uint64_t sid, const dmHandleRec &h)
{
  traceRequestEntry(code, static_cast<uint32_t>(sid >> 32), static_cast<uint32_t>(sid),
                    static_cast<uint32_t>(h.inode.get()));
}

}  // namespace

Errno kPVXdmSetDmattr(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                      const dmAttrName &name, uint32_t valueK, uint32_t valueLen, uint32_t setDtime)
{
  traceFile(kDmSetDmattr, sid, h);
  KernelRequest req(opP, kDmSetDmattr);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmSetDmattrParm>();
    p->sid.set(sid);
    p->token = token;
    p->handle = h;
    p->attrName = name;
    p->valueP = valueK;
    p->valueLen = valueLen;
    p->setDtime = setDtime;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(kDmSetDmattr, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetDmattr(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                      const dmAttrName &name, uint32_t bufK, uint32_t bufLen, uint32_t *retLenP)
{
  traceFile(kDmGetDmattr, sid, h);
  KernelRequest req(opP, kDmGetDmattr);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetDmattrParm>();
    p->sid.set(sid);
    p->token = token;
    p->handle = h;
    p->attrName = name;
    p->bufLen = bufLen;
    p->bufP = bufK;
    err = req.sendWithReply(p->result);
    if (err == E_OK || err == E_2BIG)
      *retLenP = p->retLen;
  }
  traceRequestExit(kDmGetDmattr, req.failPoint(), err);
  return err;
}

Errno kPVXdmRemoveDmattr(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                         const dmAttrName &name, uint32_t setDtime)
{
  traceFile(kDmRemoveDmattr, sid, h);
  KernelRequest req(opP, kDmRemoveDmattr);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmRemoveDmattrParm>();
    p->sid.set(sid);
    p->token = token;
    p->handle = h;
    p->attrName = name;
    p->setDtime = setDtime;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(kDmRemoveDmattr, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetAllDmattr(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                         uint32_t bufK, uint32_t bufLen, uint32_t *retLenP)
{
  traceFile(kDmGetAllDmattr, sid, h);
  KernelRequest req(opP, kDmGetAllDmattr);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetAllDmattrParm>();
    p->sid.set(sid);
    p->token = token;
    p->handle = h;
    p->bufLen = bufLen;
    p->bufP = bufK;
    err = req.sendWithReply(p->result);
    if (err == E_OK || err == E_2BIG)
      *retLenP = p->retLen;
  }
  traceRequestExit(kDmGetAllDmattr, req.failPoint(), err);
  return err;
}

Errno kPVXdmSetRegion(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                      uint32_t nregions, uint32_t regionsK, uint32_t *exactP)
{
  traceFile(kDmSetRegion, sid, h);
  KernelRequest req(opP, kDmSetRegion);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmSetRegionParm>();
    p->sid.set(sid);
    p->handle = h;
    p->token = token;
    p->nregions = nregions;
    p->regionsP = regionsK;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
      *exactP = p->exact;
  }
  traceRequestExit(kDmSetRegion, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetRegion(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                      uint32_t capacity, uint32_t bufK, uint32_t *countP)
{
  traceFile(kDmGetRegion, sid, h);
  KernelRequest req(opP, kDmGetRegion);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetRegionParm>();
    p->sid.set(sid);
    p->handle = h;
    p->token = token;
    p->capacity = capacity;
    p->bufP = bufK;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
      *countP = p->nregions;
  }
  traceRequestExit(kDmGetRegion, req.failPoint(), err);
  return err;
}

Errno kPVXdmSetFileattr(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                        const dmFileattr64 &attr, uint32_t mask)
{
  traceFile(kDmSetFileattr, sid, h);
  KernelRequest req(opP, kDmSetFileattr);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmSetFileattrParm>();
    p->sid.set(sid);
    p->handle = h;
    p->token = token;
    p->attr = attr;
    p->mask = mask;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(kDmSetFileattr, req.failPoint(), err);
  return err;
}

Errno kPVXdmSyncByHandle(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token)
{
  traceFile(kDmSyncByHandle, sid, h);
  KernelRequest req(opP, kDmSyncByHandle);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmSyncByHandleParm>();
    p->sid.set(sid);
    p->handle = h;
    p->token = token;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(kDmSyncByHandle, req.failPoint(), err);
  return err;
}

Errno kPVXdmCheckAccessRights(KernelOperation *opP, uint64_t sid, const dmScalar128 &token, const dmHandleRec &h,
                              uint32_t right)
{
  traceFile(kDmCheckAccessRights, sid, h);
  KernelRequest req(opP, kDmCheckAccessRights);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmCheckAccessRightParm>();
    p->sid.set(sid);
    p->token = token;
    p->handle = h;
    p->right = right;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(kDmCheckAccessRights, req.failPoint(), err);
  return err;
}

Errno kPVXdmSetReturnOnDestroy(KernelOperation *opP, uint64_t sid, const dmHandleRec &fsHandle,
                               const dmAttrName &name, uint32_t enable)
{
  traceFile(kDmSetReturnOnDestroy, sid, fsHandle);
  KernelRequest req(opP, kDmSetReturnOnDestroy);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmSetReturnOnDestroyParm>();
    p->sid.set(sid);
    p->fsHandle = fsHandle;
    p->attrName = name;
    p->enable = enable;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(kDmSetReturnOnDestroy, req.failPoint(), err);
  return err;
}

Errno kPVXdmRequestRight(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                         uint32_t right, uint32_t flags)
{
  traceFile(kDmRequestRight, sid, h);
  KernelRequest req(opP, kDmRequestRight);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmRequestRightParm>();
    p->sid.set(sid);
    p->handle = h;
    p->token = token;
    p->right = right;
    p->flags = flags;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(kDmRequestRight, req.failPoint(), err);
  return err;
}

Errno kPVXdmQueryRight(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                       uint32_t *rightP)
{
  traceFile(kDmQueryRight, sid, h);
  KernelRequest req(opP, kDmQueryRight);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmQueryRightParm>();
    p->sid.set(sid);
    p->handle = h;
    p->token = token;
    p->right = 0;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
      *rightP = p->right;
  }
  traceRequestExit(kDmQueryRight, req.failPoint(), err);
  return err;
}

Errno kPVXdmChangeRight(KernelOperation *opP, uint32_t code, uint64_t sid, const dmHandleRec &h,
                        const dmScalar128 &token)
{
  traceFile(code, sid, h);
  KernelRequest req(opP, code);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmRightParm>();
    p->sid.set(sid);
    p->handle = h;
    p->token = token;
    err = req.sendWithReply(p->result);
  }
  traceRequestExit(code, req.failPoint(), err);
  return err;
}
