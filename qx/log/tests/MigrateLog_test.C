// The open log's replica set on disks that are regular files: dropping
// replicas after I/O errors, and migrating the log group with spare log
// files from the manager (an in-process one for this node).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/disk/Disk.h"
#include "qx/log/tests/logMgrDouble.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

const int kBlocks = 4;
const int kSectorsPerBlock = 8;

int nDiskFailedReports;

Errno countDiskFailed(StripeGroup *sgP, int count, const int *idx, const Errno *errs)
{
  nDiskFailedReports++;
  return markDisksDownForTest(sgP, count, idx, errs);
}

class MigrateLogTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    d.setUp();
    d.addThirdDisk();
    for (int i = 0; i < 3; i++)
      disk(i + 1)->failureGroupId = i + 1;
    d.sg->sgDesc.defaultMetadataReplicas = 2;
    nDiskFailedReports = 0;
    sgMgrRequests.diskFailed = countDiskFailed;
  }
  void TearDown() override
  {
    closeLog(d.sg, lf);
    d.tearDown();
  }

  SGDiskData *disk(int n) { return d.sg->sgDesc.diskDataPP[n - 1]; }

  // A log on the given disks, known to the manager as assigned, with some
  // records forced to disk.
  void openLogOn(std::vector<int> disks)
  {
    d.formatLog(kBlocks, disks);
    lf = openAppend(d.sg, d.logAddr(disks));
    ASSERT_NE(lf, nullptr);
    logMgrAssignLog(d.sg, d.logAddr(disks));
    int64_t last = 0;
    for (int i = 0; i < 12; i++)
      last = appendVar(lf, i, std::string(100 + i, static_cast<char>('a' + i)));
    ASSERT_EQ(forceTo(lf, last), E_OK);
  }
  void spareOn(int n)
  {
    d.formatLog(kBlocks, {n});
    ASSERT_EQ(logMgrAddSpare(d.sg, DiskAddr96(static_cast<uint32_t>(n), static_cast<uint64_t>(kLogStart))), E_OK);
  }
  // The disk numbers of the open log's replicas and of the manager's log
  // group.
  std::vector<int> logDisks() const
  {
    std::vector<int> v;
    for (int r = 0; r < lf->inodeAddr.nValidDiskAddrs; r++)
      v.push_back(lf->inodeAddr.extract(r).getDiskNum());
    return v;
  }
  std::vector<int> groupDisks() const
  {
    RepDiskAddr a = logMgrAssignedLogAddr(d.sg);
    std::vector<int> v;
    for (int r = 0; r < a.nValidDiskAddrs; r++)
      v.push_back(a.extract(r).getDiskNum());
    return v;
  }
  // Everything of a replica after its inode copy: the descriptors, both
  // partial slots and every data sector.
  std::string replicaBody(int n) const
  {
    return d.readSectors(n - 1, kLogStart + 1, kBlocks * kSectorsPerBlock - 1);
  }

  LogTestDisks d;
  LogFile *lf = nullptr;
};

TEST_F(MigrateLogTest, ReplicaOnADiskBeingEmptiedIsReplacedByAnExactCopy)
{
  openLogOn({1, 2});
  spareOn(3);
  ASSERT_NE(replicaBody(3), replicaBody(2));
  disk(2)->status = BeingEmptied;
  ASSERT_EQ(lf->migrate(), E_OK);
  EXPECT_EQ(logDisks(), (std::vector<int>{1, 3}));
  EXPECT_EQ(groupDisks(), (std::vector<int>{1, 3}));
  EXPECT_EQ(lf->nReplicas, 2);
  EXPECT_EQ(replicaBody(3), replicaBody(2));
  EXPECT_EQ(replicaBody(3), replicaBody(1));

  // The log goes on on the new replica set, and the new replica alone
  // replays every record.
  int64_t last = appendVar(lf, 99, "after the move");
  ASSERT_EQ(forceTo(lf, last), E_OK);
  EXPECT_EQ(replicaBody(3), replicaBody(1));
  closeLog(d.sg, lf);
  lf = nullptr;
  replayed.clear();
  ReplayResult rr = replayLog(d.sg, d.logAddr({3}), false);
  ASSERT_EQ(rr.openErr, E_OK);
  ASSERT_EQ(rr.recoverErr, E_OK);
  std::vector<ReplayedRecord> got = passRecords(2);
  ASSERT_EQ(got.size(), 13u);
  EXPECT_EQ(got.back().v, "after the move");
}

