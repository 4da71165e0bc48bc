// The first mount of a file system on one node, daemon side: the kernel's
// mount and unmount of a file system made with the create command on two
// 64 MiB file disks, with the module's calls recorded (30, the mount
// information; 46, its clearing); the mount options; and the mount
// helper's command with its pending mount over a socket pair standing for
// the tool.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "qx/cfgmgr/CmdRecords.h"
#include "qx/cfgmgr/RestoreControl.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/Create.h"
#include "qx/fs/CreateFS.h"
#include "qx/fs/DeferredDeletions.h"
#include "qx/fs/DirLogReplay.h"
#include "qx/fs/alloc/AllocClientHandler.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/fs/metadata/BlockMapLog.h"
#include "qx/fs/FileHandlers.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/OpenFileObjTypes.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/PVXMount.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/fs/xvfsCalls.h"
#include "qx/fs/tests/formatTestSetup.h"
#include "qx/kernext/kx.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/pagemgr/MountList.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/xvfsFrame.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/tasking/tests/fakeTransport.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/Conflict.h"
#include "tests/support/Eventually.h"

namespace {

const int64_t kFirstMountDiskBytes = 64LL << 20;

// What the module was handed by ioctl 30, copied at the call.
struct MountInfo
{
  int mountId = 0;
  uint32_t dev[2] = {};
  uint64_t uid = 0;
  uint32_t info[4] = {};
  uint32_t sizes[2] = {};
};
std::vector<MountInfo> infos;
int clears = 0;
int kernelAnswer = 0;
std::vector<std::string> events;
std::vector<int> joinPurposes;
std::vector<int> rootModes;
Errno rootAnswer = E_OK;
// The disk environment's answers to every other module call.
std::function<int(const FakeCall &)> environmentCalls;

class FirstMountDaemonTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    ASSERT_NO_FATAL_FAILURE(startFormatLayerForTests(true));
    if (PagePoolP->mountList() == nullptr)
      PagePoolP->setMountList(new MountList(nullptr));
    resetSGServices();
    resetMountRootCalls();
    resetFSOpenJoin();
    infos.clear();
    events.clear();
    joinPurposes.clear();
    rootModes.clear();
    clears = 0;
    kernelAnswer = 0;
    rootAnswer = E_OK;
    // Threads that the start-up or earlier tests started call the module
    // at any time (a new thread registers itself with it first thing):
    // a handler is put in place under the device's lock, never assigned
    // while a call runs it, and what it chains to is set before it goes
    // in.
    environmentCalls = fakeTransport.handler;
    fakeTransport.setHandler([](const FakeCall &c) {
      if (c.cmd == 30)
      {
        MountInfo m;
        m.mountId = static_cast<int>(c.w[0]);
        memcpy(m.dev, reinterpret_cast<const void *>(c.w[1]), sizeof m.dev);
        memcpy(&m.uid, reinterpret_cast<const void *>(c.w[2]), sizeof m.uid);
        memcpy(m.info, reinterpret_cast<const void *>(c.w[3]), sizeof m.info);
        memcpy(m.sizes, reinterpret_cast<const void *>(c.w[4]), sizeof m.sizes);
        infos.push_back(m);
        return kernelAnswer;
      }
      if (c.cmd == 46)
      {
        clears++;
        return 0;
      }
      if (c.cmd == 72)
      {
        // The module pairs a new open instance with a record of its own.
        static uint32_t records = 0;
        reinterpret_cast<OpenInstance *>(static_cast<uintptr_t>(c.arg))->vinfoP = 0xE0000000u + 64u * ++records;
        return 0;
      }
      return environmentCalls ? environmentCalls(c) : 0;
    });
    sgMgrLayerCalls.eventsExporterActive = [] { return true; };
    sgMgrLayerCalls.exportEvent = [](const char *text) { events.push_back(text); };
    for (auto &p : paths)
      p = makeTempDisk(kFirstMountDiskBytes);
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    sg->myAddr = NodeAddr(3);
    // This node's cluster, which every use of the stripe group counts on.
    cluster = new ClusterConfiguration(0, 100);
    cluster->gpdStatus = gpdIdle;
    cluster->myAddr = NodeAddr(3);
    cluster->ccUseCount = 1;
    ClusterConfiguration::ClusterTablePP[0] = cluster;
    sg->homeClusterP = cluster;
    SGTableMutex().acquire();
    sg->useCount = 1;
    SGTableMutex().release();
    // Room for inodes past the reserved ones, so that files can be made.
    std::vector<std::string> args = {"qxcrfs", "fs1", "-d", paths[0] + ":file;" + paths[1] + ":file", "-N", "8192"};
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    CmdToolPeer createTool;
    // The listing at the create's end asks for the tool's words.
    createTool.answerYesNo(1);
    ASSERT_EQ(runQXCreateFS(createTool.fd(), sg, static_cast<int>(args.size()), argv.data(), 777), E_OK)
      << createTool.text();
    ASSERT_NO_FATAL_FAILURE(startFileCaches());
    sg->mountOptionsP = sgSharedCopy("");
    sg->devId[0] = 0x1234;
    sg->devId[1] = 0x5678;
    // This node joins as the manager answers it: the log of the format's
    // first group is this node's.
    static StripeGroup *self;
    self = sg;
    fsOpenJoin.SGMount = [](StripeGroup *sgP, int what, int, int *deliveredP, allocStatCounters *, int) {
      joinPurposes.push_back(what);
      *deliveredP = 0;
      const StripeGroupDesc &d = self->sgDesc;
      SGMgrData *mgrP = SGMgrData::of(sgP);
      RepDiskAddr da;
      for (int i = 0; i < d.nLogDataItems; i++)
        if (d.logDataP[i].logGroupNum == d.logDataP[0].logGroupNum)
          da.append(d.logDataP[i].da);
      mgrP->logGroupNum = d.logDataP[0].logGroupNum;
      mgrP->logGroupDA = da;
      return E_OK;
    };
    sgServices.SGUmount = [](StripeGroup *, int) { return E_OK; };
  }

  void TearDown() override
  {
    if (sg != nullptr)
    {
      SGTableMutex().acquire();
      const int uses = sg->useCount;
      sg->useCount = 0;
      if (!sg->fsP.isNull())
      {
        SGTableMutex().release();
        (void)PVXCloseFSPrepare(sg);
        SGTableMutex().acquire();
        EXPECT_EQ(PVXCloseFSFinish(sg), E_OK);
      }
      sg->useCount = uses;
      SGTableMutex().release();
      (void)PVXCloseLog(sg, E_OK);
      for (int i = 0; i < MAX_DISKS_PER_SG; i++)
        if (Disk *d = sg->getDisk(i))
          (void)d->devClose(0, E_OK);
      sg->waitExceptionsIdle();
      sg->homeClusterP = nullptr;
      delete sg;
      stopFileCaches();
    }
    ClusterConfiguration::ClusterTablePP[0] = nullptr;
    delete cluster;
    for (auto &p : paths)
      unlink(p.c_str());
    fakeTransport.setHandler(environmentCalls);
    resetSGServices();
    resetSGMgrLayerCalls();
    resetMountRootCalls();
    resetFSOpenJoin();
  }

  // The open-file and buffer caches as the daemon's start sets them up,
  // on one node, for the root directory's lock.
  void startFileCaches()
  {
    static bool types = false;
    if (!types)
    {
      types = true;
      ASSERT_EQ(registerOpenFileObjTypes(), E_OK);
      alignas(BufferDesc) static char space[sizeof(BufferDesc)];
      int off = static_cast<int>(reinterpret_cast<char *>(&reinterpret_cast<BufferDesc *>(space)->bufLk) - space);
      ASSERT_EQ(SharedHashTab::registerObjType(objClassData, objTypeData, off, 0), E_OK);
      new (&gblFS()->prefetchListMutex) ThMutex(44);  // "Prefetch list"
      BufferDesc::classInit();
    }
    ClientToken::registerLockManagerCalls();
    // The manager's recovery runs the deferred deletions, as the daemon's
    // start-up registers them.
    registerDeferredDeletionCalls();
    savedMultiNode = multiNode;
    multiNode = 0;
    GlobalFS *g = gblFS();
    g->BufferHTP = new BufferHashTab(int64_t{64} << 20);
    g->bufferDescLimit = 100;
    g->OpenFileHTP = FileHashTab::create(100, 100);
    g->fileCacheLimit = 100;
    g->fileCacheMem = 1 << 20;
    // The root's cached state is keyed apart from the next test's.
    static int nextId = 80;
    sg->localSGId = nextId++;
  }
  void stopFileCaches()
  {
    GlobalFS *g = gblFS();
    delete static_cast<BufferHashTab *>(g->BufferHTP.get());
    g->BufferHTP = nullptr;
    delete static_cast<FileHashTab *>(g->OpenFileHTP.get());
    g->OpenFileHTP = nullptr;
    multiNode = savedMultiNode;
  }

  int uses()
  {
    SGTableMutex().acquire();
    int n = sg->useCount;
    SGTableMutex().release();
    return n;
  }

  void recordRoot()
  {
    mountRootCalls.lock = [](StripeGroup *, int mode, void **holdP) {
      rootModes.push_back(mode);
      *holdP = nullptr;
      return rootAnswer;
    };
    mountRootCalls.release = [](void *) {};
  }

  std::string paths[2];
  StripeGroup *sg = nullptr;
  ClusterConfiguration *cluster = nullptr;
  int savedMultiNode = 0;
};

