// Test hooks of the DMAPI identifiers in the module (`hook dm ...` on the
// host's admin socket): numbers taken from the shared segment's counters
// on a host thread, as the module's DMAPI calls take them, while the
// daemon takes its own.  Built only into a test build.
//
//   dm seq COUNT [HOLD]
//                     after HOLD (ms or gN, until gate N opens) COUNT
//                     tokens with parityAny: how many were had, the first
//                     error, whether each rose above the one before, the
//                     first and the last number
//   dm seqahead       the 64-bit counter set 100000 seconds ahead of the
//                     clock, so that until then every number is the last
//                     one plus one and a lost step shows in the count
//   dm seqlast        the 64-bit counter
//   dm addsession SID INFO
//                     the session SID (hex) in the module's session list,
//                     valid, cleanup counter 1, as dm_create_session adds it
//   dm sessions       the list: "SID:FLAG:INFO:CLEANUP:STATE" per entry
//   dm fsuids         the file-system id of each of the module's mounts, as
//                     the DMAPI calls find a mount by a handle's id
//   dm box CODE TYPE SID
//                     an event box of message CODE (67 to 71) with an event
//                     of TYPE to the session SID (hex), as a file operation
//                     raises it (a namespace event names "name1" and
//                     "name2"), sent and waited for: "status S response R
//                     dmrc D"; with `timed` a synchronous one has the
//                     response time-out (dmapiEventTimeout): "timeout 678"
//                     when it runs out (the box is then the daemon's
//                     orphan); with `fs ID` (XXXXXXXX:XXXXXXXX) the box
//                     names that file system; with `names A B` a
//                     namespace event names A and B
//   dm orphansearch TYPE OFFSET LENGTH [append]
//                     a retried data event of TYPE (17 to 19) on the file
//                     of the hook's boxes looks for its orphan: "search S"
//                     (0 none, 1 unanswered, 2 taken), then for a taken one
//                     " status S response R dmrc D" before it is freed
//   dm orphans        "orphans N ever N counting N databoxes N": the boxes
//                     on the orphan list, those that ever were, those
//                     counting down to being freed, data boxes in use
#include <errno.h>

#include "qx/dmapi/shared/dmSeqRun.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/kxDmDataEventOrphan.h"
#include "qx/kernext/kxDmUserEvent.h"
#include "qx/kernext/kxDmapi.h"
#include "qx/kernext/mbKernel.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/dmEventBoxStatus.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/dmapiTicks.h"

namespace {

const long kMaxSeqCount = 1000000;

uint64_t lastOf(const SharedSeg *segP)
{
  return (uint64_t)segP->dmLastSeqNum64[1] << 32 | segP->dmLastSeqNum64[0];
}

int seqHook(long count, char *out, int outLen)
{
  if (count < 1 || count > kMaxSeqCount)
    return EINVAL;
  dmSeqRun r = dmTakeSeqRun(kSharedSeg(), myNodeAddr.value(), count);
  kxHookPutSigned(out, outLen, "taken ", r.taken);
  kxHookPutSigned(out, outLen, " err ", r.err);
  kxHookPutSigned(out, outLen, " rising ", r.rising ? 1 : 0);
  kxHookPut(out, outLen, " first ", r.first, true);
  kxHookPut(out, outLen, " last ", r.last, true);
  return 0;
}

// Sets or reads the 64-bit counter under its mutex.
int counterHook(bool ahead, char *out, int outLen)
{
  SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || segP->dmSeqNumMutex.mutexMagic != MUTEX_MAGIC)
    return EAGAIN;
  if (segP->dmSeqNumMutex.kAcquire() != E_OK)
    return EIO;
  if (ahead)
  {
    uint64_t v = (uint64_t)(dmNowSeconds() + 100000u) << 32;
    segP->dmLastSeqNum64[0] = (uint32_t)v;
    segP->dmLastSeqNum64[1] = (uint32_t)(v >> 32);
  }
  uint64_t last = lastOf(segP);
  segP->dmSeqNumMutex.release();
  kxHookPut(out, outLen, "last ", last, true);
  return 0;
}

