// The status word of a DMAPI event box (a class-7 mailbox record of the
// segment): where the handler that posts the event, the response that
// comes back and the kernel thread that waits meet.  The module writes
// the word only while the box is its own; every change the daemon makes
// is a compare-and-swap on the segment word, since the other process and
// other daemon threads use it at the same time.
#ifndef QX_TASKING_DMEVENTBOXSTATUS_H
#define QX_TASKING_DMEVENTBOXSTATUS_H

#include <stdint.h>

enum dmEventBoxStatus : int32_t
{
  dmEbInTransit = 0,       // filled by the module, not yet posted
  dmEbEventPosted = 1,     // the session's node took the event
  dmEbAwaitingReply = 2,   // posted; the kernel thread waits for the answer
  dmEbReplyReceived = 3,   // the answer is in the box
  dmEbBusyRetry = 4,       // the posting failed; posting again may cure it
  dmEbBusyAbandon = 5,     // the posting failed for good
  dmEbTimeoutExpired = 6,  // the answer's time ran out (an orphan)
  dmEbFailedRepost = 7,    // to be posted again
  dmEbFailedQuit = 8,      // the event failed
};

// The word's place in every event box: the first after the mailbox
// header.
const int DM_EB_STATUS_OFFSET = 44;
inline int32_t *dmEbStatusWord(void *boxP)
{
  return reinterpret_cast<int32_t *>(static_cast<char *>(boxP) + DM_EB_STATUS_OFFSET);
}

// "inTransit", ... for traces and messages; "??" outside the statuses.
const char *dmEbStatusText(int32_t status);

int32_t dmEbLoad(int32_t *wordP);
// One compare-and-swap of the word from `from` to `to`.
bool dmEbSwap(int32_t *wordP, int32_t from, int32_t to);

// The handler's outcome of its posting, recorded only while the box is
// still in transit: an answer recorded meanwhile wins.  The status the
// box has afterwards.
int32_t dmEbRecordPosting(int32_t *wordP, int32_t outcome);

// After a synchronous box's handler: a posted box goes on waiting for its
// answer (false); any other outcome (a failed posting, or an answer that
// came while the worker was busy) is to be replied to now (true).
bool dmEbConditionalReplyNeeded(int32_t *wordP);

// An answer (reply received) or a recovery outcome (failed repost, failed
// quit) for a box whose kernel thread waits.  The status afterwards, and
// in *replyNowP whether the caller replies to the kernel at once: only
// when the box was already awaiting its reply.  A failed posting stays
// the outcome.  The caller holds the class-7 reply mutex and has stored
// the answer's fields before the call when the outcome is an answer.
int32_t dmEbRecordOutcome(int32_t *wordP, int32_t newStatus, bool *replyNowP);

#endif