// A read-write mount: the module gets the mount id, the device id, the
// uid, {local id, 2, data bytes per block, the object}, the block sizes in
// pages; the event is exported, the mount holds one more use; a second
// mount answers 16 and asks the module nothing.  The unmount prints its
// lines around ioctl 46, drops the use and leaves the manager.
TEST_F(FirstMountDaemonTest, AKernelMountHandsTheModuleItsInformationAndTheUnmountTakesItBack)
{
  CmdToolPeer tool;
  const int before = uses();
  ASSERT_EQ(PVXMountFS(sg, 33, 0, -1, "", -1, tool.fd()), E_OK) << tool.text();
  ASSERT_EQ(infos.size(), 1u);
  const MountInfo &m = infos[0];
  EXPECT_EQ(m.mountId, 33);
  EXPECT_EQ(m.dev[0], 0x1234u);
  EXPECT_EQ(m.dev[1], 0x5678u);
  EXPECT_EQ(memcmp(&m.uid, &sg->sgUid, sizeof m.uid), 0);
  EXPECT_EQ(m.info[0], static_cast<uint32_t>(sg->localSGId));
  EXPECT_EQ(m.info[1], 2u);
  EXPECT_EQ(m.info[2], static_cast<uint32_t>(sg->sgDesc.dataBytesPerFullBlock));
  // The kernel reads the stripe group at its kernel-form address (the
  // whole-system mount test reads it there).
  EXPECT_EQ(m.info[3], sgKernelForm(sg));
  EXPECT_EQ(m.sizes[0], static_cast<uint32_t>((sg->sgDesc.fullBlockSize + 4095) / 4096));
  EXPECT_EQ(m.sizes[1], static_cast<uint32_t>((sg->sgDesc.indirectBlockSize + 4095) / 4096));
  ASSERT_EQ(joinPurposes.size(), 1u);
  EXPECT_EQ(joinPurposes[0], OpenForRWMount);
  EXPECT_EQ(events, std::vector<std::string>{"_event_ local_mount _sg_ fs1\n"});
  EXPECT_EQ(sg->mountedHere, 1);
  EXPECT_EQ(sg->mountedRO, 0);
  EXPECT_EQ(sg->mountId, 33);
  EXPECT_EQ(sg->mountInProgress, 0);
  EXPECT_EQ(uses(), before + 1) << "the mount's own use";
  EXPECT_FALSE(sg->logFileP.isNull()) << "a read-write mount opens the log";

  EXPECT_EQ(PVXMountFS(sg, 34, 0, -1, "", -1, tool.fd()), E_BUSY);
  EXPECT_EQ(infos.size(), 1u);
  EXPECT_EQ(sg->mountId, 33);
  EXPECT_EQ(uses(), before + 1);

  testing::internal::CaptureStdout();
  EXPECT_EQ(PVXUnmountFS(sg, 0), E_OK);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Command: unmount fs1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Command: err 0: unmount fs1\n"), std::string::npos) << out;
  EXPECT_LT(out.find("Command: unmount fs1\n"), out.find("Command: err 0: unmount fs1\n"));
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(sg->mountedHere, 0);
  EXPECT_EQ(sg->mountId, 0);
  EXPECT_EQ(uses(), before);
  EXPECT_EQ(events.back(), "_event_ local_unmount _sg_ fs1\n");

  // A sync error keeps a plain unmount from going on; a forced one goes on.
  ASSERT_EQ(PVXMountFS(sg, 35, 0, -1, "", -1, tool.fd()), E_OK) << tool.text();
  Errno (*savedSync)(StripeGroup *) = unmountSyncP;
  unmountSyncP = [](StripeGroup *) { return E_IO; };
  testing::internal::CaptureStdout();
  EXPECT_EQ(PVXUnmountFS(sg, 0), E_IO);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Command: err 5: unmount fs1\n"), std::string::npos) << out;
  EXPECT_EQ(sg->mountedHere, 1);
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(uses(), before + 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(PVXUnmountFS(sg, 1), E_OK);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Command: err 0: unmount fs1\n"), std::string::npos) << out;
  EXPECT_EQ(sg->mountedHere, 0);
  EXPECT_EQ(clears, 2);
  EXPECT_EQ(uses(), before);
  unmountSyncP = savedSync;

  // Not mounted: "internal", the module's information cleared all the same.
  testing::internal::CaptureStdout();
  EXPECT_EQ(PVXUnmountFS(sg, 0), E_OK);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Command: unmount fs1internal\n"), std::string::npos) << out;
  EXPECT_EQ(clears, 3);
  EXPECT_EQ(uses(), before);
}

// Failures after the open leave the file system open and unmounted, and
// take no use: the module refusing the information, the root directory
// that cannot be locked, a restore in progress (and "rs" going on with
// it), a helper whose pending mount is gone.
TEST_F(FirstMountDaemonTest, FailuresAfterTheOpenLeaveItUnmountedWithoutAUse)
{
  recordRoot();
  const int before = uses();
  struct
  {
    const char *name;
    const char *options;
    int kernel;
    Errno root;
    int helperPid;
    Errno want;
    size_t calls;
  } cases[] = {
      {"the module refuses", "", 22, E_OK, -1, 22, 1},
      {"the root directory cannot be locked", "", 0, E_IO, -1, E_IO, 0},
      {"no pending mount for the helper", "", 0, E_OK, 4242, E_CHILD, 0},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    infos.clear();
    kernelAnswer = c.kernel;
    rootAnswer = c.root;
    CmdToolPeer tool;
    EXPECT_EQ(PVXMountFS(sg, 40, 0, -1, c.options, c.helperPid, tool.fd()), c.want);
    EXPECT_EQ(infos.size(), c.calls);
    EXPECT_EQ(sg->mountedHere, 0);
    EXPECT_EQ(sg->mountId, 0);
    EXPECT_EQ(uses(), before);
    EXPECT_FALSE(sg->fsP.isNull()) << "left open for the caller's last use";
  }
  kernelAnswer = 0;
  rootAnswer = E_OK;

  // A snapshot being restored refuses the mount; "rs" mounts restricted
  // (kernel flags 0, no atime) with the warning.
  // The descriptor's one snapshot record, being restored.
  SGSnapData snap{};
  snap.snapStatus = SnapRestoring;
  snap.snapId = 1;
  snap.snapDirNameP = sgSharedCopy("snap1");
  sg->descMutex.acquire();
  SGSnapData *savedSnaps = sg->sgDesc.snapDataP;
  const int savedN = sg->sgDesc.nSGSnapItems;
  sg->sgDesc.snapDataP = &snap;
  sg->sgDesc.nSGSnapItems = 1;
  sg->descMutex.release();
  {
    CmdToolPeer tool;
    infos.clear();
    EXPECT_EQ(PVXMountFS(sg, 41, 0, -1, "", -1, tool.fd()), 312);
    EXPECT_NE(tool.text().find("Mount of fs1 failed: snapshot snap1 must be restored before it can be mounted.\n"),
              std::string::npos)
        << tool.text();
    EXPECT_TRUE(infos.empty());
  }
  {
    CmdToolPeer tool;
    rootModes.clear();
    EXPECT_EQ(PVXMountFS(sg, 42, 0, -1, "rs,mtime=1,nomtime", -1, tool.fd()), E_OK) << tool.text();
    EXPECT_NE(tool.text().find("Attention: Snapshot snap1 was being restored to fs1.\n"), std::string::npos)
        << tool.text();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].info[1], 0u);
    EXPECT_EQ(sg->noAtime, 1);
    EXPECT_EQ(sg->mountedRO, 1);
    EXPECT_EQ(rootModes, std::vector<int>{lm_rf}) << "approximate mtime locks the root rf";
    testing::internal::CaptureStdout();
    EXPECT_EQ(PVXUnmountFS(sg, 1), E_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Command: unmount fs1 forced\n"), std::string::npos) << out;
  }
  // Without a name the record is named by its id.
  snap.snapDirNameP = nullptr;
  {
    CmdToolPeer tool;
    EXPECT_EQ(PVXMountFS(sg, 43, 0, -1, "", -1, tool.fd()), 312);
    EXPECT_NE(tool.text().find("snapshot Snapshot Id 1 must be restored"), std::string::npos) << tool.text();
  }
  sg->descMutex.acquire();
  sg->sgDesc.snapDataP = savedSnaps;
  sg->sgDesc.nSGSnapItems = savedN;
  sg->descMutex.release();
}

