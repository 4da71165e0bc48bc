// The holds of disks against other clusters, between real processes on a
// real file: another process stands for another node's daemon.
#include "qx/disk/DiskLock.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const DiskLockOwner kSingle1{true, 1};
const DiskLockOwner kCluster4660{false, 4660};

class DiskLockTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/disklock-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    path = tmpl;
  }
  void TearDown() override
  {
    for (Child &c : children)
      stop(c);
    DiskLock::releaseAll(this);
    DiskLock::releaseAll(&otherTag);
    unlink(path.c_str());
  }

  struct Child
  {
    pid_t pid = -1;
    int toChild = -1;
    Errno result = -1;
  };
  // A process that opens the disk, holds it for `owner` and reports the
  // result, then keeps it until it is told to end.
  Child holdInChild(DiskLockOwner owner)
  {
    int up[2], down[2];
    Child c;
    if (pipe(up) != 0 || pipe(down) != 0)
      return c;
    c.pid = fork();
    if (c.pid == 0)
    {
      close(up[0]);
      close(down[1]);
      // Not the holds it shares with this process.
      DiskLock::releaseAll(this);
      DiskLock::releaseAll(&otherTag);
      DiskLockHolder h;
      int fd = open(path.c_str(), O_RDWR);
      int rc = fd < 0 ? 99 : DiskLock::hold(fd, path.c_str(), owner, &fd, &h);
      if (fd >= 0)
        close(fd);  // the hold stays on a descriptor of its own
      char b = static_cast<char>(rc);
      (void)!write(up[1], &b, 1);
      (void)!read(down[0], &b, 1);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    char b = 0;
    c.result = read(up[0], &b, 1) == 1 ? static_cast<unsigned char>(b) : -1;
    close(up[0]);
    c.toChild = down[1];
    children.push_back(c);
    return c;
  }
  static void stop(Child &c)
  {
    if (c.pid <= 0)
      return;
    close(c.toChild);
    int status = 0;
    waitpid(c.pid, &status, 0);
    c.pid = -1;
  }
  // This process's hold for `owner` (tag: the fixture).
  Errno holdHere(DiskLockOwner owner, DiskLockHolder *hP, const void *tag = nullptr)
  {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
      return errno;
    Errno err = DiskLock::hold(fd, path.c_str(), owner, tag != nullptr ? tag : this, hP);
    close(fd);
    return err;
  }

  std::string path;
  std::vector<Child> children;
  int otherTag = 0;  // a second holder in this process
};

// Who may hold a disk another process holds: a node of the same cluster
// only; a single-node cluster's node shares with nobody.  A refusal tells
// who holds it, its cluster id whole (both halves) and its process.
TEST_F(DiskLockTest, OnlyTheNodesOfTheHoldersClusterShareADisk)
{
  struct Case
  {
    const char *what;
    DiskLockOwner holder;
    DiskLockOwner opener;
    Errno result;
  };
  const Case cases[] = {
    {"two single-node clusters of one id", kSingle1, kSingle1, E_BUSY},
    {"two nodes of one cluster", kCluster4660, kCluster4660, E_OK},
    {"another cluster", kCluster4660, {false, 4661}, E_BUSY},
    {"a cluster whose id differs in its high half", {false, 0x100000001ULL}, {false, 1}, E_BUSY},
    {"a cluster whose id differs in its low half", {false, 0xFFFFFFFF00000000ULL}, {false, 0xFFFFFFFF00000001ULL},
     E_BUSY},
    {"a single-node cluster after a cluster of its id", kCluster4660, {true, 4660}, E_BUSY},
    {"a cluster after a single-node cluster of its id", {true, 4660}, kCluster4660, E_BUSY},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Child holder = holdInChild(c.holder);
    ASSERT_EQ(holder.result, E_OK);
    DiskLockHolder h;
    EXPECT_EQ(holdHere(c.opener, &h), c.result);
    if (c.result == E_BUSY)
    {
      EXPECT_TRUE(h.seen);
      EXPECT_EQ(h.exclusive, c.holder.exclusive);
      EXPECT_TRUE(h.clusterIdSeen);
      EXPECT_EQ(h.clusterId, c.holder.clusterId);
      EXPECT_EQ(h.pid, holder.pid);
      EXPECT_FALSE(h.thisDaemon);
    }
    DiskLock::releaseAll(this);
    EXPECT_EQ(DiskLock::nHeld(), 0);
    stop(children.back());
  }
}