int addSessionHook(const char *sidArg, const char *info)
{
  dmKxSessionEntry *eP = dmKxSession.newEntry();
  if (eP == nullptr)
    return ENOMEM;
  char first8[8] = {};
  for (int i = 0; i < 8 && info[i] != '\0'; i++)
    first8[i] = info[i];
  dmKxSession.AddSession((uint64_t)kxHookNum(sidArg), false, first8, 1, dmSessValid, eP);
  return 0;
}

void sessionsHook(char *out, int outLen)
{
  for (const dmKxSessionEntry *eP = dmKxSession.first(); eP != nullptr; eP = eP->nextP)
  {
    char info[9] = {};
    for (int i = 0; i < 8; i++)
      info[i] = eP->rec.info[i] >= 0x21 && eP->rec.info[i] <= 0x7E ? eP->rec.info[i] : '.';
    kxHookPut(out, outLen, eP == dmKxSession.first() ? "" : " ", eP->rec.sid.get(), true);
    kxHookPut(out, outLen, ":", eP->rec.regForMount);
    int at = __builtin_strlen(out);
    for (int i = 0; i < 9 && at + 1 < outLen; i++)
    {
      out[at++] = i == 0 ? ':' : info[i - 1];
      out[at] = '\0';
    }
    kxHookPutSigned(out, outLen, ":", eP->rec.cleanupCounter);
    kxHookPutSigned(out, outLen, ":", eP->rec.state);
  }
}

void fsUidsHook(char *out, int outLen)
{
  brix_mounts_lock();
  for (const kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
    kxHookPut(out, outLen, v == brix_mount_list ? "" : " ", v->sgUid, true);
  brix_mounts_unlock();
}

// The element of a box of message `code` after its common fields.
void fillBoxElement(MailboxHeader *mbP, uint32_t code, uint32_t type, const dmToken &token, uint32_t namesK,
                    uint32_t len1, uint32_t len2)
{
  dmEventImage *baseP = nullptr;
  if (code == kDmDataEventSync || code == kDmDataEventASync)
  {
    auto *boxP = reinterpret_cast<MBdmDataEventbox *>(mbP);
    boxP->element.handle = dmAbsentHandle();
    boxP->element.length.set(4096);
    baseP = &boxP->element.base;
  }
  else if (code == kDmCancelEvent)
  {
    auto *boxP = reinterpret_cast<MBdmCancelEventbox *>(mbP);
    boxP->element.ceToken = token;
    baseP = &boxP->element.base;
  }
  else
  {
    auto *boxP = reinterpret_cast<MBdmNamespEventbox *>(mbP);
    boxP->element.handle1 = dmAbsentHandle();
    boxP->element.handle2 = dmAbsentHandle();
    boxP->element.name1Len = len1;
    boxP->element.name2Len = len2;
    boxP->namesP = namesK;
    baseP = &boxP->element.base;
  }
  baseP->type = type;
  baseP->token = token;
  baseP->sequence = token;
  baseP->nodeid = static_cast<uint32_t>(kSharedSeg()->dmNodeNumber);
}

// A file system id in the form the dumps print it ("XXXXXXXX:XXXXXXXX",
// the id's bytes in order); false for any other text.
bool parseFsIdArg(const char *p, DiskUID *idP)
{
  uint32_t w[2] = {0, 0};
  for (int k = 0; k < 2; k++)
  {
    for (int i = 0; i < 8; i++, p++)
    {
      const char c = *p;
      const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0)
        return false;
      w[k] = w[k] << 4 | static_cast<uint32_t>(v);
    }
    if (*p++ != (k == 0 ? ':' : '\0'))
      return false;
  }
  idP->word[0] = __builtin_bswap32(w[0]);
  idP->word[1] = __builtin_bswap32(w[1]);
  return true;
}

