// The owner's ballot file: its slots kept in step with the quorum nodes,
// and its sector writes.  Files in a directory of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/PaxosBallotFile.h"
#include "qx/cfgmgr/groupsvc.h"

namespace {

std::vector<int32_t> owners(const uint8_t *img)
{
  std::vector<int32_t> out;
  for (int i = 0; i < PAXOS_VOTERS; i++)
  {
    PaxosSector s;
    EXPECT_EQ(decodePaxosSector(img + i * PAXOS_SECTOR_SIZE, &s), E_OK) << i;
    out.push_back(s.nn);
  }
  return out;
}

void fill(uint8_t *img, const std::vector<int32_t> &nn)
{
  memset(img, 0, PAXOS_DATA_SIZE);
  for (int i = 0; i < PAXOS_VOTERS; i++)
  {
    PaxosSector s = PaxosSector::fresh(nn[i]);
    s.hb.response = 100 + i;  // marks the sectors that stay
    encodePaxosSector(s, img + i * PAXOS_SECTOR_SIZE);
  }
}

TEST(PaxosBallotFile, SlotsFollowTheQuorumNodesInListOrder)
{
  const int F = -1;
  struct Case
  {
    const char *what;
    bool existed;
    std::vector<int32_t> before;
    std::vector<int32_t> quorum;
    Errno rc;
    std::vector<int32_t> after;
    bool changed;
  } cases[] = {
    {"a new file", false, {}, {3, 1, 7}, E_OK, {3, 1, 7, F, F, F, F, F}, true},
    {"nothing to do", true, {3, 1, F, F, F, F, F, F}, {1, 3}, E_OK, {3, 1, F, F, F, F, F, F}, false},
    // 5 left: its slot is freed; 9 and 10 take the free slots from the
    // start, in list order.
    {"a node left, two came", true, {5, 3, F, 1, F, F, F, F}, {1, 3, 9, 10}, E_OK, {9, 3, 10, 1, F, F, F, F}, true},
    // New nodes fill the free slots around a kept one.
    {"around a kept slot", true, {F, 2, F, F, F, F, F, F}, {8, 2, 4}, E_OK, {8, 2, 4, F, F, F, F, F}, true},
    {"all eight", false, {}, {1, 2, 3, 4, 5, 6, 7, 8}, E_OK, {1, 2, 3, 4, 5, 6, 7, 8}, true},
    {"nine quorum nodes", false, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, E_INVAL, {}, false},
    {"one node twice", true, {3, 3, F, F, F, F, F, F}, {3}, E_INVAL, {}, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    uint8_t img[PAXOS_DATA_SIZE];
    if (c.existed)
      fill(img, c.before);
    bool changed = false;
    ASSERT_EQ(pxFileReconcile(img, c.existed, c.quorum.data(), static_cast<int>(c.quorum.size()), &changed), c.rc);
    if (c.rc != E_OK)
      continue;
    EXPECT_EQ(owners(img), c.after);
    EXPECT_EQ(changed, c.changed);
    // A sector that stays keeps what it held; a freed or new one is fresh.
    for (int i = 0; i < PAXOS_VOTERS; i++)
    {
      PaxosSector s;
      ASSERT_EQ(decodePaxosSector(img + i * PAXOS_SECTOR_SIZE, &s), E_OK);
      bool kept = c.existed && c.before[i] == c.after[i];
      EXPECT_EQ(s.hb.response, kept ? 100 + i : -1) << i;
    }
  }

  // A bad sector in the image.
  uint8_t img[PAXOS_DATA_SIZE];
  fill(img, {1, F, F, F, F, F, F, F});
  img[5 * PAXOS_SECTOR_SIZE + 1] ^= 0xff;
  int32_t one = 1;
  bool changed = false;
  EXPECT_EQ(pxFileReconcile(img, true, &one, 1, &changed), E_INVAL);
}

class BallotFileTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    // In the build tree, never the host's shared /tmp.
    ASSERT_NE(mkdtemp(dir), nullptr);
    path = std::string(dir) + "/BallotFile";
  }
  void TearDown() override
  {
    unlink(path.c_str());
    rmdir(dir);
  }
  std::string readFile()
  {
    std::string out(PAXOS_DATA_SIZE + 1, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, out.data(), out.size());
    if (fd >= 0)
      close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  char dir[32] = "paxosfileXXXXXX";
  std::string path;
};

TEST_F(BallotFileTest, IsCreatedReconciledAndWrittenOneSectorAtATime)
{
  const int32_t quorum[] = {4, 2};
  uint8_t img[PAXOS_DATA_SIZE];
  ASSERT_EQ(pxFileReadOrCreate(path.c_str(), quorum, 2, img), E_OK);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, PAXOS_DATA_SIZE);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(), std::string(reinterpret_cast<char *>(img), PAXOS_DATA_SIZE));
  EXPECT_EQ(owners(img), (std::vector<int32_t>{4, 2, -1, -1, -1, -1, -1, -1}));

  // Voter 2 writes its sector: slot 1 of the file and of the image.
  PaxosSector s = PaxosSector::fresh(2);
  s.committed.vote = 2;
  s.committed.seq = 0;
  uint8_t sector[PAXOS_SECTOR_SIZE];
  encodePaxosSector(s, sector);
  ASSERT_EQ(pxFileWriteSector(path.c_str(), img, 2, sector), E_OK);
  std::string file = readFile();
  EXPECT_EQ(file.substr(PAXOS_SECTOR_SIZE, PAXOS_SECTOR_SIZE),
            std::string(reinterpret_cast<char *>(sector), PAXOS_SECTOR_SIZE));
  EXPECT_EQ(memcmp(img + PAXOS_SECTOR_SIZE, sector, PAXOS_SECTOR_SIZE), 0);
  // A voter without a slot, and the free slots' -1, write nothing.
  EXPECT_EQ(pxFileWriteSector(path.c_str(), img, 9, sector), E_CONFIG_INVALID);
  EXPECT_EQ(pxFileWriteSector(path.c_str(), img, -1, sector), E_CONFIG_INVALID);
  EXPECT_EQ(readFile(), file);

  // Node 4 is no longer a quorum node, 6 is: the file is read back with
  // voter 2's sector and rewritten.
  const int32_t later[] = {2, 6};
  uint8_t again[PAXOS_DATA_SIZE];
  ASSERT_EQ(pxFileReadOrCreate(path.c_str(), later, 2, again), E_OK);
  EXPECT_EQ(owners(again), (std::vector<int32_t>{6, 2, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(memcmp(again + PAXOS_SECTOR_SIZE, sector, PAXOS_SECTOR_SIZE), 0);
  EXPECT_EQ(readFile(), std::string(reinterpret_cast<char *>(again), PAXOS_DATA_SIZE));
}

TEST_F(BallotFileTest, AShortOrBadFileIs22AndIsLeftAsItIs)
{
  const int32_t quorum[] = {1};
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "short", 5), 5);
  close(fd);
  uint8_t img[PAXOS_DATA_SIZE];
  EXPECT_EQ(pxFileReadOrCreate(path.c_str(), quorum, 1, img), E_INVAL);
  EXPECT_EQ(readFile(), "short");

  std::string bad(PAXOS_DATA_SIZE, '\0');
  fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_EQ(write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  close(fd);
  EXPECT_EQ(pxFileReadOrCreate(path.c_str(), quorum, 1, img), E_INVAL);
  EXPECT_EQ(readFile(), bad);
}

}  // namespace
