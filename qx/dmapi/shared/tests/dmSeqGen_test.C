// The generators over the shared segment's counters, on daemon threads
// with the daemon's mutexes: a root record of the test's own whose
// counters are set up as the daemon's start-up sets them.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "qx/dmapi/shared/dmIdentifiers.h"
#include "qx/dmapi/shared/dmKxSessionList.h"
#include "qx/dmapi/shared/dmSeqGen.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

const uint32_t S = 1767225600;  // a second of the fake clock
const uint64_t S64 = (uint64_t)S << 32;

uint32_t fakeClock()
{
  return S;
}

class DmSeqGenTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    memset(segMemory, 0, sizeof(segMemory));
    segP = reinterpret_cast<SharedSeg *>(segMemory);
  }
  uint32_t wordAt(size_t off) const
  {
    uint32_t w;
    memcpy(&w, segMemory + off, 4);
    return w;
  }

  alignas(SharedSeg) static inline unsigned char segMemory[sizeof(SharedSeg)];
  SharedSeg *segP = nullptr;
};

TEST_F(DmSeqGenTest, NothingIsHandedOutBeforeTheCountersAreSetUp)
{
  uint64_t seq = 7;
  EXPECT_EQ(dmGenUniqueSeqNum64(nullptr, parityAny, seq, fakeClock), E_NOTREADY);
  EXPECT_EQ(dmGenUniqueSeqNum64(segP, parityAny, seq, fakeClock), E_NOTREADY);
  EXPECT_EQ(seq, 7u);
  dmToken token = dmNoToken;
  EXPECT_EQ(dmGenTokenId(segP, 9, parityAny, token, fakeClock), E_NOTREADY);
  EXPECT_TRUE(token == dmInvalidToken);
}

TEST_F(DmSeqGenTest, CountersLiveInTheSegmentAndAreIndependent)
{
  dmInitSeqCounters(segP, 3);
  EXPECT_EQ(wordAt(9492 + 4), MUTEX_MAGIC);
  EXPECT_EQ(wordAt(9492 + 8), (uint32_t)DmSeqNumMutexName);
  EXPECT_EQ(wordAt(9528), 3u);

  uint64_t a = 0, b = 0;
  ASSERT_EQ(dmGenUniqueSeqNum64(segP, parityAny, a, fakeClock), E_OK);
  ASSERT_EQ(dmGenUniqueSeqNum64(segP, parityAny, b, fakeClock), E_OK);
  EXPECT_EQ(a, S64);
  EXPECT_EQ(b, S64 + 1);
  // The last 64-bit number, low word first.
  EXPECT_EQ(wordAt(9516), 1u);
  EXPECT_EQ(wordAt(9520), S);

  uint32_t x = 0, y = 0;
  ASSERT_EQ(dmGenUniqueSeqNum32(segP, parityAny, x, fakeClock), E_OK);
  ASSERT_EQ(dmGenUniqueSeqNum32(segP, parityAny, y, fakeClock), E_OK);
  EXPECT_EQ(x, S);
  EXPECT_EQ(y, S + 1);
  EXPECT_EQ(wordAt(9524), S + 1);
  EXPECT_EQ(wordAt(9516), 1u);  // the 64-bit counter did not move

  // A token of node 9 from the next number, with parityEven.
  dmToken t = dmNoToken;
  ASSERT_EQ(dmGenTokenId(segP, 9, parityEven, t, fakeClock), E_OK);
  EXPECT_TRUE(t == (dmToken{{9, 0, 2, S}}));
}

// Eight threads take 10,000 tokens each within one second of the clock:
// every number is handed out once, so the tokens are exactly the second's
// first 80,000.
TEST_F(DmSeqGenTest, EightThreadsNeverGetTheSameToken)
{
  dmInitSeqCounters(segP, 0);
  const int kThreads = 8, kEach = 10000;
  std::vector<uint64_t> got[kThreads];
  std::unique_ptr<Job> jobs[kThreads];
  for (int i = 0; i < kThreads; i++)
  {
    got[i].reserve(kEach);
    jobs[i] = std::make_unique<Job>([this, &got, i] {
      for (int n = 0; n < kEach; n++)
      {
        dmToken t = dmNoToken;
        if (dmGenTokenId(segP, 5, parityAny, t, fakeClock) != E_OK)
          return;
        got[i].push_back((uint64_t)t.word[3] << 32 | t.word[2]);
      }
    });
  }
  for (auto &j : jobs)
    ASSERT_NE(j->start(), nullptr);
  for (auto &j : jobs)
    j->done.wait();

  std::vector<uint64_t> all;
  for (auto &g : got)
  {
    EXPECT_EQ(g.size(), (size_t)kEach);
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));  // each thread's rise
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a token was handed out twice";
  ASSERT_EQ(all.size(), (size_t)kThreads * kEach);
  EXPECT_EQ(all.front(), S64);
  EXPECT_EQ(all.back(), S64 + kThreads * kEach - 1);
}

// A user event's token tells the session whether its sender waits: even
// for a synchronous message, odd for an asynchronous one, whatever came
// before.
TEST_F(DmSeqGenTest, UserEventTokensAreEvenWhenTheSenderWaitsAndOddWhenNot)
{
  dmInitSeqCounters(segP, 0);
  for (bool async : {false, false, true, true, false, true})
  {
    dmToken t = dmNoToken;
    ASSERT_EQ(dmKxNewUserEventToken(segP, 5, async, t), E_OK);
    EXPECT_EQ(t.word[0], 5u);
    EXPECT_EQ(t.word[2] & 1, async ? 1u : 0u) << t.word[2];
    EXPECT_EQ(isSync(DM_EVENT_USER, t), !async);
  }
}

}  // namespace
