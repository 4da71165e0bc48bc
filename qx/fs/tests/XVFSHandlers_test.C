// The module's whole-file-system requests and close, served by the
// daemon's handlers on records laid out as the module sends them, over
// stripe groups of the real table built in memory; the file-system calls
// behind them are recorded.
#include <gtest/gtest.h>
#include <string.h>

#include <new>

#include <functional>
#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/FileFlush.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/InodeLkObj.h"
#include "qx/fs/MNodeMsgs.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/FilesetKernelLookup.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/fs/SnapDirOldest.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/fs/xvfsCalls.h"
#include "qx/fs/tests/fakeMetanodeServer.h"
#include "qx/fs/OpenFileObjTypes.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/tm/ClientToken.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tm/Conflict.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/mbTables.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/tasking/tests/fakeTransport.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

// What the file-system calls were asked.
struct MountCall
{
  int mountId, flags, localId;
  std::string options;
  int helperPid, runVar;
};
std::vector<MountCall> mounts;
Errno mountAnswer = E_OK;
std::vector<int> permissions, released;
std::vector<double> delays;
int sockAfter = -1;  // looks for the helper's socket before it appears
int sockLooks = 0;
std::vector<Errno> helperDone;
int closeInsts = 0;

char *shared(const char *s)
{
  return sgSharedCopy(s);
}

// Shared memory the module's records and objects live in.
char *sharedBlock(int bytes)
{
  auto *p = static_cast<char *>(shSeg()->unpinnedMallocPool.shAlloc(bytes, mdLong, muGeneral, nullptr, "test"));
  memset(p, 0, static_cast<size_t>(bytes));
  return p;
}

std::function<int(const FakeCall &)> segmentCalls;
int hasMountHelper = 0;

class XVFSHandlersTest : public ::testing::Test
{
 protected:
  ClusterConfiguration *local = nullptr;

  void SetUp() override
  {
    diskTestEnvironment();
    if (!segmentCalls)
      segmentCalls = fakeTransport.handler;
    hasMountHelper = 0;
    // Threads the disk environment started may be in a call: the handler
    // changes only between calls.
    (void)fakeTransport.setHandler([](const FakeCall &c) { return c.cmd == 70 ? hasMountHelper : segmentCalls(c); });
    SharedSegmentSwizzledBase = static_cast<uint32_t>(FakeSegment::kBase);
    SharedSegmentSwizzledMax = static_cast<uint32_t>(FakeSegment::kToken - 1);
    if (buf == nullptr)
      buf = sharedBlock(256);
    record();
    local = new ClusterConfiguration(0, 100);
    local->clusterName = shared("home");
    local->gpdStatus = gpdIdle;
    local->myAddr = NodeAddr(1);
    ClusterConfiguration::ClusterTablePP[0] = local;
    shSeg()->daemonActive = 1;
    memset(buf, 0, 256);
  }

  // Fresh recorders behind every call.
  void record()
  {
    resetSGServices();
    resetXVFSCalls();
    mounts.clear();
    permissions.clear();
    released.clear();
    delays.clear();
    helperDone.clear();
    mountAnswer = E_OK;
    sockAfter = -1;
    sockLooks = 0;
    closeInsts = 0;
    StripeGroupCfg::kernel.getLocalSGIdCounter = [](const char *, uint32_t, uint32_t) { return 7; };
    StripeGroupCfg::kernel.cleanupVinfo = [](StripeGroup *, int, int) { return 0; };
    sgServices.PVXMountFS = [](StripeGroup *, int mountId, int flags, int localId, const char *options, int pid,
                               int runVar) {
      mounts.push_back({mountId, flags, localId, options != nullptr ? options : "", pid, runVar});
      return mountAnswer;
    };
    xvfsCalls.getPermissionToRun = [](StripeGroup *, int requester, int) {
      permissions.push_back(requester);
      return E_OK;
    };
    xvfsCalls.relPermissionToRun = [](StripeGroup *, int requester, int) { released.push_back(requester); };
    xvfsCalls.pendingMountGetMsgSock = [](StripeGroup *, int) {
      return sockAfter >= 0 && sockLooks++ >= sockAfter ? 9 : -1;
    };
    xvfsCalls.pendingMountDone = [](StripeGroup *, int, Errno answer) { helperDone.push_back(answer); };
    xvfsCalls.closeInst = [](OpenInstance *, int, uint32_t) {
      closeInsts++;
      return E_OK;
    };
    xvfsMountDelayP = [](HiResTime d, int, const char *) { delays.push_back(d.tv_sec + d.tv_nsec / 1e9); };
    hasMountHelper = 0;
  }

  void TearDown() override
  {
    SharedSegmentSwizzledBase = SharedSegmentSwizzledMax = 0;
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
    xvfsMountDelayP = Thread::delayFor;
    TriggerPoint::arm("MBMountFail", -1);
    resetXVFSCalls();
    resetSGServices();
  }

  // A stripe group of the table, with the test's one use.
  StripeGroup *sg(const char *name, uint32_t mountId = 0)
  {
    StripeGroup *sgP = nullptr;
    EXPECT_EQ(StripeGroupCfg::useStripeGroupByName(&sgP, name, SG_USE_CREATE, nullptr, -1), E_OK);
    sgP->mountId = mountId;
    return sgP;
  }

  MBMountParms *mountRecord(const char *name, const char *options = "", int helperPid = -1)
  {
    auto *p = reinterpret_cast<MBMountParms *>(buf);
    memset(buf, 0, 256);
    p->hdr.msgType = 14;
    p->hdr.allocType = MBKernelWorker;
    p->mountId = 33;
    p->mountFlags = 1;
    size_t n = strlen(name);
    char *text = sharedBlock(static_cast<int>(n + strlen(options) + 2));
    memcpy(text, name, n + 1);
    memcpy(text + n + 1, options, strlen(options) + 1);
    p->nameP = text;
    p->optionsP = text + n + 1;
    p->mountHelperPid = helperPid;
    p->result = 0;
    return p;
  }
  Errno mount(MBMountParms *p)
  {
    HandleMBMount(&p->hdr);
    return p->result;
  }
  MBUnmountParms *unmountRecord(uint32_t id)
  {
    auto *p = reinterpret_cast<MBUnmountParms *>(buf);
    p->hdr.msgType = 22;
    p->mountId = id;
    p->unmountFlags = 0;
    p->result = -1;
    return p;
  }

