// The event boxes in the dump (dmEventBoxDump.h).
#include "qx/dmapi/dmEventBoxDump.h"

#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "qx/dmapi/dmDisp.h"
#include "qx/dmapi/dmEventBox.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/dmEventBoxStatus.h"
#include "qx/tasking/dmapiTicks.h"

namespace {

// The most name bytes a namespace or mount box carries (a name and a
// path, each with its NUL), as the box handlers take them.
const uint32_t kMaxNames = 255 + 1024 + 2;

const char *const MsgTypeNames[] = {"MBdmDataEventSync",   "MBdmDataEventASync", "MBdmNamespEventSync",
                                    "MBdmNamespEventASync", "MBdmCancelEvent",    "MBdmMountEvent",
                                    "MBdmUserEventSync",   "MBdmUserEventASync"};

const char *msgTypeName(uint32_t code)
{
  return code >= kDmDataEventSync && code <= kDmUserEventASync ? MsgTypeNames[code - kDmDataEventSync]
                                                               : "??INVALID??";
}

const char *statusName(int32_t s)
{
  return s >= dmEbInTransit && s <= dmEbFailedQuit ? dmEbStatusText(s) : "??INVALID??";
}

const char *responseName(uint32_t r)
{
  const char *const names[] = {"DM_RESP_INVALID", "DM_RESP_CONTINUE", "DM_RESP_ABORT", "DM_RESP_DONTCARE"};
  return r <= DM_RESP_DONTCARE ? names[r] : "??INVALID??";
}

const char *yesNo(int32_t flag)
{
  return flag != 0 ? "yes" : "no ";
}

void handleLine(dmDumpBuf &b, const char *name, const dmHandleRec &h)
{
  const char *mark = dmSameHandle(h, dmInvalidFileHandle)  ? "DM_INVALID_FILEHANDLE"
                     : dmSameHandle(h, dmGlobalFileHandle) ? "DM_GLOBAL_FILEHANDLE"
                                                           : "";
  dmDumpPut(b, "      %s: sgId %08X:%08X inode %d gen 0x%X %s\n", name, h.fsId.word[0], h.fsId.word[1],
            static_cast<int32_t>(h.inode.lo), __builtin_bswap32(h.generation), mark);
}

void tokenLine(dmDumpBuf &b, const char *form, const dmScalar128 &t)
{
  dmDumpPut(b, form, t.word[0], t.word[1], t.word[2], t.word[3]);
}

// name1 and name2 of a names buffer: each shown up to its length, its NUL
// and what lies past the buffer's bound never read.
void namesLines(dmDumpBuf &b, uint32_t namesK, uint32_t len1, uint32_t len2)
{
  if (namesK == 0 || len1 > kMaxNames || len2 > kMaxNames - len1)
    return;
  const char *p = static_cast<const char *>(fromKernelForm(namesK));
  const int n1 = static_cast<int>(len1 > 0 ? strnlen(p, len1) : 0);
  const int n2 = static_cast<int>(len2 > 0 ? strnlen(p + len1, len2) : 0);
  dmDumpPut(b, "      name1: \"%.*s\"\n", n1, p);
  dmDumpPut(b, "      name2: \"%.*s\"\n", n2, len2 > 0 ? p + len1 : "");
}

// The first 32 bytes of `len` as host-order words, a line for bytes 4k to
// 4k+3 while the length passes 4k.
void byteLines(dmDumpBuf &b, const char *first, const char *indent, const uint8_t *p, uint32_t len)
{
  uint8_t bytes[32] = {};
  memcpy(bytes, p, len < sizeof bytes ? len : sizeof bytes);
  for (uint32_t k = 0; k < 8 && len > 4 * k; k++)
  {
    uint32_t w;
    memcpy(&w, bytes + 4 * k, sizeof w);
    dmDumpPut(b, "%s(bytes %02u-%02u) %08X\n", k == 0 ? first : indent, 4 * k, 4 * k + 3, w);
  }
}

void dataElement(const MailboxHeader *mbP, dmDumpBuf &b)
{
  const auto *boxP = reinterpret_cast<const MBdmDataEventbox *>(mbP);
  handleLine(b, "de_handle", boxP->element.handle);
  dmDumpPut(b, "      de_offset: %lld   de_length: %llu\n", static_cast<long long>(boxP->element.offset.get()),
            static_cast<unsigned long long>(boxP->element.length.get()));
}

void namespElement(const MailboxHeader *mbP, dmDumpBuf &b)
{
  const auto *boxP = reinterpret_cast<const MBdmNamespEventbox *>(mbP);
  handleLine(b, "ne_handle1", boxP->element.handle1);
  handleLine(b, "ne_handle2", boxP->element.handle2);
  dmDumpPut(b, "      ne_mode: 0x%08X   ne_retcode: %d\n", boxP->element.mode, boxP->element.retcode);
  namesLines(b, boxP->namesP, boxP->element.name1Len, boxP->element.name2Len);
}

void cancelElement(const MailboxHeader *mbP, dmDumpBuf &b)
{
  const auto *boxP = reinterpret_cast<const MBdmCancelEventbox *>(mbP);
  tokenLine(b, "      ce_token:    0x%08X-%08X-%08X-%08X \n", boxP->element.ceToken);
  tokenLine(b, "      ce_sequence: 0x%08X-%08X-%08X-%08X \n", boxP->element.ceSequence);
}

void mountElement(const MailboxHeader *mbP, dmDumpBuf &b)
{
  const auto *boxP = reinterpret_cast<const MBdmMountEventbox *>(mbP);
  handleLine(b, "me_handle1", boxP->element.handle1);
  handleLine(b, "me_handle2", boxP->element.handle2);
  handleLine(b, "me_roothandle", boxP->element.rootHandle);
  dmDumpPut(b, "      me_mode: 0x%08X\n", boxP->element.mode);
  namesLines(b, boxP->namesP, boxP->element.name1Len, boxP->element.name2Len);
}

void userElement(const MailboxHeader *mbP, dmDumpBuf &b)
{
  const auto *boxP = reinterpret_cast<const MBdmUserEventbox *>(mbP);
  const uint32_t len = boxP->element.msgLen;
  dmDumpPut(b, "      Msg length: %d bytes\n", static_cast<int32_t>(len));
  if (boxP->msgP != 0 && len > 0 && len <= DM_USER_MSG_MAX)
    byteLines(b, "      msg data ", "               ", static_cast<const uint8_t *>(fromKernelForm(boxP->msgP)),
              len);
}

// The part of a box every kind has.
void headLines(const dmEventBoxHead &h, dmDumpBuf &b)
{
  dmDumpPut(b, "\n    %s event\n",
            h.eventType >= 1 && h.eventType < DM_EVENT_MAX ? dmEventName(static_cast<int>(h.eventType))
                                                           : "??INVALID??");
  dmDumpPut(b, "      status: %s   msgType: %s\n", statusName(dmEbLoad(const_cast<int32_t *>(&h.status))),
            msgTypeName(h.hdr.msgType));
  dmDumpPut(b, "      doTimeout:       %s  timeoutCount:       %d\n", yesNo(h.doTimeout), h.timeoutCount);
  dmDumpPut(b, "      doRecovery:      %s  recoveryCount:      %d\n", yesNo(h.doRecovery), h.recoveryCount);
  dmDumpPut(b, "      doOrphanTimeout: %s  OrphanTimeoutCount: %d\n", yesNo(h.doOrphanTimeout),
            h.orphanTimeoutCount);
  if (h.eventToken == dmInvalidToken)
    dmDumpPut(b, "      Token: DM_INVALID_TOKEN\n");
  else if (h.eventToken == dmNoToken)
    dmDumpPut(b, "      Token: DM_NO_TOKEN\n");
  else
    tokenLine(b, "      Token: 0x%08X-%08X-%08X-%08X\n", h.eventToken);
  // No line end: the file system's id continues the line.
  dmDumpPut(b, "      Session id: %08X%08X   Session node (index): %u", h.sessLoc.sid.lo, h.sessLoc.sid.hi,
            h.sessLoc.node);
  dmDumpPut(b, "      StripeGroup id: %08X:%08X\n", h.sgId.word[0], h.sgId.word[1]);
  dmDumpPut(b, "      response: %s   dmrc: %d\n", responseName(h.response), h.dmrc);
}

struct Collect
{
  dmDumpBuf &b;
  const char *heading;
  bool any;
};

bool collectOne(MailboxHeader *mbP, void *argP)
{
  Collect &c = *static_cast<Collect *>(argP);
  if (mbP->msgType < kDmDataEventSync || mbP->msgType > kDmUserEventASync)
    return false;
  if (!c.any)
    dmDumpPut(c.b, "%s", c.heading);
  c.any = true;
  dmEventBoxKDump(mbP, c.b);
  return false;
}

}  // namespace