// The option items in their order: a later one of the list wins.
TEST_F(FirstMountDaemonTest, MountOptionsSetTheFlagsInTheirOrder)
{
  struct
  {
    const char *options;
    int noAtime, approxMtime, nfsSync, acl, xattr;
  } cases[] = {
      {"", 0, 0, 0, 0, 0},
      {"noatime", 1, 0, 0, 0, 0},
      {"noatime,atime=1", 0, 0, 0, 0, 0},
      {"atime=0", 1, 0, 0, 0, 0},
      {"atime", 0, 0, 0, 0, 0},
      {"mtime=1,nomtime", 0, 1, 0, 0, 0},
      {"mtime=0", 0, 1, 0, 0, 0},
      {"nfssync", 0, 0, 1, 0, 0},
      {"nfssync=0", 0, 0, 0, 0, 0},
      {"nfssync,nonfssync", 0, 0, 0, 0, 0},
      {"acl,xattr=yes", 0, 0, 0, 1, 1},
      {"acl,noacl,xattr=0", 0, 0, 0, 0, 0},
      // A value is taken up to 63 characters: "0" followed by more is not "0".
      {"atime=0xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0, 0, 0, 0, 0},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.options);
    sg->noAtime = sg->approxMtime = sg->nfsSync = sg->aclEnabled = sg->xattrEnabled = 0;
    sg->scanMountOptions(c.options, 1);
    EXPECT_EQ(sg->noAtime, c.noAtime);
    EXPECT_EQ(sg->approxMtime, c.approxMtime);
    EXPECT_EQ(sg->nfsSync, c.nfsSync);
    EXPECT_EQ(sg->aclEnabled, c.acl);
    EXPECT_EQ(sg->xattrEnabled, c.xattr);
  }
  // Items that do not appear keep their flags.
  sg->nfsSync = 1;
  sg->scanMountOptions("noatime", 0);
  EXPECT_EQ(sg->nfsSync, 1);

  // Root squashing: only in the configured options of a remote cluster's
  // file system; a value that is not uid:gid is ignored.
  ClusterConfiguration remote(1, 100);
  SXPtr<ClusterConfiguration> home = sg->homeClusterP;
  struct
  {
    ClusterConfiguration *cc;
    unsigned allowed;
    const char *options;
    int squash;
    uint32_t uid, gid;
  } squash[] = {
      {&remote, 1, "rootSquash=4294967294:4294967294", 1, 4294967294u, 4294967294u},
      {&remote, 0, "rootSquash=4294967294:4294967294", 0, 0, 0},
      {nullptr, 1, "rootSquash=5:6", 0, 0, 0},
      {&remote, 1, "rootSquash=12", 0, 0, 0},
      {&remote, 1, "rootSquash=1x:2", 0, 0, 0},
  };
  for (auto &c : squash)
  {
    SCOPED_TRACE(c.options);
    sg->homeClusterP = c.cc != nullptr ? c.cc : home.get();
    sg->rootSquash = 0;
    sg->rootSquashUid = sg->rootSquashGid = 0;
    sg->scanMountOptions(c.options, c.allowed);
    EXPECT_EQ(sg->rootSquash, c.squash);
    EXPECT_EQ(sg->rootSquashUid, c.uid);
    EXPECT_EQ(sg->rootSquashGid, c.gid);
  }
  sg->homeClusterP = home.get();

  // The kernel's "useNSDserver" value sets the access type; an unknown
  // value gives 4.
  recordRoot();
  CmdToolPeer tool;
  EXPECT_EQ(PVXMountFS(sg, 50, 0, -1, "useNSDserver=bogus", -1, tool.fd()), E_OK) << tool.text();
  EXPECT_EQ(sg->useNsdServer, 4);
  EXPECT_EQ(PVXUnmountFS(sg, 0), E_OK);
}

// ---- The mount command.

std::atomic<int> commandResult{-1};
std::atomic<int> pauses{0};
struct CommandArgs
{
  int sock;
  std::string pid;
  std::string name;
};

void runCommand(void *argP)
{
  auto *a = static_cast<CommandArgs *>(argP);
  std::string mount = "mount";
  char *argv[] = {mount.data(), a->name.data(), a->pid.data(), nullptr};
  commandResult = runQXMount(a->sock, 3, argv);
}

class FirstMountDaemonCommandTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    resetPendingMountCalls();
    local = new ClusterConfiguration(0, 100);
    local->clusterName = sgSharedCopy("home");
    local->gpdStatus = gpdIdle;
    local->myAddr = NodeAddr(1);
    ClusterConfiguration::ClusterTablePP[0] = local;
    StripeGroupCfg::kernel.getLocalSGIdCounter = [](const char *, uint32_t, uint32_t) { return 7; };
    StripeGroupCfg::kernel.cleanupVinfo = [](StripeGroup *, int, int) { return 0; };
    ASSERT_EQ(StripeGroupCfg::useStripeGroupByName(&sg, "fs1", SG_USE_CREATE, nullptr, -1), E_OK);
    commandResult = -1;
    pauses = 0;
    registerMountCommand();
  }
  void TearDown() override
  {
    resetPendingMountCalls();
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
  }

  // The command started on a thread of its own for the helper pid.
  void start(int sock, const char *pid)
  {
    args = {sock, pid, "fs1"};
    ASSERT_NE(newThread(113, runCommand, &args), nullptr);
  }
  bool registered()
  {
    SGTableMutex().acquire();
    bool r = !sg->pendingVfsMountP.isNull();
    SGTableMutex().release();
    return r;
  }
  std::string dumpLine()
  {
    std::string out;
    SGTableMutex().acquire();
    if (const PendingVfsMount *pmP = sg->pendingVfsMountP.get())
    {
      testing::internal::CaptureStdout();
      pmP->dump();
      out = testing::internal::GetCapturedStdout();
    }
    SGTableMutex().release();
    return out;
  }

  ClusterConfiguration *local = nullptr;
  StripeGroup *sg = nullptr;
  CommandArgs args;
};

