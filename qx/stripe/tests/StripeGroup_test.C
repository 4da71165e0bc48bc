// The stripe group object and its replicated I/O over two disks that are
// regular files, with the disk layer as the daemon runs it
// (qx/disk/tests/diskTestSupport.h): which replica a read uses and when it
// goes on to the other, writes to every replica and what a failed or
// missing copy makes of them, damaged addresses, I/O suspension, the
// rediscovery of local access, and the object's own operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/disk/DiskIOHistory.h"
#include "qx/disk/DiskLock.h"
#include "qx/disk/DiskSched.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/disk/fserrlog.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

const int64_t kSector = 100;
std::vector<std::string> logLines;
int reports = 0;
std::vector<Errno> reportedErrs;

class StripeGroupIOTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    resetSGServices();
    nsdClientOps = {nsdOpenNone, nsdCloseNone, nsdDoIONone, getNsdInfoNone, nsdLookupNone};
    reports = 0;
    reportedErrs.clear();
    sgMgrRequests.diskFailed = [](StripeGroup *sgP, int count, const int *idx, const Errno *errs) -> Errno {
      reports++;
      reportedErrs.push_back(errs[0]);
      return markDisksDownForTest(sgP, count, idx, errs);
    };
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    sg->useNsdServer = NsdAccessAsNeeded;
    sg->sgDesc.longIOWarnLen = HiResTime();
    sg->sgDesc.diskAddrSize = 12;
    for (int i = 0; i < 2; i++)
    {
      paths[i] = makeTempDisk(1 << 20);
      disks[i] = addTestDiskToSG(sg, i, paths[i], &err);
      ASSERT_EQ(err, E_OK);
    }
    // Each disk holds its own pattern where the tests read.
    fillFile(0, kSector, 64, 0x11);
    fillFile(1, kSector, 64, 0x22);
  }
  void TearDown() override
  {
    for (int i = 0; i < 2; i++)
    {
      dropTestDisk(disks[i]);
      unlink(paths[i].c_str());
    }
    delete sg;
    resetSGServices();
  }

  SGDiskData *rec(int i) { return sg->sgDesc.diskDataPP[i]; }
  static RepDiskAddr rep(std::vector<int> diskNums, int64_t sector = kSector)
  {
    RepDiskAddr r;
    for (int dn : diskNums)
      r.append(DiskAddr96(static_cast<uint32_t>(dn), static_cast<uint64_t>(sector)));
    return r;
  }
  void fillFile(int i, int64_t sector, int n, int byte)
  {
    std::string bytes(static_cast<size_t>(n) * 512, static_cast<char>(byte));
    int fd = open(paths[i].c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), sector * 512), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  int fileByte(int i, int64_t sector)
  {
    unsigned char c = 0;
    int fd = open(paths[i].c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &c, 1, sector * 512), 1);
    close(fd);
    return c;
  }
  int reads(int i) { return disks[i]->getSched()->nReadsDone; }
  int writes(int i) { return disks[i]->getSched()->nWritesDone; }
  // The first byte read by a replicated read, or -1 on an error (in *errP).
  int readByte(const RepDiskAddr &r, Errno *errP, SGCheckRoutine check = nullptr)
  {
    Buffer *b = testBuffer(512, 0);
    *errP = sg->readRepDA(r, 1, b, 0, check, nullptr);
    int v = *errP == E_OK ? static_cast<unsigned char>(dataOf(b)[0]) : -1;
    delete b;
    return v;
  }
  Errno writeByte(const RepDiskAddr &r, int byte, int flags = 0)
  {
    Buffer *b = testBuffer(512, byte);
    Errno err = sg->writeRepDA(r, 1, b, flags);
    delete b;
    return err;
  }
  // Error-log entries of structure errors with this code, while f runs.
  int fsErrors(int code, const std::function<void()> &f)
  {
    logLines.clear();
    auto savedWrite = syslogWriteP;
    syslogWriteP = [](int, const char *line) {
      logLines.push_back(line);
      return 0;
    };
    int savedEnabled = shSeg()->errLogEnabled;
    shSeg()->errLogEnabled = 1;
    f();
    shSeg()->errLogEnabled = savedEnabled;
    syslogWriteP = savedWrite;
    int n = 0;
    std::string want = "Error code " + std::to_string(code) + ".";
    for (const std::string &l : logLines)
      n += l.find(want) != std::string::npos;
    return n;
  }

  StripeGroup *sg = nullptr;
  std::string paths[2];
  Disk *disks[2] = {};
};

