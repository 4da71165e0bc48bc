// The module's DMAPI requests of the scans and allocation information
// (kxDmScanRequests.h).
#include "qx/kernext/kxDmScanRequests.h"

// The records come with the module's DMAPI calls' header.
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/kxRequests.h"

Errno kPVXdmGetAllocinfo(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                         int64_t *offsetP, uint32_t bufK, uint32_t capacity, uint32_t *countP)
{
  traceRequestEntry(kDmGetAllocinfo, static_cast<uint32_t>(sid >> 32), static_cast<uint32_t>(sid),
                    static_cast<uint32_t>(h.inode.get()));
  KernelRequest req(opP, kDmGetAllocinfo);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetAllocinfoParm>();
    p->sid.set(sid);
    p->handle = h;
    p->token = token;
    p->offset.set(static_cast<uint64_t>(*offsetP));
    p->extentsP = bufK;
    p->capacity = capacity;
    p->nextents = 0;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
    {
      *offsetP = static_cast<int64_t>(p->offset.get());
      *countP = p->nextents;
    }
  }
  traceRequestExit(kDmGetAllocinfo, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetBulk(KernelOperation *opP, const dmHandleRec &fsHandle, uint32_t mask, const dmAttrName *nameP,
                    int64_t *cookieP, uint32_t bufK, uint32_t bufLen, uint32_t *retLenP)
{
  const uint32_t code = nameP != nullptr ? kDmGetBulkall : kDmGetBulkattr;
  traceRequestEntry(code, mask, static_cast<uint32_t>(static_cast<uint64_t>(*cookieP) >> 32),
                    static_cast<uint32_t>(*cookieP));
  KernelRequest req(opP, code);
  Errno err = req.err;
  if (err == E_OK && nameP != nullptr)
  {
    auto *p = req.parms<MBdmGetBulkallParm>();
    p->fsHandle = fsHandle;
    p->mask = mask;
    p->attrName = *nameP;
    p->cookie.set(static_cast<uint64_t>(*cookieP));
    p->bufP = bufK;
    p->bufLen = bufLen;
    p->retLen = 0;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
    {
      *cookieP = static_cast<int64_t>(p->cookie.get());
      *retLenP = p->retLen;
    }
  }
  else if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetBulkattrParm>();
    p->fsHandle = fsHandle;
    p->mask = mask;
    p->cookie.set(static_cast<uint64_t>(*cookieP));
    p->bufP = bufK;
    p->bufLen = bufLen;
    p->retLen = 0;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
    {
      *cookieP = static_cast<int64_t>(p->cookie.get());
      *retLenP = p->retLen;
    }
  }
  traceRequestExit(code, req.failPoint(), err);
  return err;
}

Errno kPVXdmGetDirAttrs(KernelOperation *opP, uint32_t mask, int64_t *cookieP, const DiskUID &fsId, uint32_t rootDir,
                        uint32_t entriesK, uint32_t entriesLen, uint32_t bufK, uint32_t bufLen, uint32_t *retLenP)
{
  traceRequestEntry(kDmGetDirAttrs, mask, static_cast<uint32_t>(static_cast<uint64_t>(*cookieP) >> 32),
                    static_cast<uint32_t>(*cookieP));
  KernelRequest req(opP, kDmGetDirAttrs);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBdmGetDirAttrsParm>();
    p->mask = mask;
    p->cookie.set(static_cast<uint64_t>(*cookieP));
    p->entriesP = entriesK;
    p->bufLen = bufLen;
    p->entriesLen = entriesLen;
    p->fsId = fsId;
    p->rootDir = rootDir;
    p->retLen = 0;
    p->bufP = bufK;
    err = req.sendWithReply(p->result);
    if (err == E_OK)
    {
      *cookieP = static_cast<int64_t>(p->cookie.get());
      *retLenP = p->retLen;
    }
  }
  traceRequestExit(kDmGetDirAttrs, req.failPoint(), err);
  return err;
}
