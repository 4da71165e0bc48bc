// Opening and closing a small file system made on two file disks: the
// inode file with its reserved inodes, the inode allocation map file, the
// fileset metadata file and a recovery log, with this node its manager.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/DeferredDeletions.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/tests/mountDestsList.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/InodeAllocHashTab.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/FSOpenCalls.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/MountList.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGHooks.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/stripe/tests/testMountingNodes.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/tmStripeGroupSeam.h"
#include "tests/support/Eventually.h"

namespace {

const int kInode = 512;
const int kBlock = 4096;
const int64_t kInode0Sector = 32;
const int64_t kFilesStart = 256;
const long long kDiskBytes = 16LL << 20;
const int kFilesetInode = 7;
const int kLogGroup = 7;

NodeAddr fixtureMgr;
NodeAddr fixtureMgrAddr(StripeGroup *)
{
  return fixtureMgr;
}

// The opens here run without a file cache, which the ACL data file's
// reads need: no ACL data file is opened.
const bool noAclFile = (fsOpenAclFileP = [](StripeGroup *, FileSystem *) { return E_OK; }, true);

// What the stand-ins were asked.
int joins = 0;
Errno joinAnswer = E_OK;
int umounts = 0;

// The allocation manager's recovery asks every mounting node: all answer.
void allAnswer(StripeGroup *, const AllocRecoveryRequest &, int n, const NodeAddr *, AllocRecoveryAnswer *answersP)
{
  for (int i = 0; i < n; i++)
  {
    answersP[i] = AllocRecoveryAnswer();
    answersP[i].status = QxcReply::success;
    answersP[i].hasData = 1;
  }
}

// A tool that answers no question: the text of a host error code is asked
// of the tool, and this one has stopped sending.
void silenceTool(CmdToolPeer &tool)
{
  (void)shutdown(tool.tool(), SHUT_WR);
}

class OpenFSTest : public ::testing::Test
{
 public:
  LogTestDisks d;
  std::string paths[2];
  AllocRecoverySendFn savedSend = nullptr;
  int32_t openFilesBefore = 0;
  ClusterConfiguration *cluster = nullptr;
  // Disks a killed child left, for the next fixture made.
  static std::string existingPaths[2];
  bool keepDisks = false;

  void SetUp() override
  {
    registerTestTypes();
    ASSERT_EQ(startMetadataFilesForTests(), E_OK);
    static bool once = false;
    if (!once)
    {
      once = true;
      SGInodeMap::classInit();
      // The inode map holds its segments in the table of object class 5.
      ASSERT_EQ(InodeAllocHashTab::registerObjType(), E_OK);
      ASSERT_NE(InodeAllocHashTab::create(), nullptr);
    }
    indBlockDesc::cacheLimit = 512;
    AssertOnStructureError = 0;
    // Of the layer's global state only the count of open files that file
    // systems hold is used here.
    alignas(GlobalFS) static char globalSpace[sizeof(GlobalFS)];
    if (gblFSP == nullptr)
      gblFSP = reinterpret_cast<GlobalFS *>(globalSpace);
    openFilesBefore = gblFS()->nOpenFiles[1];
    // A child run by the crash test works on its parent's disks; the
    // parent, after the child died, on the same disks as they are.
    const char *child = getenv("KOVA_OPENFS_CHILD");
    bool made = child != nullptr || !existingPaths[0].empty();
    if (child != nullptr)
    {
      std::istringstream in(child);
      in >> paths[0] >> paths[1];
    }
    else if (!existingPaths[0].empty())
      for (int i = 0; i < 2; i++)
        paths[i] = existingPaths[i];
    else
      for (auto &p : paths)
        p = makeTempDisk(kDiskBytes);
    d.setUp(kInode, kBlock, 6, paths);
    // The page pool of the disk tests keeps no mount list of its own.
    if (PagePoolP->mountList() == nullptr)
      PagePoolP->setMountList(new MountList(nullptr));
    describe();
    resetFSOpenCalls();
    closeFileRemoverP = nullptr;
    joins = umounts = 0;
    joinAnswer = E_OK;
    fsOpenJoin.SGMount = [](StripeGroup *, int, int, int *deliveredP, allocStatCounters *, int) {
      joins++;
      *deliveredP = 0;
      return joinAnswer;
    };
    sgServices.SGUmount = [](StripeGroup *, int) {
      umounts++;
      return E_OK;
    };
    // This node's cluster, which every use of the stripe group counts on.
    cluster = new ClusterConfiguration(0, 100);
    cluster->gpdStatus = gpdIdle;
    cluster->myAddr = NodeAddr(3);
    cluster->ccUseCount = 1;
    ClusterConfiguration::ClusterTablePP[0] = cluster;
    d.sg->homeClusterP = cluster;
    d.sg->myAddr = NodeAddr(3);
    fixtureMgr = d.sg->myAddr;
    sgServices.getMgrAddr = fixtureMgrAddr;
    savedSend = allocRecoverySendP;
    allocRecoverySendP = allAnswer;
    // The manager's mount list, which no appointed manager keeps here:
    // this node.
    mountDestsTestList.count = 1;
    mountDestsTestList.dests[0] = d.sg->myAddr;
    if (!made || child != nullptr)
      makeFileSystem();
    else
      reuseFileSystem();
    // The caller's use.
    SGTableMutex().acquire();
    d.sg->useCount = 1;
    SGTableMutex().release();
  }

  void TearDown() override
  {
    if (d.sg != nullptr && !d.sg->fsP.isNull())
      closeAll();
    EXPECT_EQ(gblFS()->nOpenFiles[1], openFilesBefore) << "the file system's open files given back";
    EXPECT_EQ(PagePoolP->mountList()->arrayInUse, 0) << "out of the page pool's mount list";
    allocRecoverySendP = savedSend;
    mountDestsTestList.count = -1;
    resetFSOpenCalls();
    closeFileRemoverP = nullptr;
    if (d.sg != nullptr)
      d.sg->homeClusterP = nullptr;
    d.tearDown(!keepDisks);
    ClusterConfiguration::ClusterTablePP[0] = nullptr;
    delete cluster;
  }

  // The descriptor of a file system of format 1000: 512-byte inodes and
  // subblocks, 4 KiB blocks, one pool of 8 regions, the inode map in 4
  // regions of one 32-inode segment, both disks in pool 0 holding data and
  // metadata.
  void describe()
  {
    StripeGroupDesc &g = d.sg->sgDesc;
    g.curFmtVersion = 1000;
    g.subblockSize = 512;
    g.subblocksPerFullBlock = kBlock / 512;
    g.sectorsPerSubblock = 1;
    g.indirectBlockSize = 512;
    g.sectorsPerIndBlock = 1;
    g.subblocksPerIndBlock = 1;
    g.subblocksPerInodeBlock = 64 * 1024 / 512;
    g.defaultMetadataReplicas = 2;
    g.defaultMaxMetadataReplicas = 2;
    g.maxAllowedReplicas = 2;
    g.addReservedInodeNum = -1;
    g.nAddReservedInodes = 0;
    g.filesetMetadataFileInode = -1;
    g.nAllocRegions = 8;
    g.nSegmentsPerRegion = 1;
    g.bytesPerAllocSegment = 4096;
    g.blockMapType = 0;
    g.sumFileInode = -1;
    for (int i = 0; i < 2; i++)
    {
      SGDiskData *dd = g.diskDataPP[i];
      dd->holdsData = 1;
      dd->holdsMetadata = 1;
      dd->storagePoolId = 0;
      dd->allocBitsPerRegion = 4096;
      dd->allocSegNum = 0;
      dd->allocRegionLen = 100;
    }
    placeInodeFileOnTwoDisks(g, kInode0Sector);
    for (int p = 0; p < g.maxSGPoolItems; p++)
    {
      SGPoolData &pd = g.poolDataP[p];
      pd.nAllocRegions = 8;
      pd.nSegmentsPerRegion = 1;
      pd.bytesPerAllocSegment = 4096;
      pd.allocSumInode = -1;
      pd.allocMapInode = p == 0 ? 1 : -1;
    }
    g.imapLayout = SGInodeMapLayout{0, 4, 32, 0, 128, 0};
    g.nSegmentsPerIRegion = 1;
    g.nInodes = 128;
    g.activeInodesPerISegment = 32;
  }