TEST_F(StripeGroupIOTest, WriteReachesEveryReplicaAndReadUsesTheFirst)
{
  Errno err;
  EXPECT_EQ(writeByte(rep({1, 2}), 0x5A), E_OK);
  EXPECT_EQ(fileByte(0, kSector), 0x5A);
  EXPECT_EQ(fileByte(1, kSector), 0x5A);
  fillFile(1, kSector, 1, 0x22);
  EXPECT_EQ(readByte(rep({1, 2}), &err), 0x5A);
  EXPECT_EQ(reads(0), 1);
  EXPECT_EQ(reads(1), 0);
  // Every counted I/O has ended.
  EXPECT_EQ(sg->sgNormalIOCount, 0);
  // Single copies: in range, and a disk number outside the file system.
  Buffer *b = testBuffer(512, 0x77);
  EXPECT_EQ(sg->writeDA(DiskAddr96(2, 7), 1, b, 0), E_OK);
  EXPECT_EQ(fileByte(1, 7), 0x77);
  memset(dataOf(b), 0, 512);
  EXPECT_EQ(sg->readDA(DiskAddr96(2, 7), 1, b, 0), E_OK);
  EXPECT_EQ(static_cast<unsigned char>(dataOf(b)[0]), 0x77);
  EXPECT_EQ(fsErrors(109, [&] { EXPECT_EQ(sg->readDA(DiskAddr96(3, 7), 1, b, 0), E_VALIDATE); }), 1);
  delete b;

  // Direct I/O from memory outside the page pool: written to both copies,
  // read back from one.
  static char user[512];
  memset(user, 0x3C, sizeof user);
  EXPECT_EQ(sg->directioFSDA(rep({1, 2}, 9), 1, 0, 0, user, nullptr, -1, 0), E_OK);
  EXPECT_EQ(fileByte(0, 9), 0x3C);
  EXPECT_EQ(fileByte(1, 9), 0x3C);
  memset(user, 0, sizeof user);
  EXPECT_EQ(sg->directioFSDA(rep({1, 2}, 9), 1, 1, 0, user, nullptr, -1, 0), E_OK);
  EXPECT_EQ(user[511], 0x3C);
}

// A direct transfer's write of two replicas has both in flight together:
// the transfer of each, at the gate of the disks' direct descriptors,
// waits (up to 5 s) until the other has reached it too, and the most in
// flight at once is 2.  Both copies then hold the bytes.
TEST_F(StripeGroupIOTest, ADirectWritesTwoReplicasAreInFlightTogether)
{
  if (disks[0]->directFileHandle < 0 || disks[1]->directFileHandle < 0)
    GTEST_SKIP() << "the disk files' file system refuses direct I/O";
  static std::atomic<int> inFlight{0}, peak{0}, entered{0};
  inFlight = 0;
  peak = 0;
  entered = 0;
  DiskSched::directTransferGateP = [](const MBDoDiskIOParms *) {
    const int now = ++inFlight;
    ++entered;
    for (int was = peak.load(); now > was && !peak.compare_exchange_weak(was, now);)
    {
    }
    for (int i = 0; i < 5000 && entered.load() < 2; i++)
      usleep(1000);
    --inFlight;
    return 0;
  };
  void *user = aligned_alloc(4096, 4096);
  ASSERT_NE(user, nullptr);
  memset(user, 0x5A, 4096);
  const Errno err = sg->directioFSDA(rep({1, 2}, 16), 8, 0, 0, static_cast<char *>(user), nullptr, -1, 0);
  DiskSched::directTransferGateP = nullptr;
  free(user);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(fileByte(0, 16), 0x5A);
  EXPECT_EQ(fileByte(1, 23), 0x5A);
}

// Which replica a read uses for the availability of the two disks, and
// the result when none qualifies.
TEST_F(StripeGroupIOTest, ReadChoosesByAvailabilityAndFailureVersion)
{
  struct Case
  {
    int avail0, fcv0, status0, avail1, fcv1, status1;
    int byte;  // the data read, or -1
    Errno err;
    int reads0, reads1;
  } cases[] = {
    {DiskUnavailable, 0, InUse, DiskAvailable, 0, InUse, 0x22, E_OK, 0, 1},
    {DiskRecovering, 5, InUse, DiskRecovering, 7, InUse, 0x22, E_OK, 0, 1},
    {DiskRecovering, 9, InUse, DiskRecovering, 7, InUse, 0x11, E_OK, 1, 0},
    {DiskRecovering, 9, InUse, DiskUnavailable, 12, InUse, -1, E_NO_REPLICA, 0, 0},
    {DiskUnavailable, 0, InUse, DiskUnavailable, 0, InUse, -1, E_NO_REPLICA, 0, 0},
    {DiskUnavailable, 0, BeingDeletedP, DiskUnavailable, 0, ReferencesBeingRemoved, -1, E_DATA_LOST, 0, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "availability " << c.avail0 << "/" << c.avail1 << " fcv " << c.fcv0 << "/"
                                    << c.fcv1);
    rec(0)->availability = c.avail0;
    rec(0)->failureConfigVersion = c.fcv0;
    rec(0)->status = c.status0;
    rec(1)->availability = c.avail1;
    rec(1)->failureConfigVersion = c.fcv1;
    rec(1)->status = c.status1;
    int r0 = reads(0), r1 = reads(1);
    Errno err;
    EXPECT_EQ(readByte(rep({1, 2}), &err), c.byte);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(reads(0) - r0, c.reads0);
    EXPECT_EQ(reads(1) - r1, c.reads1);
  }
  EXPECT_EQ(reports, 0);
}

