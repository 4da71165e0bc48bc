// dm_get_events, dm_respond_event, dm_find_eventmsg, dm_create_userevent
// and dm_getall_tokens: the calls through which a data-management
// application receives the events posted to its session, finds and lists
// the outstanding ones, makes its own and answers them.  The events
// travel through a buffer of the segment, which the daemon fills; events
// the call takes but cannot hand to the caller go back to the session's
// queue.
#include <errno.h>

#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmRequests.h"
#include "qx/kernext/kxDmTokenRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/pools/MemoryPool.h"

namespace {

constexpr dmPassList kGetEventsPass = dmPass(EPERM, EINTR, E2BIG, EAGAIN, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kRespondPass = dmPass(EPERM, ESRCH, E2BIG, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);
constexpr dmPassList kFindPass = kRespondPass;
constexpr dmPassList kUserEventPass = dmPass(EPERM, E2BIG, ENOMEM, EFAULT, EINVAL, ENOSYS, 46);

// More than the longest message of one event (a user event's header and
// 4096 bytes; a mount event's with its three handles and 2050 bytes of
// names).
const uint32_t kMaxEventMsg = 8192;

// The most one request to the daemon takes, and the most messages it
// takes when the caller's buffer is larger and allows more.
const uint32_t kBatchBytes = 32768;
const uint32_t kBatchMsgs = 32;

bool isRealToken(const dmToken &t)
{
  return !(t == dmNoToken) && !(t == dmInvalidToken);
}

// A buffer of the segment's ephemeral pool, given back on every path.
struct PoolBuffer
{
  MemoryPool *poolP = kEphemeralPool();
  void *p = nullptr;
  // Nothing is allocated once *errP holds an error, which stays.
  PoolBuffer(uint32_t len, const char *tag, Errno *errP)
  {
    if (len == 0 || *errP != E_OK)
      return;
    p = poolP != nullptr ? poolP->shAlloc(static_cast<int>(len), mdTemp, muGeneral, errP, tag) : nullptr;
    if (p == nullptr)
      *errP = E_NOMEM;
  }
  ~PoolBuffer()
  {
    if (p != nullptr)
      poolP->shFree(p, muGeneral);
  }
  PoolBuffer(const PoolBuffer &) = delete;
  PoolBuffer &operator=(const PoolBuffer &) = delete;
  uint8_t *bytes() const { return static_cast<uint8_t *>(p); }
  uint32_t k() const { return p != nullptr ? kAddr(p) : 0; }
};

const uint32_t kMsgHeader = sizeof(dmEventMsg);

// The messages a batch laid into the `len` bytes at `buf`: their number,
// the offset of the last and its link.
uint32_t batchMessages(const uint8_t *buf, uint32_t len, uint32_t *lastAtP, uint64_t *lastLinkP)
{
  uint32_t n = 0;
  for (uint32_t at = 0; at + kMsgHeader <= len;)
  {
    uint64_t link = 0;
    __builtin_memcpy(&link, buf + at, sizeof link);
    n++;
    *lastAtP = at;
    *lastLinkP = link;
    if (link == 0 || link >= len - at)
      break;
    at += static_cast<uint32_t>(link);
  }
  return n;
}

// The events of the caller's first `bytes` bytes handed back to the
// session's queue: their headers, read back from the caller up to the
// first that cannot be read, chained in the stage buffer, as many at a
// time as it holds.
void handBackDelivered(KernelOperation &op, uint64_t sid, uint64_t bufA, uint32_t bytes, const PoolBuffer &stage,
                       uint32_t stageLen)
{
  uint32_t at = 0;
  bool readable = true;
  while (readable && at + kMsgHeader <= bytes && stageLen >= kMsgHeader)
  {
    uint32_t n = 0;
    for (; readable && at + kMsgHeader <= bytes && (n + 1) * kMsgHeader <= stageLen; n++)
    {
      dmEventMsg m;
      readable = dmCopyIn(bufA + at, &m, kMsgHeader) == E_OK;
      if (!readable)
        break;
      const uint64_t link = m.link;
      m.link = kMsgHeader;
      __builtin_memcpy(stage.bytes() + n * kMsgHeader, &m, kMsgHeader);
      // The caller's memory may hold anything by now: a link that cannot
      // lead to a further message ends the walk.
      at = link < kMsgHeader || link % 8 != 0 || link > bytes - at ? bytes : at + static_cast<uint32_t>(link);
    }
    if (n == 0)
      break;
    const uint64_t end = 0;
    __builtin_memcpy(stage.bytes() + (n - 1) * kMsgHeader, &end, sizeof end);
    uint32_t none = 0, ignored = 0;
    (void)kPVXdmGetEvents(&op, sid, 1, stage.k(), n * kMsgHeader, &none, 0, 1, &ignored);
  }
}

// What the batches of one call have delivered so far.
struct Delivery
{
  uint32_t total = 0;   // the end of the last message in the caller's buffer
  uint32_t msgs = 0;
  uint32_t lastAt = 0;  // the last message's offset and link
  uint64_t lastLink = 0;
};

// One batch of `len` bytes for at most `limit` messages (0: as many as
// fit) into the stage; *blenP its bytes, *moreP whether more events wait.
// A batch of several messages too long for its bytes is asked again for
// one, which it may hold.
Errno askBatch(KernelOperation &op, uint64_t sid, const PoolBuffer &stage, uint32_t len, uint32_t limit,
               uint32_t flags, bool last, uint32_t *blenP, uint32_t *moreP)
{
  *moreP = limit;
  Errno err = kPVXdmGetEvents(&op, sid, 0, stage.k(), len, moreP, flags, last ? 1 : 0, blenP);
  if (err == E_OK && *blenP > len && limit > 1)
  {
    *moreP = 1;
    err = kPVXdmGetEvents(&op, sid, 0, stage.k(), len, moreP, flags, last ? 1 : 0, blenP);
  }
  return err == E_OK && *blenP > len ? E_2BIG : err;
}

// The batches into the caller's buffer, each staged in a buffer of the
// segment (at most 32768 bytes).  Each batch starts 8-aligned after the
// last, where the link of a batch's last message leads; only the first may
// wait.  Once a batch has delivered, a later one that brings nothing ends
// the call with what was delivered, its last message made the last.
Errno fetchEvents(KernelOperation &op, uint64_t sid, uint32_t maxMsgs, uint32_t flags, uint32_t bufLen, uint64_t bufA,
                  uint64_t rlenA)
{
  const uint32_t stageLen = bufLen < kBatchBytes ? bufLen : kBatchBytes;
  const uint32_t batchMsgs = bufLen > kBatchBytes && maxMsgs > kBatchMsgs ? kBatchMsgs : maxMsgs;
  Errno err = E_OK;
  PoolBuffer stage(stageLen, "dm_get_events buffer", &err);
  if (err != E_OK)
    return err;
  Delivery d;
  for (uint32_t pos = 0, b = 0;; b++)
  {
    const uint32_t room = bufLen - pos;
    bool last = bufLen <= stageLen || stageLen + pos >= bufLen - 1024;
    const uint32_t len = room < stageLen ? room : stageLen;
    uint32_t limit = batchMsgs;
    if (maxMsgs != 0 && d.msgs + batchMsgs >= maxMsgs)
    {
      last = true;
      limit = maxMsgs - d.msgs;
    }
    uint32_t blen = 0, more = 0;
    err = askBatch(op, sid, stage, len, limit, b == 0 ? flags : flags & ~1u, last, &blen, &more);
    if (err != E_OK && b == 0)
    {
      if (err == E_2BIG)
      {
        Errno copyErr = dmCopyOut(&blen, rlenA, sizeof(blen));
        return copyErr != E_OK ? copyErr : E_2BIG;
      }
      return err;
    }
    if (err != E_OK)
      break;
    Errno copyErr = blen > 0 ? dmCopyOut(stage.bytes(), bufA + pos, blen) : E_OK;
    if (copyErr != E_OK)
    {
      uint32_t none = 0, ignored = 0;
      (void)kPVXdmGetEvents(&op, sid, 1, stage.k(), blen, &none, 0, 1, &ignored);
      handBackDelivered(op, sid, bufA, d.total, stage, stageLen);
      return copyErr;
    }
    uint32_t at = 0;
    uint64_t link = 0;
    const uint32_t n = batchMessages(stage.bytes(), blen, &at, &link);
    if (n > 0)
    {
      d.msgs += n;
      d.lastAt = pos + at;
      d.lastLink = link;
      d.total = pos + blen;
    }
    pos = (d.total + 7) & ~7u;
    if (last || more == 0 || n == 0 || pos + kMsgHeader > bufLen)
      break;
  }
  // The last message delivered links on only when more were to follow.
  err = E_OK;
  if (d.lastLink != 0)
  {
    const uint64_t end = 0;
    err = dmCopyOut(&end, bufA + d.lastAt, sizeof end);
  }
  if (err == E_OK)
    err = dmCopyOut(&d.total, rlenA, sizeof(d.total));
  if (err != E_OK)
    handBackDelivered(op, sid, bufA, d.total, stage, stageLen);
  return err;
}

// The steps every call on one session of this node begins with: the
// call offered and begun, then the strict session check.
Errno beginOnSession(const dmCallRow &row, KernelOperation &op, uint64_t sid)
{
  Errno err = dmOfferedAndBegun(row, op);
  bool known = false;
  return err == E_OK ? dmCheckSession(&op, sid, false, &known) : err;
}

// A reply of a count or length and the data it measures: on 0 and E2BIG
// the count (4 bytes) to `countA`, then on 0 the `dataLen` bytes to
// `dataA`; a copy's failure becomes the result.
Errno copyOutMeasured(Errno err, uint32_t count, uint64_t countA, const void *dataP, uint64_t dataA,
                      uint32_t dataLen)
{
  if (err != E_OK && err != E_2BIG)
    return err;
  Errno copyErr = dmCopyOut(&count, countA, sizeof(count));
  if (copyErr == E_OK && err == E_OK && dataLen > 0)
    copyErr = dmCopyOut(dataP, dataA, dataLen);
  return copyErr != E_OK ? copyErr : err;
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
  Errno err = beginOnSession(row, op, sid);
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
  Errno err = beginOnSession(row, op, sid);
  if (err == E_OK && !isRealToken(token))
    err = E_INVAL;
  if (err == E_OK)
    err = kPVXdmRespondEvent(&op, sid, token, static_cast<uint32_t>(a[2]), static_cast<int32_t>(a[3]));
  return dmCallResult(err, kRespondPass);
}

// (session id address, token address, buffer length, buffer address,
// result-length address)
int brix_dm_find_eventmsg(const dmCallRow &row, const uint64_t *a)
{
  uint64_t sid = 0;
  dmToken token;
  if (int rc = dmCopyInSid(a[0], &sid))
    return -rc;
  if (int rc = dmCopyInToken(a[1], &token))
    return -rc;
  KernelOperation op;
  Errno err = beginOnSession(row, op, sid);
  const int32_t bufLen = static_cast<int32_t>(a[2]);
  if (err == E_OK && (!isRealToken(token) || bufLen < 0))
    err = E_INVAL;
  // No event's message is longer than its header, its part and the most
  // variable data: a larger buffer is staged no larger.
  const uint32_t stageLen = static_cast<uint32_t>(bufLen) < kMaxEventMsg ? static_cast<uint32_t>(bufLen) : kMaxEventMsg;
  PoolBuffer stage(err == E_OK ? stageLen : 0, "dm_find_eventmsg buffer", &err);
  uint32_t len = 0;
  if (err == E_OK)
    err = kPVXdmFindEventmsg(&op, sid, stage.k(), stageLen, token, &len);
  err = copyOutMeasured(err, len, a[4], stage.bytes(), a[3], len);
  return dmCallResult(err, kFindPass);
}

// (session id address, message length, message address, token address)
int brix_dm_create_userevent(const dmCallRow &row, const uint64_t *a)
{
  uint64_t sid = 0;
  if (int rc = dmCopyInSid(a[0], &sid))
    return -rc;
  KernelOperation op;
  Errno err = beginOnSession(row, op, sid);
  if (err == E_OK && a[1] > DM_USER_MSG_MAX)
    err = E_2BIG;
  const uint32_t len = err == E_OK ? static_cast<uint32_t>(a[1]) : 0;
  PoolBuffer msg(len, "dm_create_userevent message", &err);
  if (err == E_OK && len > 0)
    err = dmCopyIn(a[2], msg.bytes(), len);
  dmToken token = dmInvalidToken;
  if (err == E_OK)
    err = kPVXdmCreateUserevent(&op, sid, msg.k(), len, &token);
  if (err == E_OK && (err = dmCopyOut(&token, a[3], sizeof(token))) != E_OK)
  {
    // The caller cannot hold the token: the event is answered at once,
    // so that no token stays outstanding.
    (void)kPVXdmRespondEvent(&op, sid, token, DM_RESP_CONTINUE, 0);
  }
  return dmCallResult(err, kUserEventPass);
}

// (session id address, element count, token array address, result-count
// address)
int brix_dm_getall_tokens(const dmCallRow &row, const uint64_t *a)
{
  uint64_t sid = 0;
  if (int rc = dmCopyInSid(a[0], &sid))
    return -rc;
  KernelOperation op;
  Errno err = beginOnSession(row, op, sid);
  const int32_t nelem = static_cast<int32_t>(a[1]);
  // Their bytes must fit a signed 32-bit size.
  if (err == E_OK && (nelem < 0 || nelem >= (1 << 27)))
    err = E_INVAL;
  const uint32_t capacity = err == E_OK ? static_cast<uint32_t>(nelem) : 0;
  PoolBuffer tokens(capacity * sizeof(dmToken), "dm_getall_tokens tokens", &err);
  uint32_t n = 0;
  if (err == E_OK)
    err = kPVXdmGetAllTokens(&op, sid, tokens.k(), capacity, &n);
  err = copyOutMeasured(err, n, a[3], tokens.bytes(), a[2], n * static_cast<uint32_t>(sizeof(dmToken)));
  return dmCallResult(err, kUserEventPass);
}