  // The reserved files as a format leaves them, all closed again, and a
  // fresh log of 8 blocks assigned to this node.
  void makeFileSystem()
  {
    BitmapBlockAllocator blocks(d.sg, kFilesStart, kDiskBytes / 512 - kFilesStart, 1);
    Errno err = E_OK;
    LLOpenFile *maker = LLOpenFile::New(d.sg, &err);
    ASSERT_EQ(err, E_OK);
    ASSERT_EQ(maker->create(0, 0, &blocks, 8, 2, 2, 1, -1), E_OK);
    for (int b = 0; b < 16; b++)
      ASSERT_EQ(maker->append(nullptr, nullptr), E_OK);
    ASSERT_EQ(maker->sync(), E_OK);
    delete maker;
    LLOpenFile *inodeFile = LLOpenFile::New(d.sg, &err);
    ASSERT_EQ(inodeFile->open(0, 0, kInode, nullptr), E_OK);
    ASSERT_EQ(inodeFile->useAllocator(&blocks), E_OK);

    LLOpenFile *mapFile = LLOpenFile::New(d.sg, &err);
    mapFile->inode0FileP = inodeFile;
    ASSERT_EQ(mapFile->create(2, 0, &blocks, 8, 2, 2, 1, -1), E_OK);
    ASSERT_EQ(mapFile->append(nullptr, nullptr), E_OK);
    ASSERT_EQ(mapFile->sync(), E_OK);
    delete mapFile;
    mapFile = LLOpenFile::New(d.sg, &err);
    mapFile->inode0FileP = inodeFile;
    ASSERT_EQ(mapFile->open(2, 0, IAllocCalcBytesPerSegment(32), nullptr), E_OK);
    {
      SGInodeMap map;
      ASSERT_EQ(map.build(d.sg, nullptr, mapFile), E_OK);
      ASSERT_EQ(map.formatIAlloc(8), E_OK);
      ASSERT_EQ(map.relinquishAll(), E_OK);
    }
    delete mapFile;

    // Pool 0's allocation-map file, laid out as a format leaves it.
    LLOpenFile *poolFile = LLOpenFile::New(d.sg, &err);
    poolFile->inode0FileP = inodeFile;
    ASSERT_EQ(poolFile->create(1, 0, &blocks, 8, 2, 2, 1, -1), E_OK);
    Buffer *work = testBuffer(64 * 1024);
    ASSERT_EQ(SGAllocSet::allocFile(d.sg, 0, poolFile, work), E_OK);
    delete work;
    ASSERT_EQ(poolFile->sync(), E_OK);
    delete poolFile;

    Buffer *b = testBuffer(64 * 1024);
    ASSERT_EQ(ConstructFilesetMetadataFile(kFilesetInode, d.sg, inodeFile, &blocks, 0, b), E_OK);
    delete b;
    d.sg->sgDesc.filesetMetadataFileInode = kFilesetInode;
    ASSERT_EQ(inodeFile->sync(), E_OK);
    delete inodeFile;

    d.formatLog(8, {1, 2});
    assignLog(d.logAddr({1, 2}));
    d.sg->sgOpen = 1;
  }

  // The descriptor of the file system the disks hold already.
  void reuseFileSystem()
  {
    d.sg->sgDesc.filesetMetadataFileInode = kFilesetInode;
    assignLog(d.logAddr({1, 2}));
    d.sg->sgOpen = 1;
  }

  void assignLog(const RepDiskAddr &addr)
  {
    SGMgrData *mgrP = SGMgrData::of(d.sg);
    mgrP->logGroupNum = kLogGroup;
    mgrP->logGroupDA = addr;
  }

  // The helper threads an open started have given their uses back.
  bool helpersDone()
  {
    return eventually([this] {
      SGTableMutex().acquire();
      int n = d.sg->useCount;
      SGTableMutex().release();
      return n == 1;
    });
  }

  // The last use: both halves of the close and the log's release as the
  // stripe group runs them.  A clean close leaves the log available; after
  // one that was not the log is replayed and marked available, as the
  // manager's recovery does before the log is used again.
  Errno closeAll()
  {
    EXPECT_TRUE(helpersDone());
    bool hadLog = !d.sg->logFileP.isNull();
    Errno err = PVXCloseFSPrepare(d.sg);
    SGTableMutex().acquire();
    d.sg->useCount = 0;
    Errno fin = PVXCloseFSFinish(d.sg);
    d.sg->useCount = 1;
    SGTableMutex().release();
    EXPECT_EQ(fin, E_OK);
    const bool clean = err == E_OK && !d.sg->isPanicked();
    EXPECT_EQ(PVXCloseLog(d.sg, err), E_OK);
    if (hadLog && !clean)
      recoverLog();
    return err;
  }

  // The log replayed when it needs it, then marked available: the number
  // of distinct records replayed.
  size_t recoverLog()
  {
    replayed.clear();
    LogRecovery rec(d.sg, nullptr);
    RepDiskAddr addr = d.logAddr({1, 2});
    unsigned needs = 0;
    EXPECT_EQ(rec.open(kLogGroup, &addr, &needs), E_OK);
    if (needs != 0)
    {
      EXPECT_EQ(rec.recover(4), E_OK);
    }
    EXPECT_EQ(rec.logFileP->markAvailable(LogFile::lfRecovering), E_OK);
    std::set<int32_t> values;
    for (const ReplayedRecord &r : replayed)
      values.insert(r.a);
    return values.size();
  }

  FileSystem *fs() { return d.sg->fsP.get(); }
};

TEST_F(OpenFSTest, OpenForMgmntBuildsEveryPieceOnceAndTheCloseTakesThemDown)
{
  CmdToolPeer tool;
  ASSERT_EQ(PVXOpenFS(d.sg, OpenForMgmnt, 0, tool.fd()), E_OK);
  EXPECT_EQ(joins, 0) << "descriptor read and log assigned on one node: no manager asked";
  EXPECT_TRUE(tool.lines().empty());
  FileSystem *f = fs();
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->inodeFileP, nullptr);
  EXPECT_EQ(f->inodeFileP->inodeNum, 0);
  EXPECT_NE(d.sg->logFileP.get(), nullptr);
  EXPECT_NE(d.sg->allocManagerP.get(), nullptr);
  ASSERT_NE(d.sg->allocSetP.get(), nullptr);
  EXPECT_NE(d.sg->allocSetP.get()->poolMapP[0], nullptr);
  ASSERT_NE(f->inodeMapP, nullptr);
  EXPECT_EQ(f->inodeMapP->lfP, d.sg->logFileP.get());
  ASSERT_NE(f->filesetMetaP, nullptr);
  EXPECT_EQ(f->filesetMetaP->headerIsStale, 0);
  EXPECT_EQ(f->filesetMetaP->nFilesets, 1u);
  // The page pool's mount list learns the id and block size from it.
  ASSERT_NE(fsInfoHookP, nullptr);
  DiskUID uid{};
  int blockSize = 0;
  fsInfoHookP(f, &uid, &blockSize);
  EXPECT_EQ(memcmp(&uid, &d.sg->sgUid, sizeof uid), 0);
  EXPECT_EQ(blockSize, d.sg->sgDesc.fullBlockSize);

  // A second open, for another purpose, builds nothing new.
  LogFile *log = d.sg->logFileP.get();
  LLOpenFile *ino = f->inodeFileP;
  SGAllocSet *set = d.sg->allocSetP.get();
  SGInodeMap *imap = f->inodeMapP;
  ASSERT_EQ(PVXOpenFS(d.sg, OpenForRecovery, 0, -1), E_OK);
  EXPECT_EQ(fs(), f);
  EXPECT_EQ(d.sg->logFileP.get(), log);
  EXPECT_EQ(f->inodeFileP, ino);
  EXPECT_EQ(d.sg->allocSetP.get(), set);
  EXPECT_EQ(f->inodeMapP, imap);

  EXPECT_EQ(closeAll(), E_OK);
  EXPECT_EQ(fs(), nullptr);
  EXPECT_EQ(d.sg->logFileP.get(), nullptr);
  EXPECT_EQ(d.sg->allocManagerP.get(), nullptr);
  EXPECT_EQ(d.sg->allocSetP.get(), nullptr);
  EXPECT_FALSE(d.sg->isPanicked());

  // And opens again over what the close left on disk, the log given out
  // again without a replay, as a manager does after a clean unmount.
  ASSERT_EQ(PVXOpenFS(d.sg, OpenForMgmnt, 0, -1), E_OK);
  EXPECT_EQ(fs()->filesetMetaP->nFilesets, 1u);
}

// What each purpose builds on the manager node with the descriptor read
// and a log assigned; joins answered 0.
TEST_F(OpenFSTest, EachPurposeBuildsItsPieces)
{
  struct
  {
    OpenFSForWhat what;
    unsigned noLog;
    int joins;
    bool log, allocMgr, allocSet;
  } cases[] = {
      {OpenForRecovery, 0, 0, true, true, true},
      {OpenForROMount, 0, 1, true, true, true},
      {OpenForRWMount, 0, 1, true, true, true},
      {OpenForMgmnt, 0, 0, true, true, true},
      {OpenForMgmnt, 1, 0, false, true, true},
      {OpenNoLog, 0, 0, false, false, true},
      {OpenNoLogForOffLineFSCK, 0, 0, false, false, true},
      {OpenForOffLineFSCK, 0, 0, true, true, true},
      {OpenForRestoreFS, 0, 0, true, true, true},
      {OpenForOffLineFSCKHelper, 0, 0, false, true, true},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(OpenFSForWhatName(c.what));
    joins = 0;
    ASSERT_EQ(PVXOpenFS(d.sg, c.what, c.noLog, -1), E_OK);
    EXPECT_EQ(joins, c.joins);
    EXPECT_EQ(!d.sg->logFileP.isNull(), c.log);
    EXPECT_EQ(!d.sg->allocManagerP.isNull(), c.allocMgr);
    EXPECT_EQ(!d.sg->allocSetP.isNull(), c.allocSet);
    EXPECT_EQ(fs()->inodeMapP != nullptr, c.allocSet);
    EXPECT_NE(fs()->filesetMetaP, nullptr);
    EXPECT_EQ(closeAll(), E_OK);
    EXPECT_EQ(fs(), nullptr);
  }
}

