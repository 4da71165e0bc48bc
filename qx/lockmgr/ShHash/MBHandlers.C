// The daemon's handlers of the lock manager's kernel mailbox requests
// (see MBHashParms.h).  Records come from the module: everything in them
// is checked before use, and a bad one is answered, not trusted.
#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/ShHash/MBHashParms.h"
#include "qx/lockmgr/ShHash/FileCacheCalls.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/kxWindow.h"

void (*makeCleanBuffersHookP)(MailboxHeader *mbP) = nullptr;

#ifdef KOVA_TEST_HOOKS
// Holds the daemon thread serving a kernel operation's look-up of a file
// or fetch of its inode lock (a stat of a file not cached here, or whose
// token went elsewhere) until the point is disarmed: the hung-thread
// watchdog's test of a real operation stuck in the daemon.
TriggerPoint holdInodeFetch("holdInodeFetch",
                            "Hold the daemon's service of a file look-up or inode lock fetch until disarmed");
#endif

namespace {

const Errno E_NOT_SUPPORTED = 109;
const uint32_t kFetchAsync = 106;
const uint32_t kTokenAsync = 120;
#ifdef KOVA_TEST_HOOKS
const int kWaitHeldFetch = 13313;  // as the debug command's hung test thread
#endif

// Refused, counted and traced as the mailbox dispatcher refuses a record.
[[nodiscard]] Errno badRecord(const MailboxHeader *mbP, int what)
{
  return mbBadRecord(mbP, what);
}

// The held object a record names, or null when the reference is not one:
// a stored pointer outside the segment, a foreign magic, no hold, or a
// class without a table.
CacheObj *heldObject(const SXPtr<CacheObj> &ref)
{
  if (ref.isNull())
    return nullptr;
  if (SharedSegmentSwizzledSize != 0)
  {
    uint32_t w = ref.stored();
    if (w < SharedSegmentKernelBase || w > SharedSegmentKernelMax - sizeof(CacheObj))
      return nullptr;
  }
  CacheObj *cP = ref.get();
  if (cP->get_magic() != CACHEOBJ_MAGIC || cP->isCompact())
    return nullptr;
  if (__atomic_load_n(&cP->holdCount, __ATOMIC_RELAXED) <= 0)
    return nullptr;
  if (SharedHashTab::tableOf(cP->getObjClass()) == nullptr)
    return nullptr;
  return cP;
}

// Drops the kernel's hold on an object.
void dropHold(CacheObj *cP)
{
  if (cP->mutex.kAcquire() == E_OK)
    cP->cacheObjReleM();
}

}  // namespace

void HandleMBHashLookup(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBHashLookupParms *>(mbP);
  if (!daemonReadyWord())
  {
    p->mbErr = E_STALE;
    return;
  }
  SharedHashTab *htP = SharedHashTab::tableOf(p->mbObjClass);
  if (htP == nullptr)
  {
    p->mbErr = badRecord(mbP, 1);
    return;
  }
  StripeGroup *sgP = p->mbStripeGroupP.get();
  if (sgP == nullptr)
  {
    p->mbErr = badRecord(mbP, 2);
    return;
  }
#ifdef KOVA_TEST_HOOKS
  if (p->mbObjClass == objClassFile && holdInodeFetch.isEnabled())
    holdInodeFetch.holdWhileArmed(kWaitHeldFetch, "holdInodeFetch trigger");
#endif
  CacheObj *cP = nullptr;
  Errno err = htP->kernelKeyRefusal(p->mbKey, sgP);
  if (err == E_OK)
    err = htP->lookupAndHold(&cP, p->mbKey, sgP, LO_CREAT);
  p->mbErr = err;
  if (err == E_OK)
  {
    LOGASSERT_TEXT(cP != nullptr, "cP != NULL");
    p->mbRetObjP = cP;
    // The hold now belongs to the kernel.
    cP->mutex.release();
  }
}

