// The free-space figures of a FUSE mount end to end with the real daemon:
// statfs (stat -f, df) counts as free the subblocks of wholly free blocks,
// as the allocation regions and the manager's totals count them, never the
// free subblocks left in blocks that small files' fragments share.  So the
// figure that statfs shows while files come and go is the one the region
// summaries give after a mount again or after the daemon's death, and it is
// the free space in full blocks that qxdf counts on the same state.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

// The blocks the daemon's sync may take for metadata after the files'
// own syncs.
const long long kMetadataBlocks = 2;

class FuseFreeSpaceTest : public FuseMountedTest
{
 protected:
  FuseFreeSpaceTest() : FuseMountedTest("fusefree") { moreConfig = "syncinterval 1\n"; }

  // The most free blocks statfs shows on its own, read until two reads
  // running show the same.  Frees still on their way (the whole blocks
  // that closes cut go back with the next sync) may make it read less
  // than later, and the daemon's sync may still take a block or two for
  // its metadata, but no more: before qxdf's count has every region report
  // its figures to the manager, statfs must not count what the regions do
  // not (the free subblocks of the blocks the files' fragments share come
  // to some 12 blocks here).
  long long mostFreeShown()
  {
    long long last = -1, now = -1, most = -1;
    eventually([&] {
      last = now;
      now = atoll(run("stat -f -c %f /brix/fs1").out.c_str());
      most = now > most ? now : most;
      return now == last;
    });
    return most;
  }

  // Makes 400 small files of 1 byte to 60,000 bytes (fragments of one to
  // eight subblocks of different sizes, packed into shared blocks, which
  // leaves free subblocks in partly used blocks), each closed and then
  // synced; then waits for the files' sizes to show their cut last blocks.
  void makeSmallFiles()
  {
    node->writeVar("small.py", "import os\n"
                               "os.mkdir('/brix/fs1/d')\n"
                               "names = []\n"
                               "for i in range(400):\n"
                               "    n = '/brix/fs1/d/f%d' % i\n"
                               "    with open(n, 'wb') as f:\n"
                               "        f.write(os.urandom(1 + (i * 7919) % 60000))\n"
                               "    names.append(n)\n"
                               "for n in names:\n"
                               "    fd = os.open(n, os.O_RDONLY)\n"
                               "    os.fsync(fd)\n"
                               "    os.close(fd)\n"
                               "fd = os.open('/brix/fs1/d', os.O_RDONLY)\n"
                               "os.fsync(fd)\n"
                               "os.close(fd)\n"
                               "print('ok', len(os.listdir('/brix/fs1/d')))\n");
    ASSERT_EQ(node->exec("/usr/bin/python3 /var/brix/small.py 2>&1").out, "ok 400\n")
        << node->readVar("brixd.err") << console();
    // The last close's release may come after close(2) returned: every file
    // takes less than a whole block once its last block is cut.
    ASSERT_TRUE(eventually([&] {
      return run("cd /brix/fs1/d && stat -c %b * | sort -n | tail -1").out != "512\n" &&
             run("cd /brix/fs1/d && stat -c %b * | sort -n | tail -1").out != "";
    })) << run("cd /brix/fs1/d && stat -c %b * | sort -n | tail -1").out;
  }