// The offline checks never ask the manager, even before the descriptor
// is read; the others join when the descriptor or the log is missing.
TEST_F(OpenFSTest, JoinsOnlyWhenNeeded)
{
  joinAnswer = KovaErrno(ENOSYS);
  for (OpenFSForWhat w : {OpenNoLogForOffLineFSCK, OpenForOffLineFSCK})
  {
    joins = 0;
    SGMgrData::of(d.sg)->logGroupNum = -1;
    EXPECT_EQ(PVXOpenFS(d.sg, w, 0, -1), E_OK) << OpenFSForWhatName(w);
    EXPECT_EQ(joins, 0);
    EXPECT_EQ(closeAll(), E_OK);
  }
  // Without a log assigned a management open joins, and the refusal fails
  // it before anything is built.
  joins = 0;
  CmdToolPeer tool;
  silenceTool(tool);
  EXPECT_EQ(PVXOpenFS(d.sg, OpenForMgmnt, 0, tool.fd()), KovaErrno(ENOSYS));
  EXPECT_EQ(joins, 1);
  EXPECT_EQ(fs(), nullptr);
  std::vector<std::string> lines = tool.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Failed to open logfs.\n");
  // A join that meets another thread's decides again: with the log now
  // assigned it does not join a second time.
  static OpenFSTest *self;
  self = this;
  joins = 0;
  fsOpenJoin.SGMount = [](StripeGroup *, int, int, int *deliveredP, allocStatCounters *, int) {
    joins++;
    *deliveredP = 0;
    self->assignLog(self->d.logAddr({1, 2}));
    return E_INPROGRESS;
  };
  EXPECT_EQ(PVXOpenFS(d.sg, OpenForMgmnt, 0, -1), E_OK);
  EXPECT_EQ(joins, 1);
}

// Errors: what was built stays for the next open; a mount purpose that
// joined leaves again; the messages on the command connection.
TEST_F(OpenFSTest, ErrorExits)
{
  // A log whose address names no replica.
  {
    CmdToolPeer tool;
    assignLog(RepDiskAddr());
    EXPECT_EQ(PVXOpenFS(d.sg, OpenForRWMount, 0, tool.fd()), 224);
    EXPECT_EQ(joins, 1);
    EXPECT_EQ(umounts, 1);
    std::vector<std::string> lines = tool.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Failed to open logfs.\n");
    EXPECT_EQ(lines[1], "No log available.\n");
    ASSERT_NE(fs(), nullptr) << "what was built stays";
    EXPECT_EQ(fs()->inodeFileP, nullptr);
  }
  // An inode file whose inode cannot be read on any replica.
  {
    assignLog(d.logAddr({1, 2}));
    d.writeSectors(0, kInode0Sector, std::string(512, '\x5a'));
    d.writeSectors(1, kInode0Sector, std::string(512, '\x5a'));
    CmdToolPeer tool;
    umounts = 0;
    EXPECT_EQ(PVXOpenFS(d.sg, OpenForROMount, 0, tool.fd()), 228);
    EXPECT_EQ(umounts, 1);
    std::vector<std::string> lines = tool.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0] == "Unable to access vital system metadata. File system corrupted.\n" ||
                lines[0] == "Unable to access vital system metadata. Too many disks are unavailable.\n")
        << lines[0];
    EXPECT_EQ(lines[1], "Failed to open logfs.\n");
    EXPECT_NE(d.sg->logFileP.get(), nullptr) << "the log opened before stays";
    EXPECT_EQ(fs()->inodeFileP, nullptr);
    EXPECT_FALSE(d.sg->llMetadataMutex.isLockedByCaller());
  }
}

// Restricted mounts and debug opens do not create the fileset metadata.
// A restricted mount reads the file the descriptor names, building no
// allocation; with none named it answers 19.  The debugger, which reads
// the disks below the file layer, opens without it and builds no
// allocation either.  After an open that opened it both pass.
TEST_F(OpenFSTest, RestrictedAndDebugOpensNeedTheFilesetMetadataOpen)
{
  {
    CmdToolPeer tool;
    silenceTool(tool);
    EXPECT_EQ(PVXOpenFS(d.sg, OpenForRestrictedMount, 0, tool.fd()), E_OK);
    EXPECT_TRUE(tool.lines().empty());
    ASSERT_NE(fs(), nullptr);
    EXPECT_NE(fs()->filesetMetaP, nullptr) << "the file the descriptor names was read";
    EXPECT_EQ(d.sg->allocSetP.get(), nullptr);
    EXPECT_EQ(closeAll(), E_OK);
  }
  {
    const int named = d.sg->sgDesc.filesetMetadataFileInode;
    d.sg->sgDesc.filesetMetadataFileInode = -1;
    CmdToolPeer tool;
    silenceTool(tool);
    EXPECT_EQ(PVXOpenFS(d.sg, OpenForRestrictedMount, 0, tool.fd()), 19);
    std::vector<std::string> lines = tool.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("fileset metadata"), std::string::npos) << lines[0];
    EXPECT_EQ(d.sg->allocSetP.get(), nullptr);
    EXPECT_EQ(closeAll(), E_OK);
    d.sg->sgDesc.filesetMetadataFileInode = named;
  }
  {
    CmdToolPeer tool;
    silenceTool(tool);
    EXPECT_EQ(PVXOpenFS(d.sg, OpenForDebug, 0, tool.fd()), E_OK);
    EXPECT_TRUE(tool.lines().empty());
    EXPECT_EQ(d.sg->allocSetP.get(), nullptr);
    EXPECT_EQ(closeAll(), E_OK);
  }
  ASSERT_EQ(PVXOpenFS(d.sg, OpenNoLog, 0, -1), E_OK);
  EXPECT_EQ(PVXOpenFS(d.sg, OpenForRestrictedMount, 0, -1), E_OK);
  EXPECT_EQ(PVXOpenFS(d.sg, OpenForDebug, 0, -1), E_OK);
}

// An open without a log, as the format makes it: each pool's map has its
// allocation-map file open over the inode file (pool 0's also the file
// system's own), caches its regions in the node's table and knows this
// node; the close takes the files down with the maps.  The system pool's
// segment size is its pool record's: a bad one is refused as damaged.
TEST_F(OpenFSTest, OpenNoLogGivesEachPoolMapItsFileAndTheNodesRegionTable)
{
  static bool registered = false;
  if (!registered)
  {
    registered = true;
    ASSERT_EQ(AllocRegionHashTab::registerObjType(), E_OK);
  }
  AllocRegionHashTab *table = AllocRegionHashTab::create();
  ASSERT_NE(table, nullptr);
  gblFS()->AllocRegionHTP = table;
  // The descriptor's own field is not the pool record's.
  d.sg->sgDesc.bytesPerAllocSegment = 0;
  ASSERT_EQ(PVXOpenFS(d.sg, OpenNoLog, 0, -1), E_OK);
  SGAllocSet *set = d.sg->allocSetP.get();
  ASSERT_NE(set, nullptr);
  SGAllocMap *map = set->poolMapP[0];
  ASSERT_NE(map, nullptr);
  ASSERT_NE(map->allocFileP, nullptr);
  EXPECT_EQ(map->allocFileP->inodeNum, 1);
  EXPECT_EQ(map->allocFileP->inode0FileP, fs()->inodeFileP);
  EXPECT_EQ(set->getLLFileP(0), map->allocFileP);
  EXPECT_EQ(fs()->blockAllocFileP, map->allocFileP);
  EXPECT_EQ(map->regionCacheP, table);
  EXPECT_EQ(map->myAddr, d.sg->myAddr);
  EXPECT_EQ(map->lfP, nullptr) << "no log";
  EXPECT_EQ(fs()->inodeMapP->lfP, nullptr);
  EXPECT_EQ(closeAll(), E_OK);
  EXPECT_EQ(fs(), nullptr);

  d.sg->sgDesc.poolDataP[0].bytesPerAllocSegment = 0;
  EXPECT_EQ(PVXOpenFS(d.sg, OpenNoLog, 0, -1), E_VALIDATE);
  EXPECT_EQ(d.sg->allocSetP.get(), nullptr);
  d.sg->sgDesc.poolDataP[0].bytesPerAllocSegment = 4096;
  EXPECT_EQ(closeAll(), E_OK);
  gblFS()->AllocRegionHTP = nullptr;
  AllocRegionHashTab::destroy(table);
}

std::string OpenFSTest::existingPaths[2];

// The child of the crash test: opens the file system, logs updates,
// forces them and dies without closing anything.
TEST_F(OpenFSTest, CrashChild)
{
  if (getenv("KOVA_OPENFS_CHILD") == nullptr)
    GTEST_SKIP() << "run by OpenFSTest.AKilledNodesLogIsReplayedBeforeTheNextOpen";
  ASSERT_EQ(PVXOpenFS(d.sg, OpenForMgmnt, 0, -1), E_OK);
  LogFile *lf = d.sg->logFileP.get();
  ASSERT_NE(lf, nullptr);
  int64_t last = 0;
  for (int v = 1; v <= 40; v++)
    last = appendTest(lf, SingleLogRec, 14, v, 1);
  ASSERT_EQ(forceTo(lf, last), E_OK);
  _exit(3);
}

// A fixture made by hand over the disks a child left.
class ReopenedFS : public OpenFSTest
{
 public:
  void TestBody() override {}
  void up() { SetUp(); }
  void down() { TearDown(); }
};