// The tool gets the call-back record; the kernel's request finds the
// pending mount by the helper's pid (another pid finds nothing) and ends
// it with the mount's result; a second end keeps the first result.
TEST_F(FirstMountDaemonCommandTest, TheKernelsRequestFindsThePendingMountAndEndsIt)
{
  CmdToolPeer tool;
  start(tool.fd(), "4242");
  ASSERT_TRUE(eventually([this] { return registered(); }));
  // The call-back record with the connection's number as its value.
  CmdControlRecord rec{};
  ASSERT_EQ(recv(tool.tool(), &rec, sizeof rec, MSG_WAITALL), static_cast<ssize_t>(sizeof rec));
  EXPECT_EQ(rec.magic, CMD_MAGIC);
  EXPECT_EQ(rec.kind, CMD_CALLBACK);
  EXPECT_EQ(rec.wordA.get(), static_cast<uint32_t>(tool.fd()));
  EXPECT_EQ(PendingVfsMount::getMsgSock(sg, 4243), -1);
  std::string line = dumpLine();
  EXPECT_EQ(line.rfind("  PendingVfsMount: socket " + std::to_string(tool.fd()) + " mountHelperPid 4242 ", 0), 0u)
      << line;
  EXPECT_NE(line.find("running 1 mbMountMsg 0 err 0\n"), std::string::npos) << line;
  EXPECT_EQ(PendingVfsMount::killed(sg, 4242), 0);
  EXPECT_EQ(PendingVfsMount::getMsgSock(sg, 4242), tool.fd());
  EXPECT_NE(dumpLine().find("mbMountMsg 1"), std::string::npos);
  // Ended twice while the command cannot yet wake (the mutex held): the
  // first result stays; a later end finds nothing registered.
  SGTableMutex().acquire();
  PendingVfsMount *pmP = sg->pendingVfsMountP.get();
  ASSERT_NE(pmP, nullptr);
  pmP->doneInternal(217);
  pmP->doneInternal(E_OK);
  SGTableMutex().release();
  PendingVfsMount::done(sg, 4242, E_OK);
  ASSERT_TRUE(eventually([] { return commandResult != -1; }));
  EXPECT_EQ(commandResult, 217);
  EXPECT_FALSE(registered());
  EXPECT_EQ(PendingVfsMount::killed(sg, 4242), 1);
}

// The tool going away ends the command with 50 and a later request of
// that helper finds nothing; without the kernel's request the command
// ends with 32 after the 60th check (the pause counted, not slept).
TEST_F(FirstMountDaemonCommandTest, TheToolGoingAwayOrNoRequestEndsTheCommand)
{
  {
    auto *tool = new CmdToolPeer;
    start(tool->fd(), "77");
    ASSERT_TRUE(eventually([this] { return registered(); }));
    (void)shutdown(tool->tool(), SHUT_RDWR);
    ASSERT_TRUE(eventually([] { return commandResult != -1; }));
    EXPECT_EQ(commandResult, 50);
    EXPECT_FALSE(registered());
    EXPECT_EQ(PendingVfsMount::getMsgSock(sg, 77), -1);
    EXPECT_EQ(PendingVfsMount::killed(sg, 77), 1);
    delete tool;
  }
  commandResult = -1;
  pendingMountCalls.pause = [](HiResTime, int, const char *) { pauses++; };
  CmdToolPeer tool;
  start(tool.fd(), "78");
  ASSERT_TRUE(eventually([] { return commandResult != -1; }));
  EXPECT_EQ(commandResult, 32);
  EXPECT_EQ(pauses, 60);
  EXPECT_FALSE(registered());
}

// Bad arguments and a file system mounted here register nothing.
TEST_F(FirstMountDaemonCommandTest, RefusalsRegisterNothing)
{
  CmdToolPeer tool;
  std::string mount = "mount", name = "fs1", pid = "12", bad = "12x", neg = "-1";
  char *noPid[] = {mount.data(), name.data(), nullptr};
  char *badPid[] = {mount.data(), name.data(), bad.data(), nullptr};
  char *negPid[] = {mount.data(), name.data(), neg.data(), nullptr};
  EXPECT_EQ(runQXMount(tool.fd(), 2, noPid), E_INVAL);
  EXPECT_EQ(runQXMount(tool.fd(), 3, badPid), E_INVAL);
  EXPECT_EQ(runQXMount(tool.fd(), 3, negPid), E_INVAL);
  sg->mountedHere = 1;
  char *good[] = {mount.data(), name.data(), pid.data(), nullptr};
  EXPECT_EQ(runQXMount(tool.fd(), 3, good), E_BUSY);
  EXPECT_FALSE(registered());
  char byte;
  EXPECT_EQ(recv(tool.tool(), &byte, 1, MSG_DONTWAIT), -1) << "no call-back";
  sg->mountedHere = 0;
}

// The kernel's mount request of a helper: it finds the pending mount,
// the mount prints on the tool's connection and its result ends the
// command.  Once the tool has gone, a request with that helper's pid
// finds nothing and answers 10 after its looks.
std::vector<int> mountDests;
int helperLooks = 0;

MBMountParms *mountRequest(int helperPid)
{
  const size_t bytes = sizeof(MBMountParms) + 16;
  auto *p = static_cast<char *>(shSeg()->unpinnedMallocPool.shAlloc(bytes, mdLong, muGeneral, nullptr, "test"));
  memset(p, 0, bytes);
  auto *m = reinterpret_cast<MBMountParms *>(p);
  char *text = p + sizeof(MBMountParms);
  memcpy(text, "fs1", 4);
  m->hdr.msgType = 14;
  m->hdr.allocType = MBKernelWorker;
  m->mountId = 33;
  m->nameP = text;
  m->optionsP = text + 4;
  m->mountHelperPid = helperPid;
  return m;
}

