// The stripe group table over stripe groups built in memory: the device
// name forms, lookups, the table's limit and order, the clean-up after the
// last use (its waits for kernel users through a counting clock, the hand
// over of a mailbox worker's last use to the EndUse exception), panics,
// node-failure phase three and quorum loss, the remount pass and the
// display of a closed stripe group.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/kernext/records/catalogRecords.h"
#include "qx/fs/FileSystem.h"
#include "qx/stripe/SGHooks.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/stripe/SGDiskDeleteCalls.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/TokenClass.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/cfgmgr/tests/cfgTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

std::vector<double> sleeps;
StripeGroup *resumeOn = nullptr;  // begins a use at the 12th sleep
int closeRunningAtResume = -1;     // and its closeRunning then
std::vector<std::string> logLines;
std::vector<int> remountMounts;

void countingDelay(HiResTime d, int, const char *)
{
  sleeps.push_back(d.tv_sec + d.tv_nsec / 1e9);
  if (resumeOn != nullptr && sleeps.size() == 12)
  {
    closeRunningAtResume = resumeOn->closeRunning;
    resumeOn->BeginUse();
  }
}

char *sharedName(const char *s)
{
  return sgSharedCopy(s);
}

class SGTable : public ::testing::Test
{
 protected:
  ClusterConfiguration *local = nullptr;
  ClusterConfiguration *remote = nullptr;

  void SetUp() override
  {
    diskTestEnvironment();
    resetSGServices();
    sleeps.clear();
    resumeOn = nullptr;
    closeRunningAtResume = -1;
    logLines.clear();
    StripeGroupCfg::delayP = countingDelay;
    StripeGroupCfg::kernel.getLocalSGIdCounter = [](const char *, uint32_t, uint32_t) { return 7; };
    StripeGroupCfg::kernel.cleanupVinfo = [](StripeGroup *, int, int) { return 0; };
    StripeGroupCfg::kernel.retryRecover = [](int) { return 0; };
    StripeGroupCfg::kernel.catalogGetMounts = [](void *p) {
      auto *m = static_cast<CatalogMounts *>(p);
      m->count = static_cast<int32_t>(remountMounts.size());
      for (size_t i = 0; i < remountMounts.size(); i++)
        m->mountIds[i] = static_cast<uint32_t>(remountMounts[i]);
      return 0;
    };
    StripeGroupCfg::kernel.getMountInfoByID = [](int id, void *p) {
      auto *r = static_cast<MountInfoRecord *>(p);
      memset(static_cast<void *>(r), 0, sizeof *r);
      snprintf(r->mountPoint, sizeof r->mountPoint, "fs%d", id);
      r->clusterIdLow = id == 1 ? 100 : 200;  // mount 1: the local cluster
      r->sgLocalId = id;
      return 0;
    };
    syslogWriteP = [](int, const char *line) {
      logLines.push_back(line);
      return 0;
    };
    local = new ClusterConfiguration(0, 100);
    local->clusterName = sharedName("home");
    local->gpdStatus = gpdIdle;
    local->myAddr = NodeAddr(1);
    remote = new ClusterConfiguration(1, 200);
    remote->clusterName = sharedName("cl");
    remote->myAddr = NodeAddr((1 << 24) | 3);
    // A remote cluster this node has joined already.
    remote->IHaveJoined = true;
    ClusterConfiguration::ClusterTablePP[0] = local;
    ClusterConfiguration::ClusterTablePP[1] = remote;
    ClusterConfiguration::nClusters = 2;
  }

  void TearDown() override
  {
    // Whatever a test left in the table goes (kept objects included).
    SGTableMutex().acquire();
    while (StripeGroupCfg::nStripeGroups > 0)
    {
      StripeGroup *p = StripeGroupCfg::stripeGroupP[0];
      p->useCount = 0;
      p->keepObject = 0;
      StripeGroupCfg::removeSG(p);
    }
    SGTableMutex().release();
    ClusterConfiguration::ClusterTablePP[0] = nullptr;
    ClusterConfiguration::ClusterTablePP[1] = nullptr;
    ClusterConfiguration::nClusters = 0;
    StripeGroupCfg::delayP = Thread::delayFor;
    syslogWriteP = nullptr;
  }

  StripeGroup *use(const char *name, int flags = SG_USE_CREATE, Errno *errP = nullptr)
  {
    StripeGroup *sgP = nullptr;
    Errno err = StripeGroupCfg::useStripeGroup(&sgP, name, nullptr, 0, flags, -1);
    if (errP != nullptr)
      *errP = err;
    return sgP;
  }
};

TEST_F(SGTable, DeviceNameForms)
{
  struct Case
  {
    const char *name;
    const char *cluster;
    const char *fs;
  } cases[] = {
    {"cl:fs", "cl", "fs"},     {"//cl/fs", "cl", "fs"}, {"cl:/dev/fs", "cl", "fs"}, {"/dev/fs", "", "fs"},
    {"fs", "", "fs"},          {"/dev/a:b", "", "a:b"}, {"/dev/nbd0", "", "/dev/nbd0"},
  };
  for (const Case &c : cases)
  {
    char cl[64];
    const char *fs = nullptr;
    ASSERT_EQ(StripeGroupCfg::splitDeviceName(c.name, cl, sizeof cl, &fs), E_OK) << c.name;
    EXPECT_STREQ(cl, c.cluster) << c.name;
    EXPECT_STREQ(fs, c.fs) << c.name;
  }
  for (const char *bad : {"//", "//cl", "///fs", "//cl/"})
  {
    auto *marker = reinterpret_cast<StripeGroup *>(0x1234);
    StripeGroup *out = marker;
    EXPECT_EQ(StripeGroupCfg::useStripeGroup(&out, bad, nullptr, 0, SG_USE_CREATE, -1), E_INVAL) << bad;
    EXPECT_EQ(out, marker) << bad;
  }

  // The three forms of a remote name find one object; the local forms
  // another, with the kernel's local id.
  StripeGroup *a = use("cl:fs");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(use("//cl/fs"), a);
  EXPECT_EQ(use("cl:/dev/fs"), a);
  EXPECT_EQ(a->useCount, 3);
  EXPECT_EQ(a->homeClusterP.get(), remote);
  StripeGroup *b = use("/dev/fs");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->localSGId, 7);
  EXPECT_EQ(use("fs"), b);
  StripeGroup *c = use("/dev/a:b");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->getName(), "a:b");
  EXPECT_EQ(c->homeClusterP.get(), local);
  // By file system id or mount id, in every cluster.
  a->sgUid.word[0] = 5;
  a->mountId = 9;
  StripeGroup *p = nullptr;
  DiskUID uid = a->sgUid;
  EXPECT_EQ(StripeGroupCfg::useStripeGroup(&p, nullptr, &uid, 0, 0, -1), E_OK);
  EXPECT_EQ(p, a);
  EXPECT_EQ(StripeGroupCfg::useStripeGroup(&p, nullptr, nullptr, 9, 0, -1), E_OK);
  EXPECT_EQ(p, a);
  // A composed name longer than the buffer is refused, not cut.
  std::string longName(1100, 'x');
  EXPECT_EQ(StripeGroupCfg::useStripeGroupByName(&p, longName.c_str(), SG_USE_CREATE, remote, -1), E_INVAL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(StripeGroupCfg::useStripeGroupByName(&p, "fs", 0, remote, -1), E_OK);
  EXPECT_EQ(p, a);
}

