// Open by file id and inode delete of files in the open-file cache with
// the real lock manager, through the daemon's operations and through the
// module's request records of codes 1, 104 and 105.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/tests/openFileBindFixture.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

// A request record in a zeroed area, as the module posts it.
template <class T>
T *record(uint32_t code)
{
  void *a = shSeg()->unpinnedMallocPool.shAlloc(sizeof(T), mdShort, muGeneral, nullptr, "test record");
  memset(a, 0, sizeof(T));
  auto *p = static_cast<T *>(a);
  p->hdr.msgType = code;
  return p;
}
void freeRecord(void *p)
{
  shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}

int copiesAsked = 0;
Errno countCopy(StripeGroup *, const FileUID &, int, int64_t, int64_t)
{
  copiesAsked++;
  return E_OK;
}

class PVXOpenTest : public OpenFileBind
{
 public:
  void SetUp() override
  {
    OpenFileBind::SetUp();
    savedActive = shSeg()->daemonActive;
    shSeg()->daemonActive = 1;
    copiesAsked = 0;
    // The module pairs every new instance with a record of its own.
    earlier = fakeTransport.handler;
    fakeTransport.handler = [this](const FakeCall &c) -> int {
      if (c.cmd != 72)
        return earlier ? earlier(c) : 0;
      auto *oiP = reinterpret_cast<OpenInstance *>(static_cast<uintptr_t>(c.arg));
      oiP->vinfoP = 0xE0000000u + 64u * static_cast<uint32_t>(++records);
      return 0;
    };
  }
  void TearDown() override
  {
    copyDataOnWriteAnswerP = nullptr;
    fakeTransport.handler = earlier;
    sg.sgDesc.maxSGSnapId = 0;
    shSeg()->daemonActive = savedActive;
    GlobalFS *gP = g();
    while (OpenInstance *oiP = gP->freeOpenInstP.get())
    {
      gP->freeOpenInstP = oiP->nextoiP.get();
      delete oiP;
    }
    OpenFileBind::TearDown();
  }

  // A cached file whose inode is valid in memory: an empty user file of
  // generation 7 in fileset 0, 16 KiB blocks, last changed at time 100.
  OpenFile *prepare(int ino)
  {
    OpenFile *ofP = bind(ino);
    CachedInodeHeader &h = ofP->metadata.inode;
    h.hdrComplete = civHeader;
    h.nlink = 1;
    IB_status.set(h.statusLevel, INODE_USERFILE);
    h.generation = GenNum(7);
    h.mtimeSecs = h.ctimeSecs = 100;
    h.fileSize = 0;
    h.nFullBlocks = 0;
    h.lastBlockSubblocks = 0;
    ofP->metadata.filesetId = 0;
    ofP->metadata.dataBytesPerFileBlock = 16384;
    ofP->metadata.subblocksPerFileBlock = 32;
    ofP->metadata.dataBlocksPerIndirectBlock = 1000;
    return ofP;
  }

  Errno open(int ino, int flags, int mode = OPEN_FOR_VFS, int snap = 0, uint32_t dm = 0,
             OpenInstance **oiPP = nullptr, uint32_t gen = 0xFFFFFFFFu)
  {
    FileUID id = uid(ino, snap);
    id.gen = Be32(gen);
    OpenInstance *oiP = nullptr;
    Errno err = PVXOpen(&sg, &id, flags, mode, nullptr, nullptr, &oiP, dm, 0, 0);
    if (err == E_OK)
    {
      EXPECT_EQ(id.gen.get(), 7u) << "the inode's generation comes back";
      EXPECT_NE(oiP, nullptr);
      opened.push_back(oiP);
    }
    else
      EXPECT_EQ(oiP, nullptr);
    if (oiPP != nullptr)
      *oiPP = oiP;
    return err;
  }

  void closeAll()
  {
    for (OpenInstance *oiP : opened)
      (void)oiP->deleteOpenInstance();
    opened.clear();
  }

  std::vector<OpenInstance *> opened;
  int32_t savedActive = 0;
  std::function<int(const FakeCall &)> earlier;
  uint32_t records = 0;
};