TEST_F(StripeGroupIOTest, ReadGoesOnToTheOtherReplicaAfterAnErrorOrARefusal)
{
  Errno err;
  // An I/O error on the first copy; the disk answers the recovery's test
  // read, so it stays in use and nothing is reported.
  TriggerPoint::arm(disks[0]->diskSpecErrorName, 1);
  EXPECT_EQ(readByte(rep({1, 2}), &err), 0x22);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(rec(0)->availability, DiskAvailable);
  EXPECT_EQ(reports, 0);

  // A check routine that refuses the first copy: one entry 108, the second
  // copy is returned.
  SGCheckRoutine refuse11 = [](char *dataP, void *) -> Errno {
    return static_cast<unsigned char>(dataP[0]) == 0x11 ? E_VALIDATE : E_OK;
  };
  EXPECT_EQ(fsErrors(108, [&] { EXPECT_EQ(readByte(rep({1, 2}), &err, refuse11), 0x22); }), 1);
  // Both refused: the check's result.
  SGCheckRoutine refuseAll = [](char *, void *) -> Errno { return E_VALIDATE; };
  EXPECT_EQ(fsErrors(108, [&] { EXPECT_EQ(readByte(rep({1, 2}), &err, refuseAll), -1); }), 2);
  EXPECT_EQ(err, E_VALIDATE);

  // A replica naming a disk outside the file system: entry 109, then the
  // other copy; alone it is 214.
  EXPECT_EQ(fsErrors(109, [&] { EXPECT_EQ(readByte(rep({9, 2}), &err), 0x22); }), 1);
  EXPECT_EQ(fsErrors(109, [&] { EXPECT_EQ(readByte(rep({9}), &err), -1); }), 1);
  EXPECT_EQ(err, E_VALIDATE);
}