TEST_F(FirstMountDaemonCommandTest, AHelpersKernelRequestMountsThroughThePendingMount)
{
  resetXVFSCalls();
  resetSGServices();
  static std::function<int(const FakeCall &)> others;
  others = fakeTransport.handler;
  fakeTransport.setHandler([](const FakeCall &c) { return c.cmd == 70 ? 1 : others ? others(c) : 0; });
  shSeg()->daemonActive = 1;
  mountDests.clear();
  helperLooks = 0;
  sgServices.PVXMountFS = [](StripeGroup *sgP, int, int, int, const char *, int pid, int msgDest) {
    mountDests.push_back(msgDest);
    return PendingVfsMount::killed(sgP, pid) ? E_CHILD : Errno(217);
  };
  xvfsMountDelayP = [](HiResTime, int, const char *) { helperLooks++; };
  // The module's records name the segment in its own form.
  const uint32_t savedBase = SharedSegmentSwizzledBase, savedMax = SharedSegmentSwizzledMax;
  SharedSegmentSwizzledBase = 1;
  SharedSegmentSwizzledMax = 0xFFFFFFFEu;

  CmdToolPeer tool;
  start(tool.fd(), "4242");
  ASSERT_TRUE(eventually([this] { return registered(); }));
  MBMountParms *req = mountRequest(4242);
  HandleMBMount(&req->hdr);
  EXPECT_EQ(req->result, 217);
  EXPECT_EQ(mountDests, std::vector<int>{tool.fd()}) << "messages go to the tool";
  ASSERT_TRUE(eventually([] { return commandResult != -1; }));
  EXPECT_EQ(commandResult, 217) << "the mount's result is the command's";
  EXPECT_EQ(helperLooks, 0);

  // The helper is gone: no connection, 10 after the looks.
  req = mountRequest(4242);
  HandleMBMount(&req->hdr);
  EXPECT_EQ(req->result, E_CHILD);
  EXPECT_EQ(mountDests.size(), 1u);
  EXPECT_EQ(helperLooks, 30);

  SharedSegmentSwizzledBase = savedBase;
  SharedSegmentSwizzledMax = savedMax;
  fakeTransport.setHandler(others);
  xvfsMountDelayP = Thread::delayFor;
  resetSGServices();
}

// ---- The real join through this node's manager, right after the create.

class FirstMountRealJoinTest : public FirstMountDaemonTest
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(FirstMountDaemonTest::SetUp());
    // No recorded join: the open joins through the manager, which the
    // create command's routing appointed on this node, and the last use
    // leaves it again.
    resetFSOpenJoin();
    static bool joinBookkeeping = false;
    if (!joinBookkeeping)
    {
      joinBookkeeping = true;
      SGMountRPCInit();
      // Node messaging, through which the allocation maps ask this node's
      // manager for regions and report theirs with every sync.
      ASSERT_EQ(qxcInitialize(), E_OK);
      Errno err = init_alm_comm();
      ASSERT_TRUE(err == E_OK || err == E_ALREADY_REGISTERED) << err;
    }
    myNodeAddr = sg->myAddr;
    sgServices.SGUmount = [](StripeGroup *sgP, int giveUpLog) { return sgP->SGUmount(giveUpLog); };
    // This node's record, up, so that the manager sees it alive.
    Errno err = E_OK;
    NodeInfo *selfP = NodeInfo::create(&err);
    ASSERT_NE(selfP, nullptr);
    selfP->naddr = sg->myAddr;
    selfP->iaddr = IpAddr(0x0100000A);
    selfP->status = NodeInfo::nodeUp;
    selfP->local = true;
    selfP->hclusterID = cluster->clusterId;
    cluster->insertNodeInfo(selfP);
    cluster->myNodeInfoP = selfP;
    mgr = SGMgrData::of(sg);
    mgr->mgrAddr = sg->myAddr;
    sg->keepObject = 1;
    SGTableMutex().acquire();
    StripeGroupCfg::stripeGroupP[0] = sg;
    StripeGroupCfg::nStripeGroups = 1;
    SGTableMutex().release();
    others = fakeTransport.handler;
    fakeTransport.setHandler([](const FakeCall &c) { return c.cmd == 70 ? 1 : others(c); });
    shSeg()->daemonActive = 1;
    // This node's own answer to the allocation manager's recovery, which
    // node messaging would carry: it holds no regions yet.
    savedSend = allocRecoverySendP;
    allocRecoverySendP = [](StripeGroup *, const AllocRecoveryRequest &, int n, const NodeAddr *,
                            AllocRecoveryAnswer *answersP) {
      for (int i = 0; i < n; i++)
      {
        answersP[i] = AllocRecoveryAnswer();
        answersP[i].status = QxcReply::success;
        answersP[i].hasData = 1;
      }
    };
    savedBase = SharedSegmentSwizzledBase;
    savedMax = SharedSegmentSwizzledMax;
    SharedSegmentSwizzledBase = 1;
    SharedSegmentSwizzledMax = 0xFFFFFFFEu;
  }
  void TearDown() override
  {
    SharedSegmentSwizzledBase = savedBase;
    SharedSegmentSwizzledMax = savedMax;
    fakeTransport.setHandler(others);
    allocRecoverySendP = savedSend;
    SGTableMutex().acquire();
    StripeGroupCfg::stripeGroupP[0] = nullptr;
    StripeGroupCfg::nStripeGroups = 0;
    SGTableMutex().release();
    for (auto &p : more)
      unlink(p.c_str());
    FirstMountDaemonTest::TearDown();
  }

  // The kernel's mount request without a helper process.
  Errno kernelMount()
  {
    const size_t bytes = sizeof(MBMountParms) + 16;
    auto *p = static_cast<char *>(shSeg()->unpinnedMallocPool.shAlloc(bytes, mdLong, muGeneral, nullptr, "test"));
    memset(p, 0, bytes);
    auto *m = reinterpret_cast<MBMountParms *>(p);
    char *text = p + sizeof(MBMountParms);
    memcpy(text, "fs1", 4);
    m->hdr.msgType = 14;
    m->hdr.allocType = MBKernelWorker;
    m->mountId = 33;
    m->nameP = text;
    m->optionsP = text + 4;
    m->mountHelperPid = -1;
    HandleMBMount(&m->hdr);
    return m->result;
  }
  bool recovered()
  {
    mgr->mgrMutex.acquire();
    bool done = mgr->status == sgRecovered && !mgr->asyncRecoveryInProgress;
    mgr->mgrMutex.release();
    return done;
  }
  int mountFlagsOf(NodeAddr node)
  {
    mgr->mountListMutex.acquire();
    int i = mgr->mounts.find(node);
    int flags = i >= 0 ? mgr->mounts.entries.get()[i].value : -1;
    mgr->mountListMutex.release();
    return flags;
  }
  // A read-write mount through the manager, its asynchronous stage ended.
  void mountRW()
  {
    infos.clear();
    clears = 0;
    ASSERT_EQ(kernelMount(), E_OK);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].info[1], 2u) << "read-write";
    EXPECT_EQ(mountFlagsOf(sg->myAddr), 1) << "a read-write mount proper";
    EXPECT_TRUE(eventually([this] { return recovered(); })) << "the asynchronous stage ends";
    EXPECT_GE(mgr->logGroupNum, 0) << "this node's log group";
    EXPECT_FALSE(sg->logFileP.isNull());
  }
  // The unmount, which ends the last use: the file system is closed, its
  // open instances with it, and the manager lets go.
  void unmountAndClose()
  {
    testing::internal::CaptureStdout();
    EXPECT_EQ(PVXUnmountFS(sg, 0), E_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(out.find("Command: unmount fs1\n"), out.find("Command: err 0: unmount fs1\n")) << out;
    EXPECT_NE(out.find("Command: err 0: unmount fs1\n"), std::string::npos) << out;
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(mountFlagsOf(sg->myAddr), 0) << "still open here, no longer mounted";
    // The recovery threads' uses end on their own; then the fixture's is
    // the last, ended on a thread of its own: a close that stayed busy
    // would keep it waiting, so after a bound a use of the test's lets it
    // go.
    ASSERT_TRUE(eventually([this] { return uses() == 1; }));
    Job closer([this] { sg->EndUse(); });
    ASSERT_NE(closer.start(), nullptr);
    const bool closed = eventually([this] { return uses() == 0 && sg->fsP.isNull(); });
    if (!closed)
      sg->BeginUse();
    closer.done.wait();
    ASSERT_TRUE(closed) << "closed by the last use";
    EXPECT_EQ(uses(), 0);
    EXPECT_EQ(gblFS()->nOpenFiles[1], 0) << "every instance of the only file system closed";
    SharedHashTab *filesP = SharedHashTab::tableOf(objClassFile);
    ASSERT_NE(filesP, nullptr);
    EXPECT_EQ(filesP->verifyAllGone(sg), E_OK) << "no open file left cached";
    EXPECT_TRUE(sg->logFileP.isNull());
    EXPECT_EQ(mountFlagsOf(sg->myAddr), -1) << "left the manager";
    // The next command's use, of the stripe group kept in the table.
    StripeGroup *againP = nullptr;
    ASSERT_EQ(StripeGroupCfg::useStripeGroupByName(&againP, "fs1", 0, nullptr, -1), E_OK);
    ASSERT_EQ(againP, sg);
    sg->mountOptionsP = sgSharedCopy("");
  }
  // A read-write mount through the manager, then its unmount.
  void mountAndUnmount(int cycle)
  {
    SCOPED_TRACE(cycle);
    ASSERT_NO_FATAL_FAILURE(mountRW());
    // The root directory stays open through the unmount, as a kernel open
    // left it: the close takes the instance and the file away.
    const int32_t openBefore = gblFS()->nOpenFiles[1];
    FileUID root;
    root.inodeNum = RootDirInode;
    root.gen.set(RootDirGen);
    OpenInstance *oiP = nullptr;
    ASSERT_EQ(PVXOpen(sg, &root, 0x1, OPEN_FOR_VFS, nullptr, nullptr, &oiP, 0, 0, 0), E_OK);
    ASSERT_NE(oiP, nullptr);
    EXPECT_EQ(gblFS()->nOpenFiles[1], openBefore + 1);
    ASSERT_NO_FATAL_FAILURE(unmountAndClose());
  }

  SGMgrData *mgr = nullptr;
  std::string more[2];
  uint32_t savedBase = 0, savedMax = 0;
  AllocRecoverySendFn savedSend = nullptr;
  static std::function<int(const FakeCall &)> others;
};
std::function<int(const FakeCall &)> FirstMountRealJoinTest::others;

