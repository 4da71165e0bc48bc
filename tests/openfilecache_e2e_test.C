// The open-file cache on one node with fs1 mounted through FUSE: the
// unused inodes that the inode allocation map reads into it ahead of file
// creation, an unlinked file found by inode while its delete is on its
// way, and a file whose binding fails.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

// The ring of recently freed or pre-read inodes as "dump ialloc" shows
// it: its entries oldest first, the running prefetch threads and how many
// creations took an inode from it.
struct ShownRing
{
  int size = -1, threads = -1;
  long takenFromRing = -1;
  std::vector<int> entries;
};

ShownRing shownRing(const std::string &dump)
{
  ShownRing ring;
  const std::string taken = " inodes allocated from list of prefetched/deleted inodes";
  std::istringstream in(dump);
  std::string line;
  int oldest = 0, next = 0;
  std::vector<int> slots;
  bool inRing = false;
  while (std::getline(in, line))
  {
    if (line.size() > taken.size() && line.compare(line.size() - taken.size(), taken.size(), taken) == 0)
      ring.takenFromRing = atol(line.c_str());
    else if (sscanf(line.c_str(), "    size %d oldestIndex %d nextIndex %d prefetchThreads %d", &ring.size, &oldest,
                    &next, &ring.threads) == 4)
      inRing = true;
    else if (inRing && line.compare(0, 4, "    ") == 0)
    {
      std::istringstream words(line);
      int v = 0;
      while (words >> v)
        slots.push_back(v);
    }
    else
      inRing = false;
  }
  for (int i = 0; i < ring.size && !slots.empty(); i++)
    ring.entries.push_back(slots[(oldest + i) % slots.size()]);
  return ring;
}

class OpenFileCacheE2ETest : public FuseMountedTest
{
 protected:
  OpenFileCacheE2ETest() : FuseMountedTest("openfilecache") {}
  std::string dump(const std::string &what)
  {
    return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump \"" + what + "\"").out;
  }
  int inodeOf(const std::string &path) { return atoi(run("stat -c %i " + path).out.c_str()); }
};

// A creation starts a prefetch thread that reads free inodes of the
// segment it took its inode from until the ring holds maxInodeDeallocPrefetch
// (8) of them; each is then a cached file whose inode was read, and the
// next creations take them oldest first.
TEST_F(OpenFileCacheE2ETest, ACreationReadsFreeInodesAheadAndTheNextCreationsTakeThem)
{
  ASSERT_EQ(run("touch /brix/fs1/a && echo ok").out, "ok\n") << console();
  ShownRing ring;
  ASSERT_TRUE(eventually([&] {
    ring = shownRing(dump("ialloc"));
    return ring.threads == 0 && ring.size >= 8;
  })) << ring.size << " entries, " << ring.threads << " threads\n" << dump("ialloc") << console();
  const int first = inodeOf("/brix/fs1/a");
  for (int ino : ring.entries)
  {
    EXPECT_NE(ino, first);
    const std::string file = dump("file " + std::to_string(ino));
    EXPECT_TRUE(has(file, "  inode " + std::to_string(ino) + " snap 0 ")) << file;
    EXPECT_TRUE(has(file, "  inodeValid 1, ")) << file;
  }
  for (int i = 0; i < 2; i++)
  {
    const std::string path = "/brix/fs1/n" + std::to_string(i);
    ASSERT_EQ(run("touch " + path + " && echo ok").out, "ok\n") << console();
    EXPECT_EQ(inodeOf(path), ring.entries[i]) << dump("ialloc");
  }
  ASSERT_GE(ring.takenFromRing, 0);
  EXPECT_EQ(shownRing(dump("ialloc")).takenFromRing, ring.takenFromRing + 2) << dump("ialloc");
}

// The reads of inode records the daemon's disks have completed ("dump
// disk": a line "N read LLInode" per disk that had any).
long inodeReads(const std::string &dump)
{
  long n = 0;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line))
  {
    long count = 0;
    char type[32] = "";
    if (sscanf(line.c_str(), " %ld read %31s", &count, type) == 2 && strcmp(type, "LLInode") == 0)
      n += count;
  }
  return n;
}

// The prefetch threads "dump ialloc" says were started so far.
long prefetchStarts(const std::string &dump)
{
  const size_t at = dump.find(" prefetch threads started");
  if (at == std::string::npos)
    return -1;
  const size_t from = dump.rfind('\n', at);
  return atol(dump.c_str() + (from == std::string::npos ? 0 : from + 1));
}