TEST_F(StripeGroupIOTest, DamagedAddressesAreRefusedWithoutIO)
{
  Errno err;
  RepDiskAddr broken;
  broken.setBroken();
  RepDiskAddr ditto;
  ditto.setDITTO();
  EXPECT_EQ(readByte(broken, &err), -1);
  EXPECT_EQ(err, E_DATA_LOST);
  EXPECT_EQ(readByte(ditto, &err), -1);
  EXPECT_EQ(err, E_DATA_LOST);
  EXPECT_EQ(writeByte(broken, 1), E_NO_REPLICA);
  // A write with a replica outside the file system issues nothing.
  EXPECT_EQ(fsErrors(109, [&] { EXPECT_EQ(writeByte(rep({1, 9}), 1), E_NO_REPLICA); }), 1);
  EXPECT_EQ(fsErrors(109, [&] { EXPECT_EQ(writeByte(rep({9}), 1), E_VALIDATE); }), 1);
  EXPECT_EQ(writes(0) + writes(1), 0);
  EXPECT_EQ(reads(0) + reads(1), 0);
  // What only a caller's programming error passes.
  Buffer *b = testBuffer(1024);
  EXPECT_DEATH((void)sg->readRepDA(rep({1}), 1, b, RIO_ERROR_PATH, nullptr, nullptr), "ioFlags & 0x01");
  EXPECT_DEATH((void)sg->writeRepDA(rep({1}), 1, b, RIO_ERROR_PATH), "ioFlags & 0x01");
  EXPECT_DEATH((void)sg->readRepDAExt(rep({1}), 1, b, 0, 100, -1, 0, nullptr, nullptr), "ioBufOffset % 512 == 0");
  EXPECT_DEATH((void)sg->readRepDA(rep({1}), 4, b, 0, nullptr, nullptr), "getDataLen");
  delete b;
  // Metadata read without naming its verifier.
  Buffer *m = newBuffer(512, btMetadata, FIRST_STEALABLE_FUNCTION, nullptr, 0, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_DEATH((void)sg->readRepDA(rep({1}), 1, m, 0, nullptr, nullptr), "checkP != nullptr");
  delete m;
}

TEST_F(StripeGroupIOTest, WriteWithAnUnavailableDiskWaitsForTheDescriptorAndMissesACopy)
{
  rec(0)->availability = DiskUnavailable;
  sg->descUpdateFlags = SG_DESC_UPDATE_PENDING;
  Errno err = E_OK;
  Job writer([&] { err = writeByte(rep({1, 2}), 0x66); });
  ASSERT_NE(writer.start(), nullptr);
  // The copy is written, then the write waits for the pending change.
  ASSERT_TRUE(eventually([&] { return writes(1) == 1; }));
  EXPECT_EQ(fileByte(1, kSector), 0x66);
  sg->descMutex.acquire();
  sg->descUpdateFlags = 0;
  sg->descUpdateCond.broadcast(E_OK);
  sg->descMutex.release();
  writer.done.wait();
  EXPECT_EQ(err, E_DISK_UNAVAIL);
  EXPECT_EQ(writes(0), 0);
  EXPECT_EQ(reports, 0);

  // Both disks unavailable: nothing to write.
  rec(1)->availability = DiskUnavailable;
  EXPECT_EQ(writeByte(rep({1, 2}), 0x67), E_NO_REPLICA);
  EXPECT_EQ(writes(1), 1);
}

TEST_F(StripeGroupIOTest, WriteErrorOnOneCopyTakesItsDiskDownOnce)
{
  // diskSpecError: the disk answers the scheduler's test read, so the copy
  // fails with 5 and the replicated write reports it.
  TriggerPoint::arm(disks[0]->diskSpecErrorName, 1);
  EXPECT_EQ(writeByte(rep({1, 2}), 0x44), E_DISK_UNAVAIL);
  EXPECT_EQ(reports, 1);
  ASSERT_EQ(reportedErrs.size(), 1u);
  EXPECT_EQ(reportedErrs[0], E_IO);
  EXPECT_EQ(rec(0)->availability, DiskUnavailable);
  EXPECT_EQ(fileByte(1, kSector), 0x44);

  // diskError: the test read fails too, the scheduler reports the disk
  // itself and the write makes no second report.
  rec(0)->availability = DiskAvailable;
  reports = 0;
  TriggerPoint::arm(disks[0]->diskErrorName, 0);
  EXPECT_EQ(writeByte(rep({1, 2}), 0x45), E_DISK_UNAVAIL);
  TriggerPoint::arm(disks[0]->diskErrorName, -1);
  EXPECT_EQ(reports, 1);

  // A report that fails panics the file system with reason 218.
  rec(0)->availability = DiskAvailable;
  sgMgrRequests.diskFailed = [](StripeGroup *, int, const int *, const Errno *) -> Errno { return E_IO; };
  TriggerPoint::arm(disks[0]->diskSpecErrorName, 1);
  EXPECT_EQ(writeByte(rep({1, 2}), 0x46), E_PANIC);
  EXPECT_TRUE(sg->isPanicked());
  EXPECT_EQ(sg->panicReason, E_NO_REPLICA);
  // Panicked: usable copies are not touched any more.
  Errno err;
  EXPECT_EQ(readByte(rep({2}), &err), -1);
  EXPECT_EQ(err, E_PANIC);
}

TEST_F(StripeGroupIOTest, ShortDataReadsCutOnlyDataTransfers)
{
  const int n = 64;
  TriggerPoint::arm("shortDataReads", 0);
  Buffer *b = testBuffer(n * 512, 0x55);
  EXPECT_EQ(sg->readRepDA(rep({2}), n, b, 0, nullptr, nullptr), E_OK);
  EXPECT_EQ(static_cast<unsigned char>(dataOf(b)[16 * 512 - 1]), 0x22);
  EXPECT_EQ(static_cast<unsigned char>(dataOf(b)[16 * 512]), 0x55);
  Buffer *m = newBuffer(n * 512, btMetadata, FIRST_STEALABLE_FUNCTION, nullptr, 0, 0);
  ASSERT_NE(m, nullptr);
  memset(dataOf(m), 0x55, n * 512);
  SGCheckRoutine acceptAll = [](char *, void *) -> Errno { return E_OK; };
  EXPECT_EQ(sg->readRepDA(rep({2}), n, m, 0, acceptAll, nullptr), E_OK);
  EXPECT_EQ(static_cast<unsigned char>(dataOf(m)[n * 512 - 1]), 0x22);
  TriggerPoint::arm("shortDataReads", -1);
  delete b;
  delete m;
}

TEST_F(StripeGroupIOTest, SuspendWaitsForNormalIOAndLeavesBenchmarkIOAlone)
{
  sg->sgIOBegin(SG_IO_NORMAL);  // a normal I/O in flight
  bool suspended = false;
  Job suspender([&] {
    EXPECT_EQ(sg->suspendIO(SG_IO_NORMAL), E_OK);
    suspended = true;
  });
  ASSERT_NE(suspender.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return (sg->ioSuspendFlags & SG_IO_NORMAL) != 0; }));
  // Benchmark I/O goes on while normal I/O is suspended.
  Errno err;
  Buffer *b = testBuffer(512);
  EXPECT_EQ(sg->readRepDA(rep({2}), 1, b, RIO_BENCH, nullptr, nullptr), E_OK);
  delete b;
  EXPECT_FALSE(suspended);
  sg->sgIOEnd(SG_IO_NORMAL);
  suspender.done.wait();
  EXPECT_TRUE(suspended);
  // A new normal I/O waits until the suspension ends.
  Job reader([&] { EXPECT_EQ(readByte(rep({2}), &err), 0x22); });
  ASSERT_NE(reader.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return sg->ioSuspendCond.waitCount > 0; }));
  EXPECT_EQ(reads(1), 1);
  sg->resumeIO(SG_IO_NORMAL);
  reader.done.wait();
  EXPECT_EQ(reads(1), 2);
}

