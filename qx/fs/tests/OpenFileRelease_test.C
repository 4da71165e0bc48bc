// The release of an open file's last use, on two file-backed disks with
// the recovery log open: a file whose last link went is destroyed when its
// last instance goes (its blocks back in the map, its inode freed once and
// deleted on disk), in the foreground or after an early answer to the
// module; a release that cannot destroy leaves every count as it was
// before the open and the file marked for the next release; a close of
// one of several instances leaves the last writer's work to the last.
// (The over-limit removal is tested with the open-file cache's table.)
#include <gtest/gtest.h>

#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/DirLogReplay.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/metadata/FileLifeCalls.h"
#include "qx/fs/tests/writeBackFixture.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

using namespace writebacktest;

// The inodes the map was asked to free, and its answer.
std::vector<int32_t> freedInodes;
Errno deallocAnswer = E_OK;
Errno recordDealloc(int32_t inodeNum, int, int *wasFreeP)
{
  freedInodes.push_back(inodeNum);
  *wasFreeP = 0;
  return deallocAnswer;
}

// The early answers to the module, and the map's free subblocks then.
int replies = 0;
Errno replyAnswer = E_OK;
int64_t freeAtReply = -1;
ScriptedBlockAllocator *replyMap = nullptr;
Errno recordReply(MailboxHeader *)
{
  replies++;
  freeAtReply = replyMap->freeSubblocks();
  return replyAnswer;
}

class OpenFileRelease : public WriteBack
{
 public:
  SGInodeMap imap;
  // The module's request record as far as the release reads it.
  alignas(MailboxHeader) char request[sizeof(MailboxHeader)] = {};
  int savedMaxBackground = 0;
  int32_t openBefore = 0, memBefore = 0, cachedBefore = 0;
  DiskAddr96 lastBlockAt;  // where twoBlockFile's last block lies

  void SetUp() override
  {
    WriteBack::SetUp();
    // The close of a writer reads and cuts the last block in the buffer
    // cache, as the daemon's does.
    ASSERT_NO_FATAL_FAILURE(makeBufferTableForTests());
    gblFS()->bufferDescLimit = 1000;
    // The destroy record's type, registered with the directory records.
    static bool logTypes = false;
    if (!logTypes)
    {
      ASSERT_EQ(InitDir(), E_OK);
      logTypes = true;
    }
    imap.sgP = d.sg;
    fs->inodeMapP = &imap;
    freedInodes.clear();
    deallocAnswer = E_OK;
    inodeMapDeallocHookP = recordDealloc;
    replies = 0;
    replyAnswer = E_OK;
    freeAtReply = -1;
    replyMap = fileMap;
    earlyReplyHookP = recordReply;
    savedMaxBackground = maxBackgroundDeletionThreads;
    GlobalFS *g = gblFS();
    openBefore = g->nOpenFiles[1];
    memBefore = g->openFileMemUsed;
    cachedBefore = g->nCachedFiles;
    g->fileCacheLimit = 1000;
  }
  void TearDown() override
  {
    Thread *thP = Thread::currentThP();
    thP->setThGbl(MBW_CURRENT_MAILBOX, 0);
    thP->setThGbl(MBW_REPLY_SENT, 0);
    maxBackgroundDeletionThreads = savedMaxBackground;
    earlyReplyHookP = nullptr;
    inodeMapDeallocHookP = nullptr;
    d.sg->sgDesc.maxSGSnapId = 0;
    GlobalFS *g = gblFS();
    g->nCachedFiles = cachedBefore;
    while (OpenInstance *oiP = g->freeOpenInstP.get())
    {
      g->freeOpenInstP = oiP->nextoiP.get();
      delete oiP;
    }
    fs->inodeMapP = nullptr;
    // The fixture's own descriptors first, then what the files cached in
    // the buffer table.
    for (BufferDesc *b : descs)
      drop(b);
    descs.clear();
    for (OpenFile *fP : opened)
      dropCachedBuffersForTests(fP);
    WriteBack::TearDown();
  }

