// The snapshot records of a stripe group: ids and mount ids of new
// snapshots, refusals, compaction, status changes, neighbours, the masks
// sent to the kernel module, and the opening of a snapshot's inode file
// by concurrent threads.  The descriptor write and the low-level files are
// the tests' own, through the stripe group's services; the tests count
// and check them.
#include <gtest/gtest.h>

#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/stripe/LLFileCalls.h"
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/stripe/SGFilesetCalls.h"

namespace {

StripeGroup *theSG = nullptr;
int descWrites = 0;
int writesWithoutMutex = 0;
std::vector<int> masks;
// The low-level file opens: count, and a gate that holds the first one.
int opens = 0;
int opensWithMutex = 0;
int deletes = 0;
int destroys = 0;
Latch *snapFirstOpenSeen = nullptr;
Latch *snapFirstOpenGate = nullptr;
// The active file system's files: only their identity matters here.
alignas(LLOpenFile) char activeFiles[2][sizeof(LLOpenFile)];
LLOpenFile &activeInodeFile = *reinterpret_cast<LLOpenFile *>(activeFiles[0]);
LLOpenFile &activeFilesetFile = *reinterpret_cast<LLOpenFile *>(activeFiles[1]);
// The fileset file moves: records moved, the error of the check of its
// inode and of the moves, caches invalidated.
std::vector<int64_t> moved;
Errno inodeCheckErr = E_OK;
Errno moveErr = E_OK;
int indCacheDrops = 0;
const int kFilesetInode = 9;
// The snapshot whose inode file cannot be read (226), 0: none.
int lostSnapId = 0;

RepDiskAddr addr(int diskNum, int64_t sector)
{
  RepDiskAddr r;
  r.append(DiskAddr96(static_cast<uint32_t>(diskNum), static_cast<uint64_t>(sector)));
  return r;
}

class SnapshotTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    resetSGServices();
    descWrites = writesWithoutMutex = opens = opensWithMutex = deletes = destroys = 0;
    masks.clear();
    snapFirstOpenSeen = snapFirstOpenGate = nullptr;
    moved.clear();
    inodeCheckErr = moveErr = E_OK;
    indCacheDrops = 0;
    lostSnapId = 0;
    savedKernelCalls = StripeGroup::kernelCalls;
    StripeGroup::kernelCalls.invalidateVolatileOSNodes = [](StripeGroup *, int mask) {
      masks.push_back(mask);
      return 0;
    };
    sgServices.writeSGDescAndBcast = [](StripeGroup *sgP, int flag) {
      EXPECT_EQ(flag, 0);
      descWrites++;
      writesWithoutMutex += !sgP->descMutex.isLockedByCaller();
      return E_OK;
    };
    // The snapshot code needs these services to succeed; their stand-ins
    // answer "not supported".
    sgServices.quiesceOperationsEverywhere = [](StripeGroup *, int32_t, int) { return E_OK; };
    llFileCalls.syncLLFile = [](LLOpenFile *) { return E_OK; };
    sgServices.copyInodeToPrevSnapshot = [](LLOpenFile *) { return E_OK; };
    sgServices.fsInodeFile = [](StripeGroup *) { return &activeInodeFile; };
    llFileCalls.openLLFile = [](StripeGroup *sgP, LLOpenFile *containerP, int inodeNum, int snapId, int recordSize,
                               const RepDiskAddr *daP, LLOpenFile **filePP) {
      opensWithMutex += sgP->descMutex.isLockedByCaller();
      if (++opens == 1 && snapFirstOpenGate != nullptr)
      {
        snapFirstOpenSeen->open();
        snapFirstOpenGate->wait();
      }
      if (containerP == nullptr && snapId == lostSnapId)
        return E_DATA_LOST;
      Errno err = openRecordedLLFile(sgP, containerP, inodeNum, snapId, recordSize, daP, filePP);
      if (err == E_OK && containerP != nullptr)
      {
        // A fileset file of three full blocks of four records, its inode
        // found through the snapshot's inode file.
        (*filePP)->recordsPerBlock = 4;
        (*filePP)->dataBytesPerFileBlock = 4096;
        (*filePP)->inodeP->fileSize.set(3 * 4096);
        (*filePP)->inodeRecAddr.recDA = addr(1, 200);
      }
      return err;
    };
    llFileCalls.checkInodeAddr = [](StripeGroup *, int, int inodeNum, RepDiskAddr *addrP) {
      EXPECT_EQ(inodeNum, kFilesetInode);
      *addrP = addr(1, 200);
      return inodeCheckErr;
    };
    sgServices.moveBlockToSnapshot = [](LLOpenFile *, int64_t rec, LLOpenFile *) {
      moved.push_back(rec);
      return moveErr;
    };
    llFileCalls.invalidateIndCache = [](LLOpenFile *) { indCacheDrops++; };
    llFileCalls.deleteLLFile = [](LLOpenFile *f) {
      deletes++;
      deleteRecordedLLFile(f);
    };
    llFileCalls.destroyLLFile = [](LLOpenFile *) {
      destroys++;
      return E_OK;
    };
    Errno err = E_OK;
    sg = theSG = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    setTableSize(8);
    sg->sgDesc.xAttrFileInode = 5;
    sg->sgDesc.userQFInode = 6;
    sg->sgDesc.groupQFInode = 7;
    sg->sgDesc.filesetQFInode = 8;
    sg->sgDesc.inodeSize = 512;
    sg->sgDesc.filesetMetadataFileInode = kFilesetInode;
    sg->sgDesc.curFmtVersion = 903;
    sg->sgUid.word[0] = 0x11111111;
    sg->sgUid.word[1] = 0x22222222;
  }
  void TearDown() override
  {
    dropTable();
    delete sg;
    theSG = nullptr;
    StripeGroup::kernelCalls = savedKernelCalls;
    resetSGServices();
  }

  // The table with the names and files of its records freed.
  void dropTable()
  {
    for (int i = 0; i < sg->sgDesc.maxSGSnapItems && sg->sgDesc.snapDataP != nullptr; i++)
    {
      SGSnapData &s = sg->sgDesc.snapDataP[i];
      sgSharedFree(s.snapDirNameP);
      for (SXPtr<LLOpenFile> *f : {&s.snapInode0FileP, &s.filesetFileP})
        if (f->get() != nullptr)
          deleteRecordedLLFile(f->get());
    }
    sgSharedFree(sg->sgDesc.snapDataP);
    sg->sgDesc.snapDataP = nullptr;
    sg->sgDesc.maxSGSnapItems = sg->sgDesc.nSGSnapItems = 0;
  }
  void setTableSize(int n)
  {
    dropTable();
    sg->sgDesc.maxSGSnapItems = n;
    sg->sgDesc.nSGSnapItems = 0;
    sg->sgDesc.snapDataP = static_cast<SGSnapData *>(sgSharedAlloc(n * sizeof(SGSnapData)));
    memset(static_cast<void *>(sg->sgDesc.snapDataP), 0, n * sizeof(SGSnapData));
  }
  // A record as the descriptor would hold it.
  SGSnapData &put(int id, int status, int mountId, const char *name = nullptr)
  {
    SGSnapData &s = sg->sgDesc.snapDataP[sg->sgDesc.nSGSnapItems++];
    s.snapId = id;
    s.snapStatus = status;
    s.snapMountId = mountId;
    std::string n = name != nullptr ? name : "s" + std::to_string(id);
    s.snapDirNameP = sgSharedCopy(n.c_str());
    s.snapXAttrFileInode = s.snapUserQFInode = s.snapGroupQFInode = s.snapFilesetQFInode = -1;
    return s;
  }
  SGSnapData &rec(int i) { return sg->sgDesc.snapDataP[i]; }
  Errno setStatus(int id, int status)
  {
    return sg->setSnapItem(id, status, RepDiskAddr(), nullptr, -1);
  }
  Errno openHeld(int id, SGSnapData **snapPP)
  {
    sg->descMutex.acquire();
    *snapPP = sg->getSnapItemById(id);
    Errno err = sg->openSnapshotFile(snapPP);
    sg->descMutex.release();
    return err;
  }

  StripeGroup *sg = nullptr;
  SGKernelCalls savedKernelCalls{};
};