// ---- Rediscovery of local access

std::vector<std::string> opened;
Latch *firstOpenGate = nullptr;
Latch *firstOpenSeen = nullptr;
NsdClientDisk fakeClient;

Errno countingNsdOpen(ClusterConfiguration *, const char *name, int, NsdClientDisk **clientPP)
{
  opened.push_back(name);
  if (opened.size() == 1 && firstOpenGate != nullptr)
  {
    firstOpenSeen->open();
    firstOpenGate->wait();
  }
  *clientPP = &fakeClient;
  return E_OK;
}

class RediscoveryTest : public StripeGroupIOTest
{
 protected:
  void SetUp() override
  {
    StripeGroupIOTest::SetUp();
    opened.clear();
    firstOpenGate = firstOpenSeen = nullptr;
    nsdClientOps.nsdOpen = countingNsdOpen;
    // Both disks look served through their NSD server; only disk 0 was
    // switched there by a local I/O error.
    for (int i = 0; i < 2; i++)
    {
      disks[i]->dtype = dtNsd;
      disks[i]->lanAttached = 1;
      disks[i]->nsdClientP = &fakeClient;
    }
    disks[0]->lclAccessLost = 1;
  }
  void TearDown() override
  {
    for (Disk *d : disks)
    {
      d->nsdClientP = nullptr;
      d->lanAttached = 0;
      d->dtype = dtFile;
    }
    StripeGroupIOTest::TearDown();
  }
  void waitIdle()
  {
    ASSERT_TRUE(eventually([&] {
      sg->discoveryMutex.acquire();
      bool idle = !sg->rediscoveryRunning;
      sg->discoveryMutex.release();
      return idle;
    }));
  }
};

TEST_F(RediscoveryTest, UnforcedPassesWaitForTheIntervalForcedOnesDoNot)
{
  EXPECT_TRUE(sg->lclAccessRetryDue());
  sg->reDiscoverLocalAccessThread(0);
  waitIdle();
  EXPECT_EQ(opened, std::vector<std::string>({paths[0]}));
  EXPECT_FALSE(sg->lclAccessRetryDue());
  sg->reDiscoverLocalAccessThread(0);
  waitIdle();
  EXPECT_EQ(opened.size(), 1u);
  // Forced: at once, every disk served remotely.
  sg->reDiscoverLocalAccessThread(1);
  waitIdle();
  EXPECT_EQ(opened, std::vector<std::string>({paths[0], paths[0], paths[1]}));
  EXPECT_EQ(sg->rediscoveryForced, 0);
  // "always": never.
  sg->useNsdServer = NsdAccessAlways;
  sg->reDiscoverLocalAccessThread(1);
  waitIdle();
  EXPECT_EQ(opened.size(), 3u);
}

// The disk scheduler asks through its hooks, which reach the same pass.
TEST_F(RediscoveryTest, TheDiskSchedulersHooksReachTheStripeGroup)
{
  ASSERT_NE(DiskSched::sgLclAccessRetryDueHookP, nullptr);
  ASSERT_NE(DiskSched::sgReDiscoverLocalAccessHookP, nullptr);
  EXPECT_TRUE(DiskSched::sgLclAccessRetryDueHookP(sg));
  DiskSched::sgReDiscoverLocalAccessHookP(sg);
  waitIdle();
  EXPECT_EQ(opened, std::vector<std::string>({paths[0]}));
  EXPECT_FALSE(DiskSched::sgLclAccessRetryDueHookP(sg));
}

TEST_F(RediscoveryTest, ForcedRequestDuringAnUnforcedPassRestartsItAtDiskZero)
{
  Latch gate, seen;
  firstOpenGate = &gate;
  firstOpenSeen = &seen;
  sg->reDiscoverLocalAccessThread(0);
  seen.wait();
  sg->reDiscoverLocalAccessThread(1);  // running: only asks for a forced pass
  gate.open();
  waitIdle();
  EXPECT_EQ(opened, std::vector<std::string>({paths[0], paths[0], paths[1]}));
  EXPECT_EQ(sg->rediscoveryForced, 0);
}