  // The file of two blocks (by default 1000 bytes in a last one of 2
  // subblocks) from the file's map, read on this node as its metanode
  // with every inode mode covered; nobody holds its flush flag.
  FileMetadata &twoBlockFile(int64_t inLast = 1000, int lastSubs = 2)
  {
    DiskAddr96 a, b;
    int64_t lsn = 0;
    EXPECT_EQ(fileMap->allocRestricted(nullptr, 0, 0, kSubs, 1, &a, &lsn), E_OK);
    EXPECT_EQ(fileMap->allocRestricted(nullptr, 0, 0, lastSubs, 1, &b, &lsn), E_OK);
    lastBlockAt = b;
    FileMetadata &m = openFile(1, {static_cast<int64_t>(a.getSector()), static_cast<int64_t>(b.getSector())},
                               kBlock + inLast, lastSubs);
    // Its full blocks counted as the inode counts them.
    m.inode.nFullBlocks = lastSubs == kSubs ? 2 : 1;
    asMetanode(m);
    return m;
  }
  // An empty file, read as twoBlockFile's is.
  FileMetadata &emptyFile()
  {
    FileMetadata &m = openFile(1);
    asMetanode(m);
    return m;
  }
  static void asMetanode(FileMetadata &m)
  {
    OpenFile *fP = fileOf(m);
    fP->inodeFlushHolder = 0;
    fP->inodeLk.setTokenModes(lm_xw);
    fP->inodeLk.obj_status = LkObj::valid;
    fP->mnodeLk.setTokenModes(lm_xw);
    fP->mnodeLk.obj_status = LkObj::valid;
  }
  // Bytes written at the start of the file through its cached buffer, as
  // the module's writes put them there (nothing flushed).
  static void writeCached(OpenFile *fP, const std::string &bytes)
  {
    FSOperation w;
    ASSERT_EQ(w.acquireBuffer(0, lm_xw, fP, fsoFetchBlock | LO_CREAT), E_OK);
    FilePosition pos{0, 0, 0};
    ASSERT_EQ(w.bgP->modifyBuffer(&w, bytes.data(), static_cast<int32_t>(bytes.size()), &pos, 0), E_OK);
    w.releaseBuffer(0, lm_nl);
  }
  // Its last link gone while open.
  static void unlink(FileMetadata &m)
  {
    m.inode.nlink = 0;
    fileOf(m)->destroyOnLastClose = 1;
  }
  // An instance of the file, from a free list the module's records were
  // put on (no module runs here).
  OpenInstance *open(OpenFile *fP)
  {
    GlobalFS *g = gblFS();
    if (g->freeOpenInstP.isNull())
    {
      auto *oiP = new OpenInstance();
      oiP->vinfoP = 0xE0000040u;
      g->freeOpenInstP = oiP;
    }
    OpenInstance *oiP = nullptr;
    EXPECT_EQ(NewOpenInstance(&oiP, fP, 0), E_OK);
    return oiP;
  }
  // The thread serves a module request of this type.
  void serving(uint32_t msgType)
  {
    reinterpret_cast<MailboxHeader *>(request)->msgType = msgType;
    Thread::currentThP()->setThGbl(MBW_CURRENT_MAILBOX, reinterpret_cast<uintptr_t>(request));
  }
  void expectCountsAsBefore(OpenFile *fP, const char *where)
  {
    GlobalFS *g = gblFS();
    EXPECT_EQ(fP->openInstCount, 0) << where;
    EXPECT_EQ(g->nOpenFiles[1], openBefore) << where;
    EXPECT_EQ(g->openFileMemUsed, memBefore) << where;
    EXPECT_EQ(g->nBackgroundDeletions, 0) << where;
    EXPECT_EQ(fP->holdCount, 1) << where << ": the extra hold of an over-limit release given back";
  }
  // The destroyed inode as the disk holds it once the inode is written.
  void expectDeletedOnDisk(FileMetadata &m)
  {
    ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
    FileMetadata &back = reopen(0x04);
    EXPECT_EQ(back.getInodeStatus(), INODE_DELETED);
  }
};