  // Makes 150 files of 24 KB to 224 KB (a cut last block of 3 to 28
  // subblocks each, 2,329 in all, of bytes that depend on the file's
  // number), each synced, and waits until every one shows its cut last
  // block.
  void makeCutFiles()
  {
    node->writeVar("cut.py", "import os, random, sys\n"
                             "d = '/brix/fs1/t'\n"
                             "def size(i):\n"
                             "    return 24576 + (i * 7919) % 204800\n"
                             "def data(i):\n"
                             "    return random.Random(i).randbytes(size(i))\n"
                             "if sys.argv[1] == 'make':\n"
                             "    os.mkdir(d)\n"
                             "    for i in range(150):\n"
                             "        with open('%s/f%d' % (d, i), 'wb') as f:\n"
                             "            f.write(data(i))\n"
                             "            os.fsync(f.fileno())\n"
                             "    fd = os.open(d, os.O_RDONLY)\n"
                             "    os.fsync(fd)\n"
                             "    os.close(fd)\n"
                             "elif sys.argv[1] == 'cut':\n"
                             "    for i in range(150):\n"
                             "        fd = os.open('%s/f%d' % (d, i), os.O_WRONLY)\n"
                             "        os.ftruncate(fd, size(i) // 3)\n"
                             "        os.fsync(fd)\n"
                             "        os.close(fd)\n"
                             "else:\n"
                             "    bad = [i for i in range(150)\n"
                             "           if open('%s/f%d' % (d, i), 'rb').read() != data(i)[:size(i) // 3]]\n"
                             "    if bad:\n"
                             "        print('wrong', bad)\n"
                             "        sys.exit(1)\n"
                             "print('ok')\n");
    ASSERT_EQ(node->exec("/usr/bin/python3 /var/brix/cut.py make 2>&1").out, "ok\n")
        << node->readVar("brixd.err") << console();
    ASSERT_TRUE(eventually([&] { return largestFile() == "448\n"; })) << largestFile();
  }
  // Cuts every file to a third of its size, synced, and waits until the
  // last closes have cut the last blocks again (828 subblocks in all; the
  // largest third, 74,922 bytes, needs 10).
  void cutFiles()
  {
    ASSERT_EQ(node->exec("/usr/bin/python3 /var/brix/cut.py cut 2>&1").out, "ok\n")
        << node->readVar("brixd.err") << console();
    ASSERT_TRUE(eventually([&] { return largestFile() == "160\n"; })) << largestFile();
  }
  // What the maps and the manager hold, for a failure's message: each
  // region's summary beside its segments' counts, the manager's figure of
  // it, the queued frees.  The test program depends on debugcmdtool.
  std::string allocDumps()
  {
    return "\n" + run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump alloc all 2>&1").out +
           run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump allocmgr all 2>&1").out +
           run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump dealloc 2>&1").out;
  }
  // Files removed while a process holds them open, and the daemon killed;
  // after the restart every block and inode comes back (below).  `point`:
  // a trigger point the next daemon starts with armed, or "".
  void removedWhileOpenComeBack(const std::string &point);
  // Kills the daemon, runs afterKill, starts the daemon again and mounts
  // fs1.
  void restartAfterKill(const std::function<void()> &afterKill = [] {})
  {
    ASSERT_TRUE(node->signalProcess(daemon, SIGKILL)) << console() << node->readVar("brixd.err") << node->hostLog();
    afterKill();
    ASSERT_TRUE(eventually([&] { return has(node->hostLog(), "died; running its clean-up"); })) << node->hostLog();
    run("umount -l /brix/fs1");
    ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
    ASSERT_TRUE(startDaemon()) << console();
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  }
  // The figures and free inodes a test that removes what it made comes
  // back to, taken once the summary file has its block (the test runs
  // past the minute after which the file takes it).
  void startFigures(Figures *startP, long long *inodesP)
  {
    ASSERT_TRUE(summaryFileMade()) << console();
    ASSERT_EQ(settle(startP), "");
    *inodesP = freeInodes();
    ASSERT_GT(*inodesP, 0);
  }
  // Waits until the free blocks are those of start again (*afterP the
  // figures last read); frees may wait for the maps' sync of once a
  // minute, which a test build's daemon runs when asked.
  bool blocksComeBack(const Figures &start, Figures *afterP)
  {
    return eventually(
        [&] {
          *afterP = figures();
          if (afterP->sameBlocks(start))
            return true;
          (void)node->endAllocPeriod(false);
          return false;
        },
        std::chrono::milliseconds(150000));
  }
  // Makes n files of base + i * step bytes (i from 0), each synced, and
  // removes them; once every destroy is done one more file synced forces
  // the log past their records, and the daemon is killed: after the
  // restart every block they had must come back.  madeKB: the least the
  // files take.  The points are armed once the files are made and the
  // figures settled, right before the removes (none there: the test is
  // skipped).
  void removedFilesComeBackAfterKill(int n, long long base, long long step, long long madeKB,
                                     const std::vector<std::string> &points = {})
  {
    Figures start;
    long long inodesBefore = -1;
    ASSERT_NO_FATAL_FAILURE(startFigures(&start, &inodesBefore));
    const std::string counts = std::to_string(n);
    node->writeVar("rmkill.py", "import os, sys\n"
                                "d = '/brix/fs1/r'\n"
                                "if sys.argv[1] == 'make':\n"
                                "    os.mkdir(d)\n"
                                "    for i in range(" + counts + "):\n"
                                "        with open('%s/f%d' % (d, i), 'wb') as f:\n"
                                "            f.write(os.urandom(" + std::to_string(base) + " + i * " +
                                    std::to_string(step) + "))\n"
                                "            os.fsync(f.fileno())\n"
                                "else:\n"
                                "    for i in range(" + counts + "):\n"
                                "        os.unlink('%s/f%d' % (d, i))\n"
                                "    os.rmdir(d)\n"
                                "print('ok')\n");
    ASSERT_EQ(node->exec("/usr/bin/python3 /var/brix/rmkill.py make 2>&1").out, "ok\n") << console();
    Figures made;
    ASSERT_EQ(settle(&made), "");
    ASSERT_LT(made.fullKB, start.fullKB - madeKB) << start.text() << "\n" << made.text();
    for (const std::string &p : points)
    {
      ASSERT_NO_FATAL_FAILURE(armHoldPoint(p));
      if (IsSkipped())
        return;
    }
    ASSERT_EQ(node->exec("/usr/bin/python3 /var/brix/rmkill.py remove 2>&1").out, "ok\n") << console();
    // Every destroy done (its inode free again), then the log forced.
    ASSERT_TRUE(eventually([&] { return freeInodes() == inodesBefore; })) << inodesBefore << " " << freeInodes();
    ASSERT_EQ(run("python3 -c \"import os; f = os.open(\\\"/brix/fs1/z\\\", os.O_CREAT | os.O_WRONLY); "
                  "os.write(f, b\\\"z\\\"); os.fsync(f)\" && echo ok")
                  .out,
              "ok\n");
    ASSERT_NO_FATAL_FAILURE(restartAfterKill());
    ASSERT_EQ(run("rm /brix/fs1/z && ls /brix/fs1").out, "");
    Figures after;
    EXPECT_TRUE(blocksComeBack(start, &after))
        << "before " << start.text() << "\nafter  " << after.text() << allocDumps();
  }
  // Small files (freed in the destroy's record) and large ones (freed in
  // the records that clear their indirect blocks) removed with the point
  // `point` armed and the queued frees kept from settling until the kill.
  void removedFilesWithHeldSegmentsComeBack(const std::string &point)
  {
    struct Case
    {
      int n;
      long long base, step, madeKB;
    };
    for (const Case &c : {Case{40, 100000, 12000, 40 * 100}, Case{4, 8LL << 20, 2516582, 4 * 8192}})
    {
      SCOPED_TRACE(std::to_string(c.n) + " files of " + std::to_string(c.base) + " bytes and up");
      ASSERT_NO_FATAL_FAILURE(
          removedFilesComeBackAfterKill(c.n, c.base, c.step, c.madeKB, {point, "keepDeallocQueued"}));
      if (IsSkipped())
        return;
    }
  }
  // Arms the standing hold point `name`; a daemon without test commands
  // or without the point (the optimised tree) says so at once, and the
  // test is skipped.
  void armHoldPoint(const std::string &name)
  {
#ifndef KOVA_TEST_HOOKS
    GTEST_SKIP() << "hold points exist in test builds only";
#endif
    const size_t at = console().size();
    run("timeout 120 " + TestNode::bin("msgtool") + " debug test trigger " + name + " 1");
    ASSERT_TRUE(eventually([&] {
      const std::string c = console().substr(at);
      return has(c, "Enabling trigger point " + name) || has(c, "Unrecognized command") ||
             has(c, "No trigger point named '" + name + "'");
    })) << console();
    if (!has(console().substr(at), "Enabling trigger point " + name))
      GTEST_SKIP() << "the daemon has no test commands";
  }
  // Arms the point that holds a block's address change after its new
  // space is taken and before the change's records (or another standing
  // hold point), the log forced there (as another thread's fsync forces
  // it); runs `command i` for i from 0
  // to n - 1 in the background and waits until n changes are held; then
  // kills the daemon holding them, restarts it and removes dir: the
  // blocks and inodes of start must come back.
  void heldChangesComeBack(const Figures &start, long long inodesBefore, const std::string &command, int n,
                           const std::string &dir, const std::string &point = "holdAddrChangeAfterNewSpace")
  {
    ASSERT_NO_FATAL_FAILURE(armHoldPoint(point));
    if (IsSkipped())
      return;
    run("for i in $(seq 0 " + std::to_string(n - 1) + "); do setsid " + command +
        " $i < /dev/null > /dev/null 2>&1 & done");
    const std::string dump = "timeout 120 " + TestNode::bin("debugcmdtool") + " dump threads";
    RunResult held;
    ASSERT_TRUE(eventually([&] {
      held = run(dump);
      return countOf(held.out, point + " trigger") >= static_cast<size_t>(n);
    })) << held.out << run("ls -l " + dir).out << console();
    ASSERT_NO_FATAL_FAILURE(restartAfterKill());
    ASSERT_EQ(run("rm -rf " + dir + " && ls /brix/fs1").out, "") << console() << node->readVar("brixd.err");
    Figures after;
    EXPECT_TRUE(blocksComeBack(start, &after))
        << "before " << start.text() << "\nafter  " << after.text() << allocDumps();
    EXPECT_TRUE(eventually([&] { return freeInodes() == inodesBefore; })) << inodesBefore << " " << freeInodes();
  }
  std::string largestFile() { return run("cd /brix/fs1/t && stat -c %b * | sort -n | tail -1").out; }
  std::string checkCutFiles() { return node->exec("/usr/bin/python3 /var/brix/cut.py check 2>&1").out; }
  // Waits until qxdf counts the 1,501 subblocks the cut gave back (less a
  // few the daemon's metadata may take) as free on top of `made`; the
  // limit lets the maps' sync of once a minute free what is queued (a
  // test build's daemon runs it when asked).
  bool cutSpaceIsFree(const Figures &made, Figures *nowP)
  {
    return eventually(
        [&] {
          *nowP = figures();
          if (nowP->fullKB + nowP->fragKB >= made.fullKB + made.fragKB + 1490 * 8)
            return true;
          (void)node->endAllocPeriod(false);
          return false;
        },
        std::chrono::milliseconds(150000));
  }
  // Makes and cuts the files, waits until the cut's space is free and the
  // figures have settled: those in *liveP.
  void cutAndSettle(Figures *liveP)
  {
    ASSERT_NO_FATAL_FAILURE(makeCutFiles());
    Figures made, now;
    ASSERT_EQ(settle(&made), "");
    ASSERT_NO_FATAL_FAILURE(cutFiles());
    ASSERT_TRUE(cutSpaceIsFree(made, &now)) << made.text() << "\n" << now.text();
    ASSERT_EQ(settle(liveP), "");
  }
};