TEST_F(SnapshotTest, NewSnapshotTakesTheNextFreeIdAndMountId)
{
  struct Existing
  {
    int id, mountId;
  };
  struct Case
  {
    const char *what;
    int maxSGSnapId;
    std::vector<Existing> existing;
    int nextSnapMountId;
    int wantId, wantMountId;
  } cases[] = {
    {"first", 0, {}, 0, 1, 1},
    {"after the highest valid id", 65534, {}, 0, 65535, 1},
    {"local id 0 skipped", 65535, {}, 0, 65537, 1},
    {"local id in use", 65538, {{3, 1}}, 0, 65540, 2},
    {"id in use above the highest valid", 4, {{5, 2}}, 1, 6, 1},
    {"lowest free at or after next", 0, {{1, 1}, {2, 3}}, 2, 3, 2},
    {"wraps to 1", 10, {{1, 2}, {2, 3}, {3, 8}}, 8, 11, 1},
    {"next beyond the table", 10, {{1, 1}}, 9, 11, 2},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    setTableSize(8);
    sg->sgDesc.maxSGSnapId = c.maxSGSnapId;
    for (const Existing &e : c.existing)
      put(e.id, SnapValid, e.mountId);
    sg->nextSnapMountId = c.nextSnapMountId;
    int n = sg->sgDesc.nSGSnapItems;
    SGSnapId id = 0;
    EXPECT_EQ(sg->addSnapItem("new", &id), E_OK);
    EXPECT_EQ(id, c.wantId);
    ASSERT_EQ(sg->sgDesc.nSGSnapItems, n + 1);
    const SGSnapData &s = rec(n);
    EXPECT_EQ(s.snapId, c.wantId);
    EXPECT_EQ(s.snapMountId, c.wantMountId);
    EXPECT_EQ(sg->nextSnapMountId, c.wantMountId + 1);
    EXPECT_EQ(s.snapStatus, SnapBeingAdded);
    EXPECT_STREQ(s.snapDirNameP, "new");
    EXPECT_TRUE(s.snapInodeDA.isNULL());
    EXPECT_EQ(s.snapXAttrFileInode, -1);
    EXPECT_EQ(s.snapFilesetQFInode, -1);
    EXPECT_NE(LoadBe64(s.snapTime), 0u);
  }
  // Two in a row past 65535: the second skips local id 0.
  setTableSize(8);
  sg->sgDesc.maxSGSnapId = 65534;
  SGSnapId a = 0, b = 0;
  EXPECT_EQ(sg->addSnapItem("a", &a), E_OK);
  EXPECT_EQ(sg->addSnapItem("b", &b), E_OK);
  EXPECT_EQ(a, 65535);
  EXPECT_EQ(b, 65537);
}