// The last instance of an unlinked file destroys it: in the foreground,
// and in the background once the module's remove or rename request was
// answered (before any block was freed, and once); a thread serving
// another request, a background count at its limit or an answer that
// fails keep it in the foreground.
TEST_F(OpenFileRelease, TheLastInstanceOfAnUnlinkedFileDestroysIt)
{
  struct Case
  {
    const char *name;
    uint32_t request;  // 0: none
    int maxBackground;
    Errno answer;
    int replies;
  };
  const Case cases[] = {
      {"no request", 0, 4, E_OK, 0},
      {"an inode delete request", 104, 4, E_OK, 1},
      {"a rename request", 32, 4, E_OK, 1},
      {"an open request", 1, 4, E_OK, 0},
      {"no background thread allowed", 104, 0, E_OK, 0},
      {"the answer fails", 104, 4, E_DAEMON_DEATH, 1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    const int64_t freeBefore = freeSubblocks();
    FileMetadata &m = twoBlockFile();
    OpenFile *fP = fileOf(m);
    ASSERT_EQ(freeSubblocks(), freeBefore - kSubs - 2);
    OpenInstance *oiP = open(fP);
    ASSERT_NE(oiP, nullptr);
    unlink(m);
    Thread *thP = Thread::currentThP();
    thP->setThGbl(MBW_REPLY_SENT, 0);
    if (c.request != 0)
      serving(c.request);
    else
      thP->setThGbl(MBW_CURRENT_MAILBOX, 0);
    maxBackgroundDeletionThreads = c.maxBackground;
    replies = 0;
    replyAnswer = c.answer;
    freedInodes.clear();

    oiP->deleteOpenInstance();

    EXPECT_EQ(replies, c.replies);
    const bool background = c.replies == 1 && c.answer == E_OK;
    if (c.replies == 1)
    {
      EXPECT_EQ(freeAtReply, freeBefore - kSubs - 2) << "answered before the blocks were freed";
    }
    EXPECT_EQ((thP->getThGbl(MBW_REPLY_SENT) & MB_REPLY_SENT) != 0, background) << "the worker answers no more";
    EXPECT_EQ(freeSubblocks(), freeBefore) << "every block back in the map";
    EXPECT_EQ(freedInodes, std::vector<int32_t>{kFile}) << "the inode freed once";
    EXPECT_EQ(m.getInodeStatus(), INODE_DELETED);
    EXPECT_EQ(fP->destroyOnLastClose, 0);
    expectCountsAsBefore(fP, c.name);
    expectDeletedOnDisk(m);
  }
}

// The destruction throws away the file's cached data, dirty or not, and
// writes none of it: the blocks it would have gone to are free.
TEST_F(OpenFileRelease, TheDestroyedFilesCachedDataIsThrownAwayUnwritten)
{
  const int64_t freeBefore = freeSubblocks();
  FileMetadata &m = twoBlockFile();
  OpenFile *fP = fileOf(m);
  BufferDesc *dirty = dirtyBlock(m, 0);
  BufferDesc *clean = desc(m, 1);
  // Cached as the buffer cache caches them: with the hold and the count
  // of a cached descriptor.
  for (BufferDesc *b : {dirty, clean})
  {
    b->cached = 1;
    b->holdCount++;
    __atomic_add_fetch(&gblFS()->nCachedBufferDescs, 1, __ATOMIC_SEQ_CST);
  }
  ASSERT_EQ(m.dirtyDataBufs, 1);
  OpenInstance *oiP = open(fP);
  unlink(m);
  events.clear();
  oiP->deleteOpenInstance();
  EXPECT_EQ(fP->firstBufferP.get(), nullptr) << "no buffer left on the file";
  EXPECT_EQ(m.dirtyDataBufs, 0);
  for (const WriteEvent &e : events)
    EXPECT_NE(e.kind, 'D') << "data block " << e.block << " written";
  EXPECT_EQ(freeSubblocks(), freeBefore);
  for (BufferDesc *b : {dirty, clean})
  {
    EXPECT_EQ(b->cached, 0);
    EXPECT_EQ(b->holdCount, 1) << "only the fixture's hold left";
  }
  expectCountsAsBefore(fP, "discarded");
}

// Armed, the background deletion's trigger point stops the daemon once
// the module was answered, before anything of the file is freed.
TEST_F(OpenFileRelease, ABackgroundDeletionStopsAtItsTriggerPoint)
{
  // The child is a fork of this process at the statement (a re-run would
  // make disks of its own that its stop leaves behind); it writes nothing
  // to the disks: its log is taken away before the release.
  GTEST_FLAG_SET(death_test_style, "fast");
  FileMetadata &m = twoBlockFile();
  OpenFile *fP = fileOf(m);
  OpenInstance *oiP = open(fP);
  unlink(m);
  serving(104);
  maxBackgroundDeletionThreads = 4;
  EXPECT_EXIT(
      {
        d.sg->logFileP = nullptr;
        TriggerPoint::arm("BackgroundDeletionFailure", 1);
        (void)oiP->deleteOpenInstance();
      },
      ::testing::ExitedWithCode(EXIT_TRIGGER), "BackgroundDeletionFailure");
  // Here, unarmed, the deletion runs to its end.
  oiP->deleteOpenInstance();
  EXPECT_EQ(m.getInodeStatus(), INODE_DELETED);
  expectCountsAsBefore(fP, "after the trigger point");
}

// A release that does not destroy gives the use back and leaves the file
// as it is: another instance still open, a kernel reference, a link made
// again (then the file is written back and no longer marked), a copy into
// the newest snapshot that fails (the file stays marked and the next
// release destroys it once no snapshot needs the data), a free of the
// inode that fails.
TEST_F(OpenFileRelease, AReleaseThatDoesNotDestroyLeavesCountsAndFileConsistent)
{
  {
    SCOPED_TRACE("two instances");
    FileMetadata &m = twoBlockFile();
    OpenFile *fP = fileOf(m);
    const int64_t freeBefore = freeSubblocks();
    freedInodes.clear();
    OpenInstance *a = open(fP);
    OpenInstance *b = open(fP);
    unlink(m);
    a->deleteOpenInstance();
    EXPECT_EQ(fP->openInstCount, 1);
    EXPECT_EQ(fP->firstoiP.get(), b);
    EXPECT_EQ(freeSubblocks(), freeBefore);
    EXPECT_EQ(fP->destroyOnLastClose, 1);
    b->deleteOpenInstance();
    EXPECT_EQ(freeSubblocks(), freeBefore + kSubs + 2);
    expectCountsAsBefore(fP, "two instances");
  }
  {
    SCOPED_TRACE("a kernel reference");
    FileMetadata &m = twoBlockFile();
    OpenFile *fP = fileOf(m);
    const int64_t freeBefore = freeSubblocks();
    freedInodes.clear();
    OpenInstance *a = open(fP);
    unlink(m);
    fP->vfsReference = 1;
    a->deleteOpenInstance();
    EXPECT_EQ(freeSubblocks(), freeBefore);
    EXPECT_TRUE(freedInodes.empty());
    EXPECT_EQ(fP->destroyOnLastClose, 1) << "the kernel's last use destroys it";
    expectCountsAsBefore(fP, "kernel reference");
    fP->vfsReference = 0;
  }
  {
    SCOPED_TRACE("linked again");
    FileMetadata &m = twoBlockFile();
    OpenFile *fP = fileOf(m);
    const int64_t freeBefore = freeSubblocks();
    freedInodes.clear();
    OpenInstance *a = open(fP);
    fP->destroyOnLastClose = 1;
    m.setInodeDirtyAndVerify(1);
    a->deleteOpenInstance();
    EXPECT_EQ(freeSubblocks(), freeBefore);
    EXPECT_EQ(fP->destroyOnLastClose, 0);
    EXPECT_EQ(m.inodeDirtyCount, 0) << "written back";
    expectCountsAsBefore(fP, "linked again");
  }
  {
    // The metanode here in ww while another node reads the file: that
    // node kept its token in ro and destroys the file at its own last
    // close, so this release only writes it back.
    SCOPED_TRACE("another node still has it open");
    FileMetadata &m = twoBlockFile();
    OpenFile *fP = fileOf(m);
    const int64_t freeBefore = freeSubblocks();
    freedInodes.clear();
    const int savedType = clusterType;
    multiNode = 1;
    clusterType = CLUSTER_TYPE_SINGLE + 1;
    fP->mnodeLk.setTokenModes(lm_ww);
    fP->mnodeLk.mnodeAddr = d.sg->myAddr;
    static int tries;
    tries = 0;
    mnTryToBecomeMnodeAnswerP = [](OpenFile *, int lm, int) {
      EXPECT_EQ(lm, lm_xw);
      tries++;
      return E_OK;  // the reader kept ro: still ww here
    };
    OpenInstance *a = open(fP);
    unlink(m);
    EXPECT_EQ(a->deleteOpenInstance(), E_OK);
    mnTryToBecomeMnodeAnswerP = nullptr;
    multiNode = 0;
    clusterType = savedType;
    EXPECT_EQ(tries, 1) << "xw asked for";
    EXPECT_EQ(freeSubblocks(), freeBefore);
    EXPECT_TRUE(freedInodes.empty());
    EXPECT_EQ(fP->destroyOnLastClose, 0) << "the reader's node has it marked";
    expectCountsAsBefore(fP, "open elsewhere");
  }
  {
    SCOPED_TRACE("the snapshot copy fails");
    FileMetadata &m = twoBlockFile();
    OpenFile *fP = fileOf(m);
    const int64_t freeBefore = freeSubblocks();
    d.sg->sgDesc.maxSGSnapId = 3;
    copyDataOnWriteAnswerP = [](StripeGroup *, const FileUID &, int, int64_t, int64_t) {
      return KovaErrno(ENOSYS);
    };
    OpenInstance *a = open(fP);
    unlink(m);
    EXPECT_EQ(a->deleteOpenInstance(), KovaErrno(ENOSYS));
    EXPECT_EQ(freeSubblocks(), freeBefore);
    EXPECT_TRUE(freedInodes.empty());
    EXPECT_EQ(fP->destroyOnLastClose, 1);
    expectCountsAsBefore(fP, "copy failed");
    // The data is in the snapshot now: the next last release destroys.
    m.inode.dataCopiedSnapId = 3;
    open(fP)->deleteOpenInstance();
    EXPECT_EQ(freeSubblocks(), freeBefore + kSubs + 2);
    EXPECT_EQ(freedInodes, std::vector<int32_t>{kFile});
    expectCountsAsBefore(fP, "after the copy");
    d.sg->sgDesc.maxSGSnapId = 0;
    copyDataOnWriteAnswerP = nullptr;
  }
  {
    SCOPED_TRACE("the inode free fails");
    FileMetadata &m = twoBlockFile();
    OpenFile *fP = fileOf(m);
    const int64_t freeBefore = freeSubblocks();
    freedInodes.clear();
    deallocAnswer = E_VALIDATE;
    OpenInstance *a = open(fP);
    unlink(m);
    EXPECT_EQ(a->deleteOpenInstance(), E_VALIDATE);
    EXPECT_EQ(freeSubblocks(), freeBefore + kSubs + 2) << "the blocks went first";
    EXPECT_EQ(freedInodes.size(), 1u);
    expectCountsAsBefore(fP, "free failed");
    deallocAnswer = E_OK;
  }
}

// Closing one of two writers leaves the file's allocation to the other;
// the last writer's close gives the allocators back with the file lock
// (taken ro, raised to wa for the last block) released afterwards; a
// quick close only checks that nobody holds the instance; a reader's
// close writes a pending access time; a last block that the size does
// not fit is damaged data (214), and the allocators still go.
TEST_F(OpenFileRelease, TheLastWritersCloseGivesTheAllocationBack)
{
  FileMetadata &m = twoBlockFile();
  OpenFile *fP = fileOf(m);
  OpenInstance *a = open(fP);
  OpenInstance *b = open(fP);
  a->flags |= OI_HAS_WRITTEN;
  b->flags |= OI_HAS_WRITTEN;
  m.setRestrictedAllocationDisk(5);

  EXPECT_EQ(a->closeInst(0, 0), E_OK);
  EXPECT_EQ(a->holdWord(), OI_HIDDEN | 1) << "hidden and idle";
  EXPECT_EQ(m.restrictedAllocationDisk, 5) << "another writer is still open";
  EXPECT_EQ(fP->inodeLk.lock_state, 0u) << "the file lock given back";
  a->deleteOpenInstance();

  EXPECT_EQ(b->closeInst(CLOSE_MODIFIED, 0), E_OK);
  EXPECT_EQ(m.restrictedAllocationDisk, -1) << "the last writer's close";
  EXPECT_EQ(fP->inodeLk.lock_state, 0u);
  b->deleteOpenInstance();

  OpenInstance *q = open(fP);
  q->flags |= OI_HAS_WRITTEN;
  m.setRestrictedAllocationDisk(5);
  EXPECT_EQ(q->closeInst(0, 1), E_OK);
  EXPECT_EQ(q->holdWord(), 1u) << "the quick form only checks";
  EXPECT_EQ(m.restrictedAllocationDisk, 5);
  // Somebody else still using the instance: the quick form may not close it.
  ASSERT_EQ(q->holdInst(), E_OK);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)q->closeInst(0, 1), "holdCountWord == 1");
  q->releaseInst();
  q->deleteOpenInstance();

  OpenInstance *r = open(fP);
  const uint32_t dirtyBefore = m.inodeDirtyCount;
  m.atimeDirty = 1;
  EXPECT_EQ(r->closeInst(0, 0), E_OK);
  EXPECT_GT(m.inodeDirtyCount, dirtyBefore) << "the access time goes to the inode";
  EXPECT_EQ(m.restrictedAllocationDisk, 5) << "a reader leaves the allocation";
  r->deleteOpenInstance();
  m.atimeDirty = 0;

  OpenInstance *w = open(fP);
  w->flags |= OI_HAS_WRITTEN;
  m.lastDataBlock = 0;  // the size reaches into a second block
  EXPECT_EQ(w->closeInst(0, 0), E_VALIDATE);
  EXPECT_EQ(m.restrictedAllocationDisk, -1);
  EXPECT_EQ(fP->inodeLk.lock_state, 0u);
  w->deleteOpenInstance();
  m.lastDataBlock = 1;
  expectCountsAsBefore(fP, "closed");
}