// A disk whose local device another cluster's node holds stays on its
// server; once that hold ends, a pass reaches the device itself.
TEST_F(RediscoveryTest, LocalAccessWaitsUntilNoOtherClusterHoldsTheDevice)
{
  const std::string local = makeTempDisk(1 << 20);
  fakeClient.localServer = 1;
  snprintf(fakeClient.localDevName, sizeof fakeClient.localDevName, "%s", local.c_str());
  for (Disk *d : disks)
  {
    close(d->fileHandle);
    d->fileHandle = 0;  // served: no local descriptor
  }
  int fd = open(local.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int otherCluster = 0;
  DiskLockHolder h;
  ASSERT_EQ(DiskLock::hold(fd, local.c_str(), {false, myClusterId + 1}, &otherCluster, &h), E_OK);
  close(fd);
  sg->reDiscoverLocalAccessThread(1);
  waitIdle();
  EXPECT_EQ(disks[0]->lanAttached, 1);
  EXPECT_EQ(disks[0]->fileHandle, 0);

  DiskLock::releaseAll(&otherCluster);
  sg->reDiscoverLocalAccessThread(1);
  waitIdle();
  EXPECT_EQ(disks[0]->lanAttached, 0);
  EXPECT_GT(disks[0]->fileHandle, 2);
  fakeClient.localServer = 0;
  fakeClient.localDevName[0] = '\0';
  unlink(local.c_str());
}

// ---- The object

// The descriptor I/O buffers come from the page pool at start, never
// stolen; without a pool the start fails with "no memory".
TEST_F(StripeGroupIOTest, InitTakesTheDescriptorBuffersFromThePagePool)
{
  PageAllocator *savedPool = PagePoolP;
  PagePoolP = nullptr;
  EXPECT_EQ(StripeGroupDesc::init(), E_NOMEM);
  PagePoolP = savedPool;

  ASSERT_EQ(StripeGroupDesc::init(), E_OK);
  struct Case
  {
    Buffer *bufP;
    uint32_t type;
    int bytes;
    ThMutex *mutexP;
    int mutexName;
  } cases[] = {
    {StripeGroupDesc::DescIoBufferP, btSgDesc, maxSGDescIOBufSize, &StripeGroupDesc::DescIoMutex, 105},
    {StripeGroupDesc::errIoBufferP, btDiskDesc, 4096, &StripeGroupDesc::errIoMutex, 177},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.mutexName);
    ASSERT_NE(c.bufP, nullptr);
    EXPECT_EQ(c.bufP->getBufferType(), c.type);
    EXPECT_EQ(c.bufP->getDataLen(), c.bytes);
    EXPECT_EQ(c.bufP->getOnQueue(), Buffer::onNoStealQueue);
    EXPECT_EQ(static_cast<int>(c.mutexP->mutexName), c.mutexName);
    c.mutexP->acquire();
    c.mutexP->release();
    PagePoolP->release(c.bufP, 0);
  }
  StripeGroupDesc::DescIoBufferP = StripeGroupDesc::errIoBufferP = nullptr;
}

// The descriptor's per-disk, snapshot and pool records and their names are
// blocks of the segment's long-lived pool, under the descriptor's tag.
TEST_F(StripeGroupIOTest, DescriptorRecordsAreBlocksOfTheSegmentsLongLivedPool)
{
  ASSERT_NE(shSeg(), nullptr);
  MemoryPool &pool = shSeg()->unpinnedMallocPool;
  int allocs = pool.nAllocs;
  int frees = pool.nFrees;
  auto *p = static_cast<char *>(sgSharedAlloc(sizeof(SGDiskData)));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pool.nAllocs, allocs + 1);
  auto *hdr = reinterpret_cast<MemBlockHeader *>(p) - 1;
  EXPECT_STREQ(static_cast<const char *>(sxPtr(hdr->tag)), "SGDesc");
  EXPECT_EQ(hdr->size, static_cast<int32_t>(sizeof(SGDiskData)));
  sgSharedFree(p);
  EXPECT_EQ(pool.nFrees, frees + 1);
}