// A node killed while its file system was open leaves its log in use:
// the next open of the log refuses it until it was replayed, and after the
// replay the file system opens again.
TEST(OpenFSCrash, AKilledNodesLogIsReplayedBeforeTheNextOpen)
{
  std::string paths[2] = {makeTempDisk(kDiskBytes), makeTempDisk(kDiskBytes)};
  int status = runChildTest("KOVA_OPENFS_CHILD=" + paths[0] + " " + paths[1], "OpenFSTest.CrashChild");
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 3);
  OpenFSTest::existingPaths[0] = paths[0];
  OpenFSTest::existingPaths[1] = paths[1];
  {
    // The log open fails and panics the file system here.
    ReopenedFS t;
    t.keepDisks = true;
    t.up();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(PVXOpenFS(t.d.sg, OpenForMgmnt, 0, -1), E_BUSY) << "the log is still the dead node's";
    EXPECT_EQ(t.d.sg->logFileP.get(), nullptr);
    EXPECT_TRUE(t.d.sg->isPanicked());
    t.down();
  }
  // After a restart, replayed first, the file system opens.
  ReopenedFS t;
  t.up();
  OpenFSTest::existingPaths[0].clear();
  OpenFSTest::existingPaths[1].clear();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(t.recoverLog(), 40u) << "every forced update replayed";
  EXPECT_EQ(PVXOpenFS(t.d.sg, OpenForMgmnt, 0, -1), E_OK);
  EXPECT_NE(t.d.sg->logFileP.get(), nullptr);
  EXPECT_FALSE(t.d.sg->isPanicked());
  t.down();
}

// The second half answers 16 while a user file is open (here one opened
// after the first half ran) and dismantles once it is gone; the files the
// file system opened itself (inode 4, here) it removes.
TEST_F(OpenFSTest, CloseFinishWaitsForUserFiles)
{
  ASSERT_EQ(PVXOpenFS(d.sg, OpenForMgmnt, 0, -1), E_OK);
  ASSERT_TRUE(helpersDone());
  static std::vector<uint32_t> removed;
  removed.clear();
  closeFileRemoverP = [](StripeGroup *sgP, OpenFile *ofP, int, uint32_t, Errno *) {
    FileSystem *f = sgP->fsP.get();
    f->fsMutex.acquire();
    f->unlinkOpenFile(ofP);
    f->fsMutex.release();
    removed.push_back(ofP->getInodeNum());
    return E_OK;
  };
  FileSystem *f = fs();
  OpenFile *files[2];
  uint32_t inodes[2] = {4, 20};
  for (int i = 0; i < 2; i++)
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdShort, muGeneral, nullptr, "test file");
    files[i] = new (p) OpenFile(47);  // "InodeCacheObj"
    files[i]->key = ObjKey{{1, 2, inodes[i], 0}};
    // The test's own hold (the file is in no table: its last hold never
    // goes).
    files[i]->mutex.acquire();
    files[i]->cacheObjHoldM();
    files[i]->mutex.release();
  }
  f->fsMutex.acquire();
  f->appendOpenFile(files[0]);
  f->fsMutex.release();
  EXPECT_EQ(PVXCloseFSPrepare(d.sg), E_OK);
  EXPECT_TRUE(removed.empty()) << "the file system's own file stays for the second half";
  f->fsMutex.acquire();
  f->appendOpenFile(files[1]);
  f->fsMutex.release();
  SGTableMutex().acquire();
  d.sg->useCount = 0;
  EXPECT_EQ(PVXCloseFSFinish(d.sg), E_BUSY);
  EXPECT_EQ(PVXCloseFSFinish(d.sg), E_BUSY);
  EXPECT_EQ(fs(), f);
  EXPECT_TRUE(removed.empty());
  f->fsMutex.acquire();
  f->unlinkOpenFile(files[1]);
  f->fsMutex.release();
  EXPECT_EQ(PVXCloseFSFinish(d.sg), E_OK);
  EXPECT_EQ(fs(), nullptr);
  EXPECT_EQ(removed, std::vector<uint32_t>{4});
  d.sg->useCount = 1;
  SGTableMutex().release();
  EXPECT_EQ(PVXCloseLog(d.sg, E_OK), E_OK);
  recoverLog();
  for (OpenFile *ofP : files)
  {
    ofP->~OpenFile();
    shSeg()->unpinnedMallocPool.shFree(ofP, muGeneral);
  }
}

// The first half's pass over the users' files: a last-chance removal
// that fails but takes its file off the list (a panicked file system's
// 666) lets the pass go on to the next file, so one close removes them
// all; one that leaves its file on the list ends the pass there.
TEST_F(OpenFSTest, CloseFirstPassGoesOnPastFailedRemovalsThatLeftTheList)
{
  ASSERT_EQ(PVXOpenFS(d.sg, OpenForMgmnt, 0, -1), E_OK);
  ASSERT_TRUE(helpersDone());
  static std::vector<uint32_t> removed;
  static uint32_t staysOn;
  closeFileRemoverP = [](StripeGroup *sgP, OpenFile *ofP, int, uint32_t, Errno *) {
    removed.push_back(ofP->getInodeNum());
    if (ofP->getInodeNum() == staysOn)
      return E_PANIC;
    FileSystem *f = sgP->fsP.get();
    f->fsMutex.acquire();
    f->unlinkOpenFile(ofP);
    f->fsMutex.release();
    return E_PANIC;
  };
  FileSystem *f = fs();
  const uint32_t inodes[] = {20, 21, 22};
  std::vector<OpenFile *> files;
  for (uint32_t ino : inodes)
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdShort, muGeneral, nullptr, "test file");
    OpenFile *ofP = new (p) OpenFile(47);  // "InodeCacheObj"
    ofP->key = ObjKey{{1, 2, ino, 0}};
    ofP->mutex.acquire();
    ofP->cacheObjHoldM();
    ofP->mutex.release();
    files.push_back(ofP);
  }
  struct
  {
    uint32_t staysOn;
    std::vector<uint32_t> tried;
  } cases[] = {{0, {20, 21, 22}}, {21, {20, 21}}};
  auto unlinkLeft = [&] {
    f->fsMutex.acquire();
    for (OpenFile *ofP : files)
      for (OpenFile *p = f->openFileHeadP.get(); p != nullptr; p = p->fsNextP.get())
        if (p == ofP)
        {
          f->unlinkOpenFile(ofP);
          break;
        }
    f->fsMutex.release();
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.staysOn);
    removed.clear();
    staysOn = c.staysOn;
    unlinkLeft();
    f->fsMutex.acquire();
    for (OpenFile *ofP : files)
      f->appendOpenFile(ofP);
    f->fsMutex.release();
    (void)PVXCloseFSPrepare(d.sg);
    EXPECT_EQ(removed, c.tried);
  }
  unlinkLeft();
  for (OpenFile *ofP : files)
  {
    ofP->~OpenFile();
    shSeg()->unpinnedMallocPool.shFree(ofP, muGeneral);
  }
}

// The migration a node reports to a new manager: the reserved file whose
// blocks move, none when nothing moves or the file system is not mounted
// here.
TEST_F(OpenFSTest, TheMigrationUnderWayIsReportedForTheFileWhoseBlocksMove)
{
  ASSERT_EQ(PVXOpenFS(d.sg, OpenForMgmnt, 0, -1), E_OK);
  FileSystem *f = fs();
  LLOpenFile *files[] = {f->inodeFileP, d.sg->allocSetP.get()->getLLFileP(0), f->inodeMapP->llFileP};
  for (LLOpenFile *fileP : files)
    ASSERT_NE(fileP, nullptr);
  struct
  {
    int moving;  // index in files, -1 none
    int mounted;
    uint64_t inode;
  } cases[] = {
      {-1, 1, ~0ull}, {0, 1, 0}, {1, 1, 1}, {2, 1, 2}, {0, 0, ~0ull},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "moving " << c.moving << " mounted " << c.mounted);
    d.sg->mountedHere = c.mounted;
    if (c.moving >= 0)
    {
      files[c.moving]->migratingBlockBgn = 3;
      files[c.moving]->migratingBlockEnd = 7;
    }
    LLMigrateRange mr;
    getLLMigrateRange(d.sg, &mr);
    EXPECT_EQ(mr.inodeNum, c.inode);
    if (c.inode != ~0ull)
    {
      EXPECT_EQ(mr.snapId, 0);
      EXPECT_EQ(mr.fromBlock, 3);
      EXPECT_EQ(mr.toBlock, 7);
    }
    if (c.moving >= 0)
      files[c.moving]->migratingBlockBgn = files[c.moving]->migratingBlockEnd = 0;
  }
  d.sg->mountedHere = 0;
}

// ---- A takeover with other nodes mounting (the network double)