// The last writer's close cuts a last block down to the subblocks its
// bytes need, unless more than a fragment can hold is in it: its bytes
// move to the new space, and what the block no longer needs is back in
// the map once the file is flushed.
TEST_F(OpenFileRelease, TheLastWritersCloseCutsTheLastBlockToTheSubblocksItsBytesNeed)
{
  const int sub = kBlock / kSubs;
  struct Case
  {
    const char *name;
    int64_t inLast;  // bytes in the last block
    int lastSubs;    // its subblocks before the close
    int after;       // and after it
  };
  const Case cases[] = {
      {"one byte of a whole block", 1, kSubs, 1},
      {"one subblock of a whole block", sub, kSubs, 1},
      {"a byte more than a subblock", sub + 1, kSubs, 2},
      {"the largest fragment", (kSubs - 1) * sub, kSubs, kSubs - 1},
      {"a byte more than a fragment holds", (kSubs - 1) * sub + 1, kSubs, kSubs},
      {"a full last block", kBlock, kSubs, kSubs},
      {"a fragment of the size it needs", 1000, 2, 2},
      {"a fragment larger than it needs", 600, 4, 2},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    FileMetadata &m = twoBlockFile(c.inLast, c.lastSubs);
    OpenFile *fP = fileOf(m);
    const std::string bytes = pattern(c.lastSubs * sub, 5);
    d.writeSectors(lastBlockAt.getDiskNum() - 1, static_cast<int64_t>(lastBlockAt.getSector()), bytes);
    const int64_t freeBefore = freeSubblocks();
    OpenInstance *w = open(fP);
    w->flags |= OI_HAS_WRITTEN;
    EXPECT_EQ(w->closeInst(CLOSE_MODIFIED, 0), E_OK);
    EXPECT_EQ(fP->inodeLk.lock_state, 0u) << "the file lock given back";
    w->deleteOpenInstance();
    ASSERT_EQ(flush(m, 0), E_OK);

    const fsDiskAddr last = lookup(m, 1);
    EXPECT_EQ(static_cast<int>(last.nSubblocks), c.after);
    EXPECT_EQ(static_cast<int>(m.inode.lastBlockSubblocks), c.after);
    EXPECT_EQ(m.getFileSize(), kBlock + c.inLast);
    EXPECT_EQ(freeSubblocks(), freeBefore + c.lastSubs - c.after);
    EXPECT_EQ(onDisk(last, c.after).substr(0, static_cast<size_t>(c.inLast)), bytes.substr(0, static_cast<size_t>(c.inLast)))
        << "the bytes moved with the block";
    EXPECT_EQ(static_cast<int>(lookup(m, 0).nSubblocks), kSubs) << "a block before the last stays whole";
    // The next case's file has the same inode and block numbers.
    dropCachedBuffersForTests(fP);
  }
}