// What the create leaves is what the manager's initialisation finds: the
// descriptor read back from the disks equals the one in memory, and the
// role is not marked recovered (no log list stands behind the format's
// mark), so a mount while another use still holds the stripe group
// initialises it from the disks.
TEST_F(FirstMountRealJoinTest, TheCreateLeavesMemoryAsTheDisksHoldIt)
{
  EXPECT_EQ(mgr->status, sgStateUnknown);
  EXPECT_EQ(mgr->logListP, nullptr);
  auto *readP = new StripeGroupDesc();
  int result = 0;
  ASSERT_EQ(readP->rereadSGDesc(sg, 1, 0, &result, -1), E_OK);
  sg->descMutex.acquire();
  EXPECT_TRUE(sg->sgDesc == *readP);
  // What the manager's initialisation does with it.
  const int32_t version = sg->sgDesc.configVersion;
  sg->sgDesc.configVersion = 0;
  EXPECT_EQ(sg->sgDesc.update(*readP), E_OK);
  EXPECT_EQ(sg->sgDesc.configVersion, version);
  sg->descMutex.release();
  readP->recycle();
  delete readP;
}

// The kernel's mount right after the create, while another use (the
// fixture's, standing for a command's) still holds the stripe group, joins
// through this node's manager: the role initialised from the disks, the
// logs recovered, this node's log assigned, its `mounts` entry a mount
// proper.  The unmount clears it; the last use then closes the file system
// and leaves the manager.  A second create, on other disks, and its mount
// work the same.
TEST_F(FirstMountRealJoinTest, TheMountAfterTheCreateJoinsThroughTheManager)
{
  ASSERT_NO_FATAL_FAILURE(mountAndUnmount(1));

  for (auto &p : more)
    p = makeTempDisk(kFirstMountDiskBytes);
  std::vector<std::string> args = {"qxcrfs", "fs1", "-d", more[0] + ":file;" + more[1] + ":file"};
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // Run as the command dispatcher runs it: inside a manager operation of
  // the command's own.
  CmdToolPeer createTool;
  createTool.answerYesNo(1);
  mgr->mgrMutex.acquire();
  ASSERT_EQ(mgr->sgm_op_start(1, 0), E_OK);
  mgr->mgrMutex.release();
  EXPECT_EQ(runQXCreateFS(createTool.fd(), sg, 4, argv.data(), 777), E_OK) << createTool.text();
  mgr->mgrMutex.acquire();
  mgr->sgm_op_end(1, 0);
  mgr->mgrMutex.release();
  EXPECT_EQ(mgr->status, sgStateUnknown) << "no log list stands behind the format's recovered mark";
  ASSERT_NO_FATAL_FAILURE(mountAndUnmount(2));
}

// The module's side of a block of a file: the descriptor it looked up,
// its fetch request posted, its copy into the buffer and its hold given
// back, as the write and read paths do.
class ModuleBlocks
{
 public:
  ModuleBlocks(StripeGroup *sgP, OpenFile *ofP) : sgP(sgP), ofP(ofP) {}

  Errno fetch(uint32_t type, OpenInstance *oiP, int64_t offset, uint32_t n, int mode, BufferDesc **bdPP)
  {
    const int32_t bpb = ofP->metadata.getDataBytesPerFileBlock();
    const int64_t block = offset / bpb;
    CacheObj *cP = nullptr;
    Errno err = gblFS()->BufferHTP->lookupAndHold(
      &cP, bufferDescKey(ofP->key, static_cast<uint16_t>(sgP->localSGId), block), sgP, LO_CREAT);
    if (err != E_OK)
      return err;
    auto *b = static_cast<BufferDesc *>(cP);
    b->mutex.release();
    BufferReq r{};
    r.reqType = type;
    r.oiP = oiP != nullptr ? sxForm(oiP) : 0;
    r.ofP = oiP != nullptr ? 0 : sxForm(ofP);
    r.dataBlockNumLo = static_cast<uint32_t>(block);
    r.dataBlockNumHi = static_cast<uint32_t>(static_cast<uint64_t>(block) >> 32);
    r.fileOffsetLo = static_cast<uint32_t>(offset);
    r.fileOffsetHi = static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32);
    r.nBytes = n;
    r.quotaFlags = 3;
    err = gblFS()->BufferHTP->fetch(b, objTypeData, mode, 0, &r, static_cast<int>(sizeof r));
    if (err != E_OK)
      release(b);
    *bdPP = err == E_OK ? b : nullptr;
    return err;
  }
  void copyIn(BufferDesc *b, int64_t offset, const std::string &bytes)
  {
    const int32_t bpb = ofP->metadata.getDataBytesPerFileBlock();
    FilePosition pos{offset, offset / bpb, static_cast<int32_t>(offset % bpb)};
    b->copyToBuffer(&pos, bytes.data(), static_cast<int32_t>(bytes.size()));
    b->becameDirty();
    (void)ofP->metadata.setFileSizeIfBigger(pos.offset, offset / bpb, 1);
    b->bufLk.unlock_pelix(b, lm_xw);
    release(b);
  }
  std::string copyOut(BufferDesc *b, int64_t offset, int n)
  {
    const int32_t bpb = ofP->metadata.getDataBytesPerFileBlock();
    const int32_t at = static_cast<int32_t>(offset % bpb) - b->blockOffset;
    std::string out(dataOf(b->dataBufP.get()) + at, static_cast<size_t>(n));
    b->bufLk.unlock_pelix(b, lm_ro);
    release(b);
    return out;
  }
  static void release(BufferDesc *b)
  {
    b->mutex.acquire();
    b->cacheObjReleM();
  }

  StripeGroup *sgP;
  OpenFile *ofP;
};