// Adding writes the descriptor once, under descMutex, and tells the
// module that the link directory lists one more snapshot; a full table or
// a name in use changes and writes nothing.
TEST_F(SnapshotTest, AddWritesOnceAndRefusalsChangeNothing)
{
  int version = sg->sgDesc.snapDataVersion;
  SGSnapId id = 0;
  EXPECT_EQ(sg->addSnapItem("one", &id), E_OK);
  EXPECT_EQ(descWrites, 1);
  EXPECT_EQ(writesWithoutMutex, 0);
  EXPECT_EQ(sg->sgDesc.snapDataVersion, version + 1);
  EXPECT_EQ(sg->sgDesc.snaplinkEnabled, 1);
  EXPECT_EQ(masks, std::vector<int>{0xC00000 + 0x1000000});
  sg->sgDesc.snaplinkAllDirs = 1;
  EXPECT_EQ(sg->addSnapItem("two", &id), E_OK);
  EXPECT_EQ(masks.back(), 0xC00000 + 0x1000000 + 0x2000000);

  masks.clear();
  descWrites = 0;
  EXPECT_EQ(sg->addSnapItem("one", &id), E_EXIST);
  EXPECT_EQ(id, -1);
  setTableSize(2);
  put(1, SnapValid, 1);
  put(2, SnapValid, 2);
  EXPECT_EQ(sg->addSnapItem("three", &id), 34);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(sg->sgDesc.nSGSnapItems, 2);
  EXPECT_EQ(descWrites, 0);
  EXPECT_TRUE(masks.empty());
  // The write's error is the result; the record stays added.
  setTableSize(2);
  sgServices.writeSGDescAndBcast = [](StripeGroup *, int) { return E_IO; };
  EXPECT_EQ(sg->addSnapItem("four", &id), E_IO);
  EXPECT_EQ(sg->sgDesc.nSGSnapItems, 1);
}

TEST_F(SnapshotTest, DeleteCompactsTheTableAndFreesTheMountId)
{
  put(1, SnapValid, 1);
  put(2, SnapValid, 5);
  put(3, SnapBeingEmptied, 2);
  EXPECT_EQ(sg->delSnapItem(9, 0), E_NOENT);
  EXPECT_EQ(sg->delSnapItem(2, 0), E_OK);
  ASSERT_EQ(sg->sgDesc.nSGSnapItems, 2);
  EXPECT_EQ(rec(0).snapId, 1);
  EXPECT_EQ(rec(1).snapId, 3);
  EXPECT_STREQ(rec(1).snapDirNameP, "s3");
  const SGSnapData &freed = rec(2);
  EXPECT_EQ(freed.snapStatus, SnapNotInUse);
  EXPECT_EQ(freed.snapId, -1);
  EXPECT_EQ(freed.snapMountId, -1);
  EXPECT_EQ(freed.snapDirNameP, nullptr);
  EXPECT_EQ(sg->nextSnapMountId, 6);
  EXPECT_EQ(descWrites, 1);
  EXPECT_EQ(masks, std::vector<int>{0x400000});
  // The next snapshot's mount id is searched from after the freed one.
  SGSnapId id = 0;
  EXPECT_EQ(sg->addSnapItem("again", &id), E_OK);
  EXPECT_EQ(rec(2).snapMountId, 6);

  // Keeping the record only forgets its files.
  LLOpenFile *f = nullptr;
  ASSERT_EQ(openRecordedLLFile(sg, nullptr, 0, 1, 512, nullptr, &f), E_OK);
  rec(0).snapInode0FileP = f;
  rec(0).snapInode0FileOpen = 1;
  descWrites = 0;
  EXPECT_EQ(sg->delSnapItem(1, 1), E_OK);
  EXPECT_EQ(sg->sgDesc.nSGSnapItems, 3);
  EXPECT_TRUE(rec(0).snapInode0FileP.isNull());
  EXPECT_EQ(rec(0).snapInode0FileOpen, 0);
  EXPECT_EQ(descWrites, 0);
  deleteRecordedLLFile(f);
}

// BeingAdded to Valid takes the restore identity of the descriptor when
// its restore state is clean, else the snapshot's own.
TEST_F(SnapshotTest, BecomingValidSetsIdentityQuotaInodesAndLatest)
{
  // A clean restore state with a restore identity gives it to the
  // snapshot; a dirty one, or a clean one without identity (a new file
  // system's), gives the snapshot its own and the current time.
  struct Case
  {
    uint32_t flags;
    uint64_t resIdTime;
  } cases[] = {{0u, 12345}, {0x100u, 12345}, {0x100u, 0}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.resIdTime);
    setTableSize(8);
    sg->sgDesc.maxSGSnapId = 3;
    sg->sgDesc.resIdFlags = c.flags;
    StoreBe64(sg->sgDesc.resIdSnapId, 0x0102030405060708ull);
    sg->sgDesc.resIdStripeId.word[0] = 0xAAAAAAAA;
    sg->sgDesc.resIdStripeId.word[1] = 0xBBBBBBBB;
    StoreBe64(sg->sgDesc.resIdTime, c.resIdTime);
    put(7, SnapBeingAdded, 4);
    descWrites = 0;
    EXPECT_EQ(setStatus(7, SnapValid), E_OK);
    EXPECT_EQ(descWrites, 1);
    const SGSnapData &s = rec(0);
    EXPECT_EQ(s.snapStatus, SnapValid);
    if (c.flags != 0 && c.resIdTime != 0)
    {
      EXPECT_EQ(LoadBe64(s.resIdSnapId), 0x0102030405060708ull);
      EXPECT_EQ(s.resIdStripeId.word[0], 0xAAAAAAAAu);
      EXPECT_EQ(LoadBe64(s.snapTime), 12345u);
    }
    else
    {
      EXPECT_EQ(LoadBe64(s.resIdSnapId), 7u);
      EXPECT_EQ(s.resIdStripeId.word[0], 0x11111111u);
      EXPECT_EQ(s.resIdStripeId.word[1], 0x22222222u);
      EXPECT_GT(LoadBe64(s.snapTime), 12345u);
    }
    EXPECT_EQ(s.snapXAttrFileInode, 5);
    EXPECT_EQ(s.snapUserQFInode, 6);
    EXPECT_EQ(s.snapGroupQFInode, 7);
    EXPECT_EQ(s.snapFilesetQFInode, 8);
    EXPECT_EQ(sg->sgDesc.maxSGSnapId, 7);
    EXPECT_EQ(sg->snapDirLatestId, 7);
    EXPECT_EQ(sg->snapDirLatestMountId, 4);
  }
  // Restoring keeps the latest snapshot shown, being emptied does not.
  EXPECT_EQ(setStatus(7, SnapRestoring), E_OK);
  EXPECT_EQ(sg->snapDirLatestId, 7);
  EXPECT_EQ(setStatus(7, SnapBeingEmptied), E_OK);
  EXPECT_EQ(sg->snapDirLatestId, -1);
  EXPECT_EQ(sg->snapDirLatestMountId, -1);
}

