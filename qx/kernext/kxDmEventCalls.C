// dm_get_events and dm_respond_event: the calls through which a
// data-management application receives the events posted to its session
// and answers them.  The events travel through a buffer of the segment,
// which the daemon fills; events the call takes but cannot hand to the
// caller go back to the session's queue.
#include <errno.h>

#include "qx/kernext/kaddr.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/MemoryPool.h"

namespace {

constexpr dmPassList kGetEventsPass = dmPass(EPERM, EINTR, E2BIG, EAGAIN, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kRespondPass = dmPass(EPERM, ESRCH, E2BIG, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);

// The most one request to the daemon takes, and the most messages it
// takes when the caller's buffer is larger and allows more.
const uint32_t kBatchBytes = 32768;
const uint32_t kBatchMsgs = 32;

bool isRealToken(const dmToken &t)
{
  return !(t == dmNoToken) && !(t == dmInvalidToken);
}

// One batch into the staged buffer and on to the caller.
Errno fetchEvents(KernelOperation &op, uint64_t sid, uint32_t maxMsgs, uint32_t flags, uint32_t bufLen, uint64_t bufA,
                  uint64_t rlenA)
{
  const uint32_t batchLen = bufLen < kBatchBytes ? bufLen : kBatchBytes;
  const uint32_t batchMsgs = bufLen > kBatchBytes && maxMsgs > kBatchMsgs ? kBatchMsgs : maxMsgs;
  MemoryPool *poolP = kEphemeralPool();
  Errno err = E_NOMEM;
  void *stageP = poolP != nullptr && batchLen > 0
                   ? poolP->shAlloc(static_cast<int>(batchLen), mdTemp, muGeneral, &err, "dm_get_events buffer")
                   : nullptr;
  if (batchLen > 0 && stageP == nullptr)
    return E_NOMEM;
  uint32_t msgs = batchMsgs, len = 0;
  err = kPVXdmGetEvents(&op, sid, 0, stageP != nullptr ? kAddr(stageP) : 0, batchLen, &msgs, flags, 1, &len);
  // A reported length past the batch took nothing: the caller learns the
  // length it needs.
  if (err == E_OK && len > batchLen)
    err = E_2BIG;
  if (err == E_OK || err == E_2BIG)
  {
    Errno copyErr = dmCopyOut(&len, rlenA, sizeof(len));
    if (copyErr == E_OK && err == E_OK && len > 0)
      copyErr = dmCopyOut(stageP, bufA, len);
    if (copyErr != E_OK)
    {
      if (err == E_OK && len > 0)
      {
        uint32_t none = 0, ignored = 0;
        (void)kPVXdmGetEvents(&op, sid, 1, kAddr(stageP), len, &none, 0, 1, &ignored);
      }
      err = copyErr;
    }
  }
  if (stageP != nullptr)
    poolP->shFree(stageP, muGeneral);
  return err;
}

}  // namespace

// (session id address, maximum messages, flags, buffer length, buffer
// address, result-length address)
int brix_dm_get_events(const dmCallRow &row, const uint64_t *a)
{
  uint64_t sid = 0;
  if (int rc = dmCopyInSid(a[0], &sid))
    return -rc;
  const uint32_t maxMsgs = static_cast<uint32_t>(a[1]);
  const uint32_t flags = static_cast<uint32_t>(a[2]);
  const int32_t bufLen = static_cast<int32_t>(a[3]);
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  bool known = false;
  if (err == E_OK)
    err = dmCheckSession(&op, sid, false, &known);
  if (err == E_OK && bufLen < 0)
    err = E_INVAL;
  if (err == E_OK && a[4] == 0)
  {
    // A probe for the length the first event needs.
    uint32_t msgs = maxMsgs, len = 0;
    err = kPVXdmGetEvents(&op, sid, 0, 0, 0, &msgs, flags, 1, &len);
    if (err == E_OK && len > static_cast<uint32_t>(bufLen))
    {
      err = dmCopyOut(&len, a[5], sizeof(len));
      if (err == E_OK)
        err = E_2BIG;
    }
    else if (err == E_OK || err == E_2BIG)
      err = E_FAULT;
  }
  else if (err == E_OK)
    err = fetchEvents(op, sid, maxMsgs, flags, static_cast<uint32_t>(bufLen), a[4], a[5]);
  return dmCallResult(err, kGetEventsPass);
}

// (session id address, token address, response, error code, response
// buffer length, response buffer address)
int brix_dm_respond_event(const dmCallRow &row, const uint64_t *a)
{
  uint64_t sid = 0;
  dmToken token;
  if (int rc = dmCopyInSid(a[0], &sid))
    return -rc;
  if (int rc = dmCopyInToken(a[1], &token))
    return -rc;
  KernelOperation op;
  Errno err = dmOfferedAndBegun(row, op);
  bool known = false;
  if (err == E_OK)
    err = dmCheckSession(&op, sid, false, &known);
  if (err == E_OK && !isRealToken(token))
    err = E_INVAL;
  if (err == E_OK)
    err = kPVXdmRespondEvent(&op, sid, token, static_cast<uint32_t>(a[2]), static_cast<int32_t>(a[3]));
  return dmCallResult(err, kRespondPass);
}