  char *buf = nullptr;
};

TEST_F(XVFSHandlersTest, AMountAsksForAdmissionAndMountsAsRequesterTwo)
{
  StripeGroup *sgP = sg("fs1");
  testing::internal::CaptureStdout();
  EXPECT_EQ(mount(mountRecord("fs1", "rw,ldev=sdx")), E_OK);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].mountId, 33);
  EXPECT_EQ(mounts[0].flags, 1);
  EXPECT_EQ(mounts[0].localId, -1);
  EXPECT_EQ(mounts[0].options, "rw,ldev=sdx");
  EXPECT_EQ(mounts[0].helperPid, -1);
  EXPECT_EQ(mounts[0].runVar, 2);
  EXPECT_EQ(permissions, std::vector<int>{2});
  EXPECT_EQ(released, std::vector<int>{2});
  EXPECT_NE(out.find("Command: mount "), std::string::npos) << out;
  EXPECT_NE(out.find("Command: err 0: mount "), std::string::npos) << out;
  EXPECT_EQ(sgP->useCount, 1);  // the handler's use ended
}

TEST_F(XVFSHandlersTest, TheMountTriggerFailsTheCountedRequestOnceThenDisarms)
{
  sg("fs1");
  TriggerPoint::arm("MBMountFail", 2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mount(mountRecord("fs1")), E_OK);
  EXPECT_EQ(mount(mountRecord("fs1")), E_CHILD);
  EXPECT_EQ(mount(mountRecord("fs1")), E_OK);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(mounts.size(), 2u);
  EXPECT_NE(out.find("Command: err 10: mount fs1"), std::string::npos) << out;
}

TEST_F(XVFSHandlersTest, MountRefusals)
{
  StripeGroup *sgP = sg("fs1");
  struct Case
  {
    const char *what;
    std::function<void()> arrange;
    Errno answer;
    size_t admissions;
  } cases[] = {
    {"daemon not active", [] { shSeg()->daemonActive = 0; }, E_XVFS_STALE, 0},
    {"already mounted here", [sgP] { sgP->mountedHere = 1; }, E_BUSY, 0},
    {"admission refused", [] { xvfsCalls.getPermissionToRun = [](StripeGroup *, int, int) { return Errno(73); }; },
     73, 0},
    {"mount fails", [] { mountAnswer = 5; }, 5, 1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    record();
    shSeg()->daemonActive = 1;
    sgP->mountedHere = 0;
    c.arrange();
    testing::internal::CaptureStdout();
    EXPECT_EQ(mount(mountRecord("fs1")), c.answer);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(mounts.size(), c.answer == 5 ? 1u : 0u);
    EXPECT_EQ(permissions.size(), c.admissions);
    EXPECT_EQ(released.size(), c.admissions);  // a permission held is given back
    EXPECT_NE(out.find("Command: err " + std::to_string(c.answer) + ": mount"), std::string::npos) << out;
    EXPECT_EQ(sgP->useCount, 1);
  }
}

TEST_F(XVFSHandlersTest, WithAMountHelperTheHandlerWaitsForItsCommandSocket)
{
  hasMountHelper = 1;
  sg("fs1");
  sockAfter = 12;  // the first look and 11 retries find none, the 12th finds it
  EXPECT_EQ(mount(mountRecord("fs1", "", 4321)), E_OK);
  ASSERT_EQ(delays.size(), 12u);
  double total = 0;
  for (double d : delays)
    total += d;
  EXPECT_NEAR(total, 0.9 + 3.0, 1e-6);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].runVar, 9);
  EXPECT_EQ(mounts[0].helperPid, 4321);
  EXPECT_TRUE(permissions.empty());
  EXPECT_EQ(helperDone, std::vector<Errno>{E_OK});

  // A socket that never appears: 30 retries, then 10.
  record();
  hasMountHelper = 1;
  EXPECT_EQ(mount(mountRecord("fs1", "", 4321)), E_CHILD);
  EXPECT_EQ(delays.size(), 30u);
  EXPECT_TRUE(mounts.empty());
}

TEST_F(XVFSHandlersTest, AnUnknownFileSystemAnswers10)
{
  testing::internal::CaptureStdout();
  EXPECT_EQ(mount(mountRecord("nocluster:fs")), E_CHILD);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(mounts.empty()) << mounts.size() << " " << out;
}

TEST_F(XVFSHandlersTest, AMountRequestOfAnotherCodeStopsTheDaemon)
{
  sg("fs1");
  MBMountParms *p = mountRecord("fs1");
  p->hdr.msgType = 15;
  EXPECT_DEATH(HandleMBMount(&p->hdr), "unexpected msgType in HandleMBMount");
}

TEST_F(XVFSHandlersTest, UnmountByMountId)
{
  StripeGroup *sgP = sg("fs1", 5);
  struct Case
  {
    uint32_t id;
    Errno answer;
    const char *console;
  } cases[] = {{0, E_INVAL, ""}, {6, E_OK, ""}, {5, E_OK, "Command: unmount fs1internal\n"}};
  shSeg()->daemonActive = 0;  // unmount does not ask
  for (const Case &c : cases)
  {
    MBUnmountParms *p = unmountRecord(c.id);
    testing::internal::CaptureStdout();
    HandleMBUnmount(&p->hdr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p->result, c.answer) << c.id;
    EXPECT_EQ(sgP->useCount, 1);
    // The file system of the id is not mounted here: the unmount says so.
    EXPECT_NE(out.find(c.console), std::string::npos) << out;
  }
}

// A stale daemon answers 52 before anything; a live one runs the restore
// step, which refuses flag words without a known request bit or with an
// unknown one before it opens or asks anything, and no sync follows a
// refused end (the step reaching the manager is CreateHandlers' test).
TEST_F(XVFSHandlersTest, SyncOneAnswersStaleOrRunsTheRestoreStep)
{
  StripeGroup *sgP = sg("fs1");
  auto *p = reinterpret_cast<MBSyncOneParms *>(buf);
  p->hdr.msgType = 102;
  p->sgP = sgP;
  shSeg()->daemonActive = 0;
  p->rcontrol[0] = 0x4;
  HandleMBSyncOne(&p->hdr);
  EXPECT_EQ(p->result, E_XVFS_STALE);

  shSeg()->daemonActive = 1;
  for (uint32_t bad : {0x4u, 0x8u | 0x2u, 0x80000000u | 0x1u, 0x20u})
  {
    p->rcontrol[0] = bad;
    p->result = -1;
    HandleMBSyncOne(&p->hdr);
    EXPECT_EQ(p->result, E_INVAL) << std::hex << bad;
  }
  EXPECT_EQ(currentQuotaFlags(), 3u);
}