// A file in a data-shipping run keeps its whole last block and its
// allocation at its last writer's close, whatever the run's mode: the
// run's agents write it on.  Out of the run the same close cuts it.
TEST_F(OpenFileRelease, TheLastWriterOfADataShippedFileLeavesItsLastBlockAndAllocation)
{
  for (int mode : {enteringP1DataShipping, inDataShipping, exitingDataShipping, notDataShipping})
  {
    SCOPED_TRACE(mode);
    FileMetadata &m = twoBlockFile(1, kSubs);
    OpenFile *fP = fileOf(m);
    fP->dsOFState.dsMode = static_cast<DataShippingMode>(mode);
    m.setRestrictedAllocationDisk(5);
    OpenInstance *w = open(fP);
    w->flags |= OI_HAS_WRITTEN;
    EXPECT_EQ(w->closeInst(CLOSE_MODIFIED, 0), E_OK);
    EXPECT_EQ(fP->inodeLk.lock_state, 0u) << "the file lock given back";
    w->deleteOpenInstance();
    ASSERT_EQ(flush(m, 0), E_OK);
    const bool kept = mode != notDataShipping;
    EXPECT_EQ(static_cast<int>(lookup(m, 1).nSubblocks), kept ? kSubs : 1);
    EXPECT_EQ(m.restrictedAllocationDisk, kept ? 5 : -1);
    fP->dsOFState.init();
    dropCachedBuffersForTests(fP);
  }
}

