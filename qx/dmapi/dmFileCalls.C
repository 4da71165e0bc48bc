// The daemon's half of dm_set_fileattr and dm_sync_by_handle, and the
// registration of the requests on a file's handle (dmFileCalls.h).
#include "qx/dmapi/dmFileCalls.h"

#include "qx/classes/basic/HiResTime.h"
#include "qx/dmapi/dmAttrCalls.h"
#include "qx/dmapi/dmDataShip.h"
#include "qx/dmapi/dmEventListCalls.h"
#include "qx/dmapi/dmFileOp.h"
#include "qx/dmapi/dmScanCalls.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/Chown.h"
#include "qx/fs/OpenFile.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/mbTables.h"
#include "qx/tm/Conflict.h"

namespace {

// A time's low 32 bits are the seconds applied.
HiResTime secondsOf(const dmWord64 &t)
{
  return HiResTime(static_cast<uint32_t>(t.get()), 0u);
}

void applyModeAndTimes(OpenFile *ofP, const dmFileattr64 &attr, uint32_t mask)
{
  FileMetadata &m = ofP->metadata;
  if ((mask & DM_AT_MODE) != 0)
  {
    m.inode.mode = (m.inode.mode & ~0xFFFu) | (attr.mode & 0xFFFu) | DM_MODE_SET_FLAG;
    m.newCtime();
  }
  if ((mask & DM_AT_ATIME) != 0)
    m.setAtime(secondsOf(attr.atime));
  if ((mask & DM_AT_MTIME) != 0)
    m.setMtime(secondsOf(attr.mtime));
  // Change time and dtime are one value.
  if ((mask & DM_AT_CTIME) != 0)
    m.setCtime(secondsOf(attr.ctime));
  else if ((mask & DM_AT_DTIME) != 0)
    m.setCtime(secondsOf(attr.dtime));
  m.setInodeDirty();
}

void HandleMBdmSetFileattr(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmSetFileattrParm *>(mbP);
  p->result = PVXdmSetFileattr(p->sid.get(), p->handle, p->token, p->attr, p->mask);
}

void HandleMBdmSyncByHandle(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmSyncByHandleParm *>(mbP);
  p->result = PVXdmSyncByHandle(p->sid.get(), p->token, p->handle);
}

}  // namespace

Errno PVXdmSetFileattr(uint64_t sid, const dmHandleRec &h, const dmToken &token, const dmFileattr64 &attr,
                       uint32_t mask, uint32_t shipped)
{
  Errno err = shipped != 0 ? E_OK : dmCheckTokenRight(sid, token, h, DM_RIGHT_EXCL);
  if (err != E_OK)
    return err;
  dmFileOp f;
  dmDShipSetfileattr rec = {dmShipHead(sid, token, h), attr, mask, threadOpContext()};
  bool shippedThere = false;
  err = dmLockOrShip(f, h, dmFileWrite, lm_xw, shipped, {dmShipSetFileattr, &rec, sizeof rec, nullptr, 0}, nullptr,
                     &shippedThere);
  if (err != E_OK || shippedThere)
    return err;
  Errno result = E_OK;
  if ((mask & (DM_AT_UID | DM_AT_GID)) != 0)
  {
    ext_cred_t root = {};
    const int flags = ((mask & DM_AT_UID) == 0 ? CHOWN_KEEP_UID : 0) | ((mask & DM_AT_GID) == 0 ? CHOWN_KEEP_GID : 0);
    result = PVXChown(f.sgP, f.ofP->metadata.getGeneration(), f.ofP, flags, attr.uid, attr.gid, &root);
  }
  applyModeAndTimes(f.ofP, attr, mask);
  f.unlockAndDropKernelAttrs();
  return result;
}

Errno PVXdmSyncByHandle(uint64_t sid, const dmToken &token, const dmHandleRec &h)
{
  Errno err = dmCheckTokenRight(sid, token, h, DM_RIGHT_EXCL);
  if (err != E_OK)
    return err;
  dmFileOp f;
  // rf lets readers go on while the file is written out.
  if ((err = f.lock(h, dmFileWrite, lm_rf, dmReservedAttrCalls)) != E_OK)
    return err == E_DATA_SHIPPING ? E_BADF : err;
  return f.ofP->metadata.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
}

void dmRegisterFileRequests()
{
  dmRegisterAttrRequests();
  dmRegisterRegionRequests();
  dmRegisterEventListRequests();
  dmRegisterScanRequests();
  dmRequestHooks[kDmSetFileattr] = HandleMBdmSetFileattr;
  dmRequestHooks[kDmSyncByHandle] = HandleMBdmSyncByHandle;
}