// The figures settle to those of the free blocks, and a mount again shows
// them as they were.
TEST_F(FuseFreeSpaceTest, TheFreeFiguresOfSharedFragmentsHoldAcrossAMountAgain)
{
  Figures start;
  ASSERT_EQ(settle(&start), "");
  ASSERT_GT(start.statfsFree, 0);
  ASSERT_NO_FATAL_FAILURE(makeSmallFiles());
  const long long shown = mostFreeShown();
  Figures live;
  ASSERT_EQ(settle(&live), "");
  EXPECT_LE(shown, live.statfsFree + kMetadataBlocks) << live.text();
  // 400 files of at most 8 subblocks fill some 50 blocks when packed, and
  // some blocks are left with free subblocks, shown as fragments.
  EXPECT_LT(live.statfsFree, start.statfsFree);
  EXPECT_GE(live.statfsFree, start.statfsFree - 120) << start.text() << "\n" << live.text();
  EXPECT_GT(live.fragKB, start.fragKB) << start.text() << "\n" << live.text();

  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  Figures after;
  ASSERT_EQ(settle(&after), "");
  EXPECT_TRUE(after.sameBlocks(live)) << "before " << live.text() << "\nafter  " << after.text();
}

// After kill -9 of the daemon (the files were synced), a new daemon's
// recovery and a mount show the same figures again.
TEST_F(FuseFreeSpaceTest, TheFreeFiguresOfSharedFragmentsHoldAcrossTheDaemonsDeath)
{
  ASSERT_NO_FATAL_FAILURE(makeSmallFiles());
  const long long shown = mostFreeShown();
  Figures live;
  ASSERT_EQ(settle(&live), "");
  EXPECT_LE(shown, live.statfsFree + kMetadataBlocks) << live.text();

  ASSERT_NO_FATAL_FAILURE(restartAfterKill());
  Figures after;
  ASSERT_EQ(settle(&after), "");
  EXPECT_TRUE(after.sameBlocks(live)) << "before " << live.text() << "\nafter  " << after.text();
  EXPECT_EQ(run("ls /brix/fs1/d | wc -l").out, "400\n");
}