TEST_F(SGTable, LimitOrderAndQuorum)
{
  std::vector<StripeGroup *> sgs;
  for (int i = 0; i < 32; i++)
  {
    std::string n = "f" + std::to_string(i);
    StripeGroup *s = use(n.c_str());
    ASSERT_NE(s, nullptr) << i;
    sgs.push_back(s);
  }
  Errno err = E_OK;
  EXPECT_EQ(use("f32", SG_USE_CREATE, &err), nullptr);
  EXPECT_EQ(err, 7);
  // The end of the last use removes an object that is not kept; the others
  // keep their order.
  sgs[5]->EndUse();
  ASSERT_EQ(StripeGroupCfg::nStripeGroups, 31);
  for (int i = 0; i < 31; i++)
    EXPECT_EQ(StripeGroupCfg::stripeGroupP[i], sgs[i < 5 ? i : i + 1]) << i;
  EXPECT_EQ(StripeGroupCfg::stripeGroupP[31], nullptr);
  // Without creation, an absent one is ENODEV.
  EXPECT_EQ(use("nothere", 0, &err), nullptr);
  EXPECT_EQ(err, 19);
  // The local cluster without quorum.
  local->gpdStatus = gpdNoQuorum;
  EXPECT_EQ(use("g", SG_USE_CREATE, &err), nullptr);
  EXPECT_EQ(err, 46);
  EXPECT_EQ(use("g", 0, &err), nullptr);
  EXPECT_EQ(err, 19);
  // One in use is handed out all the same.
  EXPECT_EQ(use("f0", 0, &err), sgs[0]);
}

TEST_F(SGTable, CloserWaitsForKernelUsersAndYieldsToANewUse)
{
  StripeGroup *s = use("fs");
  ASSERT_NE(s, nullptr);
  s->nVfsUsers = 1;
  resumeOn = s;
  s->EndUse();
  std::vector<double> want = {0.1, 0.1, 0.1, 0.1, 0.1, 1, 1, 1, 1, 1, 5, 5};
  EXPECT_EQ(sleeps, want);
  EXPECT_EQ(s->useCount, 1);
  // The close ran until the new use; having stepped aside it no longer
  // runs, while the mark stays for lookups that wait for the clean-up.
  EXPECT_EQ(closeRunningAtResume, 1);
  EXPECT_EQ(s->cleanupInProgress, 1);
  EXPECT_EQ(s->closeRunning, 0);
  EXPECT_FALSE(s->closeIsRunning());
  EXPECT_EQ(StripeGroupCfg::nStripeGroups, 1);
  // Without kernel users the clean-up ends; a kept local object stays,
  // closed; a remote one goes all the same.
  resumeOn = nullptr;
  s->nVfsUsers = 0;
  s->keepObject = 1;
  s->sgOpen = 1;
  s->EndUse();
  EXPECT_EQ(StripeGroupCfg::nStripeGroups, 1);
  EXPECT_EQ(s->useCount, 0);
  EXPECT_EQ(s->sgOpen, 0);
  EXPECT_EQ(s->cleanupInProgress, 0);
  EXPECT_EQ(local->ccUseCount, 0);
  std::string out = capturedOutput([&] { s->display(); });
  EXPECT_NE(out.find("  Stripe group is closed\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - strlen("  Stripe group is closed\n")), "  Stripe group is closed\n");
  // Handed out again from the table.
  EXPECT_EQ(use("fs"), s);
  s->EndUse();
  StripeGroup *r = use("cl:fs");
  ASSERT_NE(r, nullptr);
  r->keepObject = 1;
  r->EndUse();
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("cl:fs"), nullptr);
  EXPECT_EQ(StripeGroupCfg::nStripeGroups, 1);
}

// A close whose second half stays busy waits between passes (the same
// rising sleeps as for kernel users, never a spin), yields to a new use,
// and finishes on the pass after the busy state went.
TEST_F(SGTable, BusyCloseWaitsBetweenPassesAndYieldsToANewUse)
{
  static int finishBusyFor;
  static int prepares, finishes;
  prepares = finishes = 0;
  StripeGroup *s = use("fs");
  ASSERT_NE(s, nullptr);
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(FileSystem), mdShort, muGeneral, nullptr, "test fs");
  ASSERT_NE(p, nullptr);
  memset(p, 0, sizeof(FileSystem));
  s->fsP = static_cast<FileSystem *>(p);
  s->keepObject = 1;
  auto savedPrepare = StripeGroup::closeFSPrepareP;
  auto savedFinish = StripeGroup::closeFSFinishP;
  StripeGroup::closeFSPrepareP = [](StripeGroup *) {
    prepares++;
    return E_OK;
  };
  // A closer that spins gets out after 100 passes, so that the test fails
  // instead of hanging.
  StripeGroup::closeFSFinishP = [](StripeGroup *sgP) {
    finishes++;
    if (finishes <= finishBusyFor && finishes <= 100)
      return E_BUSY;
    sgP->fsP = nullptr;
    return E_OK;
  };

  // Busy for good: a use begun at the 12th sleep ends the closer's wait.
  finishBusyFor = 1 << 30;
  resumeOn = s;
  s->EndUse();
  std::vector<double> want = {0.1, 0.1, 0.1, 0.1, 0.1, 1, 1, 1, 1, 1, 5, 5};
  EXPECT_EQ(sleeps, want);
  EXPECT_EQ(finishes, 12);
  EXPECT_EQ(prepares, 12);
  EXPECT_EQ(s->useCount, 1);
  EXPECT_EQ(closeRunningAtResume, 1);
  EXPECT_EQ(s->cleanupInProgress, 1);
  EXPECT_FALSE(s->closeIsRunning());
  EXPECT_NE(s->fsP.get(), nullptr) << "the file system stays open";

  // Busy twice: the third pass dismantles and the clean-up ends.
  resumeOn = nullptr;
  sleeps.clear();
  prepares = finishes = 0;
  finishBusyFor = 2;
  s->EndUse();
  EXPECT_EQ(sleeps, (std::vector<double>{0.1, 0.1}));
  EXPECT_EQ(finishes, 3);
  EXPECT_EQ(s->fsP.get(), nullptr);
  EXPECT_EQ(s->useCount, 0);
  EXPECT_EQ(s->cleanupInProgress, 0);
  StripeGroup::closeFSPrepareP = savedPrepare;
  StripeGroup::closeFSFinishP = savedFinish;
  shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}

