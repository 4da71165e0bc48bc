// The buffers of received messages and the pool that keeps large ones for
// reuse: reuse, nothing of one message seen in the next, buffers larger
// than the pool keeps, and the pool's bounds.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <vector>

#include "qx/classes/qxcomm/MsgDataBuf.h"
#include "qx/classes/qxcomm/qxcSend.h"

namespace {

const size_t MiB = 1 << 20;

class MsgBufPoolTest : public ::testing::Test
{
 protected:
  void SetUp() override { MsgBufPool::classInit(); }
  void TearDown() override { MsgBufPool::classInit(); }
};

QxcMsgHeader request(uint32_t len)
{
  QxcMsgHeader h = {};
  h.magic = QXCOMM_MAGIC;
  h.msg_type = 1;
  h.msg_len = len;
  return h;
}

// Whether every byte of p[from, to) is zero.
bool zeros(const char *p, size_t from, size_t to)
{
  for (size_t i = from; i < to; i++)
    if (p[i] != 0)
      return false;
  return true;
}

TEST_F(MsgBufPoolTest, LargeBuffersAreReusedAndShowNothingOfAnEarlierMessage)
{
  char *first;
  {
    MsgDataBuf b;
    QxcMsgHeader h = request(MiB + 8);
    ASSERT_EQ(b.allocBuf(&h), E_OK);
    ASSERT_NE(b.dataP, nullptr);
    EXPECT_EQ(b.toBeFreed, 1);
    memset(b.dataP, 0xAA, MiB + 8);
    first = b.dataP;
  }
  MsgBufPool::Stats s = MsgBufPool::stats();
  EXPECT_EQ(s.buffers, 1);
  EXPECT_EQ(s.fresh, 1u);

  // A shorter message gets the same buffer; past its own end it holds
  // zeros, not the first message's bytes.
  MsgDataBuf b;
  QxcMsgHeader h = request(MiB - 4000);
  ASSERT_EQ(b.allocBuf(&h), E_OK);
  EXPECT_EQ(b.dataP, first);
  s = MsgBufPool::stats();
  EXPECT_EQ(s.reused, 1u);
  EXPECT_EQ(s.buffers, 0);
  EXPECT_TRUE(zeros(b.dataP, MiB - 4000, malloc_usable_size(b.dataP)));

  // A buffer much larger than a message needs is left for larger ones.
  MsgDataBuf small;
  QxcMsgHeader hs = request(100 * 1024);
  {
    MsgDataBuf big;
    QxcMsgHeader hb = request(4 * MiB);
    ASSERT_EQ(big.allocBuf(&hb), E_OK);
  }
  ASSERT_EQ(small.allocBuf(&hs), E_OK);
  EXPECT_EQ(MsgBufPool::stats().buffers, 1);
  EXPECT_GE(malloc_usable_size(small.dataP), 100 * 1024u);
}

TEST_F(MsgBufPoolTest, SmallBuffersComeFromTheHeap)
{
  {
    MsgDataBuf b;
    QxcMsgHeader h = request(MsgBufPool::POOL_MIN_LEN / 2);
    ASSERT_EQ(b.allocBuf(&h), E_OK);
    memset(b.dataP, 1, MsgBufPool::POOL_MIN_LEN / 2);
  }
  MsgBufPool::Stats s = MsgBufPool::stats();
  EXPECT_EQ(s.buffers, 0);
  EXPECT_EQ(s.fresh + s.reused, 0u);
}

TEST_F(MsgBufPoolTest, TheLargestMessageAndBuffersBeyondThePoolAreHandled)
{
  {
    MsgDataBuf b;
    QxcMsgHeader h = request(MAX_MSG_LEN);
    ASSERT_EQ(b.allocBuf(&h), E_OK);
    b.dataP[0] = 1;
    b.dataP[MAX_MSG_LEN - 1] = 2;
  }
  EXPECT_EQ(MsgBufPool::stats().buffers, 1);
  // A heap block larger than the pool may keep is freed, and the pool
  // keeps what it had.
  char *huge = static_cast<char *>(malloc(MsgBufPool::POOL_MAX_BYTES + 4096));
  ASSERT_NE(huge, nullptr);
  MsgBufPool::release(huge);
  MsgBufPool::Stats s = MsgBufPool::stats();
  EXPECT_EQ(s.buffers, 1);
  EXPECT_LE(s.bytes, MsgBufPool::POOL_MAX_BYTES);
  MsgBufPool::release(nullptr);
}

TEST_F(MsgBufPoolTest, ThePoolIsBoundedAndFollowsTheSizesInUse)
{
  std::vector<char *> bufs;
  for (int i = 0; i < 3 * MsgBufPool::POOL_MAX_BUFFERS; i++)
    bufs.push_back(MsgBufPool::take(MiB));
  for (char *p : bufs)
    ASSERT_NE(p, nullptr);
  for (char *p : bufs)
    MsgBufPool::release(p);
  MsgBufPool::Stats s = MsgBufPool::stats();
  EXPECT_EQ(s.buffers, MsgBufPool::POOL_MAX_BUFFERS);
  EXPECT_EQ(s.dropped, uint64_t(2 * MsgBufPool::POOL_MAX_BUFFERS));

  // Large buffers push the oldest out, within the byte limit.
  bufs.clear();
  for (int i = 0; i < 3; i++)
    bufs.push_back(MsgBufPool::take(MAX_MSG_LEN));
  for (char *p : bufs)
    MsgBufPool::release(p);
  s = MsgBufPool::stats();
  EXPECT_LE(s.bytes, MsgBufPool::POOL_MAX_BYTES);
  EXPECT_GE(s.buffers, 1);
  EXPECT_LE(s.buffers, MsgBufPool::POOL_MAX_BUFFERS);
  // The newest is kept: the next largest message reuses it.
  char *p = MsgBufPool::take(MAX_MSG_LEN);
  EXPECT_EQ(p, bufs.back());
  MsgBufPool::release(p);
}

TEST_F(MsgBufPoolTest, ReplyDataGoesBackToThePool)
{
  QxcReply r;
  r.clear();
  r.status = QxcReply::success;
  r.reply_len = int32_t(2 * MiB);
  r.reply_data = MsgBufPool::take(2 * MiB);
  ASSERT_NE(r.reply_data, nullptr);
  qxcFreeReplyData(1, &r);
  EXPECT_EQ(r.reply_data, nullptr);
  EXPECT_EQ(MsgBufPool::stats().buffers, 1);
  // Reply data a caller frees itself is a heap block as any other.
  char *p = MsgBufPool::take(2 * MiB);
  free(p);
  EXPECT_EQ(MsgBufPool::stats().buffers, 0);
}

}  // namespace
