// The file data writes no flush made durable yet, over two disks that are
// regular files: which ones a failed flush lost (every copy on a disk
// whose flush failed before one covered it, also once that disk came
// back), the stamp a file with such a loss takes, and the file system's
// report of it to one sync.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "qx/disk/DiskSched.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/UnflushedWrites.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

const uint32_t kIno = 7;

class UnflushedWritesTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    resetSGServices();
    sgMgrRequests.diskFailed = markDisksDownForTest;
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    sg->sgDesc.longIOWarnLen = HiResTime();
    sg->useNsdServer = NsdAccessAsNeeded;
    for (int i = 0; i < 2; i++)
    {
      paths[i] = makeTempDisk(1 << 20);
      disks[i] = addTestDiskToSG(sg, i, paths[i], &err);
      ASSERT_EQ(err, E_OK);
    }
    buf = testBuffer(4096, 'u');
    ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  }
  void TearDown() override
  {
    for (int i = 0; i < 2; i++)
    {
      __atomic_store_n(&disks[i]->getSched()->flushFailed, 0, __ATOMIC_SEQ_CST);
      dropTestDisk(disks[i]);
      unlink(paths[i].c_str());
    }
    delete buf;
    delete sg;
  }
  // A block of file data written to each disk listed (indices), and noted.
  void write(uint32_t ino, const std::vector<int> &on)
  {
    RepDiskAddr rda;
    for (int i : on)
    {
      ASSERT_EQ(disks[i]->doIO(DiskWrite, i + 1, 64, 8, buf, btData, nullptr, nullptr, 0, 0, 1, 0, -1, 0), E_OK);
      rda.append(DiskAddr96(static_cast<uint32_t>(i + 1), 64));
    }
    UnflushedWrites::noteDataWrite(sg, ino, rda);
  }
  void failFlushOf(int i) { __atomic_store_n(&disks[i]->getSched()->flushFailed, 1, __ATOMIC_SEQ_CST); }
  uint64_t doneOn(int i) const { return disks[i]->getSched()->writesDoneCount(); }
  // What the dump prints of group gP.
  static std::string dumpOf(const StripeGroup *gP)
  {
    FILE *f = tmpfile();
    if (f == nullptr)
      return "(no temporary file)";
    FILE *was = dprintfSetDumpFile(f);
    UnflushedWrites::dump(gP);
    (void)dprintfSetDumpFile(was);
    std::string text;
    rewind(f);
    char piece[256];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, f)) > 0)
      text.append(piece, n);
    fclose(f);
    return text;
  }

  StripeGroup *sg = nullptr;
  std::string paths[2];
  Disk *disks[2] = {};
  Buffer *buf = nullptr;
};

// A write is lost when every copy's disk failed a flush before one
// covered it (and stays so once that disk came back); one copy made
// durable is enough.  The file with a loss keeps its stamp; the file
// system's next sync hears of it once; other files are left alone.
TEST_F(UnflushedWritesTest, AWriteIsLostOnlyWhenAFailedFlushTookEveryCopy)
{
  const struct
  {
    const char *name;
    std::vector<int> copies;
    bool flushedFirst;        // a flush covered the write before the failure
    std::vector<int> failing;  // disks whose flush fails after it
    bool cameBack;            // the failed disks are in use again since
    bool lost;
  } cases[] = {
    {"one copy, its disk's flush failed", {0}, false, {0}, false, true},
    {"one copy, flushed before the failure", {0}, true, {0}, false, false},
    {"one copy, its disk came back since", {0}, false, {0}, true, true},
    {"one copy, another disk failed", {1}, false, {0}, false, false},
    {"two copies, one disk failed", {0, 1}, false, {0}, false, false},
    {"two copies, both disks failed", {0, 1}, false, {0, 1}, false, true},
    {"two copies, both failed and came back", {0, 1}, false, {0, 1}, true, true},
  };
  uint32_t ino = kIno;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    ino++;
    write(ino, c.copies);
    write(ino + 1000, {1 - c.copies[0]});
    if (c.flushedFirst)
    {
      ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    }
    for (int i : c.failing)
      failFlushOf(i);
    (void)DiskSched::flushWrittenDisks();
    for (int i : c.failing)
      if (c.cameBack)
        disks[i]->getSched()->cameBack();
    const uint32_t stamp = UnflushedWrites::fileLossStamp(sg, ino);
    EXPECT_EQ(stamp != 0, c.lost);
    // The other file's one copy, on the other disk.
    bool otherLost = false;
    for (int i : c.failing)
      otherLost = otherLost || (i == 1 - c.copies[0] && !c.flushedFirst);
    EXPECT_EQ(UnflushedWrites::fileLossStamp(sg, ino + 1000) != 0, otherLost);
    // Found once, kept: the same stamp again, while the sync hears once.
    EXPECT_EQ(UnflushedWrites::fileLossStamp(sg, ino), stamp);
    EXPECT_EQ(UnflushedWrites::takeFileSystemLosses(sg), c.lost || otherLost);
    EXPECT_FALSE(UnflushedWrites::takeFileSystemLosses(sg));
    for (int i = 0; i < 2; i++)
    {
      if (!disks[i]->getSched()->leftOutOfFlushes())
        disks[i]->getSched()->cameBack();
    }
    ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    // A write after the disks are whole again is no loss.
    write(ino + 2000, c.copies);
    ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
    EXPECT_EQ(UnflushedWrites::fileLossStamp(sg, ino + 2000), 0u);
  }
}