// The last use releases the recovery log after the second half of the
// close, given the first half's error, and tells the manager of the
// unmount only after that: the manager may give the log out again at
// once, to the next command on this node too.  A failed release panics
// the file system instead of the unmount.
TEST_F(SGTable, TheLastUseReleasesTheLogBeforeTheManagerHearsOfTheUnmount)
{
  static std::vector<std::string> steps;
  static Errno prepareAnswer, logAnswer;
  struct Case
  {
    const char *name;
    Errno prepare, log;
    std::vector<std::string> steps;
    int panicReason;
  } cases[] = {
      {"fsa", E_OK, E_OK, {"prepare", "finish", "log 0", "umount 1"}, 0},
      {"fsb", E_OK, E_IO, {"prepare", "finish", "log 0"}, E_IO},
      {"fsc", E_NOMEM, E_OK, {"prepare", "finish", "log 12"}, E_NOMEM},
  };
  auto savedPrepare = StripeGroup::closeFSPrepareP;
  auto savedFinish = StripeGroup::closeFSFinishP;
  auto savedLog = StripeGroup::closeLogP;
  StripeGroup::closeFSPrepareP = [](StripeGroup *) {
    steps.push_back("prepare");
    return prepareAnswer;
  };
  StripeGroup::closeFSFinishP = [](StripeGroup *sgP) {
    steps.push_back("finish");
    sgP->fsP = nullptr;
    return E_OK;
  };
  StripeGroup::closeLogP = [](StripeGroup *sgP, Errno closeErr) {
    steps.push_back("log " + std::to_string(closeErr));
    sgP->logFileP = nullptr;
    return logAnswer;
  };
  sgServices.SGUmount = [](StripeGroup *, int giveUpLog) {
    steps.push_back("umount " + std::to_string(giveUpLog));
    return E_OK;
  };
  for (const Case &c : cases)
  {
    steps.clear();
    prepareAnswer = c.prepare;
    logAnswer = c.log;
    StripeGroup *s = use(c.name);
    ASSERT_NE(s, nullptr) << c.name;
    void *fs = shSeg()->unpinnedMallocPool.shAlloc(sizeof(FileSystem), mdShort, muGeneral, nullptr, "test fs");
    void *log = shSeg()->unpinnedMallocPool.shAlloc(64, mdShort, muGeneral, nullptr, "test log");
    ASSERT_TRUE(fs != nullptr && log != nullptr);
    memset(fs, 0, sizeof(FileSystem));
    s->fsP = static_cast<FileSystem *>(fs);
    s->logFileP = static_cast<LogFile *>(log);
    s->keepObject = 1;
    s->sgDesc.curFmtVersion = 1000;
    testing::internal::CaptureStdout();
    s->EndUse();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(s->logFileP.get(), nullptr) << c.name;
    const std::string panic =
        "File System " + std::string(c.name) + " unmounted by the system with return code " + std::to_string(c.panicReason);
    EXPECT_EQ(out.find(panic) != std::string::npos, c.panicReason != 0) << c.name << ": " << out;
    shSeg()->unpinnedMallocPool.shFree(fs, muGeneral);
    shSeg()->unpinnedMallocPool.shFree(log, muGeneral);
  }
  StripeGroup::closeFSPrepareP = savedPrepare;
  StripeGroup::closeFSFinishP = savedFinish;
  StripeGroup::closeLogP = savedLog;
}

// A close that met a new use stepped aside and left the file system open
// for that use alone: its holder closes and cleans it up as the end of
// the last use would, and keeps its use and the object.
// Mounted here, or with another use held, nothing is closed; a use that
// begins during the holder's close stops it as it stops any close.
TEST_F(SGTable, TheHolderOfTheOnlyUseClosesWhatAnInterruptedCloseLeftOpen)
{
  static std::vector<std::string> steps;
  static StripeGroup *beginOn;
  beginOn = nullptr;
  steps.clear();
  auto savedPrepare = StripeGroup::closeFSPrepareP;
  auto savedFinish = StripeGroup::closeFSFinishP;
  auto savedLog = StripeGroup::closeLogP;
  auto savedResume = StripeGroup::closeFSResumeP;
  StripeGroup::closeFSPrepareP = [](StripeGroup *sgP) {
    steps.push_back("prepare");
    if (beginOn == sgP)
      sgP->BeginUse();
    return E_OK;
  };
  StripeGroup::closeFSFinishP = [](StripeGroup *sgP) {
    steps.push_back("finish");
    sgP->fsP = nullptr;
    return E_OK;
  };
  StripeGroup::closeLogP = [](StripeGroup *sgP, Errno) {
    steps.push_back("log");
    sgP->logFileP = nullptr;
    return E_OK;
  };
  StripeGroup::closeFSResumeP = [](StripeGroup *) { steps.push_back("resume"); };
  sgServices.SGUmount = [](StripeGroup *, int giveUpLog) {
    steps.push_back("umount " + std::to_string(giveUpLog));
    return E_OK;
  };
  StripeGroup *s = use("fsd");
  ASSERT_NE(s, nullptr);
  void *fs = shSeg()->unpinnedMallocPool.shAlloc(sizeof(FileSystem), mdShort, muGeneral, nullptr, "test fs");
  void *log = shSeg()->unpinnedMallocPool.shAlloc(64, mdShort, muGeneral, nullptr, "test log");
  ASSERT_TRUE(fs != nullptr && log != nullptr);
  memset(fs, 0, sizeof(FileSystem));
  s->fsP = static_cast<FileSystem *>(fs);
  s->logFileP = static_cast<LogFile *>(log);
  s->keepObject = 1;
  s->sgDesc.curFmtVersion = 1000;
  s->formatted = 1;
  const HiResTime noWait(0u, 0u);

  s->mountedHere = 1;
  EXPECT_FALSE(s->closeAsLastUse(noWait));
  s->mountedHere = 0;
  EXPECT_TRUE(steps.empty());

  beginOn = s;
  EXPECT_FALSE(s->closeAsLastUse(noWait));
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare", "resume"}));
  EXPECT_EQ(s->useCount, 2) << "the holder's use and the one begun";
  EXPECT_NE(s->fsP.get(), nullptr);
  EXPECT_FALSE(s->closeIsRunning());
  beginOn = nullptr;
  steps.clear();
  EXPECT_FALSE(s->closeAsLastUse(noWait));
  EXPECT_TRUE(steps.empty());

  // The other use ends, not the last: nothing closes but the holder.
  s->EndUse();
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(s->closeAsLastUse(noWait));
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare", "finish", "log", "umount 1"}));
  EXPECT_EQ(s->useCount, 1);
  EXPECT_EQ(s->fsP.get(), nullptr);
  EXPECT_EQ(s->logFileP.get(), nullptr);
  EXPECT_EQ(s->cleanupInProgress, 0);
  EXPECT_FALSE(s->closeIsRunning());
  EXPECT_EQ(s->formatted, 0) << "cleaned up";
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("fsd"), s);

  steps.clear();
  s->EndUse();
  EXPECT_EQ(s->useCount, 0);
  EXPECT_EQ(s->cleanupInProgress, 0);
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("fsd"), s) << "a kept object stays";
  StripeGroup::closeFSPrepareP = savedPrepare;
  StripeGroup::closeFSFinishP = savedFinish;
  StripeGroup::closeLogP = savedLog;
  StripeGroup::closeFSResumeP = savedResume;
  shSeg()->unpinnedMallocPool.shFree(fs, muGeneral);
  shSeg()->unpinnedMallocPool.shFree(log, muGeneral);
}

TEST_F(SGTable, MailboxWorkersLastUseGoesToTheEndUseException)
{
  StripeGroup *s = use("fs");
  ASSERT_NE(s, nullptr);
  s->nVfsUsers = 1;
  Thread *thP = Thread::currentThP();
  ASSERT_NE(thP, nullptr);
  thP->setThGbl(MBW_WORKER_CLASS, MBKernelWorker);
  static std::atomic<int> rounds;
  rounds = 0;
  StripeGroupCfg::delayP = [](HiResTime, int, const char *) { rounds++; };
  s->EndUse();
  thP->setThGbl(MBW_WORKER_CLASS, 0);
  // Returned at once: this caller's use and the exception's.
  EXPECT_TRUE(sleeps.empty());
  // The exception thread waits for the kernel users, then cleans up.
  EXPECT_TRUE(eventually([&] { return rounds.load() > 0; }));
  SGTableMutex().acquire();
  s->nVfsUsers = 0;
  SGTableMutex().release();
  EXPECT_TRUE(eventually([&] {
    SGTableMutex().acquire();
    int n = StripeGroupCfg::nStripeGroups;
    SGTableMutex().release();
    return n == 0;
  }));
}