// Creations one after another each take an inode from the ring, and once
// it is down to half a prefetch thread reads free ones to refill it.  The
// free inodes after each in its inode block are read with it in one
// transfer, so the next threads find them read: a run of creations costs
// an inode read per several inodes, not one each, and a thread per
// several creations.  Without the read-along each creation cost a read of
// its own (48 creations, 48 reads); with a refill at every creation it
// cost a thread's start and end (48 creations, 48 threads).
TEST_F(OpenFileCacheE2ETest, FreeInodesReadAheadShareOneDiskReadPerRun)
{
  ASSERT_EQ(run("mkdir /brix/fs1/d && touch /brix/fs1/d/a && echo ok").out, "ok\n") << console();
  // No thread running and the ring (of 8) at least half full: no refill
  // is due.
  auto settled = [&] {
    ShownRing ring = shownRing(dump("ialloc"));
    return ring.threads == 0 && ring.size >= 4;
  };
  ASSERT_TRUE(eventually(settled)) << dump("ialloc") << console();
  const long before = inodeReads(dump("disk"));
  const long startsBefore = prefetchStarts(dump("ialloc"));
  ASSERT_GE(startsBefore, 0) << dump("ialloc");
  const int creations = 48;
  ASSERT_EQ(run("for i in $(seq " + std::to_string(creations) + "); do touch /brix/fs1/d/f$i || exit 1; done && echo ok")
                .out,
            "ok\n")
      << console();
  ASSERT_TRUE(eventually(settled)) << dump("ialloc") << console();
  const long reads = inodeReads(dump("disk")) - before;
  EXPECT_LT(reads, creations / 3) << dump("disk") << dump("ialloc");
  EXPECT_LT(prefetchStarts(dump("ialloc")) - startsBefore, creations / 3) << dump("ialloc");
  // Every inode the ring now holds was read (its file's inode valid), and
  // the files made meanwhile are all there.
  for (int ino : shownRing(dump("ialloc")).entries)
    EXPECT_TRUE(has(dump("file " + std::to_string(ino)), "  inodeValid 1, ")) << ino;
  EXPECT_EQ(run("ls /brix/fs1/d | wc -l").out, std::to_string(creations + 1) + "\n");
}

// The inode delete of an unlinked file's last kernel node carries a use
// of the file to the daemon.  A by-inode call on the file while that
// delete is held on its way makes a kernel node of the file and drops it
// again: the delete still gives its use back, and the file is destroyed
// (the by-inode call then finds no file).  Without the mend the dropped
// node cleared the delete's mark, the use stayed, and the file with its
// inode and blocks lived on with no name.
TEST_F(OpenFileCacheE2ETest, AFileSeenByInodeWhileItsInodeDeleteIsOnItsWayIsDestroyed)
{
  ASSERT_EQ(run("touch /brix/fs1/any && head -c 100000 /dev/zero > /brix/fs1/f && echo ok").out, "ok\n") << console();
  const std::string ino = std::to_string(inodeOf("/brix/fs1/f"));
  const std::string kx = "timeout 120 " + TestNode::bin("kxclient") + " fattr /brix/fs1/any r ";
  const std::string listing = run(kx + "33 ifile 3 1 0 65536 2>&1").out;
  const size_t at = listing.find("[f " + ino + " ");
  ASSERT_NE(at, std::string::npos) << listing;
  const size_t typeEnd = listing.find(' ', at + 4 + ino.size());
  const std::string byInode =
      kx + "40 iblobget " + ino + " " + std::to_string(atoll(listing.c_str() + typeEnd + 1)) + " 65536 /tmp/blob 2>&1";
  ASSERT_TRUE(has(run(byInode).out, "result=0 errno=0")) << run(byInode).out;

  const std::string trigger = "timeout 120 " + TestNode::bin("msgtool") + " debug test trigger holdInodeDelete ";
  ASSERT_EQ(run(trigger + "1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point holdInodeDelete"); })) << console();
  run("setsid rm /brix/fs1/f < /dev/null > /dev/null 2>&1 &");
  const bool held = eventually([&] { return has(dump("waiters"), "holdInodeDelete trigger"); });
  RunResult seen;
  if (held)
    seen = run(byInode);
  EXPECT_EQ(run(trigger + "-1").rc, 0) << console();
  ASSERT_TRUE(held) << dump("waiters") << console();
  EXPECT_TRUE(has(seen.out, "result=0 errno=0")) << "the file while its delete is held: " << seen.out;
  RunResult after;
  EXPECT_TRUE(eventually([&] {
    after = run(byInode);
    return !has(after.out, "result=0 errno=0");
  })) << after.out << dump("file " + ino) << console();
  EXPECT_EQ(run("ls /brix/fs1").out, "any\n");
}

// The lock lines of the open files in "dump lock" that hold a lock.
std::vector<std::string> heldFileLocks(const std::string &dump)
{
  std::vector<std::string> held;
  const size_t begin = dump.find("SharedHashTab for object class 2 'File':");
  const size_t end = dump.find("SharedHashTab for object class", begin + 1);
  std::istringstream in(dump.substr(begin == std::string::npos ? dump.size() : begin, end - begin));
  std::string line;
  while (std::getline(in, line))
    if (has(line, "lock state [") && !has(line, "lock state [ (no locks) ] x [] "))
      held.push_back(line);
  return held;
}

// Without prefetch, so that the creation binds its new file itself.
class UnboundFileE2ETest : public OpenFileCacheE2ETest
{
 protected:
  UnboundFileE2ETest() { moreConfig = "maxInodeDeallocPrefetch 0\n"; }
};

// A creation whose new file cannot be bound fails with the binding's error
// and gives the file's locks back: the lock dump shows none held, and the
// next creation, which takes the same inode again, goes through.
TEST_F(UnboundFileE2ETest, ACreationWhoseFileCannotBeBoundLeavesNoLockHeld)
{
  ASSERT_EQ(run("touch /brix/fs1/first && echo ok").out, "ok\n") << console();
  RunResult armed = node->armTrigger("createLockedFileInitFails 1");
  ASSERT_EQ(armed.rc, 0) << armed.out;
  RunResult failed = run("timeout 120 touch /brix/fs1/new; echo rc=$?");
  EXPECT_TRUE(has(failed.out, "Input/output error")) << failed.out << console();
  EXPECT_EQ(heldFileLocks(dump("lock")), std::vector<std::string>{});
  EXPECT_EQ(run("timeout 120 touch /brix/fs1/new && ls /brix/fs1").out, "first\nnew\n") << console();
  EXPECT_EQ(heldFileLocks(dump("lock")), std::vector<std::string>{});
}

}  // namespace