void HandleMBHashRelease(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBHashReleaseParms *>(mbP);
  CacheObj *cP = heldObject(p->mbObjP);
  if (cP == nullptr)
  {
    // The release record has no reply word: the count and trace are all.
    (void)badRecord(mbP, 3);
    return;
  }
  dropHold(cP);
}

void HandleMBHashFetch(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBHashFetchParms *>(mbP);
  bool async = mbP->msgType == kFetchAsync;
  CacheObj *cP = heldObject(p->mbObjP);
  if (cP == nullptr)
  {
    p->mbErr = badRecord(mbP, 4);
    return;
  }
  if (!daemonReadyWord())
  {
    if (async)
      dropHold(cP);
    p->mbErr = E_STALE;
    return;
  }
  int otype = p->mbObjType;
  int mode = p->mbMode;
  // A share mode is counted on the file by the fetch itself, not held
  // in the lock state as the other types' modes are.
  const bool share = otype == objTypeSMBOpen;
  bool handOver = !async && mode != lm_nl && !share;
  if (otype >= objTypeMax || ObjTypeClassTab[otype] != cP->getObjClass() ||
      (share && ((mode & lm_smb) == 0 || (mode & ~0x7F) != 0)) ||
      (handOver && (ObjTypeIsBRTab[otype] || (mode & ~0x3F) != 0)))
  {
    if (async)
      dropHold(cP);
    p->mbErr = badRecord(mbP, 5);
    return;
  }
#ifdef KOVA_TEST_HOOKS
  if (otype == objTypeInode && !async && holdInodeFetch.isEnabled())
    holdInodeFetch.holdWhileArmed(kWaitHeldFetch, "holdInodeFetch trigger");
#endif
  SharedHashTab *htP = cP->table();
  Errno err = htP->fetch(cP, otype, mode, static_cast<int>(p->mbFlags), p->mbFetchArgs,
                         static_cast<int>(p->mbFetchWord));
  p->mbErr = err;
  if (async)
  {
    dropHold(cP);
    return;
  }
  if (err == E_OK && handOver)
  {
    LkObj *loP = cP->lkObjP(otype);
    LOGASSERT_TEXT(loP->get_obj_status() == LkObj::valid, "loP->get_obj_status() == LkObj::valid");
    if (cP->mutex.kAcquire() == E_OK)
    {
      loP->xfer_lock_to_vfs(mode, static_cast<int>(p->mbXferArg));
      cP->mutex.release();
    }
  }
  if (cP->getObjClass() == objClassFile)
    fileCacheCalls.becomeFileCleaner(htP, mbP);
  else if (cP->getObjClass() == objClassData)
  {
    if (makeCleanBuffersHookP != nullptr)
      makeCleanBuffersHookP(mbP);
  }
}

void HandleMBHashAcquireToken(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBHashFetchParms *>(mbP);
  bool async = mbP->msgType == kTokenAsync;
  CacheObj *cP = heldObject(p->mbObjP);
  if (cP == nullptr)
  {
    p->mbErr = badRecord(mbP, 6);
    return;
  }
  bool oplock = p->mbObjType == objTypeSMBOpLk;
  if (!daemonReadyWord())
  {
    if (oplock && async)
      dropHold(cP);
    p->mbErr = E_STALE;
    return;
  }
  if (!oplock)
  {
    p->mbErr = E_NOT_SUPPORTED;
    return;
  }
  if (ObjTypeClassTab[objTypeSMBOpLk] != cP->getObjClass())
  {
    if (async)
      dropHold(cP);
    p->mbErr = badRecord(mbP, 7);
    return;
  }
  Errno err = E_DAEMON_DEATH;
  if (cP->mutex.kAcquire() == E_OK)
  {
    err = fileCacheCalls.acquireOplockTokenM(cP, p->mbMode, static_cast<int>(p->mbFlags));
    if (err != E_DAEMON_DEATH)
      cP->mutex.release();  // 307 has left it not held
  }
  p->mbErr = err;
  if (async)
    dropHold(cP);
}