TEST_F(SGTable, PanicPrintsLogsAndRaisesOnce)
{
  StripeGroup *s = use("fs");
  ASSERT_NE(s, nullptr);
  testing::internal::CaptureStdout();
  s->SGPanic("here.C", 10, 5, 0, 0);
  s->SGPanic("here.C", 11, 9, 3, 0);
  std::string out = testing::internal::GetCapturedStdout();
  const char *line = "File System fs unmounted by the system with return code 5 reason code 0";
  size_t at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("return code 9"), std::string::npos) << out;
  int entries = 0;
  for (const std::string &l : logLines)
    if (l.find("ID=0xC954F85D") != std::string::npos)
      entries++;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(s->panicReason, 5);
  EXPECT_EQ(s->needsExceptionProcessing[sgExceptionLocalPanic], 1);
  EXPECT_EQ(s->needsExceptionProcessing[sgExceptionForcedUnmount], 1);
  EXPECT_TRUE(StripeGroupCfg::isSGExceptionPending(sgExceptionLocalPanic, local));
  EXPECT_FALSE(StripeGroupCfg::isSGExceptionPending(sgExceptionLocalPanic, remote));

  // 666 raises without printing; 667 prints without raising.
  StripeGroup *t = use("fs2");
  StripeGroup *u = use("fs3");
  testing::internal::CaptureStdout();
  t->SGPanic("here.C", 12, 666, 0, 0);
  u->SGPanic("here.C", 13, 667, 0, 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("File System fs2 "), std::string::npos) << out;
  EXPECT_NE(out.find("File System fs3 unmounted by the system with return code 667"), std::string::npos) << out;
  EXPECT_EQ(t->needsExceptionProcessing[sgExceptionLocalPanic], 1);
  EXPECT_EQ(u->needsExceptionProcessing[sgExceptionLocalPanic], 0);
  EXPECT_EQ(u->panicked, 1);
}

TEST_F(SGTable, PhaseThreeAndQuorumLoss)
{
  // Nothing managed here: no failure pending, no message held.
  StripeGroup *s = use("fs");
  ASSERT_NE(s, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(StripeGroupCfg::HandleNodeFailurePhase3(local, 1, nullptr), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Recovered 1 nodes"), std::string::npos) << out;
  EXPECT_EQ(StripeGroupCfg::nFailuresPending, 0);
  EXPECT_EQ(s->needsExceptionProcessing[sgExceptionRemoteFailure], 1);
  EXPECT_EQ(s->needsExceptionProcessing[sgExceptionPhase3Recovery], 0);

  // Quorum loss: panicked with 668 once, and over when the stripe group
  // has been cleaned up.
  StripeGroup *t = use("fs2");
  t->EndUse();
  StripeGroup *k = use("fs3");
  k->keepObject = 1;
  s->EndUse();  // the last use: removed
  k->EndUse();  // kept, closed
  StripeGroup *q = use("fs4");
  ASSERT_NE(q, nullptr);
  q->panicked = 0;
  std::atomic<bool> done{false};
  struct Arg
  {
    ClusterConfiguration *ccP;
    std::atomic<bool> *doneP;
  } arg{local, &done};
  ASSERT_NE(newThread(TestThreadName, [](void *p) {
              auto *a = static_cast<Arg *>(p);
              StripeGroupCfg::HandleQuorumLoss(a->ccP);
              *a->doneP = true;
            }, &arg),
            nullptr);
  EXPECT_TRUE(eventually([&] {
    SGTableMutex().acquire();
    bool p = q->panicked && q->panicReason == 668;
    SGTableMutex().release();
    return p;
  }));
  EXPECT_FALSE(done.load());
  q->EndUse();  // the caller's use ends: the clean-up clears the panic
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("fs4"), nullptr);
}

std::vector<std::string> cfgChanged;

TEST_F(SGTable, TokenServerChangesReachTheManagedStripeGroupsInUse)
{
  // fa is managed here and in use, fb in use and managed elsewhere, fc
  // managed here but unused.
  StripeGroup *fa = use("fa");
  StripeGroup *fb = use("fb");
  StripeGroup *fc = use("fc");
  ASSERT_NE(fc, nullptr);
  fc->useCount = 0;
  sgServices.getMgrAddr = [](StripeGroup *sgP) {
    return strcmp(sgP->getName(), "fb") == 0 ? NodeAddr(9) : sgP->myAddr;
  };
  static bool wanted;
  sgServices.mgrMultiTMWanted = [](StripeGroup *) { return wanted; };
  sgServices.mgrSetMultiTMCfgChange = [](StripeGroup *sgP) { cfgChanged.push_back(sgP->getName()); };
  struct Case
  {
    int reason;
    bool wanted;
    bool raised;  // on fa; never on fb or fc
  } cases[] = {
    {MultiTMNodesJoined, false, false},   {MultiTMNodesJoined, true, true},
    {MultiTMNodeListReread, false, false}, {MultiTMNodeListReread, true, true},
    {MultiTMConfigChanged, false, true},  {MultiTMConfigChanged, true, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "reason " << c.reason << " wanted " << c.wanted);
    wanted = c.wanted;
    cfgChanged.clear();
    StripeGroupCfg::HandleMultiTMChange(c.reason);
    SGTableMutex().acquire();
    EXPECT_EQ(fa->needsExceptionProcessing[sgExceptionAdjustServeTM], c.raised ? 1 : 0);
    EXPECT_EQ(fb->needsExceptionProcessing[sgExceptionAdjustServeTM], 0);
    EXPECT_EQ(fc->needsExceptionProcessing[sgExceptionAdjustServeTM], 0);
    fa->needsExceptionProcessing[sgExceptionAdjustServeTM] = 0;
    SGTableMutex().release();
    EXPECT_EQ(cfgChanged, c.reason == MultiTMConfigChanged ? std::vector<std::string>{"fa"}
                                                          : std::vector<std::string>{});
  }

  // The manager dump names the managed ones; with none, "(none)".
  testing::internal::CaptureStdout();
  StripeGroupCfg::dumpSGMgr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Stripe groups managed by this node:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fa\": manager data not supported\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fc\": manager data not supported\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("fb\""), std::string::npos) << out;
  resetSGServices();
  testing::internal::CaptureStdout();
  StripeGroupCfg::dumpSGMgr();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Stripe groups managed by this node:\n  (none)\n"), std::string::npos) << out;

  // A stripe group with no address of its own is not managed here because
  // its manager is not known either.
  fa->myAddr = NodeAddr();
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(); };
  wanted = true;
  StripeGroupCfg::HandleMultiTMChange(MultiTMNodesJoined);
  SGTableMutex().acquire();
  EXPECT_EQ(fa->needsExceptionProcessing[sgExceptionAdjustServeTM], 0);
  SGTableMutex().release();
  testing::internal::CaptureStdout();
  StripeGroupCfg::dumpSGMgr();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Stripe groups managed by this node:\n  (none)\n"), std::string::npos) << out;
  resetSGServices();
}

TEST_F(SGTable, TheLowestFileCacheShareIsThatOfAnyStripeGroupsTokenDomain)
{
  EXPECT_EQ(StripeGroupCfg::getLowestMaxFilesToCache(), 100);
  // Token domains that keep 70 and 40 percent, and a stripe group without
  // one.
  std::vector<TokenClass *> domains;
  for (int pct : {70, 40})
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(TokenClass), mdShort, muGeneral, nullptr, "test domain");
    ASSERT_NE(p, nullptr);
    memset(p, 0, sizeof(TokenClass));
    domains.push_back(static_cast<TokenClass *>(p));
    domains.back()->tcPctMaxFilesToCache = pct;
  }
  StripeGroup *a = use("a");
  StripeGroup *b = use("b");
  ASSERT_NE(use("c"), nullptr);
  a->tokenDomainP = domains[0];
  EXPECT_EQ(StripeGroupCfg::getLowestMaxFilesToCache(), 70);
  b->tokenDomainP = domains[1];
  EXPECT_EQ(StripeGroupCfg::getLowestMaxFilesToCache(), 40);
  a->tokenDomainP = nullptr;
  b->tokenDomainP = nullptr;
  for (TokenClass *d : domains)
    shSeg()->unpinnedMallocPool.shFree(d, muGeneral);
}