// Files cut by a truncate give the space of their old last blocks back
// while the file system stays mounted, and the figures then are those a
// mount again shows from the maps.
TEST_F(FuseFreeSpaceTest, ACutFileGivesItsOldLastBlockBackWhileMounted)
{
  Figures live;
  ASSERT_NO_FATAL_FAILURE(cutAndSettle(&live));

  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  Figures after;
  ASSERT_EQ(settle(&after), "");
  EXPECT_TRUE(after.sameBlocks(live)) << "before " << live.text() << "\nafter  " << after.text();
  EXPECT_EQ(checkCutFiles(), "ok\n");
}

// kill -9 of the daemon once the cut's space is free: the recovery keeps
// it free, and the files hold their cut data.
TEST_F(FuseFreeSpaceTest, ACutFilesFreedSpaceStaysFreeAfterTheDaemonsDeath)
{
  Figures live;
  ASSERT_NO_FATAL_FAILURE(cutAndSettle(&live));
  ASSERT_NO_FATAL_FAILURE(restartAfterKill());
  Figures after;
  ASSERT_EQ(settle(&after), "");
  EXPECT_TRUE(after.sameBlocks(live)) << "before " << live.text() << "\nafter  " << after.text();
  EXPECT_EQ(checkCutFiles(), "ok\n");
}

// kill -9 of the daemon right after the cut, its frees still queued: the
// recovery gives the old last blocks back (or leaves them to the files),
// never leaves them owned by nothing.
TEST_F(FuseFreeSpaceTest, ACutFilesQueuedFreesAreNotLostWithTheDaemon)
{
  // The check after the kill may wait past the new manager's first sync a
  // minute after its mount, which would make the summary file and take
  // its block, counted against the cut's frees.
  ASSERT_TRUE(summaryFileMade()) << console();
  ASSERT_NO_FATAL_FAILURE(makeCutFiles());
  Figures made, now;
  ASSERT_EQ(settle(&made), "");
  ASSERT_NO_FATAL_FAILURE(cutFiles());
  ASSERT_NO_FATAL_FAILURE(restartAfterKill());
  EXPECT_EQ(checkCutFiles(), "ok\n");
  EXPECT_TRUE(cutSpaceIsFree(made, &now)) << made.text() << "\n" << now.text();
}

// Files removed, their destroys on disk in the log (a later file's fsync
// forced it), when the daemon dies: the replay gives their blocks back
// with the destroys, where the frees queued after each destroy died with
// the daemon and left the blocks owned by no file.  The removes' destroys
// run side by side in the background and meet on the same segments: when
// a destroy's record could not take a busy segment, its frees went to the
// queue and a kill before they settled kept one to seven blocks (2 runs
// of 12, four at a time beside the crash stress).
TEST_F(FuseFreeSpaceTest, RemovedFilesGiveTheirBlocksBackAfterTheDaemonsDeath)
{
  // 40 files of one to three blocks.
  removedFilesComeBackAfterKill(40, 100000, 12000, 40 * 100);
}

// The same for files of 8 to 20 MB, past what the inode's own pointers
// address: their data blocks are named by indirect blocks, and each
// indirect block's data blocks are freed in the record that clears the
// pointer to it.  Freed through the queue after that record, a kill
// before the queue settled left them owned by no file.
TEST_F(FuseFreeSpaceTest, RemovedLargeFilesGiveTheirBlocksBackAfterTheDaemonsDeath)
{
  removedFilesComeBackAfterKill(6, 8LL << 20, 2516582, 6 * 8192);
}

// The same with every destroy's first hold of its segments finding them
// taken by another thread (as removes running side by side do), and the
// queued frees kept from settling until the kill: the destroys wait for
// the segments and free the blocks in their own records.  When a busy
// segment sent the frees to the queue, every block stayed owned by no
// file.  Small files free their blocks in the destroy's record, large
// ones in the records that clear their indirect blocks.  A file whose
// last block's cut to a fragment is committed only then (its flush meets
// the removes) frees the old full block in the record of that address
// change, after the same wait: when the change's frees left a busy
// segment to the queue, each such file's old last block stayed owned by
// no file (25 of 26 in a kept run).
TEST_F(FuseFreeSpaceTest, RemovedFilesWhoseSegmentsWereBusyGiveTheirBlocksBackAfterTheDaemonsDeath)
{
  removedFilesWithHeldSegmentsComeBack("changeSegmentsBusyOnce");
}

// The same with the segments busy through as many holds as a writer of
// new space tries (a loaded machine may keep a holder of a segment off
// the processor that long): the destroys still wait and free the blocks
// in their records.  After a fixed number of tries the frees went to the
// queue and were lost with the daemon.
TEST_F(FuseFreeSpaceTest, RemovedFilesWhoseSegmentsStayedBusyGiveTheirBlocksBackAfterTheDaemonsDeath)
{
  removedFilesWithHeldSegmentsComeBack("changeFreesBusyLong");
}

// The same with the segments' data given back to the page pool between
// the frees' preparation and the destroy's hold (as a busy page pool
// steals it): the wait reads it again.  When the wait only waited for the
// mutex, every try missed the data and the frees went to the queue.
TEST_F(FuseFreeSpaceTest, RemovedFilesWhoseSegmentsWereGivenBackGiveTheirBlocksBackAfterTheDaemonsDeath)
{
  removedFilesWithHeldSegmentsComeBack("changeSegmentsGivenBackOnce");
}