TEST_F(StripeGroupIOTest, ConstructorDefaultsAndNames)
{
  EXPECT_STREQ(sg->nameP.get(), "fs1");
  EXPECT_STREQ(sg->fullNameP.get(), ":fs1");
  EXPECT_STREQ(sg->getFullName(), "fs1");
  EXPECT_EQ(sg->getDevId(), 0xFFFFFFFFu);
  EXPECT_EQ(sg->snapDirLatestId, -1);
  EXPECT_EQ(sg->snapDirLatestMountId, -1);
  EXPECT_EQ(sg->aclEnabled + sg->xattrEnabled + sg->approxMtime + sg->fenceIncomplete, 4);
  EXPECT_EQ(sg->nFreeSpaceDiskChanges, 1);
  EXPECT_EQ(sg->policyFileVersion, 1);
  EXPECT_EQ(sg->metaAllocMaxFree, 8);
  EXPECT_EQ(sg->dataAllocMaxFree, maxFilesToCache / 10);
  EXPECT_EQ(sg->openFileCacheCharge, 512);
  EXPECT_DOUBLE_EQ(sg->estFullBlockReadTime, 0.05);
  EXPECT_DOUBLE_EQ(sg->estMaxDiskThroughput, maxMBpS * 1e6);
  EXPECT_EQ(sg->lastLclAccessDiscovery, (TickTime{0xFFFFFFFFu, 0x7FFFFFFFu}));
  EXPECT_EQ(sg->sgDesc.subblockSize, 8192);
  EXPECT_EQ(sg->sgDesc.subblocksPerFullBlock, 32);
  EXPECT_EQ(sg->sgDesc.indirectBlockSize, 16384);
  EXPECT_EQ(sg->sgDesc.stripeMethod, 1);
  EXPECT_EQ(sg->sgDesc.avgFileSize, -1);

  // A named home cluster: "cluster:name"; a remote one prints it.
  ClusterConfiguration cc(1, 77);
  char *cn = static_cast<char *>(sgSharedAlloc(8));
  strcpy(cn, "c1");
  cc.clusterName = cn;
  Errno err = E_OK;
  auto *other = new StripeGroup("fs2", &cc, &err);
  EXPECT_EQ(err, E_OK);
  EXPECT_STREQ(other->getFullName(), "c1:fs2");
  // The layers under the stripe group name it the same way.
  EXPECT_STREQ(sgErrLogName(other), "c1:fs2");
  EXPECT_EQ(sgErrLogName(nullptr), nullptr);
  // Node panic counts: none for a reserved address or one beyond the table.
  EXPECT_EQ(other->getNodeFailurePlusSGPanicCount(NodeAddr(-2)), 0);
  EXPECT_EQ(other->getNodeFailurePlusSGPanicCount(NodeAddr((1 << 24) | 5000)), 0);
  delete other;
  cc.clusterName = nullptr;
  sgSharedFree(cn);

  // Disks by name, and a new name for disk 1 in its object and record.
  EXPECT_EQ(sg->getDiskIndex(paths[1].c_str()), 1);
  EXPECT_EQ(sg->getDiskIndex("nothing"), -1);
  EXPECT_EQ(sg->setDiskName(1, "d2"), E_OK);
  EXPECT_EQ(sg->getDiskIndex("d2"), 1);
  EXPECT_STREQ(rec(1)->devNameHintP, "d2");
  EXPECT_EQ(sg->setDiskName(1, paths[1].c_str()), E_OK);
}

TEST_F(StripeGroupIOTest, FullBlockEstimatesAverageTheAvailableDataDisks)
{
  double r = 0, w = 0;
  sg->updateFullBlockIOTimeEstimates(&r, &w);
  EXPECT_DOUBLE_EQ(r, 0.05);  // no disk has an estimate yet
  EXPECT_DOUBLE_EQ(w, 0.05);
  DiskSched *s0 = disks[0]->getSched(), *s1 = disks[1]->getSched();
  s0->nFullBlockReads = 2;
  s0->fullBlockReadTime = 300000000;  // 0.15 s each
  s1->nFullBlockReads = 1;
  s1->fullBlockReadTime = 250000000;  // 0.25 s
  s1->nFullBlockWrites = 1;
  s1->fullBlockWriteTime = 450000000;
  sg->updateFullBlockIOTimeEstimates(&r, &w);
  EXPECT_DOUBLE_EQ(r, (0.2 + 0.05) / 2);
  EXPECT_DOUBLE_EQ(w, (0.45 + 0.05) / 2);
  // An unavailable disk does not count.
  rec(1)->availability = DiskUnavailable;
  s1->nFullBlockReads = 1;
  s1->fullBlockReadTime = 900000000;
  sg->updateFullBlockIOTimeEstimates(&r, &w);
  EXPECT_DOUBLE_EQ(r, (0.2 + 0.05) / 2);
}