TEST_F(SGTable, ThePrefetchShareFindsOnlyFileSystemsMountedHere)
{
  StripeGroup *a = use("a");
  ASSERT_NE(a, nullptr);
  a->sgDesc.fullBlockSize = 262144;
  // The file system object as far as the lookups read it: its stripe group.
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(FileSystem), mdShort, muGeneral, nullptr, "test fs");
  ASSERT_NE(p, nullptr);
  memset(p, 0, sizeof(FileSystem));
  auto *fsP = static_cast<FileSystem *>(p);
  fsP->sgP = a;
  a->fsP = fsP;
  int uses = a->useCount;
  EXPECT_EQ(sgMountedFSHookP(a->sgUid), nullptr);  // open, not mounted
  a->mountedHere = 1;
  EXPECT_EQ(sgMountedFSHookP(a->sgUid), fsP);
  EXPECT_EQ(a->useCount, uses);
  DiskUID other{};
  other.word[0] = 0x12345;
  EXPECT_EQ(sgMountedFSHookP(other), nullptr);
  a->mountedHere = 0;
  a->fsP = nullptr;
  shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}

std::vector<std::string> handled;
std::vector<Thread *> handlers;

TEST_F(SGTable, PhaseThreeRecoveryRunsOnOneThreadInTableOrder)
{
  StripeGroup *a = use("a");
  StripeGroup *b = use("b");
  ASSERT_NE(b, nullptr);
  handled.clear();
  handlers.clear();
  // This node manages both; the recovery holds a until b is raised too.
  sgServices.getMgrAddr = [](StripeGroup *sgP) { return sgP->myAddr; };
  StripeGroup::registerExceptionHandler(sgExceptionPhase3Recovery, 237, [](StripeGroup *sgP) {
    handled.push_back(sgP->getName());
    handlers.push_back(Thread::currentThP());
  });
  SGTableMutex().acquire();
  a->raiseException(sgExceptionPhase3Recovery);
  a->raiseException(sgExceptionPhase3Recovery);  // once is enough
  b->raiseException(sgExceptionPhase3Recovery);
  SGTableMutex().release();
  EXPECT_TRUE(eventually([&] { return !StripeGroupCfg::isSGExceptionPending(sgExceptionPhase3Recovery, local); }));
  EXPECT_EQ(handled, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[0], handlers[1]);
  EXPECT_EQ(a->useCount, 1);
  StripeGroup::registerExceptionHandler(sgExceptionPhase3Recovery, 237, nullptr);
}

std::atomic<int> endUseThreadName{-1};
std::atomic<int> logFullRuns{0};

TEST_F(SGTable, ExceptionThreadsCarryTheirKindsNameAndTakeUpARaiseDuringARun)
{
  // The last use ends on the kind's own thread.
  StripeGroup *s = use("fs");
  ASSERT_NE(s, nullptr);
  endUseThreadName = -1;
  StripeGroup::registerExceptionHandler(sgExceptionEndUse, 189, [](StripeGroup *sgP) {
    endUseThreadName = Thread::currentThP()->name;
    sgP->EndUse();
  });
  SGTableMutex().acquire();
  s->raiseException(sgExceptionEndUse);
  SGTableMutex().release();
  EXPECT_TRUE(eventually([&] { return endUseThreadName.load() != -1; }));
  StripeGroup::registerExceptionHandler(sgExceptionEndUse, 189, [](StripeGroup *sgP) { sgP->EndUse(); });
  char name[ThreadNameBufLen];
  EXPECT_STREQ(ThreadName2String(endUseThreadName.load(), name), "SG Exception EndUse");

  // Raised again while it runs: it runs once more, on the same thread.
  StripeGroup *t = use("fs2");
  ASSERT_NE(t, nullptr);
  logFullRuns = 0;
  StripeGroup::registerExceptionHandler(sgExceptionLogAlmostFull, 190, [](StripeGroup *sgP) {
    if (++logFullRuns == 1)
      sgP->SGRaiseException(sgExceptionLogAlmostFull);
  });
  t->SGRaiseException(sgExceptionLogAlmostFull);
  EXPECT_TRUE(eventually([&] {
    SGTableMutex().acquire();
    bool idle = !t->runningExceptionProcessing[sgExceptionLogAlmostFull] &&
                !t->needsExceptionProcessing[sgExceptionLogAlmostFull];
    SGTableMutex().release();
    return idle;
  }));
  EXPECT_EQ(logFullRuns.load(), 2);
  StripeGroup::registerExceptionHandler(sgExceptionLogAlmostFull, 190, nullptr);
}

TEST_F(SGTable, RemountSkipsTheLocalClusterAndReportsFailures)
{
  remountMounts = {1, 2};
  // The mount of fs2 fails.
  sgServices.PVXMountFS = [](StripeGroup *, int, int, int, const char *, int, int) { return KovaErrno(ENOSYS); };
  testing::internal::CaptureStdout();
  StripeGroupCfg::InitialRemountFSComplete = 0;
  EXPECT_EQ(StripeGroupCfg::RemountFS(0), E_OK);
  std::string out = testing::internal::GetCapturedStdout();
  // Mount 1 is the local cluster's; mount 2 fails.
  EXPECT_EQ(out.find("fs1"), std::string::npos) << out;
  EXPECT_NE(out.find("Remount failed for device fs2: "), std::string::npos) << out;
  int entries = 0;
  for (const std::string &l : logLines)
    if (l.find("ID=0xAB429E38") != std::string::npos)
      entries++;
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(StripeGroupCfg::InitialRemountFSComplete, 1);
  // EBUSY is success, EAGAIN silent.
  for (Errno e : {E_BUSY, E_AGAIN})
  {
    static Errno answer;
    answer = e;
    sgServices.PVXMountFS = [](StripeGroup *, int, int, int, const char *, int, int) { return answer; };
    logLines.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(StripeGroupCfg::RemountFS(200), E_OK);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Remount failed"), std::string::npos) << out;
    EXPECT_TRUE(logLines.empty());
  }
  remountMounts.clear();
}

}  // namespace

namespace {

struct DeleteRun
{
  std::vector<std::string> calls;
  std::vector<int> destroyed;
  int writes = 0;
};
DeleteRun run;

class SGDiskDeletion : public SGTable
{
 protected:
  StripeGroup *sg = nullptr;
  std::string path;
  SGDiskDeleteCalls savedCalls = {};