TEST_F(XVFSHandlersTest, ASyncOfAnUnknownOrUnmountedFileSystemDoesNothing)
{
  StripeGroup *sgP = sg("fs1", 5);
  auto *p = reinterpret_cast<MBSyncParms *>(buf);
  p->hdr.msgType = 23;
  p->processRequest = 1;
  for (int32_t id : {5, 6})
  {
    p->mountId = id;
    HandleMBSync(&p->hdr);
    EXPECT_EQ(sgP->useCount, 1) << id;  // one use taken and ended
  }
}

// Request 107 from the module: a file system, directory or snapshot the
// daemon does not hold is answered 22, never looked into; the active root
// of a file system without snapshots shows none (the next snapshot id).
TEST_F(XVFSHandlersTest, TheOldestSnapshotOfADirectoryRefusesWhatTheTableDoesNotHold)
{
  StripeGroup *sgP = sg("fs1");
  registerSnapDirOldestHandler();
  MailboxHandler h = xvfsHandler(107);
  ASSERT_NE(h, nullptr);
  const kxKernAddr_t group = toKernelForm(sgP), notAGroup = toKernelForm(sharedBlock(512));
  struct
  {
    const char *what;
    kxKernAddr_t sg;
    MBFileUID dir;
    Errno result;
  } cases[] = {
    {"no file system", 0, {3, 1, 0, 0}, E_INVAL},
    {"a word that is no file system", notAGroup, {3, 1, 0, 0}, E_INVAL},
    {"a snapshot the table does not hold", group, {3, 1, 5, 0}, E_INVAL},
    {"the same with any generation", group, {3, AnyGeneration, 5, 0}, E_INVAL},
    {"a negative snapshot id", group, {3, 1, 0xFFFFFFFFu, 0}, E_INVAL},
    {"a negative inode number", group, {0x80000000u, 1, 0, 0}, E_INVAL},
    {"the active root", group, {3, 1, 0, 0}, E_OK},
  };
  auto *p = reinterpret_cast<MBGetSnapDirMinSnapIdParms *>(buf);
  for (const auto &c : cases)
  {
    memset(buf, 0, sizeof *p);
    p->hdr.msgType = 107;
    p->sgP.setKernelForm(c.sg);
    p->dirUID = c.dir;
    p->minSnapId = -7;
    h(&p->hdr);
    EXPECT_EQ(p->result, c.result) << c.what;
    if (c.result == E_OK)
      EXPECT_EQ(p->minSnapId, sgP->getMaxSnapId() + 1) << c.what;
    else
      EXPECT_EQ(p->minSnapId, -7) << c.what;
  }
}

// The close of an instance that no cached file lists, on a panicked file
// system or not, and of a null word: 22, the instance kept, no close run
// (the panicked file system's 666 is FileHandlers' test, on a live
// instance).
TEST_F(XVFSHandlersTest, AClosesOfNoLiveInstanceAnswer22)
{
  StripeGroup *sgP = sg("fs1");
  char *fileSpace = sharedBlock(sizeof(OpenFile));
  char *instSpace = sharedBlock(sizeof(OpenInstance));
  auto *ofP = reinterpret_cast<OpenFile *>(fileSpace);
  auto *oiP = reinterpret_cast<OpenInstance *>(instSpace);
  ofP->sgP = sgP;
  oiP->ofP = ofP;
  auto *p = reinterpret_cast<MBCloseFileParms *>(buf);
  p->hdr.msgType = 2;
  p->closeFlags = 0x2;
  shSeg()->daemonActive = 0;  // close does not ask
  for (int panicked : {1, 0})
  {
    sgP->panicked = panicked;
    p->oiP = oiP;
    p->result = -1;
    HandleMBCloseFile(&p->hdr);
    EXPECT_EQ(p->result, E_INVAL) << panicked;
    EXPECT_EQ(closeInsts, 0);
    EXPECT_EQ(oiP->ofP.get(), ofP);
    EXPECT_EQ(sgP->useCount, 1);
  }
  p->oiP = nullptr;
  p->result = -1;
  HandleMBCloseFile(&p->hdr);
  EXPECT_EQ(p->result, E_INVAL);
}

// ---- The metanode token

// A cached file as far as its metanode token needs one.
struct TokenFile : CacheObj
{
  MNodeToken mn;
  TokenFile() : CacheObj(47), mn(this) {}  // "InodeCacheObj"
};

int metaNodeFailedCalls = 0;
bool failedWithMutexHeld = false;
Errno recordMetaNodeFailed(void *arg)
{
  metaNodeFailedCalls++;
  failedWithMutexHeld = static_cast<TokenFile *>(arg)->mutex.isLockedByCaller();
  return E_OK;
}

class MNodeTokenTest : public XVFSHandlersTest
{
 protected:
  void SetUp() override
  {
    XVFSHandlersTest::SetUp();
    savedMultiNode = multiNode;
    multiNode = 1;
    metaNodeFailedCalls = 0;
    sgP = sg("fs1");
    sgP->myAddr = NodeAddr(1);
    for (uint32_t n : {2u, 3u})
    {
      Errno err = E_OK;
      NodeInfo *p = NodeInfo::create(&err);
      ASSERT_NE(p, nullptr);
      p->naddr = NodeAddr(static_cast<int32_t>(n));
      local->insertNodeInfo(p);
    }
    fP = new (sharedBlock(sizeof(TokenFile))) TokenFile();
  }
  void TearDown() override
  {
    multiNode = savedMultiNode;
    XVFSHandlersTest::TearDown();
  }
  void record(uint32_t addr)
  {
    fP->mutex.acquire();
    fP->mn.updateMnodeAddrMutexHeld(fP, sgP, NodeAddr(static_cast<int32_t>(addr)), recordMetaNodeFailed, fP);
    fP->mutex.release();
  }
  std::string dump()
  {
    char line[160];
    return fP->mn.xcdb(sgP, line, sizeof line);
  }

  int savedMultiNode = 0;
  StripeGroup *sgP = nullptr;
  TokenFile *fP = nullptr;
};