// The file system opened here, then this node in a cluster of five whose
// nodes A and B mount it too, this node their new manager.
class OpenFSAmongNodes : public OpenFSTest, public QxcTestNet
{
 protected:
  void SetUp() override
  {
    OpenFSTest::SetUp();
    ASSERT_EQ(PVXOpenFS(d.sg, OpenForMgmnt, 0, -1), E_OK);
    startNet();
    d.sg->homeClusterP = cc;
    d.sg->myAddr = self;
    fixtureMgr = self;
    d.sg->mountedHere = 1;
    mounting.install(d.sg, {A, B});
  }
  void TearDown() override
  {
    d.sg->waitExceptionsIdle();
    mounting.remove();
    d.sg->mountedHere = 0;
    d.sg->homeClusterP = cluster;
    d.sg->myAddr = cluster->myAddr;
    fixtureMgr = d.sg->myAddr;
    stopNet();
    ClusterConfiguration::ClusterTablePP[0] = cluster;
    OpenFSTest::TearDown();
  }
  // The re-read inodes sent to `to`.
  std::vector<std::string> rereads(NodeAddr to) { return link.dataSentTo(to, LLMsgService, llMsgFailureUpdate); }

  TestMountingNodes mounting;
};

// After a takeover every reserved file is read again here and on every
// other mounting node: the inode file, pool 0's map file and the inode
// map file, in that order.  The file whose migration the previous manager
// left (the map file, blocks 0 and 1) sends the current addresses of
// those blocks along; the others drop a range lock the previous manager
// (node C) held.  An inode image changed only in memory is gone.  A
// reported range across two indirect blocks is refused with 22.
TEST_F(OpenFSAmongNodes, ATakeoverRereadsEveryReservedFileOnEveryNode)
{
  FileSystem *f = fs();
  LLOpenFile *mapFile = d.sg->allocSetP.get()->getLLFileP(0);
  LLOpenFile *files[] = {f->inodeFileP, mapFile, f->inodeMapP->llFileP};
  const uint64_t onDisk = mapFile->inodeP->nFullBlocks.get();
  mapFile->inodeP->nFullBlocks.set(onDisk + 99);
  const uint32_t range[] = {0, 8};
  LLOpenFile *lockedP = f->inodeMapP->llFileP;
  lockedP->rangeLockMutex.acquire();
  ASSERT_EQ(lockedP->LocalLock(C, -1, range, false), E_OK);
  lockedP->rangeLockMutex.release();
  RepDiskAddr current[2];
  for (int b = 0; b < 2; b++)
    ASSERT_EQ(mapFile->getBlockAddr(b, &current[b], LLOpenFile::gbaMayRead), E_OK);

  ASSERT_EQ(updateReservedFilesMetadata(d.sg, LLMigrateRange{1, 0, 0, 0, 2}), E_OK);
  EXPECT_EQ(mapFile->inodeP->nFullBlocks.get(), onDisk);
  EXPECT_EQ(lockedP->lockRangeNode, NodeAddr());
  EXPECT_TRUE(rereads(self).empty());
  const uint64_t inodes[] = {0, 1, 2};
  for (NodeAddr to : {A, B})
  {
    SCOPED_TRACE(to.value());
    std::vector<std::string> v = rereads(to);
    ASSERT_EQ(v.size(), 3u);
    for (size_t i = 0; i < 3; i++)
    {
      rpc_llMsgMetadataUpdate pre(v[i].data(), v[i].size());
      ASSERT_EQ(pre.cnvmsg(nullptr), E_OK);
      EXPECT_EQ(pre.inodeNum(), inodes[i]);
      rpc_llMsgFailureUpdate m(v[i].data(), v[i].size());
      ASSERT_EQ(m.cnvmsg(nullptr), E_OK);
      EXPECT_EQ(std::string(m.inodeImage(), kInode),
                std::string(reinterpret_cast<const char *>(files[i]->inodeP), kInode));
      EXPECT_EQ(m.imFlags(), i == 1 ? LLIMAddrsUpdated : 0);
      ASSERT_EQ(m.nUpdates(), i == 1 ? 2 : 0);
      for (int32_t u = 0; u < m.nUpdates(); u++)
      {
        EXPECT_EQ(m.update(u).index, u);
        EXPECT_TRUE(m.update(u).addr == current[u]) << u;
      }
    }
  }

  const size_t before = rereads(A).size();
  const int64_t fan = mapFile->dataBlocksPerIndirectBlock;
  EXPECT_EQ(updateReservedFilesMetadata(d.sg, LLMigrateRange{1, 0, 0, fan - 1, fan + 1}), E_INVAL);
  EXPECT_EQ(rereads(A).size(), before + 1) << "the inode file went before the map file was refused";
  EXPECT_FALSE(d.sg->isPanicked());
}

TEST(OpenFSNames, PurposeNames)
{
  EXPECT_STREQ(OpenFSForWhatName(0), "OpenForRecovery");
  EXPECT_STREQ(OpenFSForWhatName(4), "OpenForMgmnt");
  EXPECT_STREQ(OpenFSForWhatName(10), "OpenForDebug");
  EXPECT_STREQ(OpenFSForWhatName(11), "OpenFSForUNKNOWN");
  EXPECT_STREQ(OpenFSForWhatName(-1), "OpenFSForUNKNOWN");
}

}  // namespace

namespace {

// The manager replays the log group a killed node left (group 7 on disks
// 1 and 2) and marks it available; a group whose file names no disk of
// the file system fails without panic for an offline check, and the other
// groups are still replayed.
TEST(OpenFSCrash, TheManagersReplayMakesTheKilledNodesGroupAvailable)
{
  std::string paths[2] = {makeTempDisk(kDiskBytes), makeTempDisk(kDiskBytes)};
  int status = runChildTest("KOVA_OPENFS_CHILD=" + paths[0] + " " + paths[1], "OpenFSTest.CrashChild");
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 3);
  OpenFSTest::existingPaths[0] = paths[0];
  OpenFSTest::existingPaths[1] = paths[1];
  ReopenedFS t;
  t.up();
  OpenFSTest::existingPaths[0].clear();
  OpenFSTest::existingPaths[1].clear();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  StripeGroupDesc &desc = t.d.sg->sgDesc;
  RepDiskAddr addr = t.d.logAddr({1, 2});
  SGLogData *savedItems = desc.logDataP;
  int savedN = desc.nLogDataItems;
  desc.logDataP = static_cast<SGLogData *>(calloc(3, sizeof(SGLogData)));
  desc.nLogDataItems = 3;
  for (int r = 0; r < 2; r++)
  {
    desc.logDataP[r].logGroupNum = kLogGroup;
    desc.logDataP[r].da = addr.extract(r);
  }
  desc.logDataP[2].logGroupNum = kLogGroup + 1;
  desc.logDataP[2].da = DiskAddr96(99, 100);
  SGMgrData *mgr = SGMgrData::of(t.d.sg);
  mgr->mgrMutex.acquire();
  ASSERT_EQ(mgr->init_log_list(), E_OK);
  mgr->mgrMutex.release();
  SGLogInfo *groups[2] = {mgr->findLogInfo(kLogGroup, -1, false), mgr->findLogInfo(kLogGroup + 1, -1, false)};
  ASSERT_NE(groups[0], nullptr);
  ASSERT_NE(groups[1], nullptr);

  replayed.clear();
  LogRecoveryWork work(mgr, groups, 2, false, 1);
  work.init(0, 2, 0);
  EXPECT_EQ(work.doit(LogRecoveryThreads, LogOpenWorkerThread), E_OK);
  std::vector<std::string> lines = dumpLines([mgr] { mgr->dumpLogList(); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "   log group 7, status available, index -1, replicas 2, user (none)\n");
  EXPECT_EQ(lines[1], "   log group 8, status recovery failed, index -1, replicas 1, user (none)\n");
  EXPECT_TRUE(work.failed);
  EXPECT_NE(work.failErr, E_OK);
  EXPECT_FALSE(t.d.sg->isPanicked());
  std::set<int32_t> values;
  for (const auto &r : replayed)
    values.insert(r.a);
  EXPECT_EQ(values.size(), 40u) << "every forced update replayed";

  mgr->mgrMutex.acquire();
  mgr->freeLogList();
  mgr->recoveryErr = E_OK;
  mgr->mgrMutex.release();
  free(desc.logDataP);
  desc.logDataP = savedItems;
  desc.nLogDataItems = savedN;
  // Marked available: the file system opens with that log.
  EXPECT_EQ(PVXOpenFS(t.d.sg, OpenForMgmnt, 0, -1), E_OK);
  EXPECT_NE(t.d.sg->logFileP.get(), nullptr);
  t.down();
}

}  // namespace

namespace {

// The manager's recovery over the disks of the fixture: the log group of
// the fixture's log (7, on disks 1 and 2) in the descriptor's log data,
// optionally a second group whose file names no disk of the file system,
// the two disks in distinct failure groups, and the role initialised (log
// list built, status "needs recovery").  The deferred deletions are
// counted on the way to the real scan.
class MgrRecovery
{
 public:
  ReopenedFS t;
  SGMgrData *mgr = nullptr;
  SGLogData *savedItems = nullptr;
  int savedN = 0;
  static std::atomic<int> deferredRuns;
  // While closed, the deferred deletions wait (a pass of the asynchronous
  // stage held in place).
  static std::atomic<bool> gateOpen;
  static std::atomic<bool> inDeferred;