void dmDumpPut(dmDumpBuf &b, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(b.scratchP, DM_DUMP_LINE_MAX, fmt, ap);
  va_end(ap);
  if (n <= 0 || n >= DM_DUMP_LINE_MAX || n >= b.left)
    return;
  memcpy(b.bufP + b.used, b.scratchP, static_cast<size_t>(n) + 1);
  b.used += n + 1;
  b.left -= n + 1;
  b.numStr++;
}

void dmEventBoxKDump(const MailboxHeader *mbP, dmDumpBuf &b)
{
  const uint32_t code = mbP->msgType;
  if (code < kDmDataEventSync || code > kDmUserEventASync)
    return;
  headLines(*reinterpret_cast<const dmEventBoxHead *>(mbP), b);
  switch (code)
  {
    case kDmDataEventSync: case kDmDataEventASync: dataElement(mbP, b); break;
    case kDmNamespEventSync: case kDmNamespEventASync: namespElement(mbP, b); break;
    case kDmCancelEvent: cancelElement(mbP, b); break;
    case kDmMountEvent: mountElement(mbP, b); break;
    default: userElement(mbP, b); break;
  }
}

Errno DmDumpEventboxes(char *bufP, int32_t len, int32_t *numStrP)
{
  if (bufP == nullptr || numStrP == nullptr || len <= 0)
    return E_INVAL;
  char *scratchP = new (std::nothrow) char[DM_DUMP_LINE_MAX];
  if (scratchP == nullptr)
    return E_NOMEM;
  dmDumpBuf b = {bufP, len, 0, 0, scratchP};
  Collect waiting = {b, "\n    List of pending sync and async events (client thread waiting):\n", false};
  Errno err = dmForEachWaitingEventBox(collectOne, &waiting);
  Collect orphans = {b, "\n    List of pending orphan events (no client thread):\n", false};
  if (err == E_OK)
    err = dmForEachOrphanEventBox(collectOne, &orphans);
  delete[] scratchP;
  *numStrP = err == E_OK ? b.numStr : 0;
  return err;
}