  void SetUp() override
  {
    SGTable::SetUp();
    run = DeleteRun();
    Errno err = E_OK;
    sg = new StripeGroup("dd", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    sg->formatted = sg->sgOpen = 1;
    sg->fsP = static_cast<FileSystem *>(sgSharedAlloc(8));
    sg->logFileP = static_cast<LogFile *>(sgSharedAlloc(8));
    sg->sgDesc.curFmtVersion = 1000;
    const int statuses[] = {BeingAdded, BeingEmptied, BeingDeleted, InUse};
    for (int i = 0; i < 4; i++)
    {
      auto *rec = static_cast<SGDiskData *>(sgSharedAlloc(sizeof(SGDiskData)));
      memset(static_cast<void *>(rec), 0, sizeof *rec);
      rec->status = statuses[i];
      rec->availability = DiskAvailable;
      rec->storagePoolId = i + 1;
      rec->holdsData = rec->holdsMetadata = 1;
      sg->sgDesc.diskDataPP[i] = rec;
    }
    sg->sgDesc.nDiskDataItems = 4;
    // Disk 3 (index 2) is the running delete-disk command's.
    sg->sgDesc.diskDataPP[2]->deleteDiskMark = 1;
    // Two logs: one on the disk being added, one on a disk in use.
    sg->sgDesc.logDataP = static_cast<SGLogData *>(calloc(2, sizeof(SGLogData)));
    sg->sgDesc.logDataP[0].da = DiskAddr96(1, 100);
    sg->sgDesc.logDataP[0].logInodeNum = 41;
    sg->sgDesc.logDataP[1].da = DiskAddr96(4, 100);
    sg->sgDesc.logDataP[1].logInodeNum = 42;
    sg->sgDesc.nLogDataItems = 2;
    path = makeTempDisk(1 << 20);
    sg->diskPP[0] = openTestDisk(path, "file", 512, sg, 0, &err);
    ASSERT_EQ(err, E_OK);

    sgServices.changeDiskStates = [](StripeGroup *sgP, int n, const int *idx, int status, int avail, int opts) {
      for (int i = 0; i < n; i++)
      {
        sgP->sgDesc.diskDataPP[idx[i]]->status = status;
        if (avail != -1)
          sgP->sgDesc.diskDataPP[idx[i]]->availability = avail;
        run.calls.push_back("state " + std::to_string(idx[i]) + " " + std::to_string(status) + " " +
                            std::to_string(avail) + " " + std::to_string(opts));
      }
      return E_OK;
    };
    auto pools = [](const char *what, const SGPoolIdList *p) {
      std::string s = what;
      for (int i = 0; i < p->nPools; i++)
        s += " " + std::to_string(p->poolIdsP[i]);
      run.calls.push_back(s);
    };
    static decltype(pools) poolsFn = pools;
    savedCalls = sgDiskDeleteCalls;
    sgDiskDeleteCalls.rewriteAllocMaps = [](StripeGroup *, int, const SGPoolIdList *p) {
      poolsFn("rewrite", p);
      return E_OK;
    };
    sgServices.reinitAllocMaps = [](StripeGroup *, int, const SGPoolIdList *p) {
      poolsFn("reinit", p);
      return E_OK;
    };
    sgDiskDeleteCalls.flushDeallocQueues = [](StripeGroup *, const SGPoolIdList *p) {
      poolsFn("flush", p);
      return E_OK;
    };
    sgDiskDeleteCalls.destroyLogFile = [](StripeGroup *, int inode, const uint8_t *) {
      run.destroyed.push_back(inode);
      return E_OK;
    };
    sgDiskDeleteCalls.forceLog = [](StripeGroup *) {
      run.calls.push_back("force");
      return E_OK;
    };
    sgDiskDeleteCalls.completeDeletePools = [](StripeGroup *) { return E_OK; };
    sgMgrRequests.removeLogs = [](StripeGroup *, int) { return E_OK; };
    sgServices.writeSGDescAndBcast = [](StripeGroup *, int) {
      run.writes++;
      return E_OK;
    };
  }

  void TearDown() override
  {
    if (Disk *d = sg->diskPP[0].get())
    {
      sg->diskPP[0] = nullptr;
      dropTestDisk(d);
    }
    sgSharedFree(sg->fsP.get());
    sgSharedFree(sg->logFileP.get());
    sg->fsP = nullptr;
    sg->logFileP = nullptr;
    delete sg;
    unlink(path.c_str());
    TriggerPoint::arm("compDelDisksAfterBeingDeleted", -1);
    sgDiskDeleteCalls = savedCalls;
    SGTable::TearDown();
  }
};

TEST_F(SGDiskDeletion, OnlyDisksInUseAndAvailableBoundTheCleaners)
{
  EXPECT_EQ(sg->numOfAvailableDisksInUse(), 1);
  struct Case
  {
    int status;
    int availability;
    int expected;
  } cases[] = {
    {InUse, DiskAvailable, 2},
    {InUse, DiskUnavailable, 1},
    {InUse, DiskRecovering, 1},
    {Suspended, DiskAvailable, 1},
  };
  SGDiskData *d0 = sg->sgDesc.diskDataPP[0];
  for (const Case &c : cases)
  {
    d0->status = c.status;
    d0->availability = c.availability;
    EXPECT_EQ(sg->numOfAvailableDisksInUse(), c.expected) << c.status << " " << c.availability;
  }
  // A free slot counts nothing.
  sg->sgDesc.diskDataPP[0] = nullptr;
  EXPECT_EQ(sg->numOfAvailableDisksInUse(), 1);
  sg->sgDesc.diskDataPP[0] = d0;
  d0->status = BeingAdded;
  d0->availability = DiskAvailable;
}

TEST_F(SGDiskDeletion, AddedDiskIsDeletedEmptiedOneSuspendedAndARerunResumes)
{
  int version = sg->sgDesc.diskDataVersion;
  // The disk being added becomes BeingDeleted and Unavailable, its log
  // goes, its pool's maps are rebuilt, it ends NotInUse and its Disk
  // object is freed; the emptied disk is suspended with one descriptor
  // write; the delete-disk command's disk is untouched.
  EXPECT_EQ(sg->completeDeleteDisks(1), E_OK);
  std::vector<std::string> want = {"state 0 7 2 1", "force", "rewrite 1", "reinit 1", "flush 1", "state 0 1 2 0"};
  EXPECT_EQ(run.calls, want);
  EXPECT_EQ(run.destroyed, std::vector<int>{41});
  EXPECT_EQ(sg->sgDesc.diskDataPP[0]->status, NotInUse);
  EXPECT_EQ(sg->diskPP[0].get(), nullptr);
  EXPECT_EQ(sg->sgDesc.diskDataPP[1]->status, Suspended);
  EXPECT_EQ(sg->sgDesc.diskDataVersion, version + 1);
  EXPECT_EQ(run.writes, 1);
  EXPECT_EQ(sg->sgDesc.diskDataPP[2]->status, BeingDeleted);
  EXPECT_EQ(sg->getNUndeletedDisks(), 3);

  // Stopped after the change to BeingDeleted: EINTR, nothing else done;
  // the rerun resumes from the descriptor.
  sg->sgDesc.diskDataPP[3]->status = BeingAdded;
  TriggerPoint::arm("compDelDisksAfterBeingDeleted", 1);
  run.calls.clear();
  EXPECT_EQ(sg->completeDeleteDisks(1), 4);
  want = {"state 3 7 2 1"};
  EXPECT_EQ(run.calls, want);
  run.calls.clear();
  run.destroyed.clear();
  EXPECT_EQ(sg->completeDeleteDisks(1), E_OK);
  want = {"force", "rewrite 4", "reinit 4", "flush 4", "state 3 1 2 0"};
  EXPECT_EQ(run.calls, want);
  EXPECT_EQ(run.destroyed, (std::vector<int>{41, 42}));
  EXPECT_EQ(sg->getNUndeletedDisks(), 2);
  EXPECT_EQ(run.writes, 1);

  // Nothing left: the scan changes nothing.
  run.calls.clear();
  EXPECT_EQ(sg->completeDeleteDisks(0), E_OK);
  EXPECT_TRUE(run.calls.empty());
  // Not mountable read/write here: nothing is done.
  sg->sgDesc.diskDataPP[3]->status = BeingAdded;
  sg->sgOpen = 0;
  EXPECT_EQ(sg->completeDeleteDisks(0), E_OK);
  EXPECT_EQ(sg->sgDesc.diskDataPP[3]->status, BeingAdded);
}

}  // namespace

// The lookup of the administration commands: a use with the mount options
// loaded and the object kept, or nothing.
TEST_F(SGTable, UseAndVerifyLoadsTheMountOptions)
{
  InstallDir inst;
  inst.script("bxcommon", "#!/bin/sh\necho 'disks=d1:file,useNSDserver=never'\necho '/kova/fsv:'\n");
  StripeGroup *sgP = nullptr;
  ASSERT_EQ(StripeGroupCfg::useAndVerifyStripeGroup(&sgP, "fsv", -1, 0), E_OK);
  ASSERT_NE(sgP, nullptr);
  EXPECT_STREQ(sgP->mountOptionsP.get(), "disks=d1:file,useNSDserver=never");
  EXPECT_EQ(sgP->useNsdServer, NsdAccessNever);
  EXPECT_EQ(sgP->keepObject, 1);
  sgP->EndUse();
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("fsv"), sgP);