// A file made on the mounted file system gets its data blocks from the
// allocation set, whose regions the manager of this node grants through
// node messaging: the module's write fetches (random, and through the
// open instance) get new space, the fsync request writes the blocks and
// commits their addresses, and once the toss request has thrown the
// buffers away the reads fetch the same bytes from the same addresses;
// the unmount closes it all.
TEST_F(FirstMountRealJoinTest, AWrittenFilesBlocksComeFromTheAllocationSetAndAreReadBackFromTheDisks)
{
  ASSERT_NO_FATAL_FAILURE(mountRW());
  // The directory and file-inode records, which the daemon's start
  // registers with the log.
  static bool dirRecords = false;
  if (!dirRecords)
  {
    dirRecords = true;
    ASSERT_EQ(InitDir(), E_OK);
    ASSERT_EQ(InitBlockMapLog(), E_OK);
    SGAllocSet::registerLogRecords();
  }
  {
  }
  FileUID root;
  root.inodeNum = RootDirInode;
  root.gen.set(RootDirGen);
  ext_cred_t cred{};
  FileUID id;
  OpenInstance *oiP = nullptr;
  ASSERT_EQ(PVXCreate(sg, root, "f", 0x3, &cred, 1, 0100644, 022, 0, &id, nullptr, &oiP, 0, 0, nullptr), E_OK);
  ASSERT_NE(oiP, nullptr);
  OpenFile *ofP = oiP->ofP.get();
  const int32_t bpb = ofP->metadata.getDataBytesPerFileBlock();
  ASSERT_GT(bpb, 0);
  const std::string hello = "hello";
  std::string second(1000, '\0');
  for (size_t i = 0; i < second.size(); i++)
    second[i] = static_cast<char>('a' + i % 23);
  const int64_t secondAt = bpb + 100;

  ModuleBlocks mod(sg, ofP);
  BufferDesc *b = nullptr;
  ASSERT_EQ(mod.fetch(brFileBlockRandomWrite, nullptr, 0, 5, lm_xw, &b), E_OK);
  ASSERT_FALSE(b->assigned.isNULL()) << "no new space for block 0";
  EXPECT_FALSE(b->assigned.isBroken());
  mod.copyIn(b, 0, hello);
  ASSERT_EQ(mod.fetch(brFileBlockWrite, oiP, secondAt, 1000, lm_xw, &b), E_OK);
  ASSERT_FALSE(b->assigned.isNULL()) << "no new space for block 1";
  mod.copyIn(b, secondAt, second);
  EXPECT_EQ(ofP->metadata.getFileSize(), secondAt + 1000);

  // The module's fsync of the file (request 5).
  auto *sync = static_cast<MBFSyncFileParms *>(
    shSeg()->unpinnedMallocPool.shAlloc(sizeof(MBFSyncFileParms), mdLong, muGeneral, nullptr, "test"));
  memset(static_cast<void *>(sync), 0, sizeof *sync);
  sync->hdr.msgType = 5;
  sync->sgP = sg;
  sync->inodeNum = id.inodeNum;
  sync->range = {0, 2 * static_cast<int64_t>(bpb) - 1};
  sync->quotaFlags = 3;
  HandleMBFSyncFile(&sync->hdr);
  ASSERT_EQ(sync->result, E_OK);
  shSeg()->unpinnedMallocPool.shFree(sync, muGeneral);

  // The committed addresses, as the module asks for them (request 121).
  auto addrOf = [this](OpenFile *fP, int64_t block) {
    auto *p = static_cast<MBRetrieveDiskAddrParms *>(
      shSeg()->unpinnedMallocPool.shAlloc(sizeof(MBRetrieveDiskAddrParms), mdLong, muGeneral, nullptr, "test"));
    memset(static_cast<void *>(p), 0, sizeof *p);
    p->hdr.msgType = 121;
    p->ofP = fP;
    p->blockNum = block;
    HandleMBRetrieveDiskAddr(&p->hdr);
    EXPECT_EQ(p->result, E_OK);
    fsDiskAddr a;
    memcpy(static_cast<void *>(&a), p->repDiskAddr, sizeof a);
    shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
    return a;
  };
  const fsDiskAddr a0 = addrOf(ofP, 0), a1 = addrOf(ofP, 1);
  ASSERT_FALSE(a0.isNULL());
  ASSERT_FALSE(a1.isNULL());
  EXPECT_FALSE(a0.compAddr(a1));

  // The module's toss of the file's buffers (request 36): written back
  // and discarded, so that the reads below come from the disks.
  auto *toss = static_cast<MBTossBuffersParms *>(
    shSeg()->unpinnedMallocPool.shAlloc(sizeof(MBTossBuffersParms), mdLong, muGeneral, nullptr, "test"));
  memset(static_cast<void *>(toss), 0, sizeof *toss);
  toss->hdr.msgType = 36;
  toss->ofP = ofP;
  toss->range = {0, -1};
  HandleMBTossBuffers(&toss->hdr);
  ASSERT_EQ(toss->result, E_OK);
  shSeg()->unpinnedMallocPool.shFree(toss, muGeneral);
  EXPECT_TRUE(ofP->firstBufferP.isNull() || ofP->firstBufferP->dataValid == 0) << "a buffer kept its data";

  // Read back as the module's reads fetch them, from the committed
  // addresses.
  EXPECT_EQ(ofP->metadata.getFileSize(), secondAt + 1000);
  EXPECT_TRUE(addrOf(ofP, 0).compAddr(a0));
  EXPECT_TRUE(addrOf(ofP, 1).compAddr(a1));
  ASSERT_EQ(mod.fetch(brFileBlockRandomRead, nullptr, 0, 5, lm_ro, &b), E_OK);
  EXPECT_EQ(mod.copyOut(b, 0, 5), hello);
  ASSERT_EQ(mod.fetch(brFileBlockRead, oiP, secondAt, 1000, lm_ro, &b), E_OK);
  EXPECT_TRUE(mod.copyOut(b, secondAt, 1000) == second);
  ASSERT_NO_FATAL_FAILURE(unmountAndClose());
}