// Files of a full block and a cut last block, each written and synced
// (both blocks logged as full) and closed (the last block cut to a
// fragment in memory), with the file system's syncs held off; the cuts
// are committed by a second fsync of each file with every change's first
// hold of its old space's segments finding them busy and the queued frees
// kept from settling, then the log forced and the daemon killed: the
// replay has each cut with the free of the old full block, and every
// block comes back.  When the change left a busy segment's frees to the
// queue, each file's old last block stayed owned by no file.
TEST_F(FuseFreeSpaceTest, CutLastBlocksCommittedWhileTheirSegmentsWereBusyGiveTheirOldSpaceBackAfterTheDaemonsDeath)
{
  Figures start;
  long long inodesBefore = -1;
  ASSERT_NO_FATAL_FAILURE(startFigures(&start, &inodesBefore));
  ASSERT_NO_FATAL_FAILURE(armHoldPoint("disableSync"));
  if (IsSkipped())
    return;
  node->writeVar("cutbusy.py", "import os, sys\n"
                               "d = '/brix/fs1/c'\n"
                               "if sys.argv[1] == 'make':\n"
                               "    os.mkdir(d)\n"
                               "    for i in range(8):\n"
                               "        with open('%s/f%d' % (d, i), 'wb') as f:\n"
                               "            f.write(os.urandom(300000))\n"
                               "            os.fsync(f.fileno())\n"
                               "    fd = os.open(d, os.O_RDONLY)\n"
                               "    os.fsync(fd)\n"
                               "    os.close(fd)\n"
                               "else:\n"
                               "    for i in range(8):\n"
                               "        fd = os.open('%s/f%d' % (d, i), os.O_RDONLY)\n"
                               "        os.fsync(fd)\n"
                               "        os.close(fd)\n"
                               "    fd = os.open('/brix/fs1/z', os.O_CREAT | os.O_WRONLY)\n"
                               "    os.write(fd, b'z')\n"
                               "    os.fsync(fd)\n"
                               "print('ok')\n");
  ASSERT_EQ(node->exec("/usr/bin/python3 /var/brix/cutbusy.py make 2>&1").out, "ok\n") << console();
  ASSERT_NO_FATAL_FAILURE(armHoldPoint("changeSegmentsBusyOnce"));
  ASSERT_NO_FATAL_FAILURE(armHoldPoint("keepDeallocQueued"));
  // The fsyncs commit the cuts (a close's release, which cuts, may come
  // after close(2) returned: synced again until every file shows a block
  // and a fragment of 5 subblocks, 592 sectors of 512 bytes, no longer
  // two blocks); the last fsync forces the log past them.
  const std::string sizes = "cd /brix/fs1/c && stat -c %b * | sort -u | tr \"\\n\" \" \"";
  ASSERT_TRUE(eventually([&] {
    return node->exec("/usr/bin/python3 /var/brix/cutbusy.py commit 2>&1").out == "ok\n" && run(sizes).out == "592 ";
  })) << run(sizes).out << console();
  ASSERT_NO_FATAL_FAILURE(restartAfterKill());
  ASSERT_EQ(run("rm -r /brix/fs1/c /brix/fs1/z && ls /brix/fs1").out, "");
  Figures after;
  EXPECT_TRUE(blocksComeBack(start, &after))
      << "before " << start.text() << "\nafter  " << after.text() << allocDumps();
  EXPECT_TRUE(eventually([&] { return freeInodes() == inodesBefore; })) << inodesBefore << " " << freeInodes();
}

// Files appended record by record, each record synced, as a log is:
// the daemon dies with them open, and the next one finds them as their
// syncs left them.  Removed then (each removal made durable by the
// directory's sync) and the daemon killed again, every block they had
// must come back.
TEST_F(FuseFreeSpaceTest, AppendedFilesRemovedAfterACrashGiveTheirBlocksBack)
{
  Figures start;
  long long inodesBefore = -1;
  ASSERT_NO_FATAL_FAILURE(startFigures(&start, &inodesBefore));
  node->writeVar("appkill.py", "import os, sys\n"
                               "d = '/brix/fs1/a'\n"
                               "def fsync_dir():\n"
                               "    fd = os.open(d, os.O_RDONLY)\n"
                               "    os.fsync(fd)\n"
                               "    os.close(fd)\n"
                               "if sys.argv[1] == 'make':\n"
                               "    os.mkdir(d)\n"
                               "    fds = []\n"
                               "    for i in range(6):\n"
                               "        fds.append(os.open('%s/a%d' % (d, i), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644))\n"
                               "    fsync_dir()\n"
                               "    for n in range(300):\n"
                               "        for i, fd in enumerate(fds):\n"
                               "            os.write(fd, os.urandom(3000 + 900 * i))\n"
                               "            os.fsync(fd)\n"
                               "else:\n"
                               "    for i in range(6):\n"
                               "        os.unlink('%s/a%d' % (d, i))\n"
                               "        fsync_dir()\n"
                               "print('ok')\n");
  ASSERT_EQ(node->exec("/usr/bin/python3 /var/brix/appkill.py make 2>&1").out, "ok\n") << console();
  ASSERT_NO_FATAL_FAILURE(restartAfterKill());
  Figures made;
  ASSERT_EQ(settle(&made), "");
  ASSERT_LT(made.fullKB, start.fullKB - 6 * 900) << start.text() << "\n" << made.text();
  ASSERT_EQ(node->exec("/usr/bin/python3 /var/brix/appkill.py remove 2>&1").out, "ok\n") << console();
  ASSERT_TRUE(eventually([&] { return freeInodes() == inodesBefore - 1; })) << inodesBefore << " " << freeInodes();
  ASSERT_NO_FATAL_FAILURE(restartAfterKill());
  ASSERT_EQ(run("rmdir /brix/fs1/a && ls /brix/fs1").out, "");
  Figures after;
  EXPECT_TRUE(blocksComeBack(start, &after))
      << "before " << start.text() << "\nafter  " << after.text() << allocDumps();
  EXPECT_TRUE(eventually([&] { return freeInodes() == inodesBefore; })) << inodesBefore << " " << freeInodes();
}