  // With killed, the disks of a child that logged 40 updates and died.
  void up(bool killed, bool brokenGroup)
  {
    if (killed)
    {
      std::string paths[2] = {makeTempDisk(kDiskBytes), makeTempDisk(kDiskBytes)};
      int status = runChildTest("KOVA_OPENFS_CHILD=" + paths[0] + " " + paths[1], "OpenFSTest.CrashChild");
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 3);
      OpenFSTest::existingPaths[0] = paths[0];
      OpenFSTest::existingPaths[1] = paths[1];
    }
    t.up();
    OpenFSTest::existingPaths[0].clear();
    OpenFSTest::existingPaths[1].clear();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // A manager of its own here: the allocation manager asks its mount
    // list.
    mountDestsTestList.count = -1;
    // The asynchronous stage writes the descriptor (its migration).
    if (StripeGroupDesc::DescIoBufferP == nullptr)
    {
      ASSERT_EQ(StripeGroupDesc::init(), E_OK);
    }
    // Its room: between the log's 8 blocks and the first file.
    for (int i = 0; i < 2; i++)
    {
      t.d.disks[i]->descAreaStart = kLogStart + 8 * kBlock / 512;
      t.d.disks[i]->descAreaSectors = kFilesStart - t.d.disks[i]->descAreaStart;
    }
    sgMgrLayerCalls.CreateTMDomain = [](StripeGroup *, int, const NodeAddr *, TokenClass **domainPP) {
      *domainPP = nullptr;
      return E_OK;
    };
    deferredRuns = 0;
    gateOpen = true;
    inDeferred = false;
    sgMgrFSCalls.doDeferredDeletions = [](StripeGroup *sgP) {
      deferredRuns++;
      inDeferred = true;
      while (!gateOpen)
        sched_yield();
      inDeferred = false;
      PVXDoDeferredDeletions(sgP);
    };
    StripeGroupDesc &desc = t.d.sg->sgDesc;
    for (int i = 0; i < 2; i++)
    {
      desc.diskDataPP[i]->fgIndex = i;
      desc.diskDataPP[i]->status = InUse;
    }
    desc.nFailureGroups = 2;
    desc.nMetadataFailureGroups = 2;
    RepDiskAddr addr = t.d.logAddr({1, 2});
    savedItems = desc.logDataP;
    savedN = desc.nLogDataItems;
    const int n = brokenGroup ? 3 : 2;
    desc.logDataP = static_cast<SGLogData *>(calloc(n, sizeof(SGLogData)));
    desc.nLogDataItems = n;
    for (int r = 0; r < 2; r++)
    {
      desc.logDataP[r].logGroupNum = kLogGroup;
      desc.logDataP[r].da = addr.extract(r);
    }
    if (brokenGroup)
    {
      desc.logDataP[2].logGroupNum = kLogGroup + 1;
      desc.logDataP[2].da = DiskAddr96(99, 100);
    }
    mgr = SGMgrData::of(t.d.sg);
    // Assigned by the recovery.
    mgr->logGroupNum = -1;
    mgr->mgrMutex.acquire();
    ASSERT_EQ(mgr->init_log_list(), E_OK);
    mgr->status = sgNeedsRecovery;
    mgr->mgrMutex.release();
    replayed.clear();
  }

  void down()
  {
    gateOpen = true;
    EXPECT_TRUE(asyncDone());
    mgr->mgrMutex.acquire();
    mgr->freeLogList();
    mgr->mounts.clear();
    mgr->status = sgStateUnknown;
    mgr->mgrMutex.release();
    StripeGroupDesc &desc = t.d.sg->sgDesc;
    free(desc.logDataP);
    desc.logDataP = savedItems;
    desc.nLogDataItems = savedN;
    resetSGMgrLayerCalls();
    sgMgrFSCalls.doDeferredDeletions = PVXDoDeferredDeletions;
    t.d.sg->panicked = 0;
    t.down();
  }

  // A recovery as the manager's callers run it: inside an exclusive
  // operation, the manager mutex held.
  Errno recover(int offline)
  {
    mgr->mgrMutex.acquire();
    Errno err = mgr->sgm_op_start(2, 1);
    EXPECT_EQ(err, E_OK);
    if (err == E_OK)
    {
      err = mgr->doRecovery(-1, offline, 0);
      mgr->sgm_op_end(2, 1);
    }
    mgr->mgrMutex.release();
    return err;
  }

  // The asynchronous stage has ended, given back its operation and its
  // use of the stripe group.
  bool asyncDone()
  {
    return eventually([this] {
      mgr->mgrMutex.acquire();
      bool done = !mgr->asyncRecoveryInProgress && mgr->nOpsPendingTotal == 0;
      mgr->mgrMutex.release();
      return done;
    }) && t.helpersDone();
  }

  size_t replayedRecords() const
  {
    std::set<int32_t> values;
    for (const ReplayedRecord &r : replayed)
      values.insert(r.a);
    return values.size();
  }

  std::vector<std::string> logList()
  {
    return dumpLines([this] { mgr->dumpLogList(); });
  }
};
std::atomic<int> MgrRecovery::deferredRuns{0};
std::atomic<bool> MgrRecovery::gateOpen{true};
std::atomic<bool> MgrRecovery::inDeferred{false};

// A killed node's log with 40 forced records: the recovery replays them,
// gives the group to the manager, opens the file system here on that log
// and completes the asynchronous stage; a second recovery replays
// nothing and keeps the same group.
TEST(MgrRecoveryTest, AKilledNodesLogIsReplayedOnceAndTheFileSystemRecovered)
{
  MgrRecovery r;
  r.up(true, false);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  joins = 0;
  EXPECT_EQ(r.recover(0), E_OK);
  EXPECT_EQ(joins, 0) << "the nested opens never join: the log was assigned first";
  EXPECT_EQ(r.replayedRecords(), 40u) << "every forced update replayed";
  ASSERT_TRUE(r.asyncDone());
  EXPECT_EQ(r.mgr->status, sgRecovered);
  EXPECT_EQ(r.mgr->recoveryErr, E_OK);
  EXPECT_EQ(r.mgr->onetimeRecoveryDone, 1);
  EXPECT_EQ(MgrRecovery::deferredRuns, 1);
  EXPECT_EQ(r.mgr->logGroupNum, kLogGroup);
  EXPECT_EQ(r.mgr->logGroupDA, r.t.d.logAddr({1, 2}));
  EXPECT_GE(r.mgr->mounts.find(r.t.d.sg->myAddr), 0) << "the manager is on the mount list";
  // The allocation manager's mounting nodes are the manager's list, this
  // node with them; a node that has left the role has none.
  NodeAddr dests[4];
  int n = -1;
  EXPECT_EQ(getAllMountDests(r.t.d.sg, dests, 4, &n), E_OK);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(dests[0], r.t.d.sg->myAddr);
  EXPECT_EQ(getAllMountDests(r.t.d.sg, dests, 0, &n), E_NOMEM);
  fixtureMgr = NodeAddr(9);
  EXPECT_EQ(getAllMountDests(r.t.d.sg, dests, 4, &n), E_NOT_MANAGER);
  EXPECT_EQ(n, 0);
  fixtureMgr = r.t.d.sg->myAddr;
  std::vector<std::string> lines = r.logList();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("   log group 7, status in use, index -1, replicas 2, user ", 0), 0u) << lines[0];
  ASSERT_NE(r.t.fs(), nullptr);
  EXPECT_NE(r.t.d.sg->logFileP.get(), nullptr) << "the log, replayed and marked available, opened for append";
  EXPECT_NE(r.t.d.sg->allocSetP.get(), nullptr);
  EXPECT_FALSE(r.t.d.sg->isPanicked());

  // Again, as after a parallel check: nothing left to replay.
  replayed.clear();
  r.mgr->mgrMutex.acquire();
  r.mgr->status = sgNeedsRecovery;
  r.mgr->mgrMutex.release();
  EXPECT_EQ(r.recover(0), E_OK);
  ASSERT_TRUE(r.asyncDone());
  EXPECT_TRUE(replayed.empty());
  EXPECT_EQ(r.mgr->status, sgRecovered);
  EXPECT_EQ(r.mgr->logGroupNum, kLogGroup);
  EXPECT_EQ(MgrRecovery::deferredRuns, 2);
  r.down();
}

// Refusals and failures: the result, the status left, the first error
// kept, and for an offline check the failed group left for the check.
TEST(MgrRecoveryTest, FailuresLeaveRecoveryFailedWithTheFirstError)
{
  enum Fault
  {
    trigger,
    noOpenLayer,
    quotaStart,
    offlineBrokenGroup,
    onlineBrokenGroup,
  };
  struct
  {
    const char *name;
    Fault fault;
    int offline;
    Errno result;
    SGStatus status;
    Errno recoveryErr;
  } cases[] = {
      {"the RecoveryFailure trigger", trigger, 0, 225, sgRecoveryFailed, 225},
      {"no layer to open the file system", noOpenLayer, 0, KovaErrno(ENOSYS), sgRecoveryFailed, KovaErrno(ENOSYS)},
      {"quotas that cannot start", quotaStart, 0, E_OK, sgRecoveryFailed, 241},
      {"an offline check with a broken group", offlineBrokenGroup, 1, E_OK, sgRecoveryFailed, -1},
      {"a broken group online", onlineBrokenGroup, 0, E_PANIC, sgRecoveryFailed, -1},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    MgrRecovery r;
    r.up(false, c.fault == offlineBrokenGroup || c.fault == onlineBrokenGroup);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto savedOpen = sgMgrFSCalls.openFS;
    char quotaOpts[] = "rw,quota=userquota";
    switch (c.fault)
    {
      case trigger:
        TriggerPoint::arm("RecoveryFailure", 1);
        break;
      case noOpenLayer:
        sgMgrFSCalls.openFS = nullptr;
        break;
      case quotaStart:
        r.t.d.sg->mountOptionsP = quotaOpts;
        break;
      default:
        break;
    }
    EXPECT_EQ(r.recover(c.offline), c.result);
    sgMgrFSCalls.openFS = savedOpen;
    ASSERT_TRUE(r.asyncDone());
    r.t.d.sg->mountOptionsP = nullptr;
    EXPECT_EQ(r.mgr->status, c.status);
    if (c.recoveryErr >= 0)
      EXPECT_EQ(r.mgr->recoveryErr, c.recoveryErr);
    else
      EXPECT_NE(r.mgr->recoveryErr, E_OK);
    if (c.fault == offlineBrokenGroup || c.fault == onlineBrokenGroup)
    {
      std::vector<std::string> lines = r.logList();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], "   log group 7, status available, index -1, replicas 2, user (none)\n");
      EXPECT_EQ(lines[1], c.offline ? "   log group 8, status recovery failed, index -1, replicas 1, user (none)\n"
                                    : "   log group 8, status state unknown, index -1, replicas 1, user (none)\n");
      EXPECT_EQ(r.t.d.sg->isPanicked(), c.offline == 0);
    }
    r.down();
  }
}

