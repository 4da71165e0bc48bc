// The status word of an event box: where the handler's posting, the
// session's answer and the worker's conditional reply meet, each changing
// the word only from the values it may.
#include <gtest/gtest.h>

#include "qx/tasking/dmEventBoxStatus.h"

namespace {

TEST(DmEventBoxStatus, AnAnswerIsRecordedFromTheStatusesThatTakeIt)
{
  struct Case
  {
    int32_t from;
    int32_t outcome;
    int32_t after;
    bool replyNow;
  };
  const Case cases[] = {
    // The thread waits: the answer wakes it at once.
    {dmEbAwaitingReply, dmEbReplyReceived, dmEbReplyReceived, true},
    {dmEbAwaitingReply, dmEbFailedQuit, dmEbFailedQuit, true},
    // The handler or its worker has not finished: they deliver it.
    {dmEbInTransit, dmEbReplyReceived, dmEbReplyReceived, false},
    {dmEbEventPosted, dmEbReplyReceived, dmEbReplyReceived, false},
    {dmEbEventPosted, dmEbFailedRepost, dmEbFailedRepost, false},
    // A failed posting stays the outcome.
    {dmEbBusyRetry, dmEbReplyReceived, dmEbBusyRetry, false},
    {dmEbBusyAbandon, dmEbFailedQuit, dmEbBusyAbandon, false},
    // Only a real answer replaces a recovery outcome.
    {dmEbFailedRepost, dmEbReplyReceived, dmEbReplyReceived, false},
    {dmEbFailedQuit, dmEbFailedRepost, dmEbFailedQuit, false},
    // A second answer changes nothing.
    {dmEbReplyReceived, dmEbReplyReceived, dmEbReplyReceived, false},
    {dmEbTimeoutExpired, dmEbReplyReceived, dmEbTimeoutExpired, false},
  };
  for (const Case &c : cases)
  {
    int32_t word = c.from;
    bool replyNow = !c.replyNow;
    EXPECT_EQ(dmEbRecordOutcome(&word, c.outcome, &replyNow), c.after) << dmEbStatusText(c.from);
    EXPECT_EQ(word, c.after) << dmEbStatusText(c.from);
    EXPECT_EQ(replyNow, c.replyNow) << dmEbStatusText(c.from);
  }
}

// An answer that comes while the handler still posts: the handler's
// swap fails, the answer stays, and the worker's conditional reply
// wakes the thread at once with it.
TEST(DmEventBoxStatus, AnAnswerDuringThePostingWinsAndIsRepliedAtOnce)
{
  int32_t word = dmEbInTransit;
  bool replyNow = true;
  EXPECT_EQ(dmEbRecordOutcome(&word, dmEbReplyReceived, &replyNow), dmEbReplyReceived);
  EXPECT_FALSE(replyNow);
  EXPECT_EQ(dmEbRecordPosting(&word, dmEbEventPosted), dmEbReplyReceived);
  EXPECT_TRUE(dmEbConditionalReplyNeeded(&word));
  EXPECT_EQ(word, dmEbReplyReceived);
}

// A posted box waits for its answer without a reply from its worker; the
// answer then wakes it, once.  A failed posting is replied to at once.
TEST(DmEventBoxStatus, APostedBoxWaitsAndAFailedPostingIsRepliedAtOnce)
{
  int32_t word = dmEbInTransit;
  EXPECT_EQ(dmEbRecordPosting(&word, dmEbEventPosted), dmEbEventPosted);
  EXPECT_FALSE(dmEbConditionalReplyNeeded(&word));
  EXPECT_EQ(word, dmEbAwaitingReply);
  bool replyNow = false;
  EXPECT_EQ(dmEbRecordOutcome(&word, dmEbReplyReceived, &replyNow), dmEbReplyReceived);
  EXPECT_TRUE(replyNow);
  EXPECT_EQ(dmEbRecordOutcome(&word, dmEbReplyReceived, &replyNow), dmEbReplyReceived);
  EXPECT_FALSE(replyNow) << "woken once";

  for (int32_t failed : {dmEbBusyRetry, dmEbBusyAbandon})
  {
    word = dmEbInTransit;
    EXPECT_EQ(dmEbRecordPosting(&word, failed), failed);
    EXPECT_TRUE(dmEbConditionalReplyNeeded(&word));
    EXPECT_EQ(word, failed);
  }
}

}  // namespace