TEST_F(StripeGroupIOTest, UseCountsByThreadAndMessageHandler)
{
  TrackSGUseCount &t = sg->useCountTrack;
  const int handler = FirstMsgHandlerThread + (3 | 7 << 8);  // service 3, type 7
  t.add2th(TestThreadName, 2);
  t.add2th(handler, 1);
  EXPECT_EQ(t.getThCount(TestThreadName), 2);
  EXPECT_EQ(TrackSGUseCount::slotOf(handler), 288 + 3 * 36 + 7);
  EXPECT_EQ(t.getThCount(handler), 1);
  std::string out = capturedOutput([&] { t.dump(); });
  char name[ThreadNameBufLen];
  EXPECT_NE(out.find(std::string("    ") + ThreadName2String(TestThreadName, name) + " 2\n"), std::string::npos)
    << out;
  EXPECT_NE(out.find(std::string("    ") + qxcMsgName(3, 7) + " 1\n"), std::string::npos) << out;
  t.add2th(TestThreadName, INT16_MAX);  // wraps
  EXPECT_EQ(t.getThCount(TestThreadName), INT16_MIN + 1);
  // Moving a use to another thread name.
  sg->xferUseCount(handler);
  EXPECT_EQ(sg->getThUseCount(handler), 2);
  sg->sgIOBegin(SG_IO_BENCH);
  std::string state = capturedOutput([&] { sg->dump(); });
  sg->sgIOEnd(SG_IO_BENCH);
  EXPECT_NE(state.find("normal/benchmark I/Os suspended 0/0 pending I/Os 0/1\n"), std::string::npos) << state;
  EXPECT_NE(state.find("  Use count contribution by thread type:\n"), std::string::npos) << state;
  EXPECT_NE(state.find("    uid "), std::string::npos) << state;
  EXPECT_DEATH(t.add2th(FirstMsgHandlerThread + 20, 1), "svcNo < 20");
  EXPECT_DEATH(t.add2th(FirstMsgHandlerThread + (36 << 8), 1), "msgType < 36");
  // A use taken while the home cluster is not in use.
  EXPECT_DEATH(sg->incrUseCount(), "homeClusterP->getCCUseCount\\(\\) > 0");
}

TEST_F(StripeGroupIOTest, FluxarExportStartsTheControllerOnce)
{
  EXPECT_EQ(sg->setFluxarExport(1), E_OK);
  sanMdcConfig *first = sg->sanMdcConfigP.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(sg->setFluxarExport(1), E_OK);
  EXPECT_EQ(sg->sanMdcConfigP.get(), first);
  EXPECT_EQ(sg->startFluxarMdc(), 56);
  EXPECT_EQ(sg->sanMdcConfigP.get(), first);
  EXPECT_EQ(sg->FluxarExport, 1);
  EXPECT_EQ(sg->isFluxarActive(), 0);
  EXPECT_DEATH((void)sg->setFluxarExport(0), "FluxarExport == false");
}

}  // namespace

// Disk descriptor entries against this file system's disks: a disk that
// must exist takes its values from the file system and the entry's fields
// override them; slots not in use do not count.
TEST_F(StripeGroupIOTest, DiskDescriptorsAgainstTheFileSystemsDisks)
{
  ASSERT_EQ(sg->setDiskName(0, "d1"), E_OK);
  ASSERT_EQ(sg->setDiskName(1, "d2"), E_OK);
  rec(0)->pSectorSize = 4096;
  rec(0)->failureGroupId = 3;
  rec(0)->holdsMetadata = 0;
  rec(1)->status = NotInUse;
  CmdToolPeer tool;
  std::string said;
  auto heard = [&]() -> const std::string & {
    said += tool.text();
    return said;
  };

  Errno err = -1;
  ParsedDiskDescEntry e(tool.fd(), 0, sg, "/dev/d1:::7", false, true, &err, QX_DISK_DESCRIPTOR);
  EXPECT_EQ(err, E_OK) << heard();
  EXPECT_EQ(e.diskIndex, 0);
  EXPECT_EQ(e.sectorSize, 4096);
  EXPECT_EQ(e.failureGroup, 7);
  EXPECT_EQ(e.hasMetadata, 0);
  EXPECT_EQ(e.hasData, 1);
  EXPECT_STREQ(e.driverType, "disk");

  ParsedDiskDescEntry exists(tool.fd(), 0, sg, "d1", true, false, &err, QX_DISK_DESCRIPTOR);
  EXPECT_EQ(err, E_INVAL);
  EXPECT_EQ(heard(), "Disk name d1 already in file system.\n");
  heard();
  said.clear();
  ParsedDiskDescEntry unused(tool.fd(), 0, sg, "d2", false, true, &err, QX_DISK_DESCRIPTOR);
  EXPECT_EQ(err, E_INVAL);
  EXPECT_EQ(heard(), "Disk 'd2' is incorrect.\n");
  heard();
  said.clear();
  ParsedDiskDescEntry fresh(tool.fd(), 0, sg, "d2", true, false, &err, QX_DISK_DESCRIPTOR);
  EXPECT_EQ(err, E_OK) << heard();

  // Storage pools from format version 901 on.
  sg->sgDesc.curFmtVersion = 900;
  ParsedDiskDescEntry old(tool.fd(), 0, sg, "d3:::::1:data", true, false, &err, QX_DISK_DESCRIPTOR);
  EXPECT_EQ(err, E_INVAL);
  EXPECT_EQ(heard(), "Disk 'd3' is not allowed to create storage pool 'data'.\n"
                  "Storage pools have not been enabled for file system 'fs1'.\n");
  sg->sgDesc.curFmtVersion = 901;
  ParsedDiskDescEntry pooled(tool.fd(), 0, sg, "d3:::::1:data", true, false, &err, QX_DISK_DESCRIPTOR);
  EXPECT_EQ(err, E_OK);
  EXPECT_STREQ(pooled.storagePool, "data");
}
