// The traversal's I/O error report: how the buffer of one item fills and
// when it is sent, and the master's refusal of records that do not fit
// their message.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/pit/BrokenAddrMsg.h"

namespace {

struct Sent
{
  std::string bytes;
  int nInodes;
};
std::vector<Sent> sent;

void capture(const BrokenAddrMsg *, const char *dataP, int len, int nInodes)
{
  sent.push_back(Sent{std::string(dataP, static_cast<size_t>(len)), nInodes});
}

class BrokenAddrMsgTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    sent.clear();
    BrokenAddrMsg::sendHookP = capture;
  }
  void TearDown() override { BrokenAddrMsg::sendHookP = nullptr; }

  static RepDiskAddr twoReplicas(uint64_t sector)
  {
    RepDiskAddr da;
    da.append(DiskAddr96(1, sector));
    da.append(DiskAddr96(2, sector + 8));
    return da;
  }
  static PitIOErrorInode inodeAt(const std::string &b, size_t off)
  {
    PitIOErrorInode r;
    memcpy(&r, b.data() + off, sizeof r);
    return r;
  }
  static int64_t blockAt(const std::string &b, size_t off)
  {
    int64_t v;
    memcpy(&v, b.data() + off, sizeof v);
    return v;
  }
};

// 1008 bytes hold one inode record and 24 blocks; the 25th block goes in
// a second message that starts with a new record for the same inode.
TEST_F(BrokenAddrMsgTest, TheTwentyFifthBlockOfAnInodeStartsASecondMessage)
{
  BrokenAddrMsg msg(BrokenAddrMsg::DefaultSize, NodeAddr(1), nullptr);
  for (int b = 0; b < 25; b++)
    ASSERT_EQ(msg.addDA(77, 3, b, twoReplicas(1000 + b)), E_OK) << b;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].nInodes, 1);
  ASSERT_EQ(sent[0].bytes.size(), 24u + 24u * 40u);
  PitIOErrorInode r = inodeAt(sent[0].bytes, 0);
  EXPECT_EQ(r.inodeNum, 77);
  EXPECT_EQ(r.snapId, 3);
  EXPECT_EQ(r.nBlocks, 24);
  EXPECT_EQ(blockAt(sent[0].bytes, 24 + 23 * 40), 23);
  EXPECT_EQ(msg.sendReport(), E_OK);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1].bytes.size(), 24u + 40u);
  r = inodeAt(sent[1].bytes, 0);
  EXPECT_EQ(r.inodeNum, 77);
  EXPECT_EQ(r.nBlocks, 1);
  EXPECT_EQ(blockAt(sent[1].bytes, 24), 24);
  // Empty now: nothing more goes.
  EXPECT_EQ(msg.sendReport(), E_OK);
  EXPECT_EQ(sent.size(), 2u);
}

// Each inode gets its record; the file type of the file-id variant stays
// with its record, and a record starts only with room for a few blocks.
TEST_F(BrokenAddrMsgTest, EveryInodeHasItsRecordAndANearlyFullBufferIsSentFirst)
{
  BrokenAddrMsg msg(BrokenAddrMsg::DefaultSize, NodeAddr(1), nullptr);
  ASSERT_EQ(msg.addDA(5, 0, 5, 0, twoReplicas(10)), E_OK);
  ASSERT_EQ(msg.addDA(6, 0, 1, twoReplicas(20)), E_OK);
  ASSERT_EQ(msg.addDA(6, 0, 2, twoReplicas(30)), E_OK);
  EXPECT_EQ(msg.getNInodes(), 2);
  EXPECT_EQ(msg.usedBytes(), 2 * 24 + 3 * 40);
  PitIOErrorInode first;
  memcpy(&first, msg.data(), sizeof first);
  EXPECT_EQ(first.fileType, 5);
  EXPECT_EQ(first.nBlocks, 1);
  PitIOErrorInode second;
  memcpy(&second, msg.data() + 24 + 40, sizeof second);
  EXPECT_EQ(second.inodeNum, 6);
  EXPECT_EQ(second.fileType, 0);
  EXPECT_EQ(second.nBlocks, 2);
  // Fill to under 144 bytes free, one block per inode: the next inode
  // sends what is there first.
  int64_t ino = 7;
  while (BrokenAddrMsg::DefaultSize - msg.usedBytes() >= 144)
    ASSERT_EQ(msg.addDA(ino++, 0, 0, twoReplicas(40)), E_OK);
  EXPECT_TRUE(sent.empty());
  const int held = msg.getNInodes();
  ASSERT_EQ(msg.addDA(ino, 0, 0, twoReplicas(50)), E_OK);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].nInodes, held);
  EXPECT_EQ(msg.getNInodes(), 1);
}

// The master prints nothing of records that claim more than the message
// holds: a block count past the data, or more inode records than follow.
TEST_F(BrokenAddrMsgTest, RecordsBeyondTheirMessageAreRefused)
{
  PitIOErrorInode r{9, 0, 0, 0, 0};
  std::string data(reinterpret_cast<const char *>(&r), sizeof r);
  EXPECT_EQ(printIOErrorReport(nullptr, -1, false, data.data(), static_cast<int>(data.size()), 1, false), E_OK);
  EXPECT_EQ(printIOErrorReport(nullptr, -1, false, data.data(), static_cast<int>(data.size()), 2, false), E_INVAL);
  EXPECT_EQ(printIOErrorReport(nullptr, -1, false, data.data(), 10, 1, false), E_INVAL);
  r.nBlocks = 3;
  data.assign(reinterpret_cast<const char *>(&r), sizeof r);
  data.append(2 * 40, '\0');
  EXPECT_EQ(printIOErrorReport(nullptr, -1, false, data.data(), static_cast<int>(data.size()), 1, false), E_INVAL);
  r.nBlocks = -1;
  data.assign(reinterpret_cast<const char *>(&r), sizeof r);
  EXPECT_EQ(printIOErrorReport(nullptr, -1, false, data.data(), static_cast<int>(data.size()), 1, false), E_INVAL);
  // The count in the other byte order: 0x03000000 blocks, refused.
  r.nBlocks = 3;
  data.assign(reinterpret_cast<const char *>(&r), sizeof r);
  data.append(3 * 40, '\0');
  EXPECT_EQ(printIOErrorReport(nullptr, -1, false, data.data(), static_cast<int>(data.size()), 1, true), E_INVAL);
}

}  // namespace