TEST_F(PVXOpenTest, OpensThatMayNotBeAreRefusedWithNothingLeft)
{
  OpenFile *ofP = prepare(600);
  sg.quotaInodeNums[1] = 600;
  struct Case
  {
    const char *what;
    int ino, flags, mode, snap;
    Errno want;
  } cases[] = {
    {"no inode", -1, 0x1, 0, 0, E_INVAL},
    {"a snapshot file opened write-only", 600, 0x2, 0, 5, E_PERM},
    {"a snapshot file opened with truncation", 600, 0x201, 0, 5, E_PERM},
    {"a quota file truncated", 600, 0x202, 0, 0, E_PERM},
    {"a truncating open of the second mode", 601, 0x202, 1, 0, E_INVAL},
  };
  const int before = ofP->openInstCount;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open(c.ino, c.flags, c.mode, c.snap), c.want);
    EXPECT_EQ(ofP->openInstCount, before);
    EXPECT_TRUE(inodeFree(600)) << "no lock is left";
  }
  sg.quotaInodeNums[1] = -1;
  unbind(ofP, false);
}

// A directory is opened to be read only: every open that would write or
// truncate it is EISDIR with nothing left, and its size stays.
TEST_F(PVXOpenTest, ADirectoryIsNeverOpenedToBeWrittenOrTruncated)
{
  OpenFile *ofP = prepare(605);
  ofP->metadata.inode.mode = 040755;
  ofP->metadata.inode.fileSize = 16384;
  struct Case
  {
    int flags;
    Errno want;
  } cases[] = {
    {0x2, KovaErrno(EISDIR)},   {0x3, KovaErrno(EISDIR)}, {0x401, KovaErrno(EISDIR)},
    {0x201, KovaErrno(EISDIR)}, {0x1, E_OK},
  };
  const int before = ofP->openInstCount;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(open(605, c.flags), c.want);
    EXPECT_EQ(ofP->openInstCount, before + (c.want == E_OK ? 1 : 0));
    EXPECT_EQ(ofP->metadata.inode.fileSize, 16384);
    closeAll();
  }
  unbind(ofP, false);
}

// Past its start hints a data-shipping run owns the file's writes: an
// ordinary write open (mode 0) and any truncating open are refused with
// 26, leaving no instance and no lock; reads, the second mode's
// writes and every open of a file still collecting hints go on.
TEST_F(PVXOpenTest, AFileInADataShippingRunIsNotOpenedToBeWrittenPastItsRun)
{
  OpenFile *ofP = prepare(606);
  const Errno busy = KovaErrno(ETXTBSY);
  struct Case
  {
    int dsMode, flags, mode;
    Errno want;
  } cases[] = {
    {notDataShipping, 0x3, 0, E_OK},
    {enteringP1DataShipping, 0x3, 0, E_OK},
    {enteringP1DataShipping, 0x202, 0, E_OK},
    {enteringP2DataShipping, 0x2, 0, busy},
    {inDataShipping, 0x3, 0, busy},
    {inDataShipping, 0x401, 0, busy},
    {inDataShipping, 0x202, 0, busy},
    {exitingDataShipping, 0x202, 0, busy},
    {inDataShipping, 0x1, 0, E_OK},
    {inDataShipping, 0x3, 1, E_OK},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "dsMode " << c.dsMode << " flags 0x" << std::hex << c.flags << " mode "
                                    << c.mode);
    ofP->dsOFState.dsMode = static_cast<DataShippingMode>(c.dsMode);
    const int before = ofP->openInstCount;
    EXPECT_EQ(open(606, c.flags, c.mode), c.want);
    EXPECT_EQ(ofP->openInstCount, before + (c.want == E_OK ? 1 : 0));
    EXPECT_TRUE(inodeFree(606)) << "no lock is left";
    closeAll();
  }
  ofP->dsOFState.init();
  unbind(ofP, false);
}