  // The options cannot be had: the use ends and the object goes.
  inst.script("bxcommon", "#!/bin/sh\nexit 5\n");
  int before = StripeGroupCfg::nStripeGroups;
  sgP = reinterpret_cast<StripeGroup *>(1);
  EXPECT_NE(StripeGroupCfg::useAndVerifyStripeGroup(&sgP, "fsw", -1, 0), E_OK);
  EXPECT_EQ(sgP, nullptr);
  EXPECT_EQ(StripeGroupCfg::nStripeGroups, before);
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("fsw"), nullptr);

  // A name no lookup takes.
  sgP = reinterpret_cast<StripeGroup *>(1);
  EXPECT_EQ(StripeGroupCfg::useAndVerifyStripeGroup(&sgP, "//", -1, 0), E_INVAL);
  EXPECT_EQ(sgP, nullptr);
}

// ---- The SAN metadata controller of a file system, on a clock the tests
// set.
namespace {

HiResTime sanNow;
HiResTime secs(uint32_t s)
{
  return HiResTime(s, 0);
}
void sanClock(HiResTime *tP)
{
  *tP = sanNow;
}

// Open files as the controller sees them: each a state, an instance and
// a metanode state.
struct FakeOpenFile
{
  int state = 0;
  FluxarInstance *inst = nullptr;
  int mnState = 0;
  int resets = 0;
  int clears = 0;
  bool valid = true;
  bool metanode = false;
  uint32_t openInst = 0;
};
FakeOpenFile *fakeOf(OpenFile *ofP)
{
  return reinterpret_cast<FakeOpenFile *>(ofP);
}
const SanOpenFileCalls fakeOpenFileCalls = {
  [](OpenFile *o) { return fakeOf(o)->state; },
  [](OpenFile *o) { return fakeOf(o)->inst; },
  [](OpenFile *o) {
    fakeOf(o)->state = 0;
    fakeOf(o)->inst = nullptr;
    fakeOf(o)->resets++;
  },
  [](OpenFile *o) { return fakeOf(o)->valid; },
  [](OpenFile *o) { return fakeOf(o)->mnState; },
  [](OpenFile *o) { fakeOf(o)->clears++; },
  [](OpenFile *o) { return fakeOf(o)->metanode; },
  [](OpenFile *o) { return fakeOf(o)->openInst; },
};

class SanMdcTest : public SGTable
{
 protected:
  void SetUp() override
  {
    SGTable::SetUp();
    savedClock = HiResTime::clockP;
    HiResTime::clockP = sanClock;
    sanNow = HiResTime(1000000, 0);
    FluxarLease = 60;
    FluxarLeaseLong = 3600;
    setSanOpenFileCalls(&fakeOpenFileCalls);
    sg = use("fs1");
    ASSERT_NE(sg, nullptr);
    ASSERT_EQ(sg->startFluxarMdc(), E_OK);
    mdc = sg->sanMdcConfigP.get();
  }
  void TearDown() override
  {
    HiResTime::clockP = savedClock;
    FluxarLease = 60;
    FluxarLeaseLong = 3600;
    SGTable::TearDown();
  }

  // A grant now: the instance in the instance list, the controller's use
  // taken with the first.
  FluxarInstance *grant(int32_t ino, uint32_t gen, FakeOpenFile *ofP = nullptr)
  {
    FluxarInstance *iP = FluxarInstanceList::allocItem();
    iP->inodeNum = ino;
    iP->genNum = gen;
    iP->ofP = reinterpret_cast<OpenFile *>(ofP);
    iP->leaseExpiration = HiResTime::now() + secs(static_cast<uint32_t>(FluxarLeaseLong));
    if (ofP != nullptr)
      ofP->inst = iP;
    mdc->lockMdcConfig();
    if (mdc->sanInstListP->empty())
      mdc->sanStartSGUse();
    mdc->sanInstListP->insert(iP);
    mdc->unlockMdcConfig();
    return iP;
  }
  // A metanode instance now, in the metanode instance list.
  FluxarInstance *grantMN(int32_t ino, uint32_t gen, FakeOpenFile *ofP)
  {
    FluxarInstance *iP = FluxarInstanceList::allocItem();
    iP->inodeNum = ino;
    iP->genNum = gen;
    iP->ofP = reinterpret_cast<OpenFile *>(ofP);
    iP->leaseExpiration = HiResTime::now() + secs(static_cast<uint32_t>(FluxarLeaseLong));
    mdc->lockMdcConfig();
    if (mdc->sanInstListP->empty() && mdc->sanMNInstListP->empty())
      mdc->sanStartSGUse();
    mdc->sanMNInstListP->insert(iP);
    mdc->unlockMdcConfig();
    return iP;
  }
  void pass()
  {
    sg->sanSGDataMutex.acquire();
    int released = 0;
    mdc->sanCleanupExpired(&released);
    if (released == 0)
      sg->sanSGDataMutex.release();
  }

  void (*savedClock)(HiResTime *) = nullptr;
  StripeGroup *sg = nullptr;
  sanMdcConfig *mdc = nullptr;
};

// An instance lives FluxarLeaseLong on a node that mounts the file system
// and FluxarLease on one that does not; the pass that empties the lists
// ends the controller's use of the stripe group.
TEST_F(SanMdcTest, InstancesExpireAfterTheirLeaseAndTheLastTakesTheUse)
{
  struct Case
  {
    int mounted;
    uint32_t lives;
  } cases[] = {{1, 3600}, {0, 60}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.mounted);
    sg->mountedHere = c.mounted;
    const int uses = sg->useCount;
    const HiResTime t = HiResTime::now();
    grant(7, 0x00010007);
    EXPECT_EQ(sg->isFluxarActive(), 1);
    EXPECT_EQ(sg->useCount, uses + 1);
    sanNow = t + secs(c.lives - 1);
    pass();
    EXPECT_EQ(mdc->sanInstListP->count(), 1);
    sanNow = t + secs(c.lives + 1);
    pass();
    EXPECT_EQ(mdc->sanInstListP->count(), 0);
    EXPECT_EQ(sg->isFluxarActive(), 0);
    EXPECT_EQ(sg->useCount, uses);
    // The data mutex was given back by the pass itself.
    sg->sanSGDataMutex.acquire();
    sg->sanSGDataMutex.release();
  }
  sg->mountedHere = 0;
}