void dprintfDumpBuf(const char *bufP, int32_t numStr)
{
  for (int32_t i = 0; i < numStr && bufP != nullptr; i++)
  {
    const size_t n = strnlen(bufP, DM_DUMP_LINE_MAX);
    if (n >= static_cast<size_t>(DM_DUMP_LINE_MAX))
      return;
    dprintf("%s", bufP);
    bufP += n + 1;
  }
}

namespace {

const char *waitNote(int32_t t)
{
  return t < 0 ? "(no timeout)" : t == 0 ? "(immediate timeout)" : "";
}

// The wait time of one timer with its period and ticks; `unit` is the
// period's unit as the summary names it.
void timerLines(const char *title, const char *unit, int32_t wait, const char *waitUnit, const int32_t pair[2],
                const char *noTicks)
{
  dprintf("    %s Wait time: %d %s  %s\n", title, wait, waitUnit, waitNote(wait));
  dprintf("                                   Tick period:  %d %s  %s\n", pair[1], unit,
          pair[1] < 0 ? "(disabled)" : "");
  dprintf("                                   Number of ticks:  %d  %s\n", pair[0], pair[0] < 0 ? noTicks : "");
}

int32_t load(const int32_t *p)
{
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}

void counterLines(const SharedSeg *segP, const MailboxState *st)
{
  const int c = MBKernelDmEventBox;
  dprintf("  Eventbox system:\n");
  dprintf("    Eventboxes available (total/free):  %d/%d\n", st->nMailboxes[c], load(&st->freeList[c].count));
  dprintf("    Daemon eventbox handler threads (maximum/total/free):  %d/%d/%d\n", MaxDmEventBoxThreads,
          load(&Mailbox::nMsgWorkerThreadsP[c]), load(&Mailbox::nWaitingMsgWorkerThreadsP[c]));
  dprintf("    Synchronous eventbox allocation successes/failures:  %d/%d\n", load(&st->allocSuccesses[c]),
          load(&st->allocFailures[c]));
  dprintf("    Synchronous eventboxes currently allocated (Namesp/Data/Mount/User): %d/%d/%d/%d\n",
          load(&st->eventBoxesInUse[0]), load(&st->eventBoxesInUse[1]), load(&st->eventBoxesInUse[2]),
          load(&st->eventBoxesInUse[3]));
  dprintf("    Total events generated by this node (sync/async):  %d/%d\n", load(&st->numSyncEvents),
          load(&st->numAsyncEvents));
  dprintf("    Total orphan events:  %d\n", load(&st->numOrphanEvents));
  dprintf("    Total failed events (error returned to client):  %d\n", load(&st->numFailedEvents));
  dprintf("    Total event retries:  %d\n", load(&segP->dmNumEventRetries));
  dprintf("    Maximum retries per event:  %d\n", 2);
}

void timeoutLines(const SharedSeg *segP)
{
  const auto &t = segP->dmapiWaitTicks;
  timerLines("Timeout for NFS events:   ", "millisecondss", MaxDmEventTimeout, "milliseconds", t[DmEventTimer],
             "(disabled)");
  timerLines("Timeout after session failure:", "seconds", MaxDmSessionFailureTimeout, "seconds",
             t[DmSessFailureTimer], "(disabled)");
  timerLines("Timeout for mount disposition:", "seconds", MaxDmMountTimeout, "seconds", t[DmMountTimer],
             "(indefinite wait)");
  timerLines("Timeout for orphan eventboxes:", "seconds", MaxDmOrphanTimeout, "seconds", t[DmOrphanTimer],
             "(disabled)");
  timerLines("Timeout for sesssion cleanup: ", "seconds", MaxDmSessionCleanupTimeout, "seconds",
             t[DmSessCleanupTimer], "(disabled)");
}

void pendingLines(const SharedSeg *segP, const MailboxState *st)
{
  const int c = MBKernelDmEventBox;
  dprintf("    Pending mount operations waiting for mount event disposition: %d\n", load(&segP->dmMountTimeoutOpCount));
  dprintf("    Pending events (sync/async/orphan):  %d/%d/%d\n",
          st->nMailboxes[c] - load(&st->freeList[c].count) - load(&st->curNumOrphanEvents),
          load(&st->curNumAsyncEvents), load(&st->curNumOrphanEvents));
  dprintf("    Pending events with activated timeout (response/recovery/orphan):  %d/%d/%d\n",
          load(&st->timeoutEventCount), load(&st->recoveryTimeoutEventCount), load(&st->orphanTimeoutEventCount));
}

}  // namespace

void dmDumpEventboxSystem()
{
  const SharedSeg *segP = shSeg();
  const MailboxState *st = Mailbox::stateP;
  if (segP->dmapiEnable == 0)
  {
    dprintf("  Eventbox system:  not operational - DMAPI is disabled at this node\n");
    return;
  }
  if (st == nullptr || st->wasInitialized == 0)
  {
    dprintf("  Eventbox system:  not operational - Mailbox system not initialized\n");
    return;
  }
  counterLines(segP, st);
  timeoutLines(segP);
  pendingLines(segP, st);
  const int32_t len = (st->nMailboxes[MBKernelDmEventBox] + st->nMailboxes[MBKernelWorker]) * 1024 + 2048;
  char *bufP = new (std::nothrow) char[static_cast<size_t>(len)];
  if (bufP == nullptr)
  {
    dprintf("\n    Cannot dump pending events due to EMALLOC error\n");
    return;
  }
  int32_t numStr = 0;
  if (DmDumpEventboxes(bufP, len, &numStr) != E_OK)
    dprintf("\n    Cannot dump pending events due to internal error\n");
  else
    dprintfDumpBuf(bufP, numStr);
  delete[] bufP;
}