// A box of the given event code and type sent to the session, carrying
// the file system id *sgIdP when given (the recovery of a file system
// matches on it), with the response time-out when timed.
int boxHook(long code, long type, const char *sidArg, bool timed, const DiskUID *sgIdP, const char *name1,
            const char *name2, char *out, int outLen)
{
  if (code < kDmDataEventSync || code > kDmCancelEvent || type < 1 || type > 23)
    return EINVAL;
  // Each name with its NUL, as a file operation passes them.
  const uint32_t len1 = static_cast<uint32_t>(__builtin_strlen(name1)) + 1;
  const uint32_t len2 = static_cast<uint32_t>(__builtin_strlen(name2)) + 1;
  if (len1 > 64 || len2 > 64)
    return EINVAL;
  KernelOperation op;
  dmSessionLocator loc = {};
  if (dmLocateSession(&op, static_cast<uint64_t>(kxHookNum(sidArg)), &loc) != E_OK)
    return ENOENT;
  dmToken token = dmInvalidToken;
  if (dmKxNewEventToken(kSharedSeg(), static_cast<uint32_t>(myNodeAddr.value()), token) != E_OK)
    return EAGAIN;
  MemoryPool *poolP = kEphemeralPool();
  Errno err = E_NOMEM;
  char *namesP = poolP != nullptr
                   ? static_cast<char *>(poolP->shAlloc(len1 + len2, mdTemp, muGeneral, &err, "dm box names"))
                   : nullptr;
  if (namesP == nullptr)
    return ENOMEM;
  __builtin_memcpy(namesP, name1, len1);
  __builtin_memcpy(namesP + len1, name2, len2);
  const bool sync = code == kDmDataEventSync || code == kDmNamespEventSync;
  KernelMailbox *mbP = nullptr;
  err = KernelMailbox::getFree(&op, sync ? MBKernelDmEventBox : MBKernelWorker, true, &mbP, static_cast<uint32_t>(code));
  if (err == E_OK)
  {
    auto *h = reinterpret_cast<dmEventBoxHead *>(static_cast<MailboxHeader *>(mbP));
    const size_t size = code <= kDmDataEventASync ? sizeof(MBdmDataEventbox)
                        : code == kDmCancelEvent   ? sizeof(MBdmCancelEventbox)
                                                   : sizeof(MBdmNamespEventbox);
    __builtin_memset(reinterpret_cast<char *>(h) + MB_PARMS_OFFSET, 0, size - MB_PARMS_OFFSET);
    h->status = dmEbInTransit;
    h->timeoutCount = h->recoveryCount = h->orphanTimeoutCount = -1;
    h->eventToken = token;
    h->eventType = static_cast<uint32_t>(type);
    h->sessLoc = loc;
    if (sgIdP != nullptr)
      h->sgId = *sgIdP;
    fillBoxElement(mbP, static_cast<uint32_t>(code), static_cast<uint32_t>(type), token, kAddr(namesP), len1, len2);
    // A response time-out as an NFS request's event has it: the daemon
    // counts it down while the thread waits.
    MailboxState *st = mailboxState();
    const int32_t ticks = kSharedSeg()->dmapiWaitTicks[DmEventTimer][0];
    timed = timed && sync && st != nullptr && ticks > 0;
    if (timed)
    {
      h->doTimeout = 1;
      h->timeoutCount = ticks;
      __atomic_fetch_add(&st->timeoutEventCount, 1, __ATOMIC_SEQ_CST);
    }
    err = mbP->sendToDaemonWithReply();
    if (timed)
      __atomic_fetch_sub(&st->timeoutEventCount, 1, __ATOMIC_SEQ_CST);
    if (err == E_DM_TIMEOUT)
    {
      // The box is an orphan the daemon keeps: it is no longer ours.
      kxHookPutSigned(out, outLen, "timeout ", E_DM_TIMEOUT);
      poolP->shFree(namesP, muGeneral);
      return 0;
    }
    kxHookPutSigned(out, outLen, "status ", __atomic_load_n(&h->status, __ATOMIC_ACQUIRE));
    kxHookPutSigned(out, outLen, " response ", static_cast<int32_t>(h->response));
    kxHookPutSigned(out, outLen, " dmrc ", h->dmrc);
    mbP->kFree();
  }
  poolP->shFree(namesP, muGeneral);
  return err == E_OK ? 0 : EIO;
}