// An expired instance whose file is entering, updating or leaving its map
// stays; one in the map state, one without a file and a released one
// (lease never) go, each file's state reset.
TEST_F(SanMdcTest, ExpiredInstancesInTransitionStayThroughAPass)
{
  sg->mountedHere = 1;
  FakeOpenFile files[5];
  const int states[5] = {1, 2, 3, 4, 0};
  for (int i = 0; i < 5; i++)
  {
    files[i].state = states[i];
    grant(10 + i, 0x00010000u + i, &files[i]);
  }
  grant(20, 0x00010020);
  FluxarInstance *released = grant(21, 0x00010021);
  released->leaseExpiration = *HiResTime::neverP;
  // The released one goes at the next pass, before any lease ends.
  pass();
  EXPECT_EQ(mdc->sanInstListP->count(), 6);
  EXPECT_EQ(mdc->sanInstListP->search(21, 0x00010021), nullptr);
  sanNow = sanNow + secs(3601);
  pass();
  EXPECT_EQ(mdc->sanInstListP->count(), 3);
  for (int i = 0; i < 5; i++)
  {
    const bool stays = states[i] == 1 || states[i] == 3 || states[i] == 4;
    EXPECT_EQ(mdc->sanInstListP->search(10 + i, 0x00010000u + i) != nullptr, stays) << states[i];
    EXPECT_EQ(files[i].resets, stays ? 0 : 1) << states[i];
  }
  EXPECT_EQ(sg->isFluxarActive(), 1);
  // Once their maps are settled they go, and the use with them.
  for (FakeOpenFile &f : files)
    f.state = 2;
  pass();
  EXPECT_TRUE(mdc->sanInstListP->empty());
  EXPECT_EQ(sg->isFluxarActive(), 0);
  sg->mountedHere = 0;
}

// Expired metanode instances go unless their file's metanode state has a
// command in progress or is pinned; a file still valid has its state
// cleared as its instance goes, one no longer valid is left alone.
TEST_F(SanMdcTest, ExpiredMetanodeInstancesGoUnlessTheirStateIsBusy)
{
  sg->mountedHere = 1;
  struct Case
  {
    int mnState;
    bool valid;
    bool stays;
    int clears;
  } cases[] = {{0, true, false, 1}, {1, true, false, 1}, {2, true, true, 0}, {2, false, false, 0}};
  FakeOpenFile files[4];
  for (int i = 0; i < 4; i++)
  {
    files[i].mnState = cases[i].mnState;
    files[i].valid = cases[i].valid;
    grantMN(30 + i, 0x00010000u + i, &files[i]);
  }
  FluxarInstance *noFile = grantMN(40, 0x00010040, nullptr);
  noFile->leaseExpiration = *HiResTime::neverP;
  // Before the leases end only the released one goes.
  pass();
  EXPECT_EQ(mdc->sanMNInstListP->count(), 4);
  EXPECT_EQ(sg->isFluxarActive(), 1);
  sanNow = sanNow + secs(3601);
  pass();
  for (int i = 0; i < 4; i++)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(mdc->sanMNInstListP->search(30 + i, 0x00010000u + i) != nullptr, cases[i].stays);
    EXPECT_EQ(files[i].clears, cases[i].clears);
  }
  EXPECT_EQ(sg->isFluxarActive(), 1);
  // The busy state settles: the last goes, the use with it.
  files[2].mnState = 1;
  pass();
  EXPECT_TRUE(mdc->sanMNInstListP->empty());
  EXPECT_EQ(files[2].clears, 1);
  EXPECT_EQ(sg->isFluxarActive(), 0);
  sg->mountedHere = 0;
}

TEST_F(SanMdcTest, SearchesMatchByTheGenerationRule)
{
  struct Case
  {
    uint32_t stored, asked;
    bool match;
  } cases[] = {
    {0x00010005, 0x00000005, true},  {0x00000005, 0x00010005, true}, {0x00010005, 0x00010005, true},
    {0x00010005, 0x00020005, false}, {0x00010005, 0x00000006, false}, {0x00000005, 0x00000005, true},
  };
  for (const Case &c : cases)
  {
    FluxarInstanceList list;
    FluxarInstance *iP = FluxarInstanceList::allocItem();
    iP->inodeNum = 5;
    iP->genNum = c.stored;
    list.insert(iP);
    EXPECT_EQ(list.search(5, c.asked) == iP, c.match) << std::hex << c.stored << " " << c.asked;
    EXPECT_EQ(list.search(6, c.stored), nullptr);
  }
  // A new instance holds nothing.
  FluxarInstance *fresh = FluxarInstanceList::allocItem();
  EXPECT_EQ(fresh->inodeNum, -1);
  EXPECT_EQ(fresh->genNum, 0xFFFFFFFFu);
  EXPECT_EQ(fresh->ofP, nullptr);
  EXPECT_TRUE(fresh->leaseExpiration == *HiResTime::neverP);
  delete fresh;
}

TEST_F(SanMdcTest, TheDumpPrintsTheListsAndTheirInstances)
{
  std::string empty = capturedOutput([&] { mdc->sanDumpFluxar(); });
  EXPECT_EQ(empty, "No Fluxar instance is currently defined for 'fs1' (nitem 0)\n"
                   "No Fluxar metanode instance is currently defined for 'fs1' (nitem 0)\n");
  sg->mountedHere = 1;
  FluxarInstance *iP = grant(9, 0x00010009);
  FluxarInstance *jP = grant(11, 0x0001000B);
  jP->leaseExpiration = *HiResTime::neverP;
  std::string two = capturedOutput([&] { mdc->sanDumpFluxar(); });
  char line1[160], line2[160];
  snprintf(line1, sizeof line1, "     inode 9 genNum 65545 instP 0x%X lease %u expire in 3600 (eff 60)secs.\n",
           addrLowWord(iP), sanNow.tv_sec + 3600);
  snprintf(line2, sizeof line2, "     inode 11 genNum 65547 instP 0x%X lease -1, unlocked.\n", addrLowWord(jP));
  EXPECT_EQ(two, std::string("Fluxar MDC instance list for 'fs1' (nitem 2)\nsanDumpInstances\n[ 0] 2 elems: ") +
                     line1 + line2 + "  total counted = 2, total allocated = 2\n" +
                     "No Fluxar metanode instance is currently defined for 'fs1' (nitem 0)\n");
  // Where this node is the file's metanode the line carries the marker and
  // the metanode state's open instance; the metanode list prints its own.
  FakeOpenFile mine;
  mine.metanode = true;
  mine.openInst = 0x1234;
  FluxarInstance *kP = grantMN(13, 0x0001000D, &mine);
  FluxarInstance *lP = grantMN(15, 0x0001000F, &mine);
  lP->leaseExpiration = *HiResTime::neverP;
  std::string mn = capturedOutput([&] { mdc->sanDumpFluxar(); });
  char line3[160], line4[160];
  snprintf(line3, sizeof line3,
           " (*) inode 13 genNum 65549 instP 0x%X oiP 0x1234 lease %u expire in 3600 (eff 60) secs.\n",
           addrLowWord(kP), sanNow.tv_sec + 3600);
  snprintf(line4, sizeof line4, " (*) inode 15 genNum 65551 instP 0x%X oiP 0x1234 lease -1, unlocked.\n",
           addrLowWord(lP));
  EXPECT_NE(mn.find(std::string("Fluxar MDC metanode instance list for 'fs1' (nitem 2)\nsanDumpMNInstances\n"
                                "[ 0] 2 elems: ") +
                    line3 + line4 + "  total counted = 2, total allocated = 2\n"),
            std::string::npos)
      << mn;
  sg->mountedHere = 0;
  EXPECT_STREQ(sanStateName(3), "updatingMNState");
  EXPECT_STREQ(sanStateName(5), "??");
}

}  // namespace