// A last writer whose raise of its ro lock to wa would wait (another
// thread reads the file in rf) gives its ro back first and then waits for
// wa: it never sleeps holding ro.  Once the reader is done it cuts the last
// block as any last writer does.
TEST_F(OpenFileRelease, ALastWriterThatMustWaitForWaWaitsHoldingNothing)
{
  FileMetadata &m = twoBlockFile(1, kSubs);
  OpenFile *fP = fileOf(m);
  const std::string bytes = pattern(kBlock, 6);
  d.writeSectors(lastBlockAt.getDiskNum() - 1, static_cast<int64_t>(lastBlockAt.getSector()), bytes);
  const int64_t freeBefore = freeSubblocks();
  Latch held, done;
  Job reader([&] {
    FSOperation r;
    ASSERT_EQ(r.getFileLock(fP, lm_rf, 0, 0), E_OK);
    held.open();
    done.wait();
    r.relFileLock();
  });
  ASSERT_NE(reader.start(), nullptr);
  held.wait();
  ASSERT_EQ(fP->inodeLk.lock_state, lsRfInc);

  OpenInstance *w = open(fP);
  w->flags |= OI_HAS_WRITTEN;
  Errno closed = E_INVAL;
  Job closer([&] { closed = w->closeInst(CLOSE_MODIFIED, 0); });
  ASSERT_NE(closer.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return sleepersOn(&fP->inodeLk.cond.condvarEventWordP) == 1; }));
  EXPECT_EQ(fP->inodeLk.lock_state, lsRfInc) << "the waiting close holds no ro";
  done.open();
  reader.done.wait();
  closer.done.wait();
  EXPECT_EQ(closed, E_OK);
  EXPECT_EQ(fP->inodeLk.lock_state, 0u) << "the file lock given back";
  w->deleteOpenInstance();
  ASSERT_EQ(flush(m, 0), E_OK);
  const fsDiskAddr last = lookup(m, 1);
  EXPECT_EQ(static_cast<int>(last.nSubblocks), 1);
  EXPECT_EQ(freeSubblocks(), freeBefore + kSubs - 1);
  EXPECT_EQ(onDisk(last, 1).substr(0, 1), bytes.substr(0, 1));
  dropCachedBuffersForTests(fP);
}