TEST_F(SnapshotTest, SetSnapItemWritesOnlyWhatChanges)
{
  put(1, SnapValid, 1, "a");
  put(2, SnapBeingDeleted, 2, "b");
  int version = sg->sgDesc.snapDataVersion;
  struct Case
  {
    const char *what;
    int status;
    RepDiskAddr da;
    const char *name;
    int valSnapId;
    int writes;
  } cases[] = {
    {"nothing", -1, RepDiskAddr(), nullptr, -1, 0},
    {"same status and name", SnapValid, RepDiskAddr(), "a", -1, 0},
    {"new address", -1, addr(1, 64), nullptr, -1, 1},
    {"same address", -1, addr(1, 64), nullptr, -1, 0},
    {"new name", -1, RepDiskAddr(), "renamed", -1, 1},
    {"another made valid", -1, RepDiskAddr(), nullptr, 2, 1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    descWrites = 0;
    EXPECT_EQ(sg->setSnapItem(1, c.status, c.da, c.name, c.valSnapId), E_OK);
    EXPECT_EQ(descWrites, c.writes);
  }
  EXPECT_EQ(sg->sgDesc.snapDataVersion, version + 3);
  EXPECT_TRUE(rec(0).snapInodeDA == addr(1, 64));
  EXPECT_STREQ(rec(0).snapDirNameP, "renamed");
  EXPECT_EQ(rec(1).snapStatus, SnapValid);
  // A broken address changes nothing either.
  RepDiskAddr broken;
  broken.setBroken();
  descWrites = 0;
  EXPECT_EQ(sg->setSnapItem(1, -1, broken, nullptr, -1), E_OK);
  EXPECT_EQ(descWrites, 0);
  EXPECT_EQ(sg->setSnapItem(9, SnapValid, RepDiskAddr(), nullptr, -1), E_NOENT);
  EXPECT_EQ(writesWithoutMutex, 0);
}

TEST_F(SnapshotTest, NeighboursInCreationOrder)
{
  struct Case
  {
    bool prev;
    int id;
    int want;
    int beingDeleted;
  };
  // Empty table.
  int bd = 9;
  EXPECT_EQ(sg->getPrevSnapshotId(0, &bd), -1);
  EXPECT_EQ(bd, 0);
  put(1, SnapValid, 1);
  put(2, SnapBeingAdded, 2);
  put(3, SnapBeingEmptied, 3);
  put(4, SnapRestoring, 4);
  put(5, SnapBeingDeleted, 5);
  const Case cases[] = {
    {true, 0, 4, 0},  {true, 5, 4, 0},   {true, 4, 3, 1},  {true, 3, 1, 0},
    {true, 2, 1, 0},  {true, 1, -1, 0},  {true, 99, -1, 0},
    {false, 1, 3, 1}, {false, 3, 4, 0},  {false, 4, 0, 0}, {false, 5, 0, 0},
    {false, 0, -1, 0}, {false, 99, -1, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE((c.prev ? "prev " : "next ") + std::to_string(c.id));
    bd = 9;
    EXPECT_EQ(c.prev ? sg->getPrevSnapshotId(c.id, &bd) : sg->getNextSnapshotId(c.id, &bd), c.want);
    EXPECT_EQ(bd, c.beingDeleted);
  }
  SGSnapId restoring = 0;
  EXPECT_TRUE(sg->isBeingRestored(&restoring));
  EXPECT_EQ(restoring, 4);
  EXPECT_TRUE(sg->isSnapshotDeleting(3));
  EXPECT_FALSE(sg->isSnapshotDeleting(0));
  EXPECT_EQ(sg->getSnapStatus(6), SnapInvalid);
}

TEST_F(SnapshotTest, InvalidationMasks)
{
  struct Case
  {
    int flags, allDirs, mask;
  } cases[] = {
    {1, 0, 0x1C00000}, {1, 1, 0x3C00000}, {3, 1, 0x3C00000}, {2, 0, 0xC00000},
    {2, 1, 0x3400000}, {4, 0, 0x400000},  {4, 1, 0x400000},
  };
  for (const Case &c : cases)
  {
    masks.clear();
    sg->sgDesc.snaplinkAllDirs = c.allDirs;
    sg->descMutex.acquire();
    sg->invalidateSnaplinkDir(c.flags);
    sg->descMutex.release();
    EXPECT_EQ(masks, std::vector<int>{c.mask}) << c.flags << " " << c.allDirs;
  }
  masks.clear();
  sg->snapDirLatestId = sg->snapDirLatestMountId = 3;
  sg->descMutex.acquire();
  sg->invalidateSnapDirLatest();
  sg->descMutex.release();
  EXPECT_EQ(masks, std::vector<int>{0x200000});
  EXPECT_EQ(sg->snapDirLatestId, -1);
  EXPECT_EQ(sg->snapDirLatestMountId, -1);

  // The link directory's settings: the default name asked for with no
  // snapshots turns the link off; a changed all-directories setting only.
  masks.clear();
  sg->sgDesc.snaplinkAllDirs = 0;
  sg->sgDesc.snaplinkNameP = sgSharedCopy(".snapshots");
  sg->sgDesc.snaplinkEnabled = 1;
  descWrites = 0;
  EXPECT_EQ(sg->setSnaplinkName(nullptr, 0), E_OK);
  EXPECT_EQ(sg->sgDesc.snaplinkEnabled, 0);
  EXPECT_EQ(sg->setSnaplinkName(".snapshots", 1), E_OK);
  EXPECT_EQ(sg->setSnaplinkName(".snapshots", 1), E_OK);
  EXPECT_EQ(sg->setSnaplinkName("snaps", 1), E_OK);
  EXPECT_STREQ(sg->sgDesc.snaplinkNameP, "snaps");
  EXPECT_EQ(descWrites, 3);
  EXPECT_EQ(masks, (std::vector<int>{0x1C00000, 0x3400000, 0x3C00000}));

  char buf[8];
  EXPECT_EQ(sg->setSnapDirLatestName("latest-snapshot"), E_OK);
  sg->getSnapDirLatestName(buf, sizeof buf);
  EXPECT_STREQ(buf, "latest-");
  EXPECT_EQ(sg->setSnapDirLatestName(""), E_OK);
  sg->getSnapDirLatestName(buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  // Nothing changes when the operations cannot be quiesced everywhere,
  // and the nodes the quiesce reached are resumed.
  sgServices.quiesceOperationsEverywhere = [](StripeGroup *, int32_t, int) { return E_IO; };
  static int resumes;
  resumes = 0;
  sgServices.resumeOperationsEverywhere = [](StripeGroup *, int32_t id, int flags) {
    EXPECT_EQ(id, -1);
    EXPECT_EQ(flags, 0);
    resumes++;
    return E_OK;
  };
  descWrites = 0;
  EXPECT_EQ(sg->setSnapDirLatestName("other"), E_IO);
  EXPECT_EQ(sg->setSnaplinkName("other", 0), E_IO);
  EXPECT_EQ(resumes, 2);
  EXPECT_EQ(sg->sgDesc.snapDirLatestP, nullptr);
  EXPECT_STREQ(sg->sgDesc.snaplinkNameP, "snaps");
  EXPECT_EQ(descWrites, 0);
  EXPECT_EQ(writesWithoutMutex, 0);
}

TEST_F(SnapshotTest, SnapshotFileOpensWithoutTheMutexAndOnlyOnce)
{
  put(1, SnapValid, 1).snapInodeDA = addr(1, 64);
  put(2, SnapBeingAdded, 2);
  Errno err = E_OK;
  EXPECT_EQ(sg->getSnapshotFileP(0, 1, &err), &activeInodeFile);
  // No address yet: 228; unknown: nothing and no error.
  EXPECT_EQ(sg->getSnapshotFileP(2, 1, &err), nullptr);
  EXPECT_EQ(err, 228);
  EXPECT_EQ(sg->getSnapshotFileP(9, 1, &err), nullptr);
  EXPECT_EQ(err, E_OK);
  // Without open nothing is opened.
  EXPECT_EQ(sg->getSnapshotFileP(1, 0, &err), nullptr);
  EXPECT_EQ(opens, 0);
  LLOpenFile *f = sg->getSnapshotFileP(1, 1, &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(f->snapId, 1);
  EXPECT_EQ(f->inodeNum, 0);
  EXPECT_EQ(f->recordSize, 512);
  EXPECT_TRUE(f->llInode0DA == addr(1, 64));
  EXPECT_EQ(sg->getSnapshotFileP(1, 1, &err), f);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(opensWithMutex, 0);

  // Deleting destroys it and leaves the record without a file.
  EXPECT_EQ(sg->deleteSnapshotFile(1), E_OK);
  EXPECT_EQ(destroys, 1);
  EXPECT_EQ(deletes, 1);
  EXPECT_TRUE(rec(0).snapInode0FileP.isNull());
  EXPECT_EQ(sg->deleteSnapshotFile(9), E_NOENT);

  // Before the file system has its inode file nothing is opened.
  put(3, SnapValid, 3).snapInodeDA = addr(1, 192);
  sgServices.fsInodeFile = [](StripeGroup *) -> LLOpenFile * { return nullptr; };
  EXPECT_EQ(sg->openSnapshotFiles(), E_OK);
  EXPECT_EQ(opens, 1);
  sgServices.fsInodeFile = [](StripeGroup *) { return &activeInodeFile; };
  EXPECT_EQ(sg->openSnapshotFiles(), E_OK);
  EXPECT_EQ(opens, 2);
  EXPECT_FALSE(rec(2).snapInode0FileP.isNull());
  // The destroyed file is never opened again while its record waits for
  // its removal.
  EXPECT_TRUE(rec(0).snapInode0FileP.isNull());
  EXPECT_EQ(sg->getSnapshotFileP(1, 1, &err), nullptr);
  EXPECT_EQ(err, 228);
  EXPECT_EQ(opens, 2);
  // A deletion run again (its record's removal failed) goes on to it.
  EXPECT_EQ(sg->deleteSnapshotFile(1), E_OK);
  EXPECT_EQ(destroys, 1);
}

// A mount opening the snapshots' files beside a deletion that destroys
// one of them (the manager's recovery) leaves that one closed: a second
// object of the file would share the cached indirect blocks of the one
// being destroyed.  A destroy that fails lets the deletion run again.
namespace {
bool openDuringDestroy = false;
Errno destroyErr = E_OK;
}  // namespace

TEST_F(SnapshotTest, AFileBeingDestroyedIsNotOpenedBesideIt)
{
  put(1, SnapBeingAdded, 1).snapInodeDA = addr(1, 64);
  put(2, SnapValid, 2).snapInodeDA = addr(1, 128);
  Errno err = E_OK;
  ASSERT_NE(sg->getSnapshotFileP(1, 1, &err), nullptr);
  openDuringDestroy = true;
  llFileCalls.destroyLLFile = [](LLOpenFile *) {
    destroys++;
    if (openDuringDestroy)
    {
      EXPECT_EQ(theSG->openSnapshotFiles(), E_OK);
    }
    return destroyErr;
  };
  EXPECT_EQ(sg->deleteSnapshotFile(1), E_OK);
  EXPECT_EQ(opens, 2) << "only the other snapshot's file was opened";
  EXPECT_TRUE(rec(0).snapInode0FileP.isNull());
  EXPECT_FALSE(rec(1).snapInode0FileP.isNull());

  // A failed destroy: the next deletion opens the file again.
  put(3, SnapBeingAdded, 3).snapInodeDA = addr(1, 192);
  openDuringDestroy = false;
  destroyErr = E_IO;
  EXPECT_EQ(sg->deleteSnapshotFile(3), E_IO);
  destroyErr = E_OK;
  EXPECT_EQ(sg->deleteSnapshotFile(3), E_OK);
  EXPECT_EQ(opens, 4);
  EXPECT_EQ(destroys, 3);
  // The records of destroyed files go.
  EXPECT_EQ(sg->delSnapItem(1, 0), E_OK);
  EXPECT_EQ(sg->delSnapItem(3, 0), E_OK);
  EXPECT_EQ(sg->sgDesc.nSGSnapItems, 1);
}

// A snapshot whose inode file was lost fails the open of every snapshot
// after it, unless the caller asks to go on (a restricted mount): then it
// alone stays closed and is counted.
TEST_F(SnapshotTest, ALostSnapshotInodeFileIsSkippedOnlyWhenAsked)
{
  for (int id = 1; id <= 3; id++)
    put(id, SnapValid, id).snapInodeDA = addr(1, 64 * id);
  lostSnapId = 2;
  EXPECT_EQ(sg->openSnapshotFiles(), E_DATA_LOST);
  EXPECT_FALSE(rec(0).snapInode0FileP.isNull());
  EXPECT_TRUE(rec(1).snapInode0FileP.isNull());
  EXPECT_TRUE(rec(2).snapInode0FileP.isNull()) << "the walk ends at the lost one";
  int lost = -1;
  SGSnapId firstLost = -1;
  EXPECT_EQ(sg->openSnapshotFiles(&lost, &firstLost), E_OK);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(firstLost, 2);
  EXPECT_TRUE(rec(1).snapInode0FileP.isNull());
  EXPECT_FALSE(rec(2).snapInode0FileP.isNull());
  EXPECT_EQ(opens, 4);
}

// A thread that opens the inode file of snapshot 1 and is held inside the
// open (with descMutex released) until the test lets it go.
class GatedOpenTest : public SnapshotTest
{
 protected:
  void SetUp() override
  {
    SnapshotTest::SetUp();
    put(1, SnapValid, 1).snapInodeDA = addr(1, 64);
    snapFirstOpenSeen = &seen;
    snapFirstOpenGate = &gate;
    started = opener.start() != nullptr;
    ASSERT_TRUE(started);
    seen.wait();
    EXPECT_EQ(rec(0).snapInode0FileOpen, 1);
  }
  void TearDown() override
  {
    // The opener ends before the stripe group goes, even after a failure.
    gate.open();
    if (started)
      opener.done.wait();
    SnapshotTest::TearDown();
  }
  // Lets the opener finish: its file is the record's, the flags cleared.
  void finish()
  {
    gate.open();
    opener.done.wait();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(rec(0).snapInode0FileP.get(), file);
    EXPECT_EQ(rec(0).snapInode0FileOpen, 0);
    EXPECT_EQ(rec(0).snapInode0FileReopen, 0);
  }

  Latch seen, gate;
  bool started = false;
  LLOpenFile *file = nullptr;
  Job opener{[this] {
    Errno err = 99;
    file = sg->getSnapshotFileP(1, 1, &err);
    EXPECT_EQ(err, E_OK);
  }};
};

// A second opener waits for the first and answers 11; looking again it
// finds the file the first opened.
TEST_F(GatedOpenTest, ConcurrentOpenerWaitsAndRetries)
{
  Errno raced = E_OK, retried = E_OK;
  SGSnapData *racedP = nullptr;
  Job second([&] {
    raced = openHeld(1, &racedP);
    SGSnapData *snapP = nullptr;
    retried = openHeld(1, &snapP);
  });
  ASSERT_NE(second.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return sg->openSnapFileCond.waitCount > 0; }));
  finish();
  second.done.wait();
  EXPECT_EQ(raced, 11);
  EXPECT_EQ(racedP, nullptr);
  EXPECT_EQ(retried, E_OK);
  EXPECT_EQ(opens, 1);
}

// A look-up without open while the file is being opened asks the opener to
// discard what it read and open it again.
TEST_F(GatedOpenTest, ReopenRequestMakesTheOpenerRepeat)
{
  Errno err = 99;
  EXPECT_EQ(sg->getSnapshotFileP(1, 0, &err), nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(rec(0).snapInode0FileReopen, 1);
  finish();
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(deletes, 1);
}

TEST_F(SnapshotTest, FilesetFileOpensInsideTheInodeFileForUsableSnapshots)
{
  struct Case
  {
    int status, open;
    Errno err;  // 0: opened
  } cases[] = {
    {SnapValid, 1, E_OK},          {SnapRestoring, 1, E_OK},  {SnapBeingEmptied, 2, E_OK},
    {SnapBeingEmptied, 1, E_NOENT}, {SnapBeingAdded, 2, E_NOENT}, {SnapBeingDeleted, 1, E_NOENT},
  };
  int id = 1;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(SnapStatusName(c.status)) + " " + std::to_string(c.open));
    SGSnapData &s = put(id, c.status, id);
    s.snapInodeDA = addr(1, 64);
    Errno err = 99;
    LLOpenFile *f = sg->getFilesetFileP(id, c.open, &err);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(f != nullptr, c.err == E_OK);
    const SGSnapData &r = rec(id - 1);
    EXPECT_EQ(r.filesetFileP.get(), f);
    if (f != nullptr)
    {
      EXPECT_EQ(f->inode0FileP, r.snapInode0FileP.get());
      EXPECT_EQ(f->inodeNum, kFilesetInode);
      EXPECT_EQ(f->recordSize, 1024);
      EXPECT_EQ(f->snapId, id);
      EXPECT_EQ(sg->getFilesetFileP(id, c.open, &err), f);
    }
    EXPECT_EQ(r.snapInode0FileOpen, 0);
    id++;
  }
  // Without open nothing is opened; an unknown snapshot with open is
  // ENOENT.
  put(id, SnapValid, id).snapInodeDA = addr(1, 64);
  int before = opens;
  Errno err = 99;
  EXPECT_EQ(sg->getFilesetFileP(id, 0, &err), nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(opens, before);
  EXPECT_EQ(sg->getFilesetFileP(99, 1, &err), nullptr);
  EXPECT_EQ(err, E_NOENT);
  // The active file system's file is opened by the fileset layer.
  sgFilesetCalls.openMetadata = [](StripeGroup *) {
    sgFilesetCalls.activeFile = [](StripeGroup *) { return &activeFilesetFile; };
    return E_OK;
  };
  EXPECT_EQ(sg->getFilesetFileP(0, 0, &err), nullptr);
  EXPECT_EQ(sg->getFilesetFileP(0, 1, &err), &activeFilesetFile);
  EXPECT_EQ(err, E_OK);
  sgFilesetCalls.activeFile = [](StripeGroup *) -> LLOpenFile * { return nullptr; };
  sgFilesetCalls.openMetadata = [](StripeGroup *) { return E_IO; };
  EXPECT_EQ(sg->getFilesetFileP(0, 1, &err), nullptr);
  EXPECT_EQ(err, E_IO);
}

// A snapshot being emptied hands the blocks of its fileset file to the
// older snapshot, then its file is destroyed; a file whose inode is gone is
// only detached; a block that cannot be moved keeps the file.
TEST_F(SnapshotTest, DestroyFilesetFileMovesItsBlocksToTheOlderSnapshot)
{
  struct Case
  {
    const char *what;
    int fmtVersion;
    int prevId;
    Errno checkErr, moveErr;
    Errno err;
    std::vector<int64_t> moves;
    int destroys, indCacheDrops;
    bool detached;
  } cases[] = {
    {"moved and destroyed", 903, 1, E_OK, E_OK, E_OK, {0, 4, 8}, 1, 0, true},
    {"no older snapshot", 903, -1, E_OK, E_OK, E_OK, {}, 1, 0, true},
    {"inode gone", 903, 1, 238, E_OK, E_OK, {}, 0, 1, true},
    {"check fails", 903, 1, E_IO, E_OK, E_IO, {}, 0, 0, false},
    {"move fails", 903, 1, E_OK, E_IO, E_IO, {0}, 0, 0, false},
    {"format 901", 901, 1, E_OK, E_OK, E_OK, {}, 0, 0, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    setTableSize(8);
    sg->sgDesc.curFmtVersion = c.fmtVersion;
    put(1, SnapValid, 1).snapInodeDA = addr(1, 64);
    put(2, SnapBeingEmptied, 2).snapInodeDA = addr(2, 64);
    Errno err = 99;
    LLOpenFile *f = sg->getFilesetFileP(2, 2, &err);
    ASSERT_NE(f, nullptr);
    moved.clear();
    destroys = deletes = indCacheDrops = 0;
    inodeCheckErr = c.checkErr;
    moveErr = c.moveErr;
    EXPECT_EQ(sg->destroyFilesetFile(2, c.prevId), c.err);
    EXPECT_EQ(moved, c.moves);
    EXPECT_EQ(destroys, c.destroys);
    EXPECT_EQ(indCacheDrops, c.indCacheDrops);
    EXPECT_EQ(rec(1).filesetFileP.isNull(), c.detached);
    EXPECT_EQ(deletes, c.detached ? 1 : 0);
  }
  // A snapshot without a fileset file has nothing to move.
  setTableSize(8);
  sg->sgDesc.curFmtVersion = 903;
  put(3, SnapBeingEmptied, 1).snapInodeDA = addr(1, 64);
  llFileCalls.openLLFile = [](StripeGroup *, LLOpenFile *containerP, int, int, int, const RepDiskAddr *,
                             LLOpenFile **filePP) {
    *filePP = nullptr;
    return containerP != nullptr ? E_NOENT : openRecordedLLFile(nullptr, nullptr, 0, 3, 512, nullptr, filePP);
  };
  EXPECT_EQ(sg->destroyFilesetFile(3, -1), E_OK);
}

TEST_F(SnapshotTest, DumpPrintsEveryRecord)
{
  SGSnapData &a = put(65537, SnapValid, 3);
  a.snapInodeDA = addr(1, 64);
  a.snapInodeDA.append(DiskAddr96(2, 96));
  a.snapExec = 7;
  put(2, SnapBeingAdded, 4, "");
  sgSharedFree(rec(1).snapDirNameP);
  rec(1).snapDirNameP = nullptr;
  std::string out = capturedOutput([&] { sg->dumpSnapshotFiles(0); });
  EXPECT_EQ(out.find("LLOpenFile"), std::string::npos);
  Errno err = 99;
  ASSERT_NE(sg->getSnapshotFileP(65537, 1, &err), nullptr);
  llFileCalls.dumpLLFile = [](LLOpenFile *f) { f->dump(); };
  std::string withFiles = capturedOutput([&] { sg->dumpSnapshotFiles(1); });
  EXPECT_NE(withFiles.find("\nInodeNum:0 (Inode File):  snapId 65537\n"), std::string::npos) << withFiles;
  for (const char *want : {
         "\nSnapshot 65537 inode da isOk 1:64 2:96 stat Valid name s65537\n",
         "         localId 1 mountId 3 llfileP 0x0 (0x0) open 0 reopen 0 exec 7 created ",
         "         xattrInode -1 userQuotaInode -1 groupQuotaInode -1\n",
         "         filesetQuotaInode -1 filesetFileP 0x0\n",
         "\nSnapshot 2 inode da isNULL stat BeingAdded name NULL\n",
       })
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

}  // namespace

// The services whose real code is not built answer "not supported" by
// default, so that nothing reports work that did not happen.
TEST_F(SnapshotTest, StandInServicesAnswerNotSupported)
{
  resetSGServices();
  const Errno notSupported = KovaErrno(ENOSYS);
  EXPECT_EQ(sg->setSnapDirLatestName("latest"), notSupported);
  char buf[16] = "x";
  sg->getSnapDirLatestName(buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(sg->setSnaplinkName(".snaps", 1), notSupported);
  EXPECT_EQ(sg->sgDesc.snaplinkAllDirs, 0);
  sg->descMutex.acquire();
  EXPECT_EQ(sgServices.writeSGDescAndBcast(sg, 0), notSupported);
  sg->descMutex.release();
  LLOpenFile *f = nullptr;
  ASSERT_EQ(openRecordedLLFile(sg, nullptr, 0, 1, 512, nullptr, &f), E_OK);
  EXPECT_EQ(sgServices.copyInodeToPrevSnapshot(f), notSupported);
  EXPECT_EQ(sgServices.moveBlockToSnapshot(f, 0, f), notSupported);
  deleteRecordedLLFile(f);
}

// Resizing the snapshot table: the current size and a size below the
// snapshot count change nothing; growing and shrinking down to the count
// keep the records in order with their names and node-local state, zero the
// rest and raise the table's version once.
TEST_F(SnapshotTest, SetMaxSnapItemsResizesTheTable)
{
  struct Case
  {
    const char *what;
    int n;
    Errno want;
    bool resized;
  } cases[] = {
    {"current size", 8, E_OK, false},
    {"one below the snapshot count", 2, 23, false},
    {"grown", 12, E_OK, true},
    {"shrunk to the snapshot count", 3, E_OK, true},
  };
  for (const Case &c : cases)
  {
    setTableSize(8);
    put(1, SnapValid, 1);
    put(2, SnapValid, 2).snapInode0FileOpen = 1;
    SGSnapData &third = put(3, SnapBeingEmptied, 3);
    third.snapExec = 4;
    third.snapInode0FileReopen = 1;
    const char *name2 = rec(1).snapDirNameP;
    SGSnapData *oldTable = sg->sgDesc.snapDataP;
    sg->sgDesc.snapDataVersion = 10;
    sg->descMutex.acquire();
    Errno err = sg->setMaxSnapItems(c.n);
    sg->descMutex.release();
    EXPECT_EQ(err, c.want) << c.what;
    EXPECT_EQ(sg->sgDesc.snapDataVersion, c.resized ? 11 : 10) << c.what;
    EXPECT_EQ(sg->sgDesc.maxSGSnapItems, c.resized ? c.n : 8) << c.what;
    EXPECT_EQ(sg->sgDesc.snapDataP != oldTable, c.resized) << c.what;
    ASSERT_EQ(sg->sgDesc.nSGSnapItems, 3) << c.what;
    EXPECT_EQ(rec(0).snapId, 1) << c.what;
    EXPECT_EQ(rec(1).snapDirNameP, name2) << c.what;  // moved, not copied
    EXPECT_EQ(rec(1).snapInode0FileOpen, 1) << c.what;
    EXPECT_EQ(rec(2).snapId, 3) << c.what;
    EXPECT_EQ(rec(2).snapExec, 4) << c.what;
    EXPECT_EQ(rec(2).snapInode0FileReopen, 1) << c.what;
    for (int i = 3; i < sg->sgDesc.maxSGSnapItems; i++)
      EXPECT_EQ(rec(i).snapId, 0) << c.what << " record " << i;
  }
}