// An offline check completes in the caller's thread, a restricted
// manager recovers without replaying or opening anything; neither starts
// the asynchronous stage.
TEST(MgrRecoveryTest, OfflineChecksAndRestrictedManagersRecoverInTheCallersThread)
{
  struct
  {
    const char *name;
    int offline;
    int restricted;
    int deferred;
    bool opened;
  } cases[] = {
      {"an offline check", 1, 0, 1, true},
      {"a restricted manager", 0, 1, 0, false},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    MgrRecovery r;
    r.up(false, false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    r.mgr->mgrRestricted = c.restricted;
    EXPECT_EQ(r.recover(c.offline), E_OK);
    // Done on return: no thread was started.
    EXPECT_EQ(r.mgr->status, sgRecovered);
    EXPECT_EQ(r.mgr->asyncRecoveryInProgress, 0);
    EXPECT_EQ(r.mgr->asyncRecoveryNeeded, 0);
    EXPECT_EQ(MgrRecovery::deferredRuns, c.deferred);
    EXPECT_EQ(r.t.d.sg->fsckRecoveryRunning, 0);
    EXPECT_EQ(r.t.fs() != nullptr, c.opened);
    EXPECT_EQ(r.mgr->logGroupNum, c.opened ? kLogGroup : -1);
    r.mgr->mgrRestricted = 0;
    r.down();
  }
}

// A second request while the asynchronous stage runs makes it run one
// more pass in the same thread.
TEST(MgrRecoveryTest, ASecondRequestDuringTheAsynchronousStageRunsAnotherPass)
{
  MgrRecovery r;
  r.up(false, false);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  MgrRecovery::gateOpen = false;
  EXPECT_EQ(r.recover(0), E_OK);
  ASSERT_TRUE(eventually([] { return MgrRecovery::inDeferred.load(); }));
  SGTableMutex().acquire();
  const int uses = r.t.d.sg->useCount;
  SGTableMutex().release();
  r.mgr->mgrMutex.acquire();
  EXPECT_EQ(r.mgr->status, sgRecovering3);
  r.mgr->status = sgNeedsRecovery;
  r.mgr->mgrMutex.release();
  EXPECT_EQ(r.recover(0), E_OK);
  SGTableMutex().acquire();
  EXPECT_EQ(r.t.d.sg->useCount, uses) << "no second thread holds a use";
  SGTableMutex().release();
  MgrRecovery::gateOpen = true;
  ASSERT_TRUE(r.asyncDone());
  EXPECT_EQ(MgrRecovery::deferredRuns, 2);
  EXPECT_EQ(r.mgr->status, sgRecovered);
  r.down();
}

// The join through the manager on the manager node itself: the open's
// real join, which initialises and recovers the role on first use.
class LocalJoin
{
 public:
  MgrRecovery r;
  StripeGroup *sg = nullptr;

  void up()
  {
    r.up(false, false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sg = r.t.d.sg;
    // This node, up, in its cluster's node table: a requester that is not
    // there counts as failed.
    Errno err = E_OK;
    NodeInfo *self = NodeInfo::create(&err);
    ASSERT_NE(self, nullptr);
    self->naddr = sg->myAddr;
    self->nodeNumber = 3;
    self->status = NodeInfo::nodeUp;
    self->local = true;
    self->hclusterID = r.t.cluster->clusterId;
    r.t.cluster->insertNodeInfo(self);
    resetFSOpenJoin();
    SGMountRPCInit();
    r.mgr->mgrAddr = sg->myAddr;
  }
  void down()
  {
    r.mgr->mgrAddr = NodeAddr(-1);
    r.mgr->mountFlags = 0;
    r.down();
  }
  // The flag word of this node in `mounts`, -1 without an entry.
  int mountBits()
  {
    r.mgr->mountListMutex.acquire();
    int i = r.mgr->mounts.find(sg->myAddr);
    int v = i < 0 ? -1 : r.mgr->mounts.entries.get()[i].value;
    r.mgr->mountListMutex.release();
    return v;
  }
};

TEST(LocalJoinTest, RequestFlagsOfEachPurpose)
{
  struct
  {
    int what;
    int wantsLog;
    uint32_t flags;
  } cases[] = {
      {OpenForRecovery, 1, 0x4},       {OpenForROMount, 1, 0xD},  {OpenForRWMount, 1, 0xC},
      {OpenForRestrictedMount, 0, 0xA}, {OpenForMgmnt, 1, 0x4},   {OpenNoLog, 0, 0x0},
      {OpenNoLogForOffLineFSCK, 0, 0}, {OpenForOffLineFSCK, 1, 0x4}, {OpenForRestoreFS, 1, 0x14},
      {OpenForOffLineFSCKHelper, 0, 0x20}, {OpenForDebug, 0, 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(sgMountRequestFlags(c.what, c.wantsLog), c.flags) << OpenFSForWhatName(c.what);
}

// A management open joins: the first join recovers the role, the node
// gets its log group and joins the mount list without a mount bit; a
// read-write mount's join sets the mount bit; an unmount that keeps the
// log clears it, one that gives the log up leaves the list and the log.
TEST(LocalJoinTest, TheFirstJoinRecoversTheRoleAndTheUnmountsLeaveAgain)
{
  LocalJoin j;
  j.up();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(PVXOpenFS(j.sg, OpenForMgmnt, 0, -1), E_OK);
  ASSERT_TRUE(j.r.asyncDone());
  EXPECT_EQ(j.r.mgr->status, sgRecovered);
  EXPECT_EQ(j.r.mgr->mountFlags, 0x4u);
  EXPECT_EQ(j.r.mgr->logGroupNum, kLogGroup);
  EXPECT_EQ(j.r.mgr->logGroupDA, j.r.t.d.logAddr({1, 2}));
  EXPECT_EQ(j.mountBits(), 0);
  EXPECT_EQ(j.sg->mountRpcPending, 0);
  EXPECT_EQ(j.r.mgr->nOpsPendingTotal, 0);
  EXPECT_EQ(j.r.mgr->mgrOperationInProgress, 0);
  EXPECT_NE(j.r.t.fs(), nullptr);

  int delivered = 7;
  EXPECT_EQ(j.sg->SGMount(OpenForRWMount, 1, &delivered, nullptr, -1), E_OK);
  EXPECT_EQ(delivered, 0) << "the manager node delivers itself no figures";
  EXPECT_EQ(j.r.mgr->mountFlags, 0xCu);
  EXPECT_EQ(j.mountBits(), 1);
  EXPECT_EQ(j.r.mgr->logGroupNum, kLogGroup) << "the same group for the same node";

  EXPECT_EQ(j.sg->SGUmount(0), E_OK);
  EXPECT_EQ(j.mountBits(), 0);
  EXPECT_EQ(j.r.mgr->logGroupNum, kLogGroup);
  EXPECT_EQ(j.r.mgr->mountFlags, 0xCu);
  EXPECT_EQ(j.sg->SGUmount(1), E_OK);
  EXPECT_EQ(j.mountBits(), -1);
  EXPECT_EQ(j.r.mgr->logGroupNum, -1);
  EXPECT_EQ(j.r.mgr->mountFlags, 0u);
  EXPECT_FALSE(j.r.mgr->logGroupDA.isOK());
  std::vector<std::string> lines = j.r.logList();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "   log group 7, status available, index -1, replicas 2, user (none)\n");
  // Unmounting a node the manager does not list is no error.
  EXPECT_EQ(j.sg->SGUmount(1), E_OK);
  EXPECT_EQ(j.r.mgr->nOpsPendingTotal, 0);
  j.down();
}

// Every node the manager lists as mounting, this node included, in list
// order: none before the role is recovered, this node from its recovery
// on, another node from its join until its entire unmount (an unmount
// that keeps the file system open keeps it listed), none once this node
// leaves too.  Away from the manager 231; a short array 12.
TEST(LocalJoinTest, AllMountingNodesFollowTheJoinsAndUnmounts)
{
  LocalJoin j;
  j.up();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const NodeAddr other(9);
  Errno err = E_OK;
  NodeInfo *niP = NodeInfo::create(&err);
  ASSERT_NE(niP, nullptr);
  niP->naddr = other;
  niP->nodeNumber = 9;
  niP->status = NodeInfo::nodeUp;
  niP->local = true;
  niP->hclusterID = j.r.t.cluster->clusterId;
  j.r.t.cluster->insertNodeInfo(niP);
  auto listed = [&j](int room, Errno want) {
    NodeAddr out[4];
    int n = -1;
    EXPECT_EQ(getAllMountDests(j.sg, out, room, &n), want);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, room);
    std::vector<uint32_t> v;
    for (int i = 0; i < n && i < room; i++)
      v.push_back(out[i].value());
    return v;
  };
  const uint32_t me = j.sg->myAddr.value();
  EXPECT_EQ(listed(4, E_OK), std::vector<uint32_t>{}) << "nobody yet";

  EXPECT_EQ(PVXOpenFS(j.sg, OpenForMgmnt, 0, -1), E_OK);
  ASSERT_TRUE(j.r.asyncDone());
  EXPECT_EQ(listed(4, E_OK), std::vector<uint32_t>{me});

  NodeIncarnation node;
  node.init(j.sg->homeClusterP.get(), other);
  int group = 5;
  RepDiskAddr da;
  ASSERT_EQ(j.r.mgr->sg_mount(-1, node, 0x8, &group, &da, nullptr), E_OK);
  EXPECT_EQ(listed(4, E_OK), (std::vector<uint32_t>{me, 9}));
  EXPECT_EQ(listed(1, E_NOMEM).size(), 1u);
  // The token server reads the same list, found by the file system's id.
  auto tmListed = [&j](Errno want, NodeAddr wantMgr) {
    NodeAddr mgr, out[4];
    int n = -1;
    EXPECT_EQ(tmMountDestsP(j.sg->sgUid, &mgr, out, 4, &n), want);
    EXPECT_EQ(mgr, wantMgr);
    std::vector<uint32_t> v;
    for (int i = 0; i < n && i < 4; i++)
      v.push_back(out[i].value());
    return v;
  };
  ASSERT_NE(tmMountDestsP, nullptr);
  ASSERT_NE(tmUseStripeGroupP, nullptr);
  ASSERT_LT(StripeGroupCfg::nStripeGroups, int{StripeGroupCfg::maxStripeGroups});
  StripeGroupCfg::stripeGroupP[StripeGroupCfg::nStripeGroups++] = j.sg;
  EXPECT_EQ(tmListed(E_OK, j.sg->myAddr), (std::vector<uint32_t>{me, 9}));
  EXPECT_EQ(tmUseStripeGroupP(j.sg->sgUid), E_OK);
  DiskUID unknown = j.sg->sgUid;
  unknown.word[1] ^= 1;
  EXPECT_NE(tmUseStripeGroupP(unknown), E_OK);
  NodeAddr mgr, out[4];
  int n = -1;
  EXPECT_NE(tmMountDestsP(unknown, &mgr, out, 4, &n), E_OK);
  EXPECT_EQ(j.r.mgr->sg_unmount(node, 0, 0), E_OK);
  EXPECT_EQ(listed(4, E_OK), (std::vector<uint32_t>{me, 9})) << "still open there";

  fixtureMgr = NodeAddr(7);
  EXPECT_EQ(listed(4, E_NOT_MANAGER), std::vector<uint32_t>{});
  EXPECT_EQ(tmListed(E_OK, NodeAddr(7)), std::vector<uint32_t>{}) << "the manager is elsewhere";
  fixtureMgr = j.sg->myAddr;
  StripeGroupCfg::nStripeGroups--;

  EXPECT_EQ(j.r.mgr->sg_unmount(node, 1, 0), E_OK);
  EXPECT_EQ(listed(4, E_OK), std::vector<uint32_t>{me});
  EXPECT_EQ(j.sg->SGUmount(1), E_OK);
  EXPECT_EQ(listed(4, E_OK), std::vector<uint32_t>{});
  j.down();
}

// A join that finds another in flight waits for it and answers 55
// without joining; the open decides again.
TEST(LocalJoinTest, AJoinThatMeetsAnotherWaitsAndAnswers55)
{
  LocalJoin j;
  j.up();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  j.r.mgr->mgrMutex.acquire();
  j.r.mgr->status = sgRecovered;
  j.r.mgr->mgrMutex.release();
  // Another thread's join in flight.
  ASSERT_TRUE(SGMountRPCBegin(j.r.mgr));
  static std::atomic<int> answer{-1};
  answer = -1;
  static StripeGroup *sgP;
  sgP = j.sg;
  // "Test thread".
  Thread *t = newThread(113, [](void *) {
    int delivered = 0;
    answer = sgP->SGMount(OpenForRWMount, 1, &delivered, nullptr, -1);
  }, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([] { return SGMountRPCWaiters() == 1; }));
  EXPECT_EQ(answer, -1);
  SGMountRPCEnd(j.r.mgr);
  ASSERT_TRUE(eventually([] { return answer != -1; }));
  EXPECT_EQ(answer, E_INPROGRESS);
  EXPECT_EQ(j.mountBits(), -1) << "nothing joined";
  EXPECT_EQ(j.r.mgr->mountFlags, 0u);
  EXPECT_EQ(j.sg->mountRpcPending, 0);
  ASSERT_TRUE(eventually([] { return SGMountRPCWaiters() == 0; }));
  j.down();
}

// The manager's refusals, each before the node is recorded: the result,
// no entry in `mounts`, no operation left counted, no log assigned.
TEST(LocalJoinTest, RefusalsLeaveNoEntryAndNoOperation)
{
  LocalJoin j;
  j.up();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  SGMgrData *m = j.r.mgr;
  m->mgrMutex.acquire();
  m->status = sgRecovered;
  m->mgrMutex.release();
  struct
  {
    const char *name;
    uint32_t flags;
    void (*set)(StripeGroup *, SGMgrData *);
    Errno want;
  } cases[] = {
      {"unknown flag bit", 0x40 | 0x8, [](StripeGroup *, SGMgrData *) {}, E_INVAL},
      {"read-only and restricted", 0x1 | 0x2 | 0x8, [](StripeGroup *, SGMgrData *) {}, E_INVAL},
      {"read-only without a mount", 0x1, [](StripeGroup *, SGMgrData *) {}, E_INVAL},
      {"a restore that mounts", 0x10 | 0x8, [](StripeGroup *, SGMgrData *) {}, E_INVAL},
      {"an offline check runs", 0x8 | 0x4, [](StripeGroup *, SGMgrData *mp) { mp->offlineFsckActive = 1; }, 46},
      {"an offline quota check runs", 0x4, [](StripeGroup *, SGMgrData *mp) { mp->quotacheckRunning = 1; }, 46},
      {"restricted mode wants restricted mounts", 0x8,
       [](StripeGroup *, SGMgrData *mp) { mp->mgrRestricted = 1; }, 207},
      {"a restricted mount while a node is listed", 0x8 | 0x2,
       [](StripeGroup *, SGMgrData *mp) { (void)mp->mounts.add(NodeAddr(9), 1, false, nullptr); }, 207},
      {"suspended", 0x8 | 0x4, [](StripeGroup *sgP, SGMgrData *) { sgP->quiesceExternal = 1; }, E_BUSY},
      {"a check is required", 0x8 | 0x4, [](StripeGroup *sgP, SGMgrData *) { sgP->sgDesc.sgState |= 1; }, 225},
  };
  NodeIncarnation self;
  self.init(j.sg->homeClusterP.get(), j.sg->myAddr);
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    c.set(j.sg, m);
    int group = 5;
    RepDiskAddr da;
    EXPECT_EQ(m->sg_mount(-1, self, c.flags, &group, &da, nullptr), c.want);
    EXPECT_EQ(group, -1);
    EXPECT_EQ(j.mountBits(), -1);
    EXPECT_EQ(m->nOpsPendingTotal, 0);
    EXPECT_EQ(m->mgrOperationInProgress, 0);
    if (c.want == 225)
    {
      EXPECT_EQ(m->recoveryErr, 230);
    }
    m->offlineFsckActive = m->quotacheckRunning = m->mgrRestricted = 0;
    m->recoveryErr = E_OK;
    m->mounts.clear();
    j.sg->quiesceExternal = 0;
    j.sg->sgDesc.sgState &= ~1;
  }
  // A request from a node outside the node list is refused and leaves no
  // entry.
  int group = 5;
  RepDiskAddr da;
  RpcContext ctx{};
  NodeIncarnation outsider = self;
  outsider.addr = NodeAddr(0x77);
  EXPECT_EQ(m->sg_mount(-1, outsider, 0x4, &group, &da, &ctx), 248);
  EXPECT_EQ(m->mounts.find(outsider.addr), -1);
  // Once admitted, a restricted mount's role stays restricted.
  EXPECT_EQ(m->sg_mount(-1, self, 0x8 | 0x2, &group, &da, nullptr), E_OK);
  EXPECT_EQ(m->mgrRestricted, 1);
  EXPECT_EQ(j.mountBits(), 1 | 4);
  EXPECT_EQ(m->sg_mount(-1, self, 0x8 | 0x1, &group, &da, nullptr), 207);
  m->mgrRestricted = 0;
  j.down();
}

}  // namespace
