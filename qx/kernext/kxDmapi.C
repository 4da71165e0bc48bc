// The module's DMAPI state and the daemon's commands on its session list:
// 103 removes a session, 104 hands the daemon a copy of the list in the
// segment, 105 replaces or updates the list from the daemon's records.
// Only the daemon or a superuser may issue them; none takes a lock, since
// the daemon holds the DMAPI session mutex while it issues them.
#include "qx/kernext/kxDmapi.h"

#include <errno.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/pools/MemoryPool.h"

dmKxSessionList dmKxSession;

namespace {

// The largest array command 105 reads: far more sessions than a node
// hosts, and its byte size fits 32 bits.
const uint32_t kMaxRecoveredSessions = 4096;

int fail(int e)
{
  cxiSetErrno(e);
  return -1;
}
int done()
{
  cxiSetErrno(0);
  return 0;
}

int copyOutWord(uint32_t v, kxWord userAddr)
{
  return cxiCopyOut(&v, reinterpret_cast<void *>(userAddr), sizeof(v));
}

}  // namespace

int kxDmRemoveSession(kxWord sid)
{
  if (!kxDaemonOrSuperUser())
    return fail(EPERM);
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return fail(hold.err);
  dmKxSession.RemoveSession(static_cast<uint64_t>(sid));
  return done();
}

int kxDmGetSessions(kxWord bufAddrU, kxWord countU, kxWord lenU)
{
  if (!kxDaemonOrSuperUser())
    return fail(EPERM);
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return fail(hold.err);
  const uint32_t count = dmKxSession.count();
  const uint32_t len = count * static_cast<uint32_t>(sizeof(dmList));
  int rc = copyOutWord(count, countU);
  if (rc == 0)
    rc = copyOutWord(len, lenU);
  if (rc != 0)
    return fail(rc);
  if (len == 0)
    return (rc = copyOutWord(0, bufAddrU)) != 0 ? fail(rc) : done();

  MemoryPool *poolP = kEphemeralPool();
  Errno err = E_NOMEM;
  void *bufP = poolP != nullptr ? poolP->shAlloc(static_cast<int>(len), mdTemp, muGeneral, &err,
                                                 "kxDmGetSessions buffer")
                                : nullptr;
  if (bufP == nullptr)
  {
    (void)copyOutWord(0, bufAddrU);
    return fail(ENOMEM);
  }
  err = dmKxSession.FillBuf(static_cast<uint8_t *>(bufP), len);
  if (err == E_OK)
    rc = copyOutWord(kAddr(bufP), bufAddrU);
  if (err != E_OK || rc != 0)
  {
    poolP->shFree(bufP, muGeneral);
    return fail(err != E_OK ? err : rc);
  }
  // The daemon owns the buffer now and frees it.
  return done();
}

int kxDmUpdateSessions(kxWord arrayK, kxWord countW, kxWord flagsW)
{
  if (!kxDaemonOrSuperUser())
    return fail(EPERM);
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return fail(hold.err);
  const int32_t count = static_cast<int32_t>(countW);
  const int32_t flags = static_cast<int32_t>(flagsW);
  if (flags == 0)
    return done();
  if (count < 0 || static_cast<uint32_t>(count) > kMaxRecoveredSessions)
    return fail(EINVAL);
  // The records are read in place: every byte of them inside the segment.
  const uint32_t bytes = static_cast<uint32_t>(count) * sizeof(dmRecoverySessInfo);
  const uint32_t addr = static_cast<uint32_t>(arrayK);
  if (arrayK > 0xFFFFFFFFul || (count > 0 && (!kInSegment(addr, bytes) || addr % 4 != 0)))
    return fail(EINVAL);
  const dmRecoverySessInfo *recs = count > 0 ? kPtr<const dmRecoverySessInfo>(addr) : nullptr;
  if (flags & 0x1)
  {
    Errno err = dmKxSession.UpdateSessions(recs, static_cast<uint32_t>(count));
    return err != E_OK ? fail(err) : done();
  }
  for (int32_t i = 0; i < count; i++)
    dmKxSession.UpdateParms(recs[i].sid.get(), recs[i].regForMount != 0, recs[i].cleanupTicks, recs[i].state,
                            static_cast<uint32_t>(flags));
  return done();
}