TEST_F(PVXOpenTest, AnOpenHandsOutAnInstanceThatAloneHoldsTheFile)
{
  OpenFile *ofP = prepare(610);
  struct Case
  {
    const char *what;
    int flags, mode;
    uint8_t set, clear;
  } cases[] = {
    {"a reader of a file without buffers", 0x1, 0, OI_NO_FAST_RDWR, OI_IS_NFS | OI_OPEND_DIRECT},
    {"a writer", 0x3, 0, 0, OI_IS_NFS | OI_OPEND_DIRECT | OI_NO_FAST_RDWR},
    {"the second mode", 0x1, 1, OI_IS_NFS, OI_OPEND_DIRECT},
    {"an appending writer", 0x403, 0, 0, OI_IS_NFS | OI_OPEND_DIRECT},
    {"direct I/O", 0x4002, 0, OI_OPEND_DIRECT, OI_IS_NFS},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    OpenInstance *oiP = nullptr;
    ASSERT_EQ(open(610, c.flags, c.mode, 0, 0, &oiP), E_OK);
    EXPECT_EQ(oiP->ofP.get(), ofP);
    EXPECT_EQ(oiP->flags & c.set, c.set);
    EXPECT_EQ(oiP->flags & c.clear, 0);
    EXPECT_EQ(oiP->handedOut, 1u);
    // A data-shipping start of the open carries its flags to the run.
    EXPECT_EQ(oiP->dsOIState.openFlags, c.flags);
    EXPECT_TRUE(inodeFree(610)) << "the open's lock is given back";
    EXPECT_EQ(ofP->dioCount, (oiP->flags & OI_OPEND_DIRECT) != 0 ? 1 : 0) << "direct instances are counted";
  }
  // The direct instance counts until its close; a quick close (the file
  // system's own) leaves the count alone.
  OpenInstance *direct = opened.back();
  ASSERT_NE(direct->flags & OI_OPEND_DIRECT, 0);
  EXPECT_EQ(direct->closeInst(0, 0), E_OK);
  EXPECT_EQ(ofP->dioCount, 0);
  OpenInstance *again = nullptr;
  ASSERT_EQ(open(610, 0x4001, 0, 0, 0, &again), E_OK);
  EXPECT_EQ(ofP->dioCount, 1);
  EXPECT_EQ(again->closeInst(0, 1), E_OK);
  EXPECT_EQ(ofP->dioCount, 1);
  // A generation that is not the inode's: the inode read refuses it.
  EXPECT_NE(open(610, 0x1, 0, 0, 0, nullptr, 8), E_OK);
  closeAll();
  unbind(ofP, false);
}

TEST_F(PVXOpenTest, SetTimesAtOpenIsLeftOutForADataManagementCaller)
{
  OpenFile *ofP = prepare(620);
  ASSERT_EQ(open(620, 0x43, 0, 0, 1), E_OK);
  EXPECT_EQ(ofP->metadata.inode.mtimeSecs, 100u);
  ASSERT_EQ(open(620, 0x43), E_OK);
  EXPECT_NE(ofP->metadata.inode.mtimeSecs, 100u);
  closeAll();
  unbind(ofP, false);
}

TEST_F(PVXOpenTest, ATruncatingOpenIsRepeatedAfterTheSnapshotCopyAndLeavesNothingWhenItFails)
{
  OpenFile *ofP = prepare(630);
  // A reader keeps the file cached throughout.
  OpenInstance *reader = nullptr;
  ASSERT_EQ(open(630, 0x1, 0, 0, 0, &reader), E_OK);
  const int before = ofP->openInstCount;
  // An empty file: the truncation only sets the times.
  OpenInstance *oiP = nullptr;
  ASSERT_EQ(open(630, 0x202, 0, 0, 0, &oiP), E_OK);
  EXPECT_NE(oiP->flags & OI_HAS_WRITTEN, 0);
  EXPECT_NE(ofP->metadata.inode.mtimeSecs, 100u);
  EXPECT_EQ(ofP->openInstCount, before + 1);
  (void)oiP->deleteOpenInstance();
  opened.pop_back();

  // Data the latest snapshot lacks: the copy, then the open again with the
  // copy done; its truncation's write of the inode fails here (the test's
  // file system has no inode file), and nothing of either try is left.
  copyDataOnWriteAnswerP = countCopy;
  sg.sgDesc.maxSGSnapId = 2;
  ofP->metadata.inode.fileSize = 5000;
  ofP->metadata.inode.dataCopiedSnapId = 0;
  ofP->metadata.lastDataBlock = 0;
  EXPECT_EQ(open(630, 0x202, 0, 0, 0, &oiP), 228);
  EXPECT_EQ(copiesAsked, 1) << "the repeat skips the copy";
  EXPECT_EQ(ofP->metadata.getFileSize(), 0);
  EXPECT_EQ(ofP->openInstCount, before);
  EXPECT_EQ(ofP->firstoiP.get(), reader);
  EXPECT_EQ(reader->nextoiP.get(), nullptr);
  EXPECT_TRUE(inodeFree(630));
  closeAll();
  unbind(ofP, false);
}

TEST_F(PVXOpenTest, AnInodeDeleteGivesBackTheModulesHoldAndLeavesAFileOthersHold)
{
  OpenFile *ofP = prepare(640);
  OpenInstance *other = nullptr;
  ASSERT_EQ(open(640, 0x1, 0, 0, 0, &other), E_OK);
  ofP->mutex.acquire();
  ofP->vfsReference = 1;
  ofP->openInstCount++;
  const int held = ofP->openInstCount;
  ofP->mutex.release();
  // A repeated request finds no reference to give back.
  for (int i = 0; i < 2; i++)
  {
    SCOPED_TRACE(i);
    FileUID id = uid(640);
    id.gen = AnyFileGen;
    EXPECT_EQ(PVXInodeDelete(&sg, &id, 1, OPEN_FOR_VFS, nullptr), E_OK);
    EXPECT_EQ(ofP->vfsReference, 0);
    EXPECT_EQ(ofP->openInstCount, held - 1);
    EXPECT_FALSE(ofP->isNotCached());
    EXPECT_TRUE(inodeFree(640));
  }
  FileUID none;
  EXPECT_EQ(PVXInodeDelete(&sg, &none, 1, OPEN_FOR_VFS, nullptr), E_INVAL);
  closeAll();
  EXPECT_EQ(ofP->openInstCount, held - 2);
  unbind(ofP, false);
}