int orphanSearchHook(long type, long offset, long length, bool append, char *out, int outLen)
{
  if (offset < 0 || length < 0)
    return EINVAL;
  dmOrphanSearchStatus status = dmOrphanNone;
  KernelMailbox *mbP = nullptr;
  Errno err = findOrphanDataEvent(static_cast<uint32_t>(type), dmAbsentHandle(), offset,
                                  static_cast<uint64_t>(length), append ? DM_DATA_EVENT_APPEND : 0, &status, &mbP);
  if (err != E_OK)
    return err == E_INVAL ? EINVAL : EIO;
  kxHookPutSigned(out, outLen, "search ", status);
  if (mbP == nullptr)
    return 0;
  auto *h = reinterpret_cast<dmEventBoxHead *>(static_cast<MailboxHeader *>(mbP));
  kxHookPutSigned(out, outLen, " status ", __atomic_load_n(&h->status, __ATOMIC_ACQUIRE));
  kxHookPutSigned(out, outLen, " response ", static_cast<int32_t>(h->response));
  kxHookPutSigned(out, outLen, " dmrc ", h->dmrc);
  mbP->kFree();
  return 0;
}

// The orphan counters and the data boxes in use.
void orphansHook(char *out, int outLen)
{
  const MailboxState *st = mailboxState();
  if (st == nullptr)
    return;
  kxHookPutSigned(out, outLen, "orphans ", __atomic_load_n(&st->curNumOrphanEvents, __ATOMIC_SEQ_CST));
  kxHookPutSigned(out, outLen, " ever ", __atomic_load_n(&st->numOrphanEvents, __ATOMIC_SEQ_CST));
  kxHookPutSigned(out, outLen, " counting ", __atomic_load_n(&st->orphanTimeoutEventCount, __ATOMIC_SEQ_CST));
  kxHookPutSigned(out, outLen, " databoxes ", __atomic_load_n(&st->eventBoxesInUse[1], __ATOMIC_SEQ_CST));
}

}  // namespace

int kxDmTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc < 2 || !kxHookIs(argv[0], "dm"))
    return kxHookNoMatch;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return EIO;
  if (kxHookIs(argv[1], "seq") && (argc == 3 || (argc == 4 && kxHookValidHold(argv[3]))))
  {
    if (argc == 4)
      kxHookHoldFor(argv[3]);
    return seqHook(kxHookNum(argv[2]), out, outLen);
  }
  if (kxHookIs(argv[1], "seqahead") && argc == 2)
    return counterHook(true, out, outLen);
  if (kxHookIs(argv[1], "seqlast") && argc == 2)
    return counterHook(false, out, outLen);
  if (kxHookIs(argv[1], "addsession") && argc == 4)
    return addSessionHook(argv[2], argv[3]);
  if (kxHookIs(argv[1], "sessions") && argc == 2)
  {
    sessionsHook(out, outLen);
    return 0;
  }
  if (kxHookIs(argv[1], "box") && (argc == 5 || (argc == 6 && kxHookIs(argv[5], "timed"))))
    return boxHook(kxHookNum(argv[2]), kxHookNum(argv[3]), argv[4], argc == 6, nullptr, "name1", "name2", out,
                   outLen);
  if (kxHookIs(argv[1], "box") && argc == 8 && kxHookIs(argv[5], "names"))
    return boxHook(kxHookNum(argv[2]), kxHookNum(argv[3]), argv[4], false, nullptr, argv[6], argv[7], out, outLen);
  if (kxHookIs(argv[1], "box") && argc == 7 && kxHookIs(argv[5], "fs"))
  {
    DiskUID id;
    if (!parseFsIdArg(argv[6], &id))
      return EINVAL;
    return boxHook(kxHookNum(argv[2]), kxHookNum(argv[3]), argv[4], false, &id, "name1", "name2", out, outLen);
  }
  if (kxHookIs(argv[1], "orphansearch") && (argc == 5 || (argc == 6 && kxHookIs(argv[5], "append"))))
    return orphanSearchHook(kxHookNum(argv[2]), kxHookNum(argv[3]), kxHookNum(argv[4]), argc == 6, out, outLen);
  if (kxHookIs(argv[1], "orphans") && argc == 2)
  {
    orphansHook(out, outLen);
    return 0;
  }
  if (kxHookIs(argv[1], "fsuids") && argc == 2)
  {
    fsUidsHook(out, outLen);
    return 0;
  }
  return kxHookNoMatch;
}