// A new file's bytes, still only in the cache when its writer closes:
// the whole block their write took is cut before it is ever written, and
// the flush writes them to the subblocks they need.
TEST_F(OpenFileRelease, TheLastWritersCloseCutsABlockWrittenOnlyInTheCache)
{
  const int sub = kBlock / kSubs;
  for (int bytes : {1, 1000, 3 * sub + 1, kBlock - sub})
  {
    SCOPED_TRACE(bytes);
    FileMetadata &m = emptyFile();
    OpenFile *fP = fileOf(m);
    const int64_t freeBefore = freeSubblocks();
    const std::string data = pattern(bytes, 9);
    OpenInstance *w = open(fP);
    w->flags |= OI_HAS_WRITTEN;
    ASSERT_NO_FATAL_FAILURE(writeCached(fP, data));
    EXPECT_EQ(m.getFileSize(), bytes);
    EXPECT_EQ(w->closeInst(CLOSE_MODIFIED, 0), E_OK);
    w->deleteOpenInstance();
    events.clear();
    ASSERT_EQ(flush(m, 0), E_OK);
    EXPECT_NE(kinds().find('D'), std::string::npos) << "the block written once cut";

    const int need = (bytes + sub - 1) / sub;
    const fsDiskAddr first = lookup(m, 0);
    EXPECT_EQ(static_cast<int>(first.nSubblocks), need);
    EXPECT_EQ(freeSubblocks(), freeBefore - need);
    EXPECT_EQ(onDisk(first, need).substr(0, static_cast<size_t>(bytes)), data);
    dropCachedBuffersForTests(fP);
  }
}

}  // namespace