// A disk deleted as lost takes its log file out of the manager's list
// before the log moves: the spare asked for in its place is refused, the
// replica leaves the log and the group, and a spare is added instead.
TEST_F(MigrateLogTest, AReplicaWhoseFileTheManagerDroppedLeavesAndASpareTakesItsPlace)
{
  openLogOn({1, 2});
  spareOn(3);
  disk(2)->status = BeingDeletedP;
  disk(2)->availability = DiskUnavailable;
  ASSERT_EQ(logMgrDropFile(d.sg, lf->inodeAddr.extract(1)), E_OK);
  ASSERT_EQ(lf->migrate(), E_OK);
  EXPECT_EQ(logDisks(), (std::vector<int>{1, 3}));
  EXPECT_EQ(groupDisks(), (std::vector<int>{1, 3}));
  EXPECT_EQ(lf->nReplicas, 2);
  EXPECT_EQ(replicaBody(3), replicaBody(1));
}

TEST_F(MigrateLogTest, ReplicaSetFollowsFailureGroupsAndTheReplicaCount)
{
  struct Case
  {
    const char *name;
    int groupOfDisk2;
    int target;
    std::vector<int> wantLog;
    bool spareUsed;
  };
  const Case cases[] = {
    {"two replicas in one failure group: the second moves", 1, 2, {1, 3}, true},
    {"a surplus replica goes without a spare", 2, 1, {1}, false},
    {"a sound replica set stays", 2, 2, {1, 2}, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    disk(2)->failureGroupId = c.groupOfDisk2;
    d.sg->sgDesc.defaultMetadataReplicas = c.target;
    openLogOn({1, 2});
    spareOn(3);
    ASSERT_EQ(lf->migrate(), E_OK);
    EXPECT_EQ(logDisks(), c.wantLog);
    EXPECT_EQ(groupDisks(), c.wantLog);
    EXPECT_EQ(lf->nReplicas, static_cast<int>(c.wantLog.size()));
    if (c.wantLog.size() == 2 && c.wantLog[1] == 3)
    {
      EXPECT_EQ(replicaBody(3), replicaBody(1));
    }
    DiskAddr96 spare;
    ASSERT_EQ(d.sg->SGGetSpareLogFile(SpareMayCreate, *DiskAddr96::invalidDiskAddrP, &spare), E_OK);
    EXPECT_EQ(spare == *DiskAddr96::invalidDiskAddrP, c.spareUsed);
  }
}

TEST_F(MigrateLogTest, SpareOnAnUnavailableDiskJoinsUncopiedAndIsRebuiltLater)
{
  openLogOn({1, 2});
  spareOn(3);
  disk(2)->status = BeingEmptied;
  disk(3)->availability = DiskUnavailable;
  ASSERT_EQ(lf->migrate(), E_OK);
  EXPECT_EQ(logDisks(), (std::vector<int>{1}));
  EXPECT_EQ(groupDisks(), (std::vector<int>{1, 3}));
  EXPECT_NE(replicaBody(3), replicaBody(1));

  // More records while the spare's disk is down, then it recovers.
  int64_t last = appendVar(lf, 50, "while the disk was down");
  ASSERT_EQ(forceTo(lf, last), E_OK);
  disk(3)->availability = DiskRecovering;
  ASSERT_EQ(lf->migrate(), E_OK);
  EXPECT_EQ(logDisks(), (std::vector<int>{1, 3}));
  EXPECT_EQ(groupDisks(), (std::vector<int>{1, 3}));
  EXPECT_EQ(replicaBody(3), replicaBody(1));
}

TEST_F(MigrateLogTest, UnusableSpareIsGivenBack)
{
  // A spare whose inode copy is not a log file's.
  openLogOn({1, 2});
  d.writeSectors(2, kLogStart, std::string(512, '\0'));
  ASSERT_EQ(logMgrAddSpare(d.sg, DiskAddr96(3, static_cast<uint64_t>(kLogStart))), E_OK);
  disk(2)->status = BeingEmptied;
  EXPECT_EQ(lf->migrate(), E_INVAL);
  EXPECT_EQ(logDisks(), (std::vector<int>{1, 2}));
  EXPECT_EQ(groupDisks(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(lf->migrateStarted);
  DiskAddr96 spare;
  EXPECT_EQ(d.sg->SGGetSpareLogFile(SpareMayCreate, *DiskAddr96::invalidDiskAddrP, &spare), E_OK);
  EXPECT_EQ(spare.getDiskNum(), 3);
}

TEST_F(MigrateLogTest, SpareOnADiskThatFailsIsReportedAndJoinsUncopied)
{
  openLogOn({1, 2});
  spareOn(3);
  (void)d.disks[2]->devClose(0, 0);
  disk(2)->status = BeingEmptied;
  ASSERT_EQ(lf->migrate(), E_OK);
  EXPECT_EQ(nDiskFailedReports, 1);
  EXPECT_EQ(disk(3)->availability, DiskUnavailable);
  EXPECT_EQ(logDisks(), (std::vector<int>{1}));
  EXPECT_EQ(groupDisks(), (std::vector<int>{1, 3}));
}

TEST_F(MigrateLogTest, AReplicaDroppedAfterAnErrorLeavesTheGroupAndASpareTakesItsPlace)
{
  openLogOn({1, 2});
  spareOn(3);
  disk(2)->availability = DiskUnavailable;
  lf->mutex.acquire();
  ASSERT_EQ(lf->handleIOError(-1, E_DISK_UNAVAIL, LogFile::errLogWrite), E_OK);
  lf->mutex.release();
  ASSERT_EQ(logDisks(), (std::vector<int>{1}));
  disk(2)->status = BeingEmptied;
  ASSERT_EQ(lf->migrate(), E_OK);
  EXPECT_EQ(logDisks(), (std::vector<int>{1, 3}));
  EXPECT_EQ(groupDisks(), (std::vector<int>{1, 3}));
  EXPECT_EQ(replicaBody(3), replicaBody(1));
}

TEST_F(MigrateLogTest, AppendsGoOnWhileTheLogMigrates)
{
  openLogOn({1, 2});
  spareOn(3);
  disk(2)->status = BeingEmptied;
  LogFile *log = lf;
  Job writer([log] {
    for (int i = 0; i < 15; i++)
    {
      int64_t lsn = appendVar(log, 1000 + i, std::string(90, static_cast<char>('k' + i % 10)));
      EXPECT_EQ(forceTo(log, lsn), E_OK);
    }
  });
  ASSERT_NE(writer.start(), nullptr);
  EXPECT_EQ(lf->migrate(), E_OK);
  writer.done.wait();
  EXPECT_EQ(logDisks(), (std::vector<int>{1, 3}));
  closeLog(d.sg, lf);
  lf = nullptr;
  // The new replica alone holds every record, those appended during the
  // copy included.
  replayed.clear();
  ReplayResult rr = replayLog(d.sg, d.logAddr({3}), false);
  ASSERT_EQ(rr.recoverErr, E_OK);
  std::vector<ReplayedRecord> got = passRecords(2);
  ASSERT_EQ(got.size(), 27u);
  EXPECT_EQ(got.back().a, 1014);
}

TEST_F(MigrateLogTest, NoSpareKeepsWhatItCanAndFailsOnlyWithNothingKept)
{
  openLogOn({1, 2});
  // Disk 2 is being emptied and there is no spare: the replica is dropped,
  // the log goes on with one.
  disk(2)->status = BeingEmptied;
  ASSERT_EQ(lf->migrate(), E_OK);
  EXPECT_EQ(logDisks(), (std::vector<int>{1}));
  EXPECT_EQ(groupDisks(), (std::vector<int>{1}));
  // Its last disk too: nothing can be kept.
  disk(1)->status = BeingEmptied;
  EXPECT_EQ(lf->migrate(), E_NO_LOG_AVAIL);
  EXPECT_EQ(logDisks(), (std::vector<int>{1}));
  EXPECT_FALSE(lf->migrateStarted);
  EXPECT_FALSE(lf->migrateInProgress);
}

TEST_F(MigrateLogTest, WriteBehindGoesOnWithoutAReplicaWhoseDiskFailed)
{
  openLogOn({1, 2});
  (void)d.disks[1]->devClose(0, 0);
  int64_t last = 0;
  for (int i = 0; i < 40; i++)
    last = appendVar(lf, 100 + i, std::string(120, static_cast<char>('A' + i % 26)));
  ASSERT_EQ(forceTo(lf, last), E_OK);
  d.sg->waitExceptionsIdle();
  EXPECT_FALSE(d.sg->isPanicked());
  EXPECT_EQ(disk(2)->availability, DiskUnavailable);
  EXPECT_EQ(logDisks(), (std::vector<int>{1}));
  closeLog(d.sg, lf);
  lf = nullptr;
  replayed.clear();
  ReplayResult rr = replayLog(d.sg, d.logAddr({1}), false);
  ASSERT_EQ(rr.recoverErr, E_OK);
  std::vector<ReplayedRecord> got = passRecords(2);
  ASSERT_EQ(got.size(), 52u);
  EXPECT_EQ(got.back().a, 139);
}

TEST_F(MigrateLogTest, OpenForAppendGoesOnWithoutAReplicaWhoseDiskFailed)
{
  d.formatLog(kBlocks, {1, 2});
  (void)d.disks[0]->devClose(0, 0);
  lf = openAppend(d.sg, d.logAddr({1, 2}));
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(nDiskFailedReports, 1);
  EXPECT_EQ(disk(1)->availability, DiskUnavailable);
  EXPECT_EQ(logDisks(), (std::vector<int>{2}));
  EXPECT_EQ(lf->lfd0Addr.nValidDiskAddrs, 1);
  EXPECT_EQ(lf->extentTab[0].addr.extract(0).getDiskNum(), 2);
  int64_t last = appendVar(lf, 5, "one replica");
  ASSERT_EQ(forceTo(lf, last), E_OK);
  closeLog(d.sg, lf);
  lf = nullptr;
  replayed.clear();
  ReplayResult rr = replayLog(d.sg, d.logAddr({2}), false);
  ASSERT_EQ(rr.recoverErr, E_OK);
  ASSERT_EQ(passRecords(2).size(), 1u);

  // With every disk gone the open fails.
  d.formatLog(kBlocks, {2});
  (void)d.disks[1]->devClose(0, 0);
  auto *other = new LogFile();
  EXPECT_EQ(other->openForAppend(d.sg, 7, d.logAddr({1, 2}), 2, 4096), E_DISK_UNAVAIL);
  delete other;
}

TEST_F(MigrateLogTest, TheTailMovesOnWithoutAReplicaWhoseDiskFailed)
{
  openLogOn({1, 2});
  int64_t t0 = lf->getTail();
  (void)d.disks[1]->devClose(0, 0);
  ASSERT_EQ(lf->advanceLogTail(t0 + 2 * 512), E_OK);
  EXPECT_FALSE(d.sg->isPanicked());
  EXPECT_EQ(nDiskFailedReports, 1);
  EXPECT_EQ(logDisks(), (std::vector<int>{1}));
  EXPECT_EQ(lf->getTail(), t0 + 2 * 512);
  // The replica left carries the new tail in the copy written.
  std::string s = d.readSectors(0, kLogStart + 1, 2);
  int64_t tails[2] = {static_cast<int64_t>(LoadBe64(&s[32])), static_cast<int64_t>(LoadBe64(&s[512 + 32]))};
  EXPECT_TRUE(tails[0] == t0 + 2 * 512 || tails[1] == t0 + 2 * 512);
}

TEST_F(MigrateLogTest, OpenForAppendRebuildsAReplicaWhoseDiskIsRecovering)
{
  openLogOn({1, 2});
  closeLog(d.sg, lf);
  lf = nullptr;
  ReplayResult rr = replayLog(d.sg, d.logAddr({1, 2}), true);
  ASSERT_EQ(rr.markErr, E_OK);
  // Disk 2 is coming back and has missed a change of its replica.
  disk(2)->availability = DiskRecovering;
  d.writeSectors(1, kLogStart + 10, std::string(512, 'x'));
  lf = openAppend(d.sg, d.logAddr({1, 2}));
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(logDisks(), (std::vector<int>{1, 2}));
  EXPECT_EQ(lf->nReplicas, 2);
  EXPECT_EQ(replicaBody(2), replicaBody(1));
  int64_t last = appendVar(lf, 7, "both again");
  ASSERT_EQ(forceTo(lf, last), E_OK);
  EXPECT_EQ(replicaBody(2), replicaBody(1));
}

TEST_F(MigrateLogTest, IOErrorDropsOnlyReplicasOnUnavailableDisks)
{
  openLogOn({1, 2});
  lf->mutex.acquire();
  // Write-behind does not know the replica: nothing is reported, and with
  // every disk available nothing is dropped.
  EXPECT_EQ(lf->handleIOError(-1, E_DISK_UNAVAIL, LogFile::errLogWrite), E_OK);
  EXPECT_EQ(logDisks(), (std::vector<int>{1, 2}));
  // Other errors are given back as they are.
  EXPECT_EQ(lf->handleIOError(-1, E_IO, LogFile::errLogWrite), E_IO);
  disk(2)->availability = DiskUnavailable;
  EXPECT_EQ(lf->handleIOError(-1, E_DISK_UNAVAIL, LogFile::errLogWrite), E_OK);
  EXPECT_EQ(logDisks(), (std::vector<int>{1}));
  EXPECT_EQ(lf->nReplicas, 1);
  EXPECT_EQ(lf->lfd0Addr.nValidDiskAddrs, 1);
  EXPECT_EQ(lf->partialAddr[1].nValidDiskAddrs, 1);
  EXPECT_EQ(lf->extentTab[kBlocks - 1].addr.nValidDiskAddrs, 1);
  EXPECT_EQ(nDiskFailedReports, 0);
  // The last replica fails: its disk is reported, the replica stays.
  EXPECT_EQ(lf->handleIOError(0, E_IO, LogFile::errDescWrite), E_DISK_UNAVAIL);
  EXPECT_EQ(nDiskFailedReports, 1);
  EXPECT_EQ(disk(1)->availability, DiskUnavailable);
  EXPECT_EQ(logDisks(), (std::vector<int>{1}));
  lf->mutex.release();
  // The manager still records both replicas: dropping them is the log's
  // own business until the next migration.
  EXPECT_EQ(groupDisks(), (std::vector<int>{1, 2}));
}

TEST_F(MigrateLogTest, IOErrorOnAKnownReplicaReportsItsDiskAndDropsIt)
{
  openLogOn({1, 2});
  lf->mutex.acquire();
  EXPECT_EQ(lf->handleIOError(1, E_IO, LogFile::errDescRead), E_OK);
  EXPECT_EQ(nDiskFailedReports, 1);
  EXPECT_EQ(disk(2)->availability, DiskUnavailable);
  EXPECT_EQ(logDisks(), (std::vector<int>{1}));
  lf->mutex.release();
}

TEST_F(MigrateLogTest, InodeReadErrorTouchesOnlyTheInodeAddresses)
{
  openLogOn({1, 2});
  lf->mutex.acquire();
  disk(1)->availability = DiskUnavailable;
  EXPECT_EQ(lf->handleIOError(-1, E_DISK_UNAVAIL, LogFile::errInodeRead), E_OK);
  EXPECT_EQ(logDisks(), (std::vector<int>{2}));
  EXPECT_EQ(lf->lfd0Addr.nValidDiskAddrs, 2);
  EXPECT_EQ(lf->extentTab[0].addr.nValidDiskAddrs, 2);
  lf->mutex.release();
  // Put the lists back in step for the close.
  disk(1)->availability = DiskAvailable;
  lf->inodeAddr = d.logAddr({1, 2});
}

TEST_F(MigrateLogTest, PanickedFileSystemOrLostMountIsAPanic)
{
  openLogOn({1, 2});
  lf->mutex.acquire();
  EXPECT_EQ(lf->handleIOError(0, E_SG_MOUNT_LOST, LogFile::errDescWrite), E_PANIC);
  EXPECT_EQ(nDiskFailedReports, 0);
  EXPECT_EQ(logDisks(), (std::vector<int>{1, 2}));
  // A failed disk that cannot be reported panics the file system.
  sgMgrRequests.diskFailed = [](StripeGroup *, int, const int *, const Errno *) -> Errno { return E_IO; };
  EXPECT_EQ(lf->handleIOError(1, E_IO, LogFile::errDescWrite), E_PANIC);
  EXPECT_TRUE(d.sg->isPanicked());
  EXPECT_EQ(logDisks(), (std::vector<int>{1, 2}));
  // Once panicked, every error is the panic.
  EXPECT_EQ(lf->handleIOError(-1, E_DISK_UNAVAIL, LogFile::errLogWrite), E_PANIC);
  lf->mutex.release();
  d.sg->panicked = 0;
}

}  // namespace