TEST_F(MNodeTokenTest, OnOneNodeEveryFileIsActiveMetanodeWithoutAToken)
{
  multiNode = 0;
  EXPECT_EQ(fP->mn.eff_token_mode, lm_nl);
  EXPECT_EQ(fP->mn.getMetanodeStatus(sgP), MN_ACTIVE);
  EXPECT_TRUE(fP->mn.statusIs(sgP, MN_BECOMING | MN_ACTIVE));
  EXPECT_EQ(fP->mn.token.mode, lm_nl);  // nothing was asked of the token
}

TEST_F(MNodeTokenTest, TheStatusComesFromTheTokenModeAndTheRecordedAddress)
{
  struct Case
  {
    int tm;
    int status;
    uint32_t addr;
    int expected;
  } cases[] = {
    {lm_nl, LkObj::valid, 1, MN_NOT},
    {lm_ro, LkObj::valid, 2, MN_NOT},
    {lm_ww, LkObj::invalid, 1, MN_BECOMING},
    {lm_ww, LkObj::valid, MN_NODE_LOOPBACK, MN_BECOMING},
    {lm_xw, LkObj::valid, 2, MN_BECOMING},
    {lm_ww, LkObj::valid, 1, MN_ACTIVE},
    {lm_xw, LkObj::valid, 1, MN_ACTIVE},
  };
  for (const Case &c : cases)
  {
    fP->mn.setTokenModes(c.tm);
    fP->mn.obj_status = static_cast<uint8_t>(c.status);
    fP->mn.mnodeAddr = NodeAddr(static_cast<int32_t>(c.addr));
    EXPECT_EQ(fP->mn.getMetanodeStatus(sgP), c.expected) << c.tm << " " << c.status << " " << c.addr;
  }
}

TEST_F(MNodeTokenTest, ARecordedMetanodeIsForgottenOnceItsNodeFailed)
{
  record(2);
  EXPECT_EQ(fP->mn.MnodeAddr(sgP).value(), 2u);
  EXPECT_EQ(metaNodeFailedCalls, 0);
  // The same node again, nothing failed: nothing happens.
  record(2);
  EXPECT_EQ(metaNodeFailedCalls, 0);

  sgP->panicCountByNode[2]++;  // node 2's file system panicked there
  EXPECT_EQ(fP->mn.MnodeAddr(sgP).value(), MN_NODE_UNKNOWN);  // no message needed
  EXPECT_EQ(fP->mn.currMnodeAddr(sgP).value(), MN_NODE_UNKNOWN);

  // Recording a new metanode puts back what went to the failed one, with
  // the file's mutex released meanwhile.
  record(3);
  EXPECT_EQ(metaNodeFailedCalls, 1);
  EXPECT_FALSE(failedWithMutexHeld);
  EXPECT_EQ(fP->mn.MnodeAddr(sgP).value(), 3u);

  // This node and the takeover mark are recorded as they are, with no
  // failure count.
  record(MN_NODE_LOOPBACK);
  EXPECT_EQ(metaNodeFailedCalls, 1);
  EXPECT_EQ(fP->mn.mnodeFailCount, -1);
  record(1);
  EXPECT_EQ(metaNodeFailedCalls, 1);
  EXPECT_EQ(fP->mn.currMnodeAddr(sgP).value(), 1u);
}

TEST_F(MNodeTokenTest, ATokenReplyNamingTheMetanodeRecordsIt)
{
  fP->mn.cleanMnodeToken();
  fP->mutex.acquire();
  fP->mn.set_mnode_mode_addr(fP, sgP, lm_ww, NodeAddr(2), recordMetaNodeFailed, fP);
  EXPECT_EQ(fP->mn.eff_token_mode, lm_nl);  // only an ro grant names another node
  fP->mn.set_mnode_mode_addr(fP, sgP, lm_ro, NodeAddr(2), recordMetaNodeFailed, fP);
  fP->mutex.release();
  EXPECT_EQ(fP->mn.eff_token_mode, lm_ro);
  EXPECT_EQ(fP->mn.new_token_mode, lm_ro);
  EXPECT_EQ(fP->mn.mnodeAddr.value(), 2u);
  EXPECT_EQ(fP->mn.addrFromTokenReply, 1);
  EXPECT_EQ(fP->mn.get_obj_status(), LkObj::valid);
  EXPECT_EQ(fP->mn.getMetanodeStatus(sgP), MN_NOT);
}

TEST_F(MNodeTokenTest, TheDumpLine)
{
  EXPECT_EQ(dump(), "  metanode unknown (other node) takeovers 0 surrenders 0 fail+panic count -1\n");
  record(MN_NODE_LOOPBACK);
  fP->mn.takeovers = 2;
  fP->mn.surrenders = 1;
  EXPECT_EQ(dump(), "  metanode about to be (this node) takeovers 2 surrenders 1 fail+panic count -1\n");
  record(2);
  std::string line = dump();
  EXPECT_NE(line.find("(other node) takeovers 2 surrenders 1 fail+panic count 0\n"), std::string::npos) << line;
}

// The metanode token of a real open file, revoked, downgraded and
// compacted on a cluster (this node 1, nodes 2 and 3).
class MNodeRevokeTest : public MNodeTokenTest
{
 protected:
  void SetUp() override
  {
    MNodeTokenTest::SetUp();
    ofP = new (sharedBlock(sizeof(OpenFile))) OpenFile(47);  // "InodeCacheObj"
    ofP->sgP = sgP;
    ofP->cached = 1;
  }
  // The token in tm with the recorded metanode addr.
  void token(int tm, uint32_t addr)
  {
    ofP->mnodeLk.setTokenModes(tm);
    ofP->mnodeLk.obj_status = LkObj::valid;
    ofP->mnodeLk.mnodeAddr = NodeAddr(static_cast<int32_t>(addr));
    ofP->mnodeLk.mnodeFailCount = addr == 1 ? -1 : sgP->getNodeFailurePlusSGPanicCount(NodeAddr(static_cast<int32_t>(addr)));
  }
  Errno revoke(int reqMode, uint32_t reqFlags, int *newModeP)
  {
    RevokeParms p{NodeAddr(2), NodeAddr(3), reqMode, reqFlags};
    uint8_t flag = 0;
    ofP->mutex.acquire();
    Errno err = MNodeToken::token_revoke(ofP, &ofP->mnodeLk, &p, newModeP, &flag);
    ofP->mutex.release();
    return err;
  }
  OpenFile *ofP = nullptr;
};