// Files written and closed but not yet synced: each new block's space was
// taken by the write, while no record names it as the file's until the
// file's flush commits it.  A force of the log by another file's fsync
// comes in between; when the daemon dies then, the replay must give that
// space back, not leave it to no file.  The file system's syncs are held
// off, so that no flush commits the files before the kill.  When the
// allocation was logged at the taking, 5,632 KB of the files' 7.7 MB (25
// blocks less 96 free subblocks) stayed owned by no file.
TEST_F(FuseFreeSpaceTest, SpaceOfUnsyncedWritesComesBackAfterTheDaemonsDeath)
{
  Figures start;
  long long inodesBefore = -1;
  ASSERT_NO_FATAL_FAILURE(startFigures(&start, &inodesBefore));
  const std::string trigger = "timeout 120 " + TestNode::bin("msgtool") + " debug test trigger disableSync ";
  ASSERT_EQ(run(trigger + "1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point disableSync"); })) << console();
  // 20 files of one to three blocks, written and closed; then one more
  // file synced, which forces the log past their allocations.
  node->writeVar("unsynced.py", "import os\n"
                                "os.mkdir('/brix/fs1/u')\n"
                                "for i in range(20):\n"
                                "    with open('/brix/fs1/u/f%d' % i, 'wb') as f:\n"
                                "        f.write(os.urandom(100000 + i * 30000))\n"
                                "fd = os.open('/brix/fs1/z', os.O_CREAT | os.O_WRONLY)\n"
                                "os.write(fd, b'z')\n"
                                "os.fsync(fd)\n"
                                "print('ok')\n");
  ASSERT_EQ(node->exec("/usr/bin/python3 /var/brix/unsynced.py 2>&1").out, "ok\n") << console();
  // The files' blocks are taken and none of them committed yet.
  Figures written;
  ASSERT_TRUE(eventually([&] {
    written = figures();
    return written.fullKB < start.fullKB - 20 * 100;
  })) << start.text() << "\n" << written.text();
  ASSERT_NO_FATAL_FAILURE(restartAfterKill());
  ASSERT_EQ(run("rm -rf /brix/fs1/u /brix/fs1/z && ls /brix/fs1").out, "");
  Figures after;
  EXPECT_TRUE(blocksComeBack(start, &after))
      << "before " << start.text() << "\nafter  " << after.text() << allocDumps();
  EXPECT_TRUE(eventually([&] { return freeInodes() == inodesBefore; })) << inodesBefore << " " << freeInodes();
}

// New directories whose first blocks are built and committed into their
// block maps, the log forced past that (as another file's fsync forces
// it), when the daemon dies before their creates are logged: the replay
// brings neither the directories nor their blocks back.  When the block's
// allocation was logged at once, ahead of the create's records, each
// stayed owned by no file (a subblock each, 8 directories here; in the
// crash test's emptied file system after 60 kills half of the blocks
// left over held such a directory block, with only its "..").
TEST_F(FuseFreeSpaceTest, FirstBlocksOfDirectoriesNotYetCreatedComeBackAfterTheDaemonsDeath)
{
  Figures start;
  long long inodesBefore = -1;
  ASSERT_NO_FATAL_FAILURE(startFigures(&start, &inodesBefore));
  // Eight parents, so that the held mkdirs do not wait on each other's
  // parent.
  ASSERT_EQ(run("for i in 0 1 2 3 4 5 6 7; do mkdir /brix/fs1/p$i || exit 1; done; sync /brix/fs1 && echo ok").out,
            "ok\n")
      << console();
  ASSERT_NO_FATAL_FAILURE(armHoldPoint("holdMkdirAfterFirstBlock"));
  if (IsSkipped())
    return;
  run("for i in 0 1 2 3 4 5 6 7; do setsid mkdir /brix/fs1/p$i/new < /dev/null > /dev/null 2>&1 & done");
  const std::string dump = "timeout 120 " + TestNode::bin("debugcmdtool") + " dump threads";
  RunResult held;
  ASSERT_TRUE(eventually([&] {
    held = run(dump);
    return countOf(held.out, "holdMkdirAfterFirstBlock trigger") == 8;
  })) << held.out;
  ASSERT_NO_FATAL_FAILURE(restartAfterKill());
  ASSERT_EQ(run("ls /brix/fs1/p*; rm -rf /brix/fs1/p* && ls /brix/fs1").out, "/brix/fs1/p0:\n\n/brix/fs1/p1:\n\n"
            "/brix/fs1/p2:\n\n/brix/fs1/p3:\n\n/brix/fs1/p4:\n\n/brix/fs1/p5:\n\n/brix/fs1/p6:\n\n/brix/fs1/p7:\n");
  Figures after;
  EXPECT_TRUE(blocksComeBack(start, &after))
      << "before " << start.text() << "\nafter  " << after.text() << allocDumps();
  EXPECT_TRUE(eventually([&] { return freeInodes() == inodesBefore; })) << inodesBefore << " " << freeInodes();
}

// A mkdir whose first hold of its first block's segment finds it taken by
// another thread, held right before its records with the log forced
// there: the mkdir waits for the segment and keeps the allocation for its
// own record, so the replay has neither and the block comes back.  When a
// busy segment had the allocation logged ahead of the create, the block
// stayed owned by no file.
TEST_F(FuseFreeSpaceTest, FirstBlocksOfDirectoriesWhoseSegmentWasBusyComeBackAfterTheDaemonsDeath)
{
  Figures start;
  long long inodesBefore = -1;
  ASSERT_NO_FATAL_FAILURE(startFigures(&start, &inodesBefore));
  ASSERT_EQ(run("mkdir /brix/fs1/p && sync /brix/fs1 && echo ok").out, "ok\n") << console();
  node->writeVar("mkd.sh", "mkdir /brix/fs1/p/d$1\n");
  ASSERT_NO_FATAL_FAILURE(armHoldPoint("changeSegmentsBusyOnce"));
  if (IsSkipped())
    return;
  ASSERT_NO_FATAL_FAILURE(
      heldChangesComeBack(start, inodesBefore, "sh /var/brix/mkd.sh", 1, "/brix/fs1/p", "holdMkdirBeforeRecords"));
}

