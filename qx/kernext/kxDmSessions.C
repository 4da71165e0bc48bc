// The DMAPI session calls of the module: create, destroy, query and list
// the sessions.  The daemon keeps the sessions; the module checks the
// caller and the arguments, keeps its copy of the node's sessions
// (`dmKxSession`) in step with each success, and copies results out.  The
// session mutex is held only around a lookup or a change of that copy,
// never across a request.
#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/fs/GlobalFS.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/kxDmapi.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/dmapiTicks.h"

namespace {

constexpr dmPassList kCreatePass = dmPass(EPERM, E2BIG, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kDestroyPass = dmPass(EPERM, ENOMEM, EBUSY, EINVAL, ENOSYS, 46);
constexpr dmPassList kListPass = dmPass(EPERM, E2BIG, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);

// The most ids dm_getall_sessions asks for: their bytes fit a signed
// 32-bit size.
const uint32_t kMaxSessionIds = (1u << 28) - 1;

// A session's cleanup counter while it is in use: the daemon's cleanup
// ticks and one more.
int32_t inactiveCleanup()
{
  const SharedSeg *segP = kSharedSeg();
  return segP != nullptr ? segP->dmapiWaitTicks[DmSessCleanupTimer][0] + 1 : 1;
}

}  // namespace

// A session of another node found through this node's cached-token
// records: its whole entry of the session list into *outP and 0, else 22.
// The caller holds the session mutex; the walk stops at the list's count
// and skips an index outside the list.
Errno dmRemoteSessLocAndInfo(const dmCachedSessionTokensList *listP, const dmSessionLocatorAndInfo *sessP,
                             int32_t numSess, uint64_t sid, dmSessionLocatorAndInfo *outP)
{
  if (listP == nullptr || sessP == nullptr)
    return E_INVAL;
  int32_t left = listP->numRecords;
  for (const dmCachedSessionTokens *rP = listP->recordHead.get(); rP != nullptr && left-- > 0; rP = rP->next.get())
  {
    if (rP->sessIndex < 0 || rP->sessIndex >= numSess || sessP[rP->sessIndex].sid.get() != sid)
      continue;
    *outP = sessP[rP->sessIndex];
    return E_OK;
  }
  return E_INVAL;
}

Errno dmLocalSessionState(GlobalFS *gP, uint64_t sid, char *info, int32_t *stateP)
{
  const auto *regP = static_cast<const dmSessionsAtNodeRec *>(gP->dmSessionsP.get());
  if (regP == nullptr)
    return E_INVAL;
  // The daemon links at most its count of records; a longer walk is a
  // broken list, never followed further.
  int32_t left = regP->dmNumSessions;
  for (const dmSessInfo *recP = regP->firstSession.get(); recP != nullptr && left-- > 0; recP = recP->next.get())
  {
    if (recP->sid.get() != sid)
      continue;
    if (stateP != nullptr)
      *stateP = recP->status;
    if (info != nullptr)
    {
      int i = 0;
      for (; i < DM_SESSION_INFO_LEN && recP->sessInfo[i] != '\0'; i++)
        info[i] = recP->sessInfo[i];
      info[i] = '\0';
    }
    return E_OK;
  }
  return E_INVAL;
}

// Runs `fn` with the session mutex held; its failure to be taken is the
// result.
template <class F>
Errno underSessionMutex(F fn)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_NOTREADY;
  Errno err = gP->dmSessionMutex.kAcquire();
  if (err != E_OK)
    return err;
  err = fn(gP);
  gP->dmSessionMutex.release();
  return err;
}

// Takes over a session in state recover again: the daemon is asked with
// the session's own id and the keep-information flag, and on success the
// module's copy shows the session valid with the inactive counter.
Errno dmResumeSession(KernelOperation *opP, uint64_t sid)
{
  char scratch[DM_SESSION_INFO_LEN + 1] = {};
  uint64_t newSid = 0;
  uint32_t regForMount = 0;
  Errno err = kPVXdmCreateSession(opP, sid, scratch, 1, &newSid, &regForMount);
  if (err != E_OK)
    return err;
  return underSessionMutex([&](GlobalFS *) {
    dmKxSession.UpdateParms(newSid, regForMount != 0, inactiveCleanup(), dmSessValid, 14);
    return E_OK;
  });
}

Errno dmCheckSession(KernelOperation *opP, uint64_t sid, bool lenient, bool *knownP)
{
  int32_t state = dmSessUnknown;
  Errno err = underSessionMutex([&](GlobalFS *gP) { return dmLocalSessionState(gP, sid, nullptr, &state); });
  *knownP = err == E_OK;
  if (err == E_INVAL && lenient)
    return E_OK;
  if (err == E_OK && state == dmSessRecover)
  {
    err = dmResumeSession(opP, sid);
    if (err == E_INVAL && lenient)
    {
      *knownP = false;
      err = E_OK;
    }
  }
  return err;
}

Errno dmCheckSessionOrCached(KernelOperation *opP, uint64_t sid)
{
  bool known = false;
  Errno err = dmCheckSession(opP, sid, false, &known);
  if (err != E_INVAL || known)
    return err;
  return underSessionMutex([&](GlobalFS *gP) {
    dmSessionLocatorAndInfo loc;
    return dmRemoteSessLocAndInfo(gP->dmCachedTokensList.get(), gP->dmSessList.get(), gP->dmNumSess, sid, &loc);
  });
}

Errno dmChangeRegForMount(uint64_t sid, bool regForMount)
{
  return underSessionMutex([&](GlobalFS *) {
    dmKxSession.ChangeRegformount(sid, regForMount);
    return E_OK;
  });
}

