#include "qx/tasking/dmEventBoxStatus.h"

#include <atomic>

#include "qx/classes/basic/logAssert.h"

const char *dmEbStatusText(int32_t status)
{
  static const char *const names[] = {"inTransit",   "eventPosted",    "awaitingReply",
                                      "replyReceived", "busyRetry",    "busyAbandon",
                                      "timeoutExpired", "failedRepost", "failedQuit"};
  return status >= 0 && status <= dmEbFailedQuit ? names[status] : "??";
}

int32_t dmEbLoad(int32_t *wordP)
{
  return std::atomic_ref<int32_t>(*wordP).load(std::memory_order_acquire);
}

bool dmEbSwap(int32_t *wordP, int32_t from, int32_t to)
{
  return std::atomic_ref<int32_t>(*wordP).compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

int32_t dmEbRecordPosting(int32_t *wordP, int32_t outcome)
{
  LOGASSERT(outcome == dmEbEventPosted || outcome == dmEbBusyRetry || outcome == dmEbBusyAbandon);
  if (dmEbSwap(wordP, dmEbInTransit, outcome))
    return outcome;
  return dmEbLoad(wordP);
}

bool dmEbConditionalReplyNeeded(int32_t *wordP)
{
  const int32_t s = dmEbLoad(wordP);
  LOGASSERT_TEXT(s != dmEbInTransit && s != dmEbTimeoutExpired && s != dmEbAwaitingReply,
                 "eventbox status after its handler");
  return !dmEbSwap(wordP, dmEbEventPosted, dmEbAwaitingReply);
}

int32_t dmEbRecordOutcome(int32_t *wordP, int32_t newStatus, bool *replyNowP)
{
  LOGASSERT(newStatus == dmEbReplyReceived || newStatus == dmEbFailedRepost || newStatus == dmEbFailedQuit);
  *replyNowP = false;
  int32_t cur = dmEbLoad(wordP);
  for (;;)
  {
    switch (cur)
    {
      case dmEbBusyRetry:
      case dmEbBusyAbandon:
        // The posting's failure is already the outcome.
        return cur;
      case dmEbAwaitingReply:
        if (dmEbSwap(wordP, cur, newStatus))
        {
          *replyNowP = true;
          return newStatus;
        }
        break;
      case dmEbFailedRepost:
      case dmEbFailedQuit:
        // Only a real answer replaces a recovery outcome.
        if (newStatus != dmEbReplyReceived)
          return cur;
        [[fallthrough]];
      case dmEbInTransit:
      case dmEbEventPosted:
        // The handler or the conditional reply delivers it.
        if (dmEbSwap(wordP, cur, newStatus))
          return newStatus;
        break;
      default:
        // An answer already recorded, or an orphan: the box is not this
        // answer's to change.
        return cur;
    }
    cur = dmEbLoad(wordP);
  }
}