// Files written and fsync'd whose blocks' address changes are held after
// their new space was prepared and before the changes' records, the log
// forced there (as another thread's fsync forces it), when the daemon
// dies: the replay has neither the changes nor the allocations, and the
// space comes back.  When the allocation was logged just ahead of the
// change's compound record, each held block stayed owned by no file.
TEST_F(FuseFreeSpaceTest, NewSpaceOfBlocksWhoseAddressChangesWereNotLoggedComesBackAfterTheDaemonsDeath)
{
  Figures start;
  long long inodesBefore = -1;
  ASSERT_NO_FATAL_FAILURE(startFigures(&start, &inodesBefore));
  ASSERT_EQ(run("mkdir /brix/fs1/h && sync /brix/fs1 && echo ok").out, "ok\n") << console();
  node->writeVar("heldsync.py", "import os, sys\n"
                                "fd = os.open('/brix/fs1/h/f' + sys.argv[1], os.O_CREAT | os.O_WRONLY)\n"
                                "os.write(fd, os.urandom(300000))\n"
                                "os.fsync(fd)\n");
  ASSERT_NO_FATAL_FAILURE(
      heldChangesComeBack(start, inodesBefore, "python3 /var/brix/heldsync.py", 4, "/brix/fs1/h"));
}

// Files written and closed (the last block cut to a fragment at the
// close, in memory only) and removed at once, their destroys held after
// the cached blocks were dropped, the log forced there, when the daemon
// dies: the dropped blocks' new space, never written, comes back.  When
// dropping them logged the allocation and the address change, each file's
// blocks stayed owned by no file.
TEST_F(FuseFreeSpaceTest, NewSpaceOfFilesDestroyedBeforeTheirBlocksWereWrittenComesBackAfterTheDaemonsDeath)
{
  Figures start;
  long long inodesBefore = -1;
  ASSERT_NO_FATAL_FAILURE(startFigures(&start, &inodesBefore));
  ASSERT_EQ(run("mkdir /brix/fs1/h && sync /brix/fs1 && echo ok").out, "ok\n") << console();
  node->writeVar("heldrm.py", "import os, sys\n"
                              "p = '/brix/fs1/h/f' + sys.argv[1]\n"
                              "with open(p, 'wb') as f:\n"
                              "    f.write(os.urandom(300000))\n"
                              "os.unlink(p)\n");
  ASSERT_NO_FATAL_FAILURE(heldChangesComeBack(start, inodesBefore, "python3 /var/brix/heldrm.py", 4, "/brix/fs1/h",
                                              "holdDestroyAfterDiscard"));
}

// Files preallocated (fallocate) whose blocks' address changes are held
// after their new space was taken and before the changes' records, the
// log forced there, when the daemon dies: the replay has neither the
// changes nor the allocations, and the space comes back.  When the
// allocation was logged at the taking, ahead of the change, each file's
// held block stayed owned by no file.
TEST_F(FuseFreeSpaceTest, PreallocatedSpaceWhoseAddressChangesWereNotLoggedComesBackAfterTheDaemonsDeath)
{
  Figures start;
  long long inodesBefore = -1;
  ASSERT_NO_FATAL_FAILURE(startFigures(&start, &inodesBefore));
  ASSERT_EQ(run("mkdir /brix/fs1/h && sync /brix/fs1 && echo ok").out, "ok\n") << console();
  node->writeVar("heldalloc.sh", "fallocate -l 4M /brix/fs1/h/f$1\n");
  ASSERT_NO_FATAL_FAILURE(heldChangesComeBack(start, inodesBefore, "sh /var/brix/heldalloc.sh", 4, "/brix/fs1/h"));
}

// Directories growing while the address changes of their grown blocks
// are held after the new space was taken and before the changes'
// records, the log forced there, when the daemon dies: the replay has
// neither the growth nor its allocations, and the space comes back.
// `made`: how the eight directories are made and synced, "first" at their
// first fragment (the next inserts widen it by a subblock in place, the
// change committed by the insert after), "full" at a full block (the
// next insert that does not fit splits it: the block moved and its new
// buddy, committed together).
class FuseDirGrowthTest : public FuseFreeSpaceTest
{
 protected:
  void heldGrowthComesBack(const std::string &made)
  {
    // Links of 200-byte names to one empty file, so that no inode is
    // taken: a directory block of a few subblocks holds a few hundred.
    node->writeVar("dirgrow.py", "import os, sys\n"
                                 "d = '/brix/fs1/g/d' + sys.argv[2]\n"
                                 "def add(i):\n"
                                 "    os.link(d + '/0', '%s/%s%d' % (d, 'n' * 200, i))\n"
                                 "if sys.argv[1] != 'grow':\n"
                                 "    os.mkdir(d)\n"
                                 "    open(d + '/0', 'wb').close()\n"
                                 "    bs = os.statvfs(d).f_bsize\n"
                                 "    i = 0\n"
                                 "    while sys.argv[1] == 'full' and os.stat(d).st_size < bs:\n"
                                 "        add(i)\n"
                                 "        i += 1\n"
                                 "    if sys.argv[1] == 'full' and os.stat(d).st_size != bs:\n"
                                 "        sys.exit('grew past a block: %d' % os.stat(d).st_size)\n"
                                 "else:\n"
                                 "    for i in range(len(os.listdir(d)), 60000):\n"
                                 "        add(i)\n");
    Figures start;
    long long inodesBefore = -1;
    ASSERT_NO_FATAL_FAILURE(startFigures(&start, &inodesBefore));
    ASSERT_EQ(run("mkdir /brix/fs1/g && for i in 0 1 2 3 4 5 6 7; do python3 /var/brix/dirgrow.py " + made +
                  " $i || exit 1; done; sync /brix/fs1 && echo ok")
                  .out,
              "ok\n")
        << console();
    // The growth's frees settled first: a free still queued at the kill
    // would be lost with the daemon, not the space this is about.
    Figures settled;
    ASSERT_EQ(settle(&settled), "");
    ASSERT_NO_FATAL_FAILURE(
        heldChangesComeBack(start, inodesBefore, "python3 /var/brix/dirgrow.py grow", 8, "/brix/fs1/g"));
  }
};