// (old id address, information address, new id address)
int brix_dm_create_session(const dmCallRow &row, const uint64_t *a)
{
  uint64_t oldSid = 0;
  if (int rc = dmCopyInSid(a[0], &oldSid))
    return -rc;
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  char info[DM_SESSION_INFO_LEN + 1] = {};
  if (err == E_OK && a[1] != 0)
  {
    unsigned long copied = 0;
    // The layer reports a string that does not fit as a name too long.
    int rc = cxiCopyInstr(reinterpret_cast<const void *>(a[1]), info, sizeof(info), &copied);
    err = rc == 0 ? E_OK : rc == ENAMETOOLONG ? E_2BIG : KovaErrno(rc);
  }
  dmKxSessionEntry *entryP = nullptr;
  if (err == E_OK && (entryP = dmKxSession.newEntry()) == nullptr)
    err = E_NOMEM;
  uint64_t newSid = 0;
  uint32_t regForMount = 0;
  if (err == E_OK)
    err = kPVXdmCreateSession(&op, oldSid, info, oldSid != 0 && a[1] == 0 ? 1 : 0, &newSid, &regForMount);
  if (err == E_OK && (err = dmCopyOut(&newSid, a[2], sizeof(newSid))) != E_OK)
    (void)kPVXdmDestroySession(&op, newSid);
  if (err == E_OK)
    err = underSessionMutex([&](GlobalFS *) {
      dmKxSession.AddSession(newSid, regForMount != 0, info, inactiveCleanup(), dmSessValid, entryP);
      entryP = nullptr;
      return E_OK;
    });
  dmKxSession.freeEntry(entryP);
  return dmCallResult(err, kCreatePass);
}

// (id address)
int brix_dm_destroy_session(const dmCallRow &row, const uint64_t *a)
{
  uint64_t sid = 0;
  if (int rc = dmCopyInSid(a[0], &sid))
    return -rc;
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  if (err == E_OK)
    err = underSessionMutex([&](GlobalFS *gP) { return dmLocalSessionState(gP, sid, nullptr, nullptr); });
  if (err == E_OK)
    err = kPVXdmDestroySession(&op, sid);
  if (err == E_OK)
    err = underSessionMutex([&](GlobalFS *) {
      dmKxSession.RemoveSession(sid);
      return E_OK;
    });
  return dmCallResult(err, kDestroyPass);
}

// (id address, buffer length, buffer address, result-length address)
int brix_dm_query_session(const dmCallRow &row, const uint64_t *a)
{
  uint64_t sid = 0;
  if (int rc = dmCopyInSid(a[0], &sid))
    return -rc;
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  char info[DM_SESSION_INFO_LEN + 1] = {};
  int32_t state = dmSessUnknown;
  if (err == E_OK)
    err = underSessionMutex([&](GlobalFS *gP) { return dmLocalSessionState(gP, sid, info, &state); });
  if (err == E_OK && state == dmSessRecover)
    err = dmResumeSession(&op, sid);
  // A session of another node: the first characters of its information
  // that this node's session list keeps.
  if (err == E_INVAL)
    err = underSessionMutex([&](GlobalFS *gP) {
      dmSessionLocatorAndInfo loc;
      Errno e = dmRemoteSessLocAndInfo(gP->dmCachedTokensList.get(), gP->dmSessList.get(), gP->dmNumSess, sid, &loc);
      if (e == E_OK)
      {
        __builtin_memset(info, 0, sizeof info);
        __builtin_memcpy(info, loc.info, sizeof loc.info);
      }
      return e;
    });
  if (err == E_OK)
  {
    uint32_t len = static_cast<uint32_t>(__builtin_strlen(info)) + 1;
    err = dmCopyOut(&len, a[3], sizeof(len));
    if (err == E_OK && (a[1] > 0x7FFFFFFF || len > a[1]))
      err = a[1] > 0x7FFFFFFF ? E_INVAL : E_2BIG;
    if (err == E_OK)
      err = dmCopyOut(info, a[2], len);
  }
  return dmCallResult(err, kListPass);
}

// (element count, id array address, result-count address)
int brix_dm_getall_sessions(const dmCallRow &row, const uint64_t *a)
{
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  const int32_t nelem = static_cast<int32_t>(a[0]);
  if (err == E_OK && (nelem < 0 || static_cast<uint32_t>(nelem) > kMaxSessionIds))
    err = E_INVAL;
  MemoryPool *poolP = kEphemeralPool();
  void *bufP = nullptr;
  const int bytes = nelem * 8;
  if (err == E_OK && bytes > 0)
  {
    bufP = poolP != nullptr ? poolP->shAlloc(bytes, mdTemp, muGeneral, &err, "dm_getall_sessions ids") : nullptr;
    if (bufP == nullptr)
      err = E_NOMEM;
  }
  uint32_t n = 0;
  if (err == E_OK)
    err = kPVXdmGetAllSessions(&op, bufP != nullptr ? kAddr(bufP) : 0, static_cast<uint32_t>(nelem), &n);
  if (err == E_OK || err == E_2BIG)
  {
    Errno copyErr = dmCopyOut(&n, a[2], sizeof(n));
    if (copyErr == E_OK && err == E_OK && n > 0)
      copyErr = dmCopyOut(bufP, a[1], n * 8);
    if (copyErr != E_OK)
      err = copyErr;
  }
  if (bufP != nullptr)
    poolP->shFree(bufP, muGeneral);
  return dmCallResult(err, kListPass);
}