// The manager's resignation while this node mounts: at the last use of a
// stripe group that is not kept (19), the role's state is dropped with
// every node's entry, the clients wait for no one; the cluster manager of
// this one-node cluster prints the resignation.  After a quiesce the
// nodes stay recorded and the log list and the descriptor's log data go.
// Either way the allocation manager stops while the file system stays
// mounted, so that the role coming back starts a new one.
TEST_F(FirstMountRealJoinTest, TheResignationLetsTheRoleGo)
{
  ASSERT_EQ(kernelMount(), E_OK);
  ASSERT_TRUE(eventually([this] { return recovered() && uses() == 2; }));
  ASSERT_NE(mgr->logListP, nullptr);
  cluster->cfgMgrAddr = sg->myAddr;
  cluster->nodeCount = 1;
  struct
  {
    const char *what;
    int keep;
    Errno reason;
    int mountsLeft;
    bool logsLeft;
  } cases[] = {
      {"the last use", 0, 19, 0, true},
      {"after a quiesce", 1, E_OK, 1, false},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    mgr->mgrAddr = sg->myAddr;
    mgr->status = sgRecovered;
    mgr->quiesceLevel = c.keep ? sgmOpPriMax : -1;
    sg->keepObject = c.keep;
    mgr->mountListMutex.acquire();
    ASSERT_EQ(mgr->mounts.update(sg->myAddr, 1, 7, true), E_OK);
    mgr->mountListMutex.release();
    const int32_t changes = mgr->mgrChangeCount;
    // The cluster manager's record names this node the manager.
    SGInfo *sgiP = nullptr;
    ASSERT_EQ(cluster->acquireSGInfo("fs1", nullptr, true, &sgiP), E_OK);
    sgiP->sgMgr = sg->myAddr;
    cluster->releaseSGInfo(sgiP);
    ASSERT_EQ(startAllocManager(sg), E_OK);
    ASSERT_FALSE(sg->allocManagerP.isNull());
    testing::internal::CaptureStderr();
    mgr->sg_resign_mgr(c.reason);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sg->allocManagerP.isNull());
    EXPECT_NE(err.find(" resigned as manager for fs1.\n"), std::string::npos) << err;
    EXPECT_EQ(mgr->mgrAddr, NodeAddr(-1));
    EXPECT_EQ(mgr->status, sgStateUnknown);
    EXPECT_EQ(mgr->mgrChangeCount, changes + 1);
    EXPECT_EQ(mgr->querySGMgrInProgress, 0);
    EXPECT_EQ(mgr->mounts.count, c.mountsLeft);
    EXPECT_EQ(mgr->logListP != nullptr, c.logsLeft);
    EXPECT_EQ(sg->sgDesc.nLogDataItems > 0, c.logsLeft);
    EXPECT_EQ(mgr->quiesceLevel, -1);
    EXPECT_EQ(uses(), 2) << "no use taken or dropped";
  }
  sg->keepObject = 1;
  cluster->cfgMgrAddr = NodeAddr(-1);
  // The mount's own use ends with the fixture's tear-down.
  mgr->mgrAddr = sg->myAddr;
  mgr->mounts.clear();
  mgr->mgrMutex.acquire();
  mgr->freeLogList();
  mgr->mgrMutex.release();
}

// A restore program's requests, posted as the module posts a sync-one
// record on the mounted file system whose manager is this node: each
// changes the restore state as the manager's table says, written to the
// disks, and only an end then syncs; a start first opens the file system
// for the restore (a failed open ends it with nothing asked); flag words
// without a known request bit, or with an unknown one, are refused before
// anything is opened or asked.
TEST_F(FirstMountRealJoinTest, SyncOneRecordsDriveTheManagersRestoreState)
{
  ASSERT_NO_FATAL_FAILURE(mountRW());
  StripeGroupDesc &g = sg->sgDesc;
  ASSERT_EQ(g.resIdFlags, uint32_t{RESTORE_FS_CLEAN}) << "a new file system is clean";
  static std::vector<int> opens;
  static bool failOpen;
  static int syncs;
  static Errno (*realOpen)(StripeGroup *, int, unsigned, int);
  static bool (*realRestricted)(StripeGroup *);
  opens.clear();
  failOpen = false;
  realOpen = sgMgrFSCalls.openFS;
  sgMgrFSCalls.openFS = [](StripeGroup *sgP, int what, unsigned noLog, int msgDest) {
    opens.push_back(what);
    return failOpen ? E_IO : realOpen(sgP, what, noLog, msgDest);
  };
  // The sync's first question to the stripe group counts the syncs.
  realRestricted = sgServices.isRestrictedMount;
  sgServices.isRestrictedMount = [](StripeGroup *sgP) {
    syncs++;
    return realRestricted(sgP);
  };
  auto *p = static_cast<MBSyncOneParms *>(
    shSeg()->unpinnedMallocPool.shAlloc(sizeof(MBSyncOneParms), mdShort, muGeneral, nullptr, "test"));
  ASSERT_NE(p, nullptr);
  memset(static_cast<void *>(p), 0, sizeof *p);
  p->hdr.msgType = 102;
  p->sgP = sg;
  struct Step
  {
    const char *what;
    uint32_t flags;
    bool failOpen;
    Errno want;
    uint32_t state;  // resIdFlags afterwards
    int opens, syncs;
  };
  const uint32_t clean = RESTORE_FS_CLEAN, on = clean | RESTORE_ENABLED, started = on | RESTORE_STARTED;
  const Step steps[] = {
    {"start before enable", RC_START, false, 198, clean, 1, 0},
    {"enable", RC_ENABLE, false, E_OK, on, 0, 0},
    {"start, the open failing", RC_START, true, E_IO, on, 1, 0},
    {"start", RC_START, false, E_OK, started, 1, 0},
    {"start again", RC_START, false, 56, started, 1, 0},
    {"no known bit", 0x4, false, E_INVAL, started, 0, 0},
    {"end with an unknown bit", RC_END | 0x100, false, E_INVAL, started, 0, 0},
    {"start with the top bit", RC_START | 0x80000000u, false, E_INVAL, started, 0, 0},
    {"disable while started", RC_DISABLE, false, 199, started, 0, 0},
    {"end", RC_END, false, E_OK, on, 0, 1},
    {"end again", RC_END, false, 56, on, 0, 0},
  };
  for (const Step &st : steps)
  {
    SCOPED_TRACE(st.what);
    opens.clear();
    syncs = 0;
    failOpen = st.failOpen;
    // Every request carries the identity of what was restored; an end
    // records it.
    kova_rcontrol id{};
    id.flags = st.flags;
    id.resIdSnapId = 9;
    id.resIdVersion = 0x0A0B0C0D;
    memcpy(id.resIdStripeId, "restored", 8);
    id.resIdTime = 1800000000;
    static_assert(sizeof id == sizeof p->rcontrol);
    memcpy(p->rcontrol, &id, sizeof id);
    p->result = -1;
    HandleMBSyncOne(&p->hdr);
    EXPECT_EQ(p->result, st.want);
    EXPECT_EQ(g.resIdFlags, st.state);
    EXPECT_EQ(opens, std::vector<int>(static_cast<size_t>(st.opens), int{OpenForRestoreFS}));
    EXPECT_EQ(syncs, st.syncs);
  }
  sgMgrFSCalls.openFS = realOpen;
  sgServices.isRestrictedMount = realRestricted;
  shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
  // The disks hold the state and what the end recorded.
  auto *readP = new StripeGroupDesc();
  int result = 0;
  ASSERT_EQ(readP->rereadSGDesc(sg, 1, 0, &result, -1), E_OK);
  EXPECT_EQ(readP->resIdFlags, on);
  EXPECT_EQ(LoadBe64(readP->resIdSnapId), 9u);
  EXPECT_EQ(LoadBe32(readP->resIdVersion), 0x0A0B0C0Du);
  EXPECT_EQ(memcmp(&readP->resIdStripeId, "restored", 8), 0);
  EXPECT_EQ(LoadBe64(readP->resIdTime), 1800000000u);
  readP->recycle();
  delete readP;
  ASSERT_NO_FATAL_FAILURE(unmountAndClose());
}

}  // namespace