// A request for the metanode with no other node to go to is answered
// 235 without sending: the caller becomes the metanode.
TEST_F(MNodeRevokeTest, AMetanodeRequestWithNoOtherNodeToAskAnswers235)
{
  const uint32_t addrs[] = {MN_NODE_UNKNOWN, MN_NODE_LOOPBACK, 1 /* this node */};
  mnodeClientAnswers = {};
  auto all = [&](Errno want) {
    uint64_t fv = 0;
    int64_t size = 0;
    uint32_t snap = 0;
    MtimeAttrs a = {};
    int full = 0;
    EXPECT_EQ(MNodeMgr::ForceInodeFlags(ofP, 1, 0), want);
    EXPECT_EQ(MNodeMgr::FileSync(ofP, lm_ro, &fv, &size, &snap), want);
    EXPECT_EQ(MNodeMgr::RelaySyncMsg(ofP, 3), want);
    EXPECT_EQ(MNodeMgr::GetMtime(ofP, &a, &full), want);
  };
  for (uint32_t addr : addrs)
  {
    SCOPED_TRACE(addr);
    token(lm_ro, addr);
    all(E_NO_MNODE);
  }
  // Node 2 failed since it was recorded: nobody to ask.
  token(lm_ro, 2);
  sgP->panicCountByNode[2]++;
  all(E_NO_MNODE);
}