// When the allocation of the widened fragment was logged at the taking,
// ahead of the change, 128 KB (two subblocks a directory) stayed owned by
// no file.
TEST_F(FuseDirGrowthTest, WidenedFragmentsOfDirectoriesWhoseChangesWereNotLoggedComeBackAfterTheDaemonsDeath)
{
  heldGrowthComesBack("first");
}

// With the allocations of the growth logged ahead of the changes, the
// space did not come back (128 KB short in one run; in another the
// directories could not be removed after the replay, "Stale file
// handle").
TEST_F(FuseDirGrowthTest, SplitBlocksOfDirectoriesWhoseChangesWereNotLoggedComeBackAfterTheDaemonsDeath)
{
  heldGrowthComesBack("full");
}

// Files removed while a process still has them open, one of a fragment,
// one of a few blocks and one large enough for indirect blocks, when the
// daemon dies holding them: the next daemon's recovery destroys them, and
// the free blocks and inodes come back to those before they were written.
TEST_F(FuseFreeSpaceTest, FilesRemovedWhileOpenGoWithTheNextDaemonsRecovery)
{
  removedWhileOpenComeBack("");
}

// The same with each region rebuild lingering after every segment read,
// its region let go: the recovery's rebuilds of the regions the files
// held meet the destroys' frees.  A rebuild that a free overtook published
// figures without it, which the manager took: statfs stayed ten blocks
// short for good, the maps holding them free.
TEST_F(FuseFreeSpaceTest, FilesRemovedWhileOpenComeBackThoughRegionRebuildsLinger)
{
  removedWhileOpenComeBack("delayRegionRebuildRead");
}

void FuseFreeSpaceTest::removedWhileOpenComeBack(const std::string &point)
{
  Figures start;
  long long inodesBefore = -1;
  ASSERT_NO_FATAL_FAILURE(startFigures(&start, &inodesBefore));
  node->writeVar("held.py", "import os, time\n"
                            "sizes = {'small': 5000, 'blocks': 700000, 'large': 24 << 20}\n"
                            "fds = []\n"
                            "for n, size in sizes.items():\n"
                            "    fd = os.open('/brix/fs1/' + n, os.O_RDWR | os.O_CREAT, 0o644)\n"
                            "    os.write(fd, os.urandom(size))\n"
                            "    os.fsync(fd)\n"
                            "    fds.append(fd)\n"
                            "for n in sizes:\n"
                            "    os.unlink('/brix/fs1/' + n)\n"
                            "# The removes' records reach the log on disk with the\n"
                            "# removed files' own syncs.\n"
                            "for fd in fds:\n"
                            "    os.fsync(fd)\n"
                            "open('/var/brix/tmp/held.ready', 'w').close()\n"
                            "time.sleep(600)\n");
  RunResult r = run("rm -f /var/brix/tmp/held.ready; setsid python3 /var/brix/held.py > /var/brix/tmp/held.out "
                    "2>&1 < /dev/null & echo $!");
  const int holderPid = atoi(r.out.c_str());
  ASSERT_GT(holderPid, 0) << r.out;
  // Ended once, on every path (its pid may be another's afterwards).
  bool holderGone = false;
  auto endHolder = [&] {
    if (!holderGone)
      run("kill -9 " + std::to_string(holderPid));
    holderGone = true;
  };
  struct Stop
  {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stopHolder{endHolder};
  ASSERT_TRUE(eventually([&] { return run("test -e /var/brix/tmp/held.ready && echo y").out == "y\n"; }))
      << node->readVar("tmp/held.out") << console();
  EXPECT_EQ(run("ls /brix/fs1").out, "");
  // Still open: the space and the inodes stay taken.
  Figures held;
  ASSERT_EQ(settle(&held), "");
  EXPECT_LT(held.fullKB, start.fullKB - 24 * 1024) << start.text() << "\n" << held.text();
  EXPECT_TRUE(eventually([&] { return freeInodes() == inodesBefore - 3; })) << inodesBefore << " " << freeInodes();

  // The process's closes after the daemon's death reach no daemon.
  ASSERT_NO_FATAL_FAILURE(restartAfterKill([&] {
    endHolder();
    if (!point.empty())
      node->writeVar("etc/brix.cfg", configText() + "trigger " + point + " 1\n");
  }));
  // The destroyed files' blocks may wait in the frees the maps' sync of
  // once a minute gives back.
  Figures after;
  EXPECT_TRUE(blocksComeBack(start, &after))
      << "before " << start.text() << "\nafter  " << after.text() << allocDumps();
  ASSERT_EQ(settle(&after), "");
  EXPECT_TRUE(after.sameBlocks(start)) << "before " << start.text() << "\nafter  " << after.text();
  EXPECT_TRUE(eventually([&] { return freeInodes() == inodesBefore; })) << inodesBefore << " " << freeInodes();
  EXPECT_EQ(run("ls /brix/fs1").out, "");
  // Nothing is left marked for the daemon after this one: a mount again
  // shows the same.
  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  ASSERT_EQ(settle(&after), "");
  EXPECT_TRUE(after.sameBlocks(start)) << "before " << start.text() << "\nafter  " << after.text();
}

}  // namespace
