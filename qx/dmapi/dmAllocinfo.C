// The daemon's half of dm_get_allocinfo (dmAllocinfo.h).
#include "qx/dmapi/dmAllocinfo.h"

#include "qx/dmapi/dmAllocWalk.h"
#include "qx/dmapi/dmDataShip.h"
#include "qx/dmapi/dmFileOp.h"
#include "qx/fs/OpenFile.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/mbTables.h"
#include "qx/tm/Conflict.h"

namespace {

void HandleMBdmGetAllocinfo(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetAllocinfoParm *>(mbP);
  auto *extentsP = p->extentsP != 0 ? static_cast<dmExtent *>(fromKernelForm(p->extentsP)) : nullptr;
  int64_t offset = static_cast<int64_t>(p->offset.get());
  uint32_t count = 0;
  p->result = extentsP == nullptr || p->capacity == 0
                  ? E_INVAL
                  : PVXdmGetAllocinfo(p->sid.get(), p->handle, p->token, &offset, extentsP, p->capacity, &count);
  p->offset.set(static_cast<uint64_t>(offset));
  p->nextents = count;
}

}  // namespace

Errno PVXdmGetAllocinfo(uint64_t sid, const dmHandleRec &h, const dmToken &token, int64_t *offsetP,
                        dmExtent *extentsP, uint32_t nelem, uint32_t *countP, uint32_t shipped)
{
  *countP = 0;
  if (nelem == 0 || *offsetP < 0)
    return E_INVAL;
  Errno err = shipped != 0 ? E_OK : dmCheckTokenRight(sid, token, h, DM_RIGHT_SHARED);
  if (err != E_OK)
    return err;
  TRACE_X(TRACE_dmapi, 2, 0x1E0E0901, "PVXdmGetAllocinfo: inode %llu offset %lld nelem %u shipped %u",
          static_cast<unsigned long long>(h.inode.get()), static_cast<long long>(*offsetP), nelem, shipped);
  dmFileOp f;
  dmDShipGetallocinfo rec = {dmShipHead(sid, token, h), {}, nelem, threadOpContext()};
  rec.offset.set(static_cast<uint64_t>(*offsetP));
  const dmShipAllocAnswer answer = {offsetP, extentsP, nelem, countP};
  bool shippedThere = false;
  // Exclusive, as the file is written out next: from before the flush to
  // the end of the walk nothing changes its block map.
  err = dmLockOrShip(f, h, dmFileRead, lm_xw, shipped, {dmShipGetAllocinfo, &rec, sizeof rec, nullptr, 0, &answer},
                     nullptr, &shippedThere);
  if (err != E_OK || shippedThere)
    return err;
  FileMetadata &m = f.ofP->metadata;
  if ((err = m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr)) != E_OK)
    return err;
  return dmGetMultindAllocinfo(m, offsetP, extentsP, nelem, countP);
}

void dmRegisterAllocinfoRequest()
{
  dmRequestHooks[kDmGetAllocinfo] = HandleMBdmGetAllocinfo;
}