TEST_F(MNodeRevokeTest, RevokeTable)
{
  struct Case
  {
    const char *what;
    int tm;
    uint32_t addr;
    int reqMode;
    uint32_t reqFlags;
    int openCount;
    int proposed;
    Errno err;
    int newMode;
    uint32_t addrAfter;
    int surrenders;
  } cases[] = {
    {"ww against the active metanode keeps ww", lm_ww, 1, lm_ww, 0x1000, 0, lm_ro, 0, lm_ww, 1, 0},
    {"ww against an xw metanode keeps ww", lm_xw, 1, lm_ww, 0x1000, 0, lm_nl, 0, lm_ww, 1, 0},
    {"ww against a non-metanode lowers xw to ro", lm_ro, 2, lm_ww, 0x1000, 0, lm_xw, 0, lm_ro, 2, 0},
    {"ww against a non-metanode leaves nl", lm_ro, 2, lm_ww, 0x1000, 0, lm_nl, 0, lm_nl, 2, 0},
    {"xw takes the role to the requester", lm_ww, 1, lm_xw, 0x1000, 0, lm_nl, 0, lm_ro, 2, 1},
    {"xw against ro records the requester", lm_ro, 3, lm_xw, 0x1000, 0, lm_nl, 0, lm_ro, 2, 0},
    {"xw against nl stays nl", lm_nl, MN_NODE_UNKNOWN, lm_xw, 0x1000, 0, lm_nl, 0, lm_nl, 2, 0},
    {"xw deleting, no opens here: nl", lm_ww, 1, lm_xw, 0x201000, 0, lm_nl, 0, lm_nl, 2, 1},
    {"xw deleting, still open here: ro", lm_ww, 1, lm_xw, 0x201000, 1, lm_nl, 0, lm_ro, 2, 1},
    // A query keeps the mode whatever the revoke proposes.
    {"open query, open here: 16, mode kept", lm_ww, 1, lm_xw, 0x1041000, 1, lm_nl, 16, lm_ww, 1, 0},
    {"open query, not open: 0", lm_ww, 1, lm_xw, 0x1041000, 0, lm_nl, 0, lm_ww, 1, 0},
    {"map query, not mapped: 0", lm_ro, 2, lm_xw, 0x2041000, 0, lm_nl, 0, lm_ro, 2, 0},
    // The kernel maps an open file's pages without telling the layer.
    {"map query, open here: 16, mode kept", lm_ro, 2, lm_xw, 0x2041000, 1, lm_nl, 16, lm_ro, 2, 0},
    {"a mode no node asks: 22", lm_ww, 1, 0x99, 0, 0, lm_ww, 22, lm_ww, 1, 0},
    // Revoked while becoming the metanode (the takeover under way).
    {"ww while becoming keeps ww", lm_ww, MN_NODE_LOOPBACK, lm_ww, 0x1000, 0, lm_ro, 0, lm_ww, MN_NODE_LOOPBACK, 0},
    {"xw while becoming hands the role over", lm_ww, MN_NODE_LOOPBACK, lm_xw, 0x1000, 0, lm_nl, 0, lm_ro, 2, 1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    token(c.tm, c.addr);
    ofP->mnodeLk.surrenders = 0;
    ofP->openInstCount = c.openCount;
    ofP->destroyOnLastClose = 0;
    ofP->inodeLk.obj_status = LkObj::invalid;  // the inode token went first
    ofP->metadata.inode.generation = GenNum(77);
    int newMode = c.proposed;
    EXPECT_EQ(revoke(c.reqMode, c.reqFlags, &newMode), c.err);
    EXPECT_EQ(newMode, c.newMode);
    EXPECT_EQ(ofP->mnodeLk.mnodeAddr.value(), c.addrAfter);
    EXPECT_EQ(ofP->mnodeLk.surrenders, c.surrenders);
    // A holder dropped to nl forgets the inode generation.
    EXPECT_EQ(ofP->metadata.inode.generation == GenNum(0xFFFFFFFFu), c.err == E_OK && newMode == lm_nl);
    // A holder that keeps the deleted file open destroys it at its last
    // close.
    const bool deleting = (c.reqFlags & MN_BEING_DESTROYED) != 0 && (c.reqFlags & MN_FOPEN_QUERY) == 0;
    EXPECT_EQ(ofP->destroyOnLastClose != 0, deleting && c.openCount > 0);
  }
  ofP->openInstCount = 0;
}

// Another node takes the metanode's role while this node still holds
// the inode token in a mode that allows it (a reader here): the role goes
// as in the table, the inode stays valid, and a deleted file still open
// here is destroyed at its last close here.
TEST_F(MNodeRevokeTest, TheRoleGoesWhileTheInodeTokenStaysHere)
{
  struct Case
  {
    const char *what;
    int tm;
    uint32_t addr;
    uint32_t reqFlags;
    int openCount;
    int newMode;
    bool destroyHere;
  } cases[] = {
    {"a reader here", lm_ro, 3, 0x1000, 0, lm_ro, false},
    {"the metanode here", lm_ww, 1, 0x1000, 0, lm_ro, false},
    {"deleting, still open here", lm_ww, 1, 0x201000, 1, lm_ro, true},
    {"deleting, not open here", lm_ro, 3, 0x201000, 0, lm_nl, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    token(c.tm, c.addr);
    ofP->openInstCount = c.openCount;
    ofP->destroyOnLastClose = 0;
    ofP->inodeLk.obj_status = LkObj::valid;
    int newMode = lm_nl;
    EXPECT_EQ(revoke(lm_xw, c.reqFlags, &newMode), E_OK);
    EXPECT_EQ(newMode, c.newMode);
    EXPECT_EQ(ofP->mnodeLk.mnodeAddr.value(), 2u);
    EXPECT_EQ(ofP->inodeLk.get_obj_status(), LkObj::valid);
    EXPECT_EQ(ofP->destroyOnLastClose != 0, c.destroyHere);
  }
  ofP->openInstCount = 0;
  ofP->inodeLk.obj_status = LkObj::invalid;
}

// The metanode that loses its role to a remover while the file is still
// open here: the inode token's relinquish has dropped the cached header
// first (status INODE_INVALID), and lowering the metanode token after it
// keeps the header dropped, so the next use here reads the inode again.
// A header still kept loses only its addresses.
TEST_F(MNodeRevokeTest, LosingTheRoleDropsTheAddressesButRevivesNoHeader)
{
  struct Case
  {
    const char *what;
    bool dropped;  // the inode token's relinquish went first
    int hdrBefore;
    int hdrAfter;
  } cases[] = {
    {"header dropped by the inode token", true, civHeader, civNone},
    {"header and addresses kept", false, civComplete, civHeader},
    {"header only kept", false, civHeader, civHeader},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FileMetadata &m = ofP->metadata;
    token(lm_ww, 1);
    ofP->openInstCount = 1;
    ofP->destroyOnLastClose = 0;
    IB_status.set(m.inode.statusLevel, INODE_USERFILE);
    m.inode.hdrComplete = c.hdrBefore;
    if (c.dropped)
      m.invalidateInodeHeader();
    int newMode = lm_nl;
    EXPECT_EQ(revoke(lm_xw, 0x201000, &newMode), E_OK);
    EXPECT_EQ(newMode, lm_ro);
    EXPECT_EQ(m.inode.hdrComplete, c.hdrAfter);
    EXPECT_EQ(m.isInodeValid(), c.hdrAfter == civHeader);
    EXPECT_EQ(m.inode.getStatus(), c.dropped ? INODE_INVALID : INODE_USERFILE);
  }
  ofP->openInstCount = 0;
  ofP->destroyOnLastClose = 0;
}

TEST_F(MNodeRevokeTest, APanickedMetanodeKeepsTheProposedMode)
{
  token(lm_ww, 1);
  sgP->panicked = 1;
  int newMode = lm_ro;
  EXPECT_EQ(revoke(lm_ww, 0x1000, &newMode), E_PANIC);
  EXPECT_EQ(newMode, lm_ro);
  EXPECT_EQ(ofP->mnodeLk.tryToBecomeMnode(ofP, lm_ww, 0), E_PANIC);
  sgP->panicked = 0;
}

TEST_F(MNodeRevokeTest, DowngradeAndCompaction)
{
  struct Case
  {
    int tm;
    uint32_t addr, naddr;
    int newTm;
    uint32_t addrAfter;
    int surrenders;
  } cases[] = {
    {lm_ww, 1, 1, lm_nl, MN_NODE_UNKNOWN, 1},  // this node named: unknown
    {lm_xw, 1, 2, lm_ro, 2, 1},
    {lm_ro, 2, 3, lm_nl, 3, 0},
  };
  for (const Case &c : cases)
  {
    token(c.tm, c.addr);
    ofP->mnodeLk.surrenders = 0;
    ofP->mnodeLk.lock_state = 1;
    ofP->mutex.acquire();
    ofP->mnodeLk.mnDowngrade(ofP, NodeAddr(static_cast<int32_t>(c.naddr)), c.newTm);
    ofP->mutex.release();
    EXPECT_EQ(ofP->mnodeLk.eff_token_mode, c.newTm);
    EXPECT_EQ(ofP->mnodeLk.new_token_mode, c.newTm);
    EXPECT_EQ(ofP->mnodeLk.mnodeAddr.value(), c.addrAfter);
    EXPECT_EQ(ofP->mnodeLk.surrenders, c.surrenders);
  }
  ofP->mnodeLk.lock_state = 0;

  // A compacted file keeps no metanode role; another node's address is
  // kept for the compact record.
  LkTokenState ts{};
  NodeAddr kept;
  token(lm_ww, 1);
  ofP->mnodeLk.compactToken(ofP, &ts, &kept);
  EXPECT_EQ(ts.mode, lm_nl);
  EXPECT_EQ(kept.value(), MN_NODE_UNKNOWN);
  token(lm_ro, 2);
  ofP->mnodeLk.compactToken(ofP, &ts, &kept);
  EXPECT_EQ(ts.mode, lm_ro);
  EXPECT_EQ(kept.value(), 2u);
}

TEST_F(MNodeRevokeTest, TheOpenFileCacheRegistersTheMetanodeRevoke)
{
  (void)registerOpenFileObjTypes();
  EXPECT_EQ(ObjTypeCallbackTab[objTypeMnode].revoke, &MNodeToken::token_revoke);
  EXPECT_EQ(ObjTypeCallbackTab[objTypeMnode].changeToken, &LkObj::change_token);
  EXPECT_EQ(ObjTypeCallbackTab[objTypeInode].revoke, &InodeLkObj::token_revoke);
  EXPECT_EQ(ObjTypeCallbackTab[objTypeInode].changeToken, &InodeLkObj::change_token);
  EXPECT_EQ(ObjTypeCallbackTab[objTypeDMAPI].revoke, &DmapiLkObj::token_revoke);
  EXPECT_NE(mnTryToBecomeMnodeHookP, nullptr);
  // The open file's token sits where the type is registered.
  EXPECT_EQ(ofP->lkObjP(objTypeMnode), &ofP->mnodeLk);
}

class MNodeTryTest : public MNodeRevokeTest
{
 protected:
  void SetUp() override
  {
    MNodeRevokeTest::SetUp();
    fakeServer = FakeMetanodeServer{};
    setTokenClientCalls(&fakeMetanodeServerCalls);
    SharedHashTab::registerCallbacks(objTypeMnode, LkObj::change_token, MNodeToken::token_revoke);
    // The token client's domain is only named, never reached.
    savedDomain = sgP->tokenDomainP.stored();
    sgP->tokenDomainP = reinterpret_cast<TokenClass *>(sharedBlock(64));
    ofP->mnodeLk.obj_status = LkObj::invalid;
    ofP->holdCount = 1;  // the caller's hold
  }
  void TearDown() override
  {
    sgP->tokenDomainP.setStored(savedDomain);
    ClientToken::registerLockManagerCalls();
    MNodeRevokeTest::TearDown();
  }
  uint32_t savedDomain = 0;
};

TEST_F(MNodeTryTest, OnlyATokenGrantMakesTheMetanode)
{
  // Granted ww, stopping at the token: becoming, no revoke next time.
  EXPECT_EQ(ofP->mnodeLk.tryToBecomeMnode(ofP, lm_ww, MN_TRY_TOKEN_ONLY), E_OK);
  EXPECT_EQ(fakeServer.calls, 1);
  EXPECT_EQ(fakeServer.lastMode, lm_ww);
  EXPECT_EQ(fakeServer.lastFlags & 0x1020, 0x1000);
  EXPECT_EQ(ofP->mnodeLk.getMetanodeStatus(sgP), MN_BECOMING);
  EXPECT_EQ(ofP->mnodeLk.get_obj_status(), LkObj::valid);
  EXPECT_EQ(ofP->mnodeLk.revokeOnNextTry, 0);
  EXPECT_EQ(ofP->mnodeLk.lock_state, 0u);  // the local ro hold went back
  EXPECT_EQ(ofP->mnodeLk.takeovers, 0);
}

TEST_F(MNodeTryTest, AnRoGrantRecordsTheNamedMetanodeAndAsksForARevokeNextTime)
{
  fakeServer.grant = lm_ro;
  fakeServer.named = 2;
  EXPECT_EQ(ofP->mnodeLk.tryToBecomeMnode(ofP, lm_ww, 0), E_OK);
  EXPECT_EQ(ofP->mnodeLk.getMetanodeStatus(sgP), MN_NOT);
  EXPECT_EQ(ofP->mnodeLk.mnodeAddr.value(), 2u);
  EXPECT_EQ(ofP->mnodeLk.MnodeAddr(sgP).value(), 2u);
  EXPECT_EQ(ofP->mnodeLk.addrFromTokenReply, 1);
  EXPECT_EQ(ofP->mnodeLk.revokeOnNextTry, 1);
  EXPECT_EQ(ofP->mnodeLk.lock_state, 0u);

  // The next attempt asks the server to revoke the holder.  The local ro
  // covers the token already held, so the attempt asks for xw.
  EXPECT_EQ(ofP->mnodeLk.tryToBecomeMnode(ofP, lm_xw, 0), E_OK);
  EXPECT_EQ(fakeServer.calls, 2);
  EXPECT_EQ(fakeServer.lastFlags & 0x1020, 0x1020);
  // Granted this time: the revoke is no longer asked.
  fakeServer.grant = lm_xw;
  ofP->mnodeLk.revokeOnNextTry = 0;
  ofP->mnodeLk.setTokenModes(lm_nl);
  ofP->mnodeLk.token.ctSetMode(lm_nl);
  EXPECT_EQ(ofP->mnodeLk.tryToBecomeMnode(ofP, lm_xw, MN_TRY_TOKEN_ONLY), E_OK);
  EXPECT_EQ(fakeServer.lastFlags & 0x20, 0);
  EXPECT_EQ(ofP->mnodeLk.getMetanodeStatus(sgP), MN_BECOMING);
  EXPECT_EQ(ofP->mnodeLk.revokeOnNextTry, 0);
}

// The inode token's change on a cluster: the token client grants the
// mode; the node's metanode role comes from its metanode token (this node
// is 1), the fetch from the metanode (a test build's hook) and the
// attempt to become it are scripted.
struct ChangeTokenScript
{
  std::vector<Errno> fetchAnswers;  // in turn; 0 once they run out
  int fetches = 0;
  std::vector<int> tries;           // the modes of the attempts
  OpenFile *ofP = nullptr;
} ctScript;

class InodeChangeTokenTest : public MNodeTryTest
{
 protected:
  void SetUp() override
  {
    MNodeTryTest::SetUp();
    ctScript = ChangeTokenScript{};
    ctScript.ofP = ofP;
    savedTry = mnTryToBecomeMnodeHookP;
    savedStandIn = mnodeClientAnswers;
    mnTryToBecomeMnodeHookP = [](OpenFile *fileP, int lm, int) -> Errno {
      ctScript.tries.push_back(lm);
      // Won: this node is the metanode from now on.
      fileP->mnodeLk.setTokenModes(lm_ww);
      fileP->mnodeLk.mnodeAddr = NodeAddr(1);
      fileP->mnodeLk.mnodeFailCount = -1;
      return E_OK;
    };
    FileMetadata::mnGetInodeAnswerP = [](FileMetadata *, Inode *, int, AuxGetInodeData *) -> Errno {
      EXPECT_FALSE(ctScript.ofP->mutex.isLockedByCaller()) << "the fetch waits on another node";
      const size_t n = static_cast<size_t>(ctScript.fetches++);
      return n < ctScript.fetchAnswers.size() ? ctScript.fetchAnswers[n] : E_OK;
    };
  }
  void TearDown() override
  {
    mnodeClientAnswers = savedStandIn;
    FileMetadata::mnGetInodeAnswerP = nullptr;
    mnTryToBecomeMnodeHookP = savedTry;
    MNodeTryTest::TearDown();
  }
  // The inode lock object with effective mode `have`, valid or not, and
  // an acquisition pending as the lock manager leaves it.
  Errno change(int have, bool valid, int want)
  {
    ofP->inodeLk.setTokenModes(have);
    ofP->inodeLk.token.ctSetMode(have);
    ofP->inodeLk.obj_status = valid ? LkObj::valid : LkObj::invalid;
    ofP->inodeLk.lock_state = lsAcqPend;
    fakeServer.grant = want;
    ofP->mutex.acquire();
    Errno err = InodeLkObj::change_token(ofP, &ofP->inodeLk, want, 0, nullptr);
    EXPECT_TRUE(ofP->mutex.isLockedByCaller());
    ofP->mutex.release();
    ofP->inodeLk.lock_state = 0;
    return err;
  }
  Errno (*savedTry)(OpenFile *, int, int) = nullptr;
  MnodeClientAnswers savedStandIn{};
};

TEST_F(InodeChangeTokenTest, AGrowingTokenFetchesTheInodeOrMakesTheMetanode)
{
  struct Case
  {
    const char *what;
    bool metanode;  // this node is the active metanode before
    int have;
    bool valid;
    int want;
    std::vector<Errno> fetchAnswers;
    Errno err;
    int fetches;
    std::vector<int> tries;
    int effAfter;
  } cases[] = {
    {"ro to rf off the metanode fetches the inode", false, lm_ro, true, lm_rf, {}, E_OK, 1, {}, lm_rf},
    {"a write group gained fetches it too", false, lm_rf, true, lm_wa, {}, E_OK, 1, {}, lm_wa},
    {"no whole group gained: nothing fetched", false, lm_rf, true, lm_rf_wo, {}, E_OK, 0, {}, lm_rf_wo},
    {"the metanode fetches nothing", true, lm_ro, true, lm_rf, {}, E_OK, 0, {}, lm_rf},
    {"xw makes the node the metanode", false, lm_ro, true, lm_xw, {}, E_OK, 0, {lm_xw}, lm_xw},
    {"the node asked was not the metanode: become it", false, lm_ro, true, lm_rf, {E_NO_MNODE}, E_OK, 1, {lm_ww},
     lm_rf},
    {"a failed fetch leaves the modes as they were", false, lm_ro, true, lm_rf, {E_IO}, E_IO, 1, {}, lm_ro},
    {"an invalid object takes the grant at once", false, lm_nl, false, lm_rf, {}, E_OK, 0, {}, lm_rf},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    ctScript.fetches = 0;
    ctScript.tries.clear();
    ctScript.fetchAnswers = c.fetchAnswers;
    token(c.metanode ? lm_ww : lm_ro, c.metanode ? 1 : 2);
    EXPECT_EQ(change(c.have, c.valid, c.want), c.err);
    EXPECT_EQ(ctScript.fetches, c.fetches);
    EXPECT_EQ(ctScript.tries, c.tries);
    EXPECT_EQ(ofP->inodeLk.eff_token_mode, c.effAfter);
    EXPECT_EQ(ofP->inodeLk.new_token_mode, c.effAfter);
  }
}


// Every one of the 50 registrations is served by the daemon, its file
// layer or the run-time library, or answers "not supported" for a
// subsystem that is not built yet.
TEST_F(XVFSHandlersTest, EveryRegistrationIsServedOrNotSupportedOnlyForASubsystemNotBuilt)
{
  ASSERT_EQ(Mailbox::initializePhase1(), E_OK);
  registerStartupMailboxHandlers();
  registerXVFSHandlers();
  registerFindFilesetHandler();
  enum Kind
  {
    Layer,    // the file layer's handler behind the row
    Runtime,  // the run-time library's own
    NotBuilt,
  };
  struct Row
  {
    uint32_t code;
    Kind kind;
    const char *subsystem;  // of a row not built
  };
  const Row rows[] = {
    {8, Layer, nullptr}, {9, Layer, nullptr},
    {1, Layer, nullptr}, {104, Layer, nullptr}, {105, Layer, nullptr}, {2, Layer, nullptr}, {3, Layer, nullptr},
    {11, Layer, nullptr}, {12, Runtime, nullptr}, {29, Layer, nullptr}, {30, Layer, nullptr},
    {31, Layer, nullptr}, {32, Layer, nullptr}, {33, Layer, nullptr}, {4, Layer, nullptr}, {43, Layer, nullptr},
    {5, Layer, nullptr}, {6, Layer, nullptr}, {34, Layer, nullptr}, {13, Layer, nullptr}, {17, Layer, nullptr},
    {45, Layer, nullptr}, {23, Layer, nullptr}, {102, Layer, nullptr}, {14, Layer, nullptr},
    {22, Layer, nullptr}, {44, Layer, nullptr},
    {124, Layer, nullptr}, {38, Layer, nullptr}, {86, Layer, nullptr},
    {41, Layer, nullptr}, {37, NotBuilt, "record locks across nodes"}, {7, Runtime, nullptr},
    {39, Layer, nullptr}, {42, Layer, nullptr}, {52, Layer, nullptr},
    {96, Layer, nullptr}, {98, Runtime, nullptr}, {99, Runtime, nullptr},
    {40, Layer, nullptr}, {36, Layer, nullptr}, {107, Layer, nullptr}, {108, Runtime, nullptr},
    {103, Layer, nullptr}, {110, Layer, nullptr}, {121, Layer, nullptr},
    {122, Layer, nullptr}, {123, Layer, nullptr}, {109, Layer, nullptr},
    {126, NotBuilt, "quotas"},
  };
  static_assert(sizeof(rows) / sizeof(rows[0]) == 50);
  alignas(16) static char rec[1600];
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.code);
    const MailboxHandlerEntry &h = Mailbox::handlerP[r.code];
    ASSERT_NE(h.rtnP, nullptr);
    switch (r.kind)
    {
      case Layer:
        // 105 is 104 without the reply, 124 is 44; 109 comes through its
        // own hook.
        if (r.code == 109)
          EXPECT_NE(mbFindFilesetHookP, nullptr);
        else
          EXPECT_NE(xvfsHandler(r.code == 105 ? 104 : r.code == 124 ? 44 : r.code), nullptr);
        break;
      case Runtime:
        EXPECT_EQ(xvfsHandler(r.code), nullptr);
        break;
      case NotBuilt:
      {
        EXPECT_EQ(xvfsHandler(r.code), nullptr) << r.subsystem;
        memset(rec, 0, sizeof rec);
        auto *hdrP = reinterpret_cast<MailboxHeader *>(rec);
        hdrP->msgType = r.code;
        hdrP->allocType = MBKernelWorker;
        const uint32_t before = mbNotSupportedCount(r.code);
        h.rtnP(hdrP);
        EXPECT_EQ(mbNotSupportedCount(r.code), before + 1) << r.subsystem;
        break;
      }
    }
  }
}

}  // namespace