// A hold ends with its process, however it ends, and with the last of
// the process's holders: not with the descriptor it was taken on.
TEST_F(DiskLockTest, AHoldEndsWithItsProcessOrItsLastHolder)
{
  Child killed = holdInChild(kSingle1);
  ASSERT_EQ(killed.result, E_OK);
  DiskLockHolder h;
  EXPECT_EQ(holdHere(kSingle1, &h), E_BUSY);
  kill(killed.pid, SIGKILL);
  stop(children.back());
  ASSERT_EQ(holdHere(kSingle1, &h), E_OK);

  // A second holder here counts once; the descriptor it was taken on is
  // closed already.
  ASSERT_EQ(holdHere(kSingle1, &h, &otherTag), E_OK);
  EXPECT_EQ(DiskLock::nHeld(), 1);
  DiskLock::releaseAll(this);
  EXPECT_EQ(holdInChild(kSingle1).result, E_BUSY);
  stop(children.back());
  DiskLock::releaseAll(&otherTag);
  EXPECT_EQ(DiskLock::nHeld(), 0);
  EXPECT_EQ(holdInChild(kSingle1).result, E_OK);
}

// One process holds a disk for one owner only.
TEST_F(DiskLockTest, ThisDaemonHoldsADiskForOneOwner)
{
  DiskLockHolder h;
  ASSERT_EQ(holdHere(kCluster4660, &h), E_OK);
  EXPECT_EQ(holdHere({false, 4661}, &h, &otherTag), E_BUSY);
  EXPECT_TRUE(h.thisDaemon);
  EXPECT_EQ(h.clusterId, 4660u);
  DiskLock::releaseAll(&otherTag);
  EXPECT_EQ(DiskLock::nHeld(), 1);
}

// Nodes of two clusters opening one disk at the same moment: the disk
// ends held by one cluster's nodes only, never by both.
TEST_F(DiskLockTest, RacingClustersNeverBothHold)
{
  const int kRounds = 40, kPerRound = 8;
  for (int round = 0; round < kRounds; round++)
  {
    int go[2], up[2], end[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(end), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kPerRound; i++)
    {
      pid_t pid = fork();
      if (pid == 0)
      {
        close(go[1]);
        close(up[0]);
        close(end[1]);
        char b;
        int fd = open(path.c_str(), O_RDWR);
        (void)!read(go[0], &b, 1);  // all start at the pipe's close
        DiskLockHolder h;
        const DiskLockOwner owner{false, 100u + static_cast<unsigned>(i % 2)};
        b = fd >= 0 && DiskLock::hold(fd, path.c_str(), owner, &fd, &h) == E_OK ? static_cast<char>('A' + i % 2) : '-';
        (void)!write(up[1], &b, 1);
        (void)!read(end[0], &b, 1);  // held until the round ends
        _exit(0);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(up[1]);
    close(end[0]);
    close(go[1]);  // go
    std::string got;
    char b;
    while (got.size() < static_cast<size_t>(kPerRound) && read(up[0], &b, 1) == 1)
      got += b;
    close(up[0]);
    close(end[1]);
    for (pid_t p : pids)
      waitpid(p, nullptr, 0);
    ASSERT_EQ(got.size(), static_cast<size_t>(kPerRound));
    const bool a = got.find('A') != std::string::npos, bHeld = got.find('B') != std::string::npos;
    ASSERT_FALSE(a && bHeld) << "round " << round << ": " << got;
    ASSERT_TRUE(a || bHeld) << "round " << round << ": " << got;
  }
}

TEST(DiskLockHolderText, NamesTheHolderAsFarAsItIsSeen)
{
  struct Case
  {
    DiskLockHolder h;
    const char *text;
  };
  const Case cases[] = {
    {{true, true, true, 1, 4242, false}, "the node of single-node cluster 1, process 4242"},
    {{true, false, true, 4660, 17, false}, "a node of cluster 4660, process 17"},
    {{true, false, false, 0, 0, false}, "a node of another cluster"},
    {{true, true, false, 0, 0, false}, "the node of a single-node cluster"},
    {{true, false, true, 4660, 99, true}, "this node for cluster 4660"},
    {{false, false, false, 0, 0, false}, "a node of another cluster, which has let go of it since"},
  };
  for (const Case &c : cases)
  {
    char buf[128];
    describeDiskLockHolder(c.h, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text);
  }
}

}  // namespace