// The module's inode delete carries a use of the file to the daemon; a
// revoke that drops the kernel's inode meanwhile (the metanode going to a
// node that destroys the file) must leave that use for the request, or
// the file keeps it for good and is never destroyed.
TEST_F(PVXOpenTest, AnInodeDeleteOnItsWayGivesItsUseBackAfterTheInodeIsDropped)
{
  OpenFile *ofP = prepare(650);
  OpenInstance *other = nullptr;
  ASSERT_EQ(open(650, 0x1, 0, 0, 0, &other), E_OK);
  ofP->mutex.acquire();
  const int before = ofP->openInstCount;
  // As the module leaves it when it sends the request.
  ofP->vfsReference = VFS_REF_DELETING;
  ofP->openInstCount++;
  ofP->mutex.release();
  EXPECT_EQ(ofP->invalidateVFSReference(0x4080000), E_OK);
  EXPECT_EQ(ofP->vfsReference, VFS_REF_DELETING) << "the request's mark stays";
  FileUID id = uid(650);
  id.gen = AnyFileGen;
  EXPECT_EQ(PVXInodeDelete(&sg, &id, 1, OPEN_FOR_VFS, nullptr), E_OK);
  EXPECT_EQ(ofP->vfsReference, VFS_REF_NONE);
  EXPECT_EQ(ofP->openInstCount, before) << "the use the request carried is given back";
  EXPECT_TRUE(inodeFree(650));
  closeAll();
  EXPECT_EQ(ofP->openInstCount, 0);
  unbind(ofP, false);
}

// The records as the module posts them; the stripe group of this
// fixture lies outside the segment, so the records name none and only
// the answers given before the file system is used are seen here.
TEST_F(PVXOpenTest, TheRequestRecordsCarryTheAnswers)
{
  // The records' pointers lie in the segment's window.
  const uint32_t savedBase = SharedSegmentSwizzledBase, savedMax = SharedSegmentSwizzledMax;
  SharedSegmentSwizzledBase = static_cast<uint32_t>(FakeSegment::kBase);
  SharedSegmentSwizzledMax = static_cast<uint32_t>(FakeSegment::kToken - 1);
  struct Case
  {
    const char *what;
    uint32_t code;
    MBFileUID id;
    int flags;
    int active;
    int32_t want;
  } cases[] = {
    {"open while the daemon does not serve", 1, {640, 0xFFFFFFFFu, 0, 0}, 0x1, 0, E_XVFS_STALE},
    {"open of no inode", 1, {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}, 0x1, 1, E_INVAL},
    {"open of a snapshot file for writing", 1, {640, 0xFFFFFFFFu, 3, 0}, 0x2, 1, E_PERM},
    {"inode delete while the daemon does not serve", 104, {640, 0xFFFFFFFFu, 0, 0}, 0, 0, E_XVFS_STALE},
    {"inode delete of no inode", 104, {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}, 0, 1, E_INVAL},
    {"inode delete without reply", 105, {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}, 0, 1, E_INVAL},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    shSeg()->daemonActive = c.active;
    if (c.code == 1)
    {
      auto *o = record<MBOpenFileParms>(1);
      o->fileUID = c.id;
      o->openFlags = c.flags;
      o->credP = &o->credArea;
      o->result = -1;
      HandleMBOpenFile(&o->hdr);
      EXPECT_EQ(o->result, c.want);
      EXPECT_EQ(o->oiP.get(), nullptr);
      EXPECT_EQ(o->fileUID.genNum, 0xFFFFFFFFu);
      freeRecord(o);
    }
    else
    {
      auto *d = record<MBInodeDeleteParms>(c.code);
      d->fileUID = c.id;
      d->credP = &d->credArea;
      d->result = -1;
      HandleMBInodeDelete(&d->hdr);
      EXPECT_EQ(d->result, c.want);
      freeRecord(d);
    }
  }
  shSeg()->daemonActive = 1;
  SharedSegmentSwizzledBase = savedBase;
  SharedSegmentSwizzledMax = savedMax;
}

}  // namespace
