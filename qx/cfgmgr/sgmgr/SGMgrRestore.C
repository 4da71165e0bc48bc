// What restore programs ask of a file system's manager: the restore state
// (message 15), enabled, then started and ended any number of times, then
// disabled, and only while the file system is clean (an end keeps the
// identity of what was restored in the descriptor; nothing is written
// unless the change is made); and the move of a log file out of an inode
// a restore takes (message 14), which the file layer performs.
#include <errno.h>
#include <string.h>

#include "qx/cfgmgr/RestoreControl.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"

namespace {

const Errno E_FS_DIRTY = 197;
const Errno E_RESTORE_NOT_ENABLED = 198;
const Errno E_RESTORE_STARTED = 199;
const Errno E_RESTORE_STATE = 56;

// The change a request makes of the flags: 0 and *flagsP the new flags,
// or why not.
Errno restoreChange(uint32_t req, uint32_t *flagsP)
{
  const uint32_t f = *flagsP;
  if ((f & RESTORE_FS_CLEAN) == 0)
    return E_FS_DIRTY;
  if (req & RC_START)
  {
    if ((f & RESTORE_ENABLED) == 0)
      return E_RESTORE_NOT_ENABLED;
    if (f & RESTORE_STARTED)
      return E_RESTORE_STATE;
    *flagsP = f | RESTORE_STARTED;
    return E_OK;
  }
  if (req & RC_END)
  {
    if ((f & RESTORE_ENABLED) == 0)
      return E_RESTORE_NOT_ENABLED;
    if ((f & RESTORE_STARTED) == 0)
      return E_RESTORE_STATE;
    *flagsP = f & ~RESTORE_STARTED;
    return E_OK;
  }
  if (req & RC_ENABLE)
  {
    if (f & (RESTORE_ENABLED | RESTORE_STARTED))
      return E_RESTORE_STATE;
    *flagsP = f | RESTORE_ENABLED;
    return E_OK;
  }
  if (req & RC_DISABLE)
  {
    if ((f & RESTORE_ENABLED) == 0)
      return E_RESTORE_STATE;
    if (f & RESTORE_STARTED)
      return E_RESTORE_STARTED;
    *flagsP = f & ~RESTORE_ENABLED;
    return E_OK;
  }
  return E_INVAL;
}

uint32_t maybe32(uint32_t v, bool swap)
{
  return swap ? __builtin_bswap32(v) : v;
}
uint64_t maybe64(uint64_t v, bool swap)
{
  return swap ? __builtin_bswap64(v) : v;
}

}  // namespace

kova_rcontrol decodeRcontrol(const char *p, bool swap)
{
  kova_rcontrol r;
  memcpy(&r, p, sizeof r);
  r.flags = maybe32(r.flags, swap);
  r.resIdVersion = maybe32(r.resIdVersion, swap);
  r.resIdSnapId = maybe64(r.resIdSnapId, swap);
  r.resIdTime = maybe64(r.resIdTime, swap);
  return r;
}

Errno SGMgrData::start_end_restore(const kova_rcontrol *rcP)
{
  Errno err = acquireMgrMutex();
  if (err == E_OK)
    err = sgm_op_start(2, 0);
  if (err != E_OK)
  {
    releaseMgrMutex();
    return err;
  }
  StripeGroupDesc &d = sgP->sgDesc;
  uint32_t flags = d.resIdFlags;
  err = restoreChange(rcP->flags, &flags);
  TRACE_X(TRACE_fs, 3, 0x52535452, "start_end_restore: %s request 0x%x flags 0x%x -> 0x%x err %d",
          sgP->getFullName(), rcP->flags, d.resIdFlags, flags, err);
  if (err == E_OK)
  {
    sgP->descMutex.acquire();
    d.resIdFlags = flags;
    if (rcP->flags & RC_END)
    {
      StoreBe64(reinterpret_cast<char *>(d.resIdSnapId), rcP->resIdSnapId);
      StoreBe32(reinterpret_cast<char *>(d.resIdVersion), rcP->resIdVersion);
      static_assert(sizeof d.resIdStripeId == sizeof rcP->resIdStripeId);
      memcpy(&d.resIdStripeId, rcP->resIdStripeId, sizeof d.resIdStripeId);
      StoreBe64(reinterpret_cast<char *>(d.resIdTime), rcP->resIdTime);
    }
    sgP->descMutex.release();
  }
  releaseMgrMutex();
  if (err == E_OK)
    err = sgServices.writeSGDescAndBcast(sgP, 0);
  mgrMutex.acquire();
  sgm_op_end(2, 0);
  mgrMutex.release();
  return err;
}

Errno (*SGMgrData::moveMetaInodeP)(StripeGroup *sgP, int32_t oldIno, int status) = nullptr;

Errno SGMgrData::move_meta_inode(int32_t oldIno, int status)
{
  if (moveMetaInodeP == nullptr)
    return KovaErrno(ENOSYS);
  Errno err = acquireMgrMutex();
  if (err == E_OK)
    err = sgm_op_start(2, 0);
  releaseMgrMutex();
  if (err != E_OK)
    return err;
  err = moveMetaInodeP(sgP, oldIno, status);
  mgrMutex.acquire();
  sgm_op_end(2, 0);
  mgrMutex.release();
  return err;
}
