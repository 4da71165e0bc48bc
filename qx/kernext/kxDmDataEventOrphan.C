// The orphan search of a retried data event (kxDmDataEventOrphan.h).
#include "qx/kernext/kxDmDataEventOrphan.h"

#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxDmCall.h"
#include "qx/kernext/mbKernel.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/dmEventBoxStatus.h"

namespace {

// The same request: the file (the handle's reserved word aside) and what
// the event type compares of the range.
bool sameRequest(const MBdmDataEventbox &b, uint32_t type, const dmHandleRec &h, int64_t offset, uint64_t length,
                 uint32_t append)
{
  const dmDataEventImage &e = b.element;
  if (b.head.eventType != type || e.handle.fsId.word[0] != h.fsId.word[0] ||
      e.handle.fsId.word[1] != h.fsId.word[1] || e.handle.inode.get() != h.inode.get() ||
      e.handle.generation != h.generation)
    return false;
  const bool sameOffset = static_cast<int64_t>(e.offset.get()) == offset;
  switch (type)
  {
    case DM_EVENT_READ: return sameOffset && e.length.get() == length;
    case DM_EVENT_TRUNCATE: return sameOffset;
    default:
      return (b.head.flags & DM_DATA_EVENT_APPEND) == append && e.length.get() == length &&
             (append != 0 || sameOffset);
  }
}

void unlinkOrphan(MailboxState *st, MailboxHeader *mbP)
{
  if (mbP->prevWaitingP != 0)
    kPtr<MailboxHeader>(mbP->prevWaitingP)->nextWaitingP = mbP->nextWaitingP;
  else
    st->orphanEventboxList = mbP->nextWaitingP;
  if (mbP->nextWaitingP != 0)
    kPtr<MailboxHeader>(mbP->nextWaitingP)->prevWaitingP = mbP->prevWaitingP;
  mbP->nextWaitingP = mbP->prevWaitingP = 0;
  __atomic_fetch_sub(&st->curNumOrphanEvents, 1, __ATOMIC_SEQ_CST);
}

}  // namespace

Errno findOrphanDataEvent(uint32_t type, const dmHandleRec &h, int64_t offset, uint64_t length, uint32_t append,
                          dmOrphanSearchStatus *statusP, KernelMailbox **boxP)
{
  if (type != DM_EVENT_READ && type != DM_EVENT_WRITE && type != DM_EVENT_TRUNCATE)
    return E_INVAL;
  *statusP = dmOrphanNone;
  *boxP = nullptr;
  append &= DM_DATA_EVENT_APPEND;
  MailboxState *st = mailboxState();
  if (st == nullptr)
    return E_DAEMON_DEATH;
  ThMutex &m = st->queueMutex[MBKernelDmEventBox];
  Errno err = m.kAcquire();
  if (err != E_OK)
    return err;
  if (__atomic_load_n(&st->kernelMailboxesActive, __ATOMIC_SEQ_CST) == 0)
  {
    m.release();
    return E_DAEMON_DEATH;
  }
  for (uint32_t w = st->orphanEventboxList; w != 0;)
  {
    auto *mbP = kPtr<MailboxHeader>(w);
    w = mbP->nextWaitingP;
    if (mbP->allocType != MBKernelDmEventBox || mbP->msgType != kDmDataEventSync)
      continue;
    auto *boxP2 = reinterpret_cast<MBdmDataEventbox *>(mbP);
    if (!sameRequest(*boxP2, type, h, offset, length, append))
      continue;
    const int32_t s = __atomic_load_n(&boxP2->head.status, __ATOMIC_ACQUIRE);
    if (s == dmEbTimeoutExpired)
    {
      *statusP = dmOrphanUnanswered;
      continue;
    }
    if (s != dmEbReplyReceived && s != dmEbFailedQuit)
      continue;
    // The box is the caller's from here: the daemon no longer counts it
    // down.
    unlinkOrphan(st, mbP);
    if (boxP2->head.doOrphanTimeout != 0)
    {
      boxP2->head.doOrphanTimeout = 0;
      if (__atomic_load_n(&st->orphanTimeoutEventCount, __ATOMIC_SEQ_CST) > 0)
        __atomic_fetch_sub(&st->orphanTimeoutEventCount, 1, __ATOMIC_SEQ_CST);
    }
    *statusP = dmOrphanAnswered;
    *boxP = static_cast<KernelMailbox *>(static_cast<Mailbox *>(mbP));
    break;
  }
  m.release();
  return E_OK;
}