// Written, flushed, then the disk's flush fails: nothing of the file was
// lost and its list is empty, so nothing stays listed for it.
TEST_F(UnflushedWritesTest, WritesAFlushCoveredLeaveTheList)
{
  write(kIno, {0});
  write(kIno + 1, {0, 1});
  EXPECT_EQ(UnflushedWrites::filesListed(sg), 2);
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  failFlushOf(0);
  UnflushedWrites::findLosses(sg);
  EXPECT_EQ(UnflushedWrites::filesListed(sg), 0);
  EXPECT_EQ(UnflushedWrites::fileLossStamp(sg, kIno), 0u);
  EXPECT_FALSE(UnflushedWrites::takeFileSystemLosses(sg));
}

// Once a disk came back from a failed flush, its lost spans are read to
// tell a write's fate; a flush of the devices, which holds the list of
// every disk across the host's flush, keeps no such reader (an fsync's
// look, a write's note pruning its file's list) waiting behind it.
TEST_F(UnflushedWritesTest, ALookAtWritesWaitsForNoDeviceFlushOnceADiskCameBack)
{
  write(kIno, {0});
  failFlushOf(0);
  (void)DiskSched::flushWrittenDisks();
  disks[0]->getSched()->cameBack();
  write(kIno + 1, {0});
  static std::atomic<bool> looked{false}, lookedDuringFlush{false};
  static std::atomic<uint32_t> stampSeen{1};
  static StripeGroup *group = nullptr;
  group = sg;
  looked = false;
  lookedDuringFlush = false;
  static Job *lookP = nullptr;
  Job look([] {
    stampSeen = UnflushedWrites::fileLossStamp(group, kIno + 1);
    looked = true;
  });
  lookP = &look;
  DiskSched::flushBeginP = [](const DiskSched *) {
    if (lookP == nullptr)
      return;
    lookP->start();
    lookP = nullptr;
    for (int i = 0; i < 20000 && !looked.load(); i++)
      usleep(1000);
    lookedDuringFlush = looked.load();
  };
  EXPECT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  DiskSched::flushBeginP = nullptr;
  const bool flushed = lookP == nullptr;
  lookP = nullptr;
  ASSERT_TRUE(flushed) << "no flush of the device was made";
  look.done.wait();
  EXPECT_TRUE(lookedDuringFlush.load());
  EXPECT_EQ(stampSeen.load(), 0u);
  EXPECT_NE(UnflushedWrites::fileLossStamp(sg, kIno), 0u);
}

// The dump's lines of a file system: its files in inode order, each with
// its stamp and each write's copies in disk order (a write naming the
// same disks in the other order is the same entry, its counts raised);
// a file whose loss was found keeps only its stamp, and the file system
// waits for its sync.  Another file system lists nothing.
TEST_F(UnflushedWritesTest, TheDumpListsEachFileWithItsStampAndEachWritesCopies)
{
  write(kIno, {1, 0});
  write(kIno, {0, 1});
  const uint64_t first0 = doneOn(0), first1 = doneOn(1);
  write(kIno + 1, {1});
  const uint64_t second1 = doneOn(1);
  const std::string pair =
    "      write: disk 0 up to " + std::to_string(first0) + " disk 1 up to " + std::to_string(first1) + "\n";
  EXPECT_EQ(dumpOf(sg), "  Unflushed data writes: files 2, loss for the next sync none, overflow stamp 0\n"
                        "    inode 7: writes 1, loss stamp 0\n" +
                          pair +
                          "    inode 8: writes 1, loss stamp 0\n"
                          "      write: disk 1 up to " +
                          std::to_string(second1) + "\n");
  failFlushOf(1);
  (void)DiskSched::flushWrittenDisks();
  const uint32_t stamp = UnflushedWrites::fileLossStamp(sg, kIno + 1);
  ASSERT_NE(stamp, 0u);
  EXPECT_EQ(dumpOf(sg), "  Unflushed data writes: files 2, loss for the next sync found, overflow stamp 0\n"
                        "    inode 7: writes 1, loss stamp 0\n" +
                          pair + "    inode 8: writes 0, loss stamp " + std::to_string(stamp) + "\n");
  const int other = 0;
  EXPECT_EQ(dumpOf(reinterpret_cast<const StripeGroup *>(&other)),
            "  Unflushed data writes: files 0, loss for the next sync none, overflow stamp 0\n");
}

}  // namespace
