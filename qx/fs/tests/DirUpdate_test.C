// The directory update protocol on a directory whose blocks lie on a file
// disk: lookups across levels, holes and overflow chains, growth in place,
// by splits and by overflow blocks, 10,000 inserts each logged as one
// record, the log replayed onto the stale blocks of the disk, deletes,
// replaces and the parent change, the merging of emptied blocks, and the
// commit of a grown directory failing.
#include "qx/fs/DirUpdate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/fs/DirRead.h"
#include "qx/fs/tests/dirFileOnDisk.h"
#include "qx/fs/tests/errLogCapture.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"

namespace {

std::vector<std::string> &updateLogLines = logLines;

uint32_t hashOf(const std::string &name)
{
  return hashExternal(foldName(name.c_str()));
}

// A name whose hash has `bits` in its low `n` bits, not in `avoid`.
std::string nameWithHash(uint32_t bits, int n, const std::set<std::string> &avoid = {})
{
  for (int i = 0;; i++)
  {
    std::string s = "h" + std::to_string(i);
    if ((hashOf(s) & ((1u << n) - 1)) == bits && avoid.count(s) == 0)
      return s;
  }
}

FileUID parentDir()
{
  FileUID p;
  p.inodeNum = 3;
  p.gen = Be32(0x00010003);
  return p;
}

class DirUpdateTest : public ErrLogTest
{
 public:
  void SetUp() override
  {
    ErrLogTest::SetUp();
    char tmpl[] = "/tmp/dirupdate-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
  }
  void TearDown() override
  {
    f.reset();
    unlink(path.c_str());
    ErrLogTest::TearDown();
  }
  void make(bool wide = false, int maxLevel = 8)
  {
    f.reset();
    f = std::make_unique<DirFileOnDisk>(path, wide, maxLevel);
  }

  // The whole protocol of one insert; a lock raise that would wait is
  // made by the caller (the lock table) and the insert starts again.
  Errno insert(const std::string &name, uint32_t inodeNum, DirUpdateDesc *outP = nullptr, int64_t *lsnP = nullptr)
  {
    uint32_t fold = foldName(name.c_str());
    for (int tries = 0; tries < 4; tries++)
    {
      DirOp op(f.get());
      DirUpdateDesc dud;
      int needed = f->lock;
      int64_t b;
      Errno err = op.accessHashBucket(fold, &b, &needed);
      if (err == E_OK)
        err = op.prepInsertDir(name.c_str(), fold, b, &dud, &needed, false);
      if (err == E_WOULDBLOCK && retryWouldBlock)
      {
        op.releaseAll();
        f->lock = needed;
        continue;
      }
      if (err != E_OK)
      {
        op.releaseAll();
        return err;
      }
      int64_t lsn = 0;
      err = op.logInsertDir(&dud, inodeNum, 0x8000, GenNum(0x00030000 + inodeNum), SingleLogRec, &lsn, nullptr);
      if (err == E_OK)
        err = op.applyInsertDir(&dud);
      if (outP != nullptr)
        *outP = dud;
      if (lsnP != nullptr)
        *lsnP = lsn;
      op.releaseAll();
      return err;
    }
    return E_WOULDBLOCK;
  }
  Errno remove(const std::string &name, int *emptiedP = nullptr, int64_t *blockP = nullptr)
  {
    uint32_t fold = foldName(name.c_str());
    DirOp op(f.get());
    DirUpdateDesc dud;
    int needed = f->lock;
    int64_t b;
    FileUID u;
    Errno err = op.accessHashBucket(fold, &b, &needed);
    if (err == E_OK)
      err = op.prepDeleteDir(name.c_str(), fold, b, &dud, &u, &needed, true);
    if (err == E_OK)
      err = op.lockBufDesc(&dud);
    int64_t lsn;
    if (err == E_OK)
      err = op.logDeleteDir(&dud, SingleLogRec, &lsn);
    int emptied = -1;
    if (err == E_OK)
      err = op.applyDeleteDir(&dud, &emptied);
    if (emptiedP != nullptr)
      *emptiedP = emptied;
    if (blockP != nullptr)
      *blockP = dud.blockNum;
    op.releaseAll();
    return err;
  }
  Errno find(const std::string &name, FileUID *uidP = nullptr)
  {
    uint32_t fold = foldName(name.c_str());
    DirOp op(f.get());
    int needed = f->lock;
    int64_t b;
    FileUID u;
    Errno err = op.accessHashBucket(fold, &b, &needed);
    if (err == E_OK)
      err = op.lookupDirEntry(name.c_str(), fold, b, uidP != nullptr ? uidP : &u, &needed, nullptr);
    op.releaseAll();
    return err;
  }
  int64_t bucketOf(const std::string &name, Errno *errP = nullptr, int *neededP = nullptr)
  {
    DirOp op(f.get());
    int needed = f->lock;
    int64_t b = -1;
    Errno err = op.accessHashBucket(foldName(name.c_str()), &b, &needed);
    if (errP != nullptr)
      *errP = err;
    if (neededP != nullptr)
      *neededP = needed;
    op.releaseAll();
    return b;
  }
  int checkOf(const std::string &bytes)
  {
    std::string copy = bytes;
    Direct d;
    EXPECT_EQ(d.dinitContig(&f->dl, nullptr, FileUID(), 0, &copy[0], static_cast<int>(copy.size()), 1, 0), E_OK);
    return d.check();
  }
  std::string rebuilt(const std::string &bytes) { return rebuiltDirBlock(&f->dl, bytes); }
  bool sameBlock(const std::string &a, const std::string &b) { return sameDirBlock(&f->dl, a, b); }
  int levelOf(int64_t b)
  {
    std::string s = f->live(b);
    return static_cast<uint8_t>(s[7]) & 0x1F;
  }
  int entriesOf(int64_t b)
  {
    std::string s = f->live(b);
    return LoadBe16(s.data() + 12);
  }
  int64_t overflowOf(int64_t b)
  {
    std::string s = f->live(b);
    return static_cast<int32_t>(LoadBe32(s.data() + 8));
  }

  std::string path;
  std::unique_ptr<DirFileOnDisk> f;
  // The caller's lock table raises the lock and the insert starts again.
  bool retryWouldBlock = true;
};

// ------------------------------------------------------------------ lookup

TEST_F(DirUpdateTest, LookupFindsTheBucketAcrossLevelsAndHoles)
{
  // L = 5, maximum level 8: blocks 0, 1, 4, 5 at level 3, blocks 2 and 3
  // at level 2 (their level-3 buddies 6 and 7 lie beyond the end).
  make(false, 8);
  for (int b : {0, 1, 4, 5})
    f->putBlock(b, 3);
  for (int b : {2, 3})
    f->putBlock(b, 2);
  ASSERT_EQ(f->lastDataBlock(), 5);
  for (uint32_t low = 0; low < 8; low++)
  {
    std::string n = nameWithHash(low, 3);
    EXPECT_EQ(bucketOf(n), low >= 6 ? low - 4 : low) << low;
  }

  // L = 7 with block 6 a hole: block 2 (level 2) serves it; block 7 was
  // split to level 4, so a probe of it moves to 7 or 15 by the next bit.
  make(false, 8);
  for (int b : {0, 1, 3, 4, 5})
    f->putBlock(b, 3);
  f->putBlock(2, 2);
  f->putBlock(6, 3);
  f->makeHole(6);
  f->putBlock(7, 4);
  f->putBlock(15, 4);
  EXPECT_EQ(bucketOf(nameWithHash(6, 3)), 2);
  EXPECT_EQ(bucketOf(nameWithHash(7, 4)), 7);
  EXPECT_EQ(bucketOf(nameWithHash(15, 4)), 15);

  // Block 0 is a hole: 214 with one error-log entry.
  make(false, 8);
  f->putBlock(0, 1);
  f->putBlock(1, 1);
  f->makeHole(0);
  updateLogLines.clear();
  Errno err;
  bucketOf(nameWithHash(0, 1), &err);
  EXPECT_EQ(err, E_VALIDATE);
  EXPECT_EQ(dirLogEntries(), 1);
  EXPECT_EQ(f->heldBlocks(), 0);
}

TEST_F(DirUpdateTest, LookupFollowsOverflowChainsAndStopsALoop)
{
  // Maximum level 1, L = 3: block 1's chain goes on to 2 and 3.
  make(false, 1);
  f->putBlock(0, 1);
  f->putBlock(1, 1, 2);
  f->putBlock(2, 0, 3);
  f->putBlock(3, 0);
  std::string deep = nameWithHash(1, 1);
  f->putName(3, deep, 500);
  FileUID u;
  EXPECT_EQ(find(deep, &u), E_OK);
  EXPECT_EQ(u.inodeNum, 500);
  EXPECT_EQ(find(nameWithHash(1, 1, {deep})), E_NOENT);

  // With a descriptor the overflow block holding the name stays held.
  {
    DirOp op(f.get());
    DirUpdateDesc dud;
    int needed = f->lock;
    ASSERT_EQ(op.lookupDirEntry(deep.c_str(), foldName(deep.c_str()), 1, &u, &needed, &dud), E_OK);
    EXPECT_EQ(dud.blockNum, 3);
    EXPECT_EQ(dud.hashTreeLevel, 0);
    EXPECT_EQ(f->heldBlocks(), 1);
    op.releaseAll();
  }

  // Block 3 points back to block 2: 214 after L + 1 steps along the chain.
  make(false, 1);
  f->putBlock(0, 1);
  f->putBlock(1, 1, 2);
  f->putBlock(2, 0, 3);
  f->putBlock(3, 0, 2);
  updateLogLines.clear();
  f->acquires = 0;
  std::string missing = nameWithHash(1, 1);
  EXPECT_EQ(find(missing), E_VALIDATE);
  // The bucket probe, block 1, then L + 1 = 4 chain steps.
  EXPECT_EQ(f->acquires, 1 + 1 + 4);
  EXPECT_EQ(dirLogEntries(), 1);
  EXPECT_EQ(f->heldBlocks(), 0);

  // An overflow block beyond L under an ro lock raises it to rf and looks
  // again; under rf it is damage.
  make(false, 1);
  f->putBlock(0, 1);
  f->putBlock(1, 1, 5);
  f->lock = lm_ro;
  EXPECT_EQ(find(missing), E_VALIDATE);
  EXPECT_EQ(f->raisedTo, std::vector<int>{lm_rf});
}

// The bucket a lookup found is let go before the lookup searches it:
// another node may split it or merge it meanwhile.  The name is then
// found where it went, by the search and by a delete's prepare, and a
// name truly gone is missing without any damage reported.
TEST_F(DirUpdateTest, ALookupFindsANameWhoseBucketWasSplitOrMergedSinceItWasFound)
{
  struct Shape
  {
    std::vector<int> levels;  // of blocks 0.., -1 a hole
    int holding;              // the block holding the name
  };
  struct Case
  {
    const char *what;
    uint32_t low2;  // the name's hash, low two bits
    Shape before, after;
    bool nameLeft;
  } cases[] = {
      {"split", 3, {{1, 1}, 1}, {{1, 2, -1, 2}, 3}, true},
      {"split, the name gone", 3, {{1, 1}, 1}, {{1, 2, -1, 2}, 3}, false},
      {"merged into a hole", 2, {{2, 2, 2, 2}, 2}, {{1, 2, -1, 2}, 0}, true},
      {"merged off the end", 3, {{2, 2, 2, 2}, 3}, {{2, 1, 2}, 1}, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string n = nameWithHash(c.low2, 2);
    const uint32_t fold = foldName(n.c_str());
    auto shape = [&](const Shape &s, bool withName) {
      for (int64_t b = 0; b < 8; b++)
        f->makeHole(b);
      for (size_t b = 0; b < s.levels.size(); b++)
      {
        f->putBlock(static_cast<int64_t>(b), s.levels[b] < 0 ? 0 : s.levels[b]);
        if (s.levels[b] < 0)
          f->makeHole(static_cast<int64_t>(b));
      }
      f->setLast(static_cast<int64_t>(s.levels.size()) - 1);
      if (withName)
        f->putName(s.holding, n, 500);
    };
    make(false, 8);
    shape(c.before, true);
    const int64_t found = bucketOf(n);
    ASSERT_EQ(found, c.before.holding);
    shape(c.after, c.nameLeft);
    updateLogLines.clear();
    DirOp op(f.get());
    FileUID u;
    int needed = f->lock;
    EXPECT_EQ(op.lookupDirEntry(n.c_str(), fold, found, &u, &needed, nullptr), c.nameLeft ? E_OK : E_NOENT);
    EXPECT_EQ(u.inodeNum, c.nameLeft ? 500 : -1);
    EXPECT_EQ(f->heldBlocks(), 0);
    DirUpdateDesc dud;
    EXPECT_EQ(op.prepDeleteDir(n.c_str(), fold, found, &dud, &u, &needed, false), c.nameLeft ? E_OK : E_NOENT);
    if (c.nameLeft)
    {
      EXPECT_EQ(dud.blockNum, c.after.holding);
      EXPECT_EQ(dud.hashTreeLevel, c.after.levels[static_cast<size_t>(c.after.holding)]);
    }
    op.releaseAll();
    EXPECT_EQ(dirLogEntries(), 0);
    EXPECT_EQ(f->heldBlocks(), 0);
  }
}

TEST_F(DirUpdateTest, AFragmentLastBlockNeedsAnRfLock)
{
  make(false, 8);
  f->mkdir(1, parentDir());
  f->lock = lm_ro;
  f->raiseWaits = true;
  Errno err;
  int needed;
  bucketOf("a", &err, &needed);
  EXPECT_EQ(err, E_WOULDBLOCK);
  EXPECT_EQ(needed, lm_rf);
  f->raiseWaits = false;
  EXPECT_EQ(bucketOf("a", &err, &needed), 0);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(f->lock, lm_rf);
}

// ------------------------------------------------------------------ growth

TEST_F(DirUpdateTest, AOneSubblockDirectoryGrowsInPlaceUnderWa)
{
  make(false, 8);
  f->mkdir(1, parentDir());
  f->lock = lm_rf;
  f->raiseWaits = true;
  retryWouldBlock = false;
  // Fill the first subblock.
  int i = 0;
  Errno err = E_OK;
  for (; i < 100 && err == E_OK; i++)
    err = insert("name-" + std::to_string(i), 100 + i);
  EXPECT_EQ(err, E_WOULDBLOCK);
  EXPECT_EQ(f->raisedTo.back(), lm_wa);
  EXPECT_EQ(f->fileSize(), 512);
  EXPECT_EQ(f->heldBlocks(), 0);
  EXPECT_EQ(f->flushFlagHeld, 0);
  size_t records = f->logged.size();

  f->raiseWaits = false;
  f->lock = lm_wa;
  std::string last = "name-" + std::to_string(i - 1);
  ASSERT_EQ(insert(last, 100 + i), E_OK);
  EXPECT_EQ(f->fileSize(), 1024);
  EXPECT_EQ(f->lastDataBlock(), 0);
  EXPECT_EQ(f->logged.size(), records + 1);
  // The grown block was written and its address committed before the
  // record: the record names the two-subblock place the block map holds.
  EXPECT_TRUE(f->logged.back().rec.addr.compAddr(f->addrOf(0)));
  EXPECT_EQ(f->logged.back().rec.sectors, 2);
  EXPECT_EQ(checkOf(f->live(0)), 0);
  EXPECT_EQ(find(last), E_OK);
}

TEST_F(DirUpdateTest, AFullBlockSplitsAndTheMaximumLevelGrowsOverflowBlocks)
{
  // A full first block splits into blocks 0 and 1 at level 1.
  make(false, 8);
  f->putBlock(0, 0);
  std::vector<std::string> names;
  size_t fullAt = 0;
  for (int i = 0; i < 400 && f->lastDataBlock() == 0; i++)
  {
    names.push_back("entry-" + std::to_string(i));
    ASSERT_EQ(insert(names.back(), 1000 + i), E_OK);
    fullAt = names.size();
  }
  EXPECT_EQ(f->lastDataBlock(), 1);
  EXPECT_EQ(levelOf(0), 1);
  EXPECT_EQ(levelOf(1), 1);
  EXPECT_EQ(entriesOf(0) + entriesOf(1), static_cast<int>(fullAt) + 1);
  for (const std::string &n : names)
    EXPECT_EQ(find(n), E_OK) << n;
  EXPECT_EQ(checkOf(f->onDisk(0)), 0);
  EXPECT_EQ(checkOf(f->onDisk(1)), 0);

  // Block 1 at level 2 with L = 3 needs its buddy 5, beyond L: wa.
  make(false, 8);
  f->putBlock(0, 2);
  f->putBlock(1, 2);
  f->putBlock(2, 2);
  f->putBlock(3, 2);
  f->lock = lm_wf;
  f->raiseWaits = true;
  retryWouldBlock = false;
  Errno err = E_OK;
  std::set<std::string> used;
  for (int i = 0; i < 400 && err == E_OK; i++)
  {
    std::string n = nameWithHash(1, 2, used);
    used.insert(n);
    err = insert(n, 2000 + i);
  }
  EXPECT_EQ(err, E_WOULDBLOCK);
  EXPECT_EQ(f->raisedTo.back(), lm_wa);
  EXPECT_EQ(f->lastDataBlock(), 3);
  f->raiseWaits = false;
  EXPECT_EQ(insert(nameWithHash(1, 2, used), 3000), E_OK);
  EXPECT_EQ(f->lastDataBlock(), 5);
  EXPECT_EQ(levelOf(1), 3);
  EXPECT_EQ(levelOf(5), 3);
  EXPECT_FALSE(f->mapped(4));

  // Maximum level 3, L = 7: block 1 overflows into 8, then 8 into 9.
  make(false, 3);
  for (int b = 0; b < 8; b++)
    f->putBlock(b, 3);
  used.clear();
  for (int i = 0; i < 600 && f->lastDataBlock() < 9; i++)
  {
    std::string n = nameWithHash(1, 3, used);
    used.insert(n);
    ASSERT_EQ(insert(n, 4000 + i), E_OK);
  }
  EXPECT_EQ(f->lastDataBlock(), 9);
  EXPECT_EQ(overflowOf(1), 8);
  EXPECT_EQ(overflowOf(8), 9);
  EXPECT_EQ(overflowOf(9), -1);
  for (const std::string &n : used)
    EXPECT_EQ(find(n), E_OK) << n;
}

TEST_F(DirUpdateTest, ADirectoryThatCannotGrowAndAnExistingNameChangeNothing)
{
  // The next overflow block would reach maxOv: 27, the directory as it was.
  make(false, 0);
  f->putBlock(0, 0);
  int64_t top = f->dl.maxOv - 1;
  f->setLast(top);
  f->lock = lm_xw;
  Errno err = E_OK;
  int i = 0;
  for (; i < 400 && err == E_OK; i++)
    err = insert("fill-" + std::to_string(i), 100 + i);
  EXPECT_EQ(err, E_FBIG);
  EXPECT_EQ(f->lastDataBlock(), top);
  EXPECT_EQ(overflowOf(0), -1);
  EXPECT_FALSE(f->panicked);

  // An existing name: 17, no byte of the block changed, nothing logged.
  make(false, 8);
  f->mkdir(8, parentDir());
  ASSERT_EQ(insert("twice", 200), E_OK);
  std::string before = f->live(0);
  size_t records = f->logged.size();
  EXPECT_EQ(insert("twice", 201), E_EXIST);
  EXPECT_EQ(CalcChecksum(f->live(0).data(), static_cast<int>(before.size()), 0),
            CalcChecksum(before.data(), static_cast<int>(before.size()), 0));
  EXPECT_TRUE(f->live(0) == before);
  EXPECT_EQ(f->logged.size(), records);
  EXPECT_EQ(f->heldBlocks(), 0);
}

TEST_F(DirUpdateTest, APrepareStepChangesNoByteOfTheBlock)
{
  make(false, 8);
  f->mkdir(8, parentDir());
  for (int i = 0; i < 20; i++)
    ASSERT_EQ(insert("p-" + std::to_string(i), 300 + i), E_OK);
  std::string before = f->live(0);
  DirOp op(f.get());
  DirUpdateDesc ins, del, dd;
  int needed = f->lock;
  ASSERT_EQ(op.prepInsertDir("fresh", foldName("fresh"), 0, &ins, &needed, false), E_OK);
  FileUID u;
  ASSERT_EQ(op.prepDeleteDir("p-3", foldName("p-3"), 0, &del, &u, &needed, false), E_OK);
  ASSERT_EQ(op.prepChangeDotDot(parentDir(), &dd, false), E_OK);
  EXPECT_TRUE(f->live(0) == before);
  op.releaseAll();
}

// The search lets the bucket's range go before the insert takes it again,
// and an insert into a block with a new place lets it go for the flush:
// another node may split the block meanwhile.  Without the whole range
// such an insert answers 240 and changes nothing; under it a bucket that
// no longer holds the name is damage, and the flush goes on.
TEST_F(DirUpdateTest, AnInsertThatLetsItsBlockGoNeedsTheWholeRange)
{
  make(false, 8);
  f->putBlock(0, 1);
  f->putBlock(1, 1);
  const std::string odd = nameWithHash(1, 1);
  const std::string before = f->live(0);
  DirOp op(f.get());
  DirUpdateDesc dud;
  int needed = f->lock;
  f->rangeAnswer = 240;
  EXPECT_EQ(op.prepInsertDir(odd.c_str(), foldName(odd.c_str()), 0, &dud, &needed, false), 240);
  EXPECT_TRUE(f->live(0) == before);
  EXPECT_EQ(f->heldBlocks(), 0);
  f->rangeAnswer = E_OK;
  EXPECT_EQ(op.prepInsertDir(odd.c_str(), foldName(odd.c_str()), 0, &dud, &needed, false), E_VALIDATE);
  EXPECT_TRUE(f->live(0) == before);
  op.releaseAll();

  const std::string even = nameWithHash(0, 1);
  DirBlock *bP;
  Direct d;
  ASSERT_EQ(op.accessDir(0, true, &bP, &d, true), E_OK);
  ASSERT_EQ(f->newDiskBlock(bP, 0), E_OK);
  const RepDiskAddr fresh = bP->assigned;
  op.releaseAll();
  f->rangeAnswer = 240;
  EXPECT_EQ(op.prepInsertDir(even.c_str(), foldName(even.c_str()), 0, &dud, &needed, false), 240);
  EXPECT_FALSE(f->addrOf(0).compAddr(fresh));
  EXPECT_EQ(f->heldBlocks(), 0);
  f->rangeAnswer = E_OK;
  EXPECT_EQ(op.prepInsertDir(even.c_str(), foldName(even.c_str()), 0, &dud, &needed, false), E_OK);
  op.releaseAll();
}

// An apply step lands exactly where its record says, or stops the daemon:
// a descriptor whose area moved after it was logged, or whose block
// changed level, is not applied somewhere else.
TEST_F(DirUpdateTest, AnApplyThatWouldLandElsewhereStopsTheDaemon)
{
  make(false, 8);
  f->mkdir(8, parentDir());
  ASSERT_EQ(insert("first", 100), E_OK);
  auto prepared = [&](DirOp *opP, DirUpdateDesc *dudP) {
    int needed = f->lock;
    ASSERT_EQ(opP->prepInsertDir("second", foldName("second"), 0, dudP, &needed, false), E_OK);
    int64_t lsn;
    ASSERT_EQ(opP->logInsertDir(dudP, 101, 0x8000, GenNum(0x00010101), SingleLogRec, &lsn, nullptr), E_OK);
  };
  EXPECT_DEATH(
      {
        DirOp op(f.get());
        DirUpdateDesc dud;
        prepared(&op, &dud);
        dud.areaOffset = static_cast<uint16_t>(dud.areaOffset + 2);
        (void)op.applyInsertDir(&dud);
      },
      "r == restLen");
  EXPECT_DEATH(
      {
        DirOp op(f.get());
        DirUpdateDesc dud;
        prepared(&op, &dud);
        dud.hashTreeLevel = 1;
        (void)op.applyInsertDir(&dud);
      },
      "dir.getHashTreeLevel\\(\\) == dudP->hashTreeLevel");
}

// Any answer of the double address update other than 0 ends the commit:
// the file system is panicked and the insert answers 666; a metanode that
// keeps moving is asked 10,000 times.
TEST_F(DirUpdateTest, AFailedCommitOfAGrownDirectoryPanics)
{
  for (Errno answer : {E_IO, Errno(235)})
  {
    make(false, 8);
    f->putBlock(0, 0);
    f->commitAnswer = answer;
    Errno err = E_OK;
    for (int i = 0; i < 400 && err == E_OK; i++)
      err = insert("c-" + std::to_string(i), 100 + i);
    EXPECT_EQ(err, E_PANIC) << answer;
    EXPECT_TRUE(f->panicked);
    EXPECT_EQ(f->panicErr, answer);
    EXPECT_EQ(f->commitCalls, answer == 235 ? 10000 : 1);
    EXPECT_EQ(f->heldBlocks(), 0);
    EXPECT_EQ(f->flushFlagHeld, 0);
  }
}

// ------------------------------------------------------------------ replay

// The replay of every record onto the blocks as the disk holds them, in
// the replay's own copies: address (sector) to bytes.
struct StaleReplay
{
  DirFileOnDisk *fP;
  std::map<uint64_t, std::string> copies;
  DirReplayFs fs;
  DirReplayServices svc;

  explicit StaleReplay(DirFileOnDisk *f) : fP(f)
  {
    fs = DirReplayFs{&f->dl, DirFmtTypeCodes, 512, 512, f->dl.deType == DirEntryInodeNum64 ? 12 : 6, 2, 0,
                     "dirfs"};
    svc.ctx = this;
    svc.getDoneLsn = [](void *, const RepDiskAddr &) -> uint64_t { return 0; };
    svc.getData = [](void *c, const RepDiskAddr &a, int sectors, DirReadKind, uint32_t, const RepDiskAddr *,
                     char **dataPP, int *lenP) -> Errno {
      auto *r = static_cast<StaleReplay *>(c);
      uint64_t key = a.extract(0).getSector();
      auto it = r->copies.find(key);
      if (it == r->copies.end())
        it = r->copies.emplace(key, r->fP->readAt(a, sectors * 512)).first;
      *dataPP = &it->second[0];
      *lenP = static_cast<int>(it->second.size());
      return E_OK;
    };
    svc.makeBufDirty = [](void *, char *) {};
    svc.addInode = [](void *, uint32_t, const RepDiskAddr &) -> Errno { return E_OK; };
  }
  Errno run()
  {
    for (const DirFileOnDisk::Logged &l : fP->logged)
    {
      Errno err = dirReplayEntry(fs, svc, l.rec, static_cast<uint64_t>(l.lsn), 2);
      if (err != E_OK)
        return err;
    }
    // Before a replayed block is written its lists are rebuilt.
    for (auto &c : copies)
    {
      Errno err = dirBlockFlushHook(fs, 0, &c.second[0], static_cast<int>(c.second.size()), E_OK, 0,
                                    RepDiskAddr::nullRepDA);
      if (err != E_OK)
        return err;
    }
    return E_OK;
  }
  // A block the replay changed equals the live one with its lists
  // rebuilt; one it did not change is the disk's copy, equal to the live
  // one byte for byte.
  bool matches(const RepDiskAddr &a, const std::string &live, DirUpdateTest *tP)
  {
    auto it = copies.find(a.extract(0).getSector());
    if (it == copies.end())
      return fP->readAt(a, static_cast<int>(live.size())) == live;
    return tP->sameBlock(it->second, tP->rebuilt(live));
  }
};

TEST_F(DirUpdateTest, TenThousandInsertsEachLogOneRecordAndReplayGivesTheSameBlocks)
{
  for (bool wide : {false, true})
  {
    make(wide, 6);
    f->mkdir(1, parentDir());
    f->lock = lm_xw;
    std::mt19937 rng(76);
    std::set<std::string> names;
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789._-";
    uint32_t inum = 1000;
    while (names.size() < 10000)
    {
      int len = 1 + static_cast<int>(rng() % 40);
      std::string n;
      for (int k = 0; k < len; k++)
        n += alphabet[rng() % (sizeof alphabet - 1)];
      if (n == "." || n == ".." || !names.insert(n).second)
        continue;
      size_t before = f->logged.size();
      DirUpdateDesc dud;
      int64_t lsn = 0;
      ASSERT_EQ(insert(n, inum, &dud, &lsn), E_OK) << n;
      ASSERT_EQ(f->logged.size(), before + 1) << n;
      const DirLogRecord &r = f->logged.back().rec;
      ASSERT_EQ(r.type, wide ? DirEntryInsertLogRecInum64 : DirEntryInsertLogRecInum32);
      ASSERT_EQ(f->logged.back().kind, SingleLogRec);
      ASSERT_TRUE(r.addr.compAddr(f->addrOf(dud.blockNum))) << n;
      ASSERT_EQ(r.sectors, static_cast<int>(f->live(dud.blockNum).size() / 512));
      ASSERT_EQ(r.dirInode, 77u);
      ASSERT_EQ(r.start, dud.areaOffset);
      ASSERT_EQ(r.rest, dud.areaLen - dud.entryLen);
      ASSERT_EQ(r.level, levelOf(dud.blockNum));
      ASSERT_EQ(std::string(r.name), n);
      ASSERT_EQ(checkOf(f->live(dud.blockNum)), 0) << n;
      inum++;
    }
    EXPECT_FALSE(f->panicked);
    EXPECT_EQ(f->heldBlocks(), 0);
    // Hashed blocks up to level 6, and overflow blocks above them.
    EXPECT_GT(f->lastDataBlock(), 64);
    for (const std::string &n : names)
      ASSERT_EQ(find(n), E_OK) << n;
    int blocks = 0;
    for (int64_t b = 0; b <= f->lastDataBlock(); b++)
      if (f->mapped(b))
      {
        EXPECT_EQ(checkOf(f->live(b)), 0) << b;
        blocks++;
      }
    EXPECT_GT(blocks, 64);

    // The node stops here: the disk holds every block as last written.
    // The log replayed onto those stale copies, each rebuilt before its
    // write, gives the live blocks byte for byte once their free lists and
    // hash table are rebuilt the same way.
    StaleReplay replay(f.get());
    ASSERT_EQ(replay.run(), E_OK);
    int stale = 0;
    for (int64_t b = 0; b <= f->lastDataBlock(); b++)
    {
      if (!f->mapped(b))
        continue;
      std::string live = f->live(b);
      stale += f->onDisk(b) != live ? 1 : 0;
      EXPECT_TRUE(replay.matches(f->addrOf(b), live, this)) << "block " << b;
    }
    EXPECT_GT(stale, 0);
    // Written out, the live blocks on the disk equal what the replay made.
    ASSERT_EQ(f->flushDir(), E_OK);
    for (int64_t b = 0; b <= f->lastDataBlock(); b++)
    {
      if (!f->mapped(b))
        continue;
      std::string disk = f->onDisk(b);
      EXPECT_TRUE(replay.matches(f->addrOf(b), disk, this)) << b;
    }
  }
}

// ------------------------------------------------------------------ delete, replace, ".."

TEST_F(DirUpdateTest, DeletesReplacesAndTheParentChange)
{
  make(false, 1);
  f->putBlock(0, 1);
  f->putBlock(1, 1, 2);
  f->putBlock(2, 0);
  std::string inOverflow = nameWithHash(1, 1);
  f->putName(2, inOverflow, 600);
  std::string inZero = nameWithHash(0, 1);
  f->putName(0, inZero, 601);

  // A name in an overflow block: only that block changes; a block with an
  // overflow block is never reported empty.
  std::string b0 = f->live(0), b1 = f->live(1);
  int emptied = -1;
  int64_t blk = -1;
  ASSERT_EQ(remove(inOverflow, &emptied, &blk), E_OK);
  EXPECT_EQ(blk, 2);
  EXPECT_EQ(emptied, 1);
  EXPECT_TRUE(f->live(0) == b0 && f->live(1) == b1);
  EXPECT_EQ(f->logged.back().rec.type, DirEntryDeleteLogRec);
  EXPECT_EQ(find(inOverflow), E_NOENT);
  // The last entry besides ".." of block 0 (no overflow block): emptied.
  ASSERT_EQ(remove(inZero, &emptied, &blk), E_OK);
  EXPECT_EQ(blk, 0);
  EXPECT_EQ(emptied, 1);
  EXPECT_EQ(remove(inZero), E_NOENT);

  // Replace the target of an existing name.
  ASSERT_EQ(insert("target", 700), E_OK);
  {
    DirOp op(f.get());
    DirUpdateDesc dud;
    int needed = f->lock;
    int64_t b;
    FileUID u;
    uint32_t fold = foldName("target");
    ASSERT_EQ(op.accessHashBucket(fold, &b, &needed), E_OK);
    ASSERT_EQ(op.prepDeleteDir("target", fold, b, &dud, &u, &needed, true), E_OK);
    EXPECT_EQ(u.inodeNum, 700);
    ASSERT_EQ(op.lockBufDesc(&dud), E_OK);
    int64_t lsn;
    ASSERT_EQ(op.logReplaceDir(&dud, 701, 0x4000, GenNum(0x00050001), SingleLogRec, &lsn, nullptr), E_OK);
    ASSERT_EQ(op.applyReplaceDir(&dud), E_OK);
    op.releaseAll();
  }
  FileUID u;
  ASSERT_EQ(find("target", &u), E_OK);
  EXPECT_EQ(u.inodeNum, 701);

  // ".." with the wrong parent: 214, block 0 released; with the right one
  // it is rewritten although block 0 lies at level 1.
  {
    DirOp op(f.get());
    DirUpdateDesc dud;
    FileUID wrong;
    wrong.inodeNum = 9;
    EXPECT_EQ(op.prepChangeDotDot(wrong, &dud, true), E_VALIDATE);
    EXPECT_EQ(f->heldBlocks(), 0);
    FileUID oldParent;
    oldParent.inodeNum = 3;
    ASSERT_EQ(op.prepChangeDotDot(oldParent, &dud, true), E_OK);
    ASSERT_EQ(op.lockBufDesc(&dud), E_OK);
    int64_t lsn;
    ASSERT_EQ(op.logReplaceDir(&dud, 44, 0x4000, GenNum(0x00010044), SingleLogRec, &lsn, nullptr), E_OK);
    ASSERT_EQ(op.applyReplaceDir(&dud), E_OK);
    op.releaseAll();
  }
  ASSERT_EQ(find("..", &u), E_OK);
  EXPECT_EQ(u.inodeNum, 44);
  EXPECT_EQ(checkOf(f->live(0)), 0);

  // Every record replays onto the stale blocks to the live ones.
  StaleReplay replay(f.get());
  ASSERT_EQ(replay.run(), E_OK);
  for (int64_t b = 0; b <= 2; b++)
    EXPECT_TRUE(replay.matches(f->addrOf(b), f->live(b), this)) << b;
}

// A fileset's junction: the entry and its logged inode word carry the
// junction bit, a plain entry and a ".." change without it do not, and
// the replay writes the same bytes.
TEST_F(DirUpdateTest, AJunctionEntryCarriesItsBitIntoTheRecordAndTheBlock)
{
  make(false, 1);
  f->putBlock(0, 0);
  for (int junction : {1, 0})
  {
    SCOPED_TRACE(junction);
    const std::string name = junction ? "junction" : "plain";
    DirOp op(f.get());
    DirUpdateDesc dud;
    int needed = f->lock;
    int64_t b;
    const uint32_t fold = foldName(name.c_str());
    ASSERT_EQ(op.accessHashBucket(fold, &b, &needed), E_OK);
    ASSERT_EQ(op.prepInsertDir(name.c_str(), fold, b, &dud, &needed, false), E_OK);
    int64_t lsn = 0;
    ASSERT_EQ(op.logInsertDir(&dud, 800 + junction, 0x4000, GenNum(0x00010800), SingleLogRec, &lsn, nullptr,
                              junction),
              E_OK);
    ASSERT_EQ(op.applyInsertDir(&dud), E_OK);
    op.releaseAll();
    EXPECT_EQ(DirInodeNum::isJunction(reinterpret_cast<const char *>(f->logged.back().rec.inodeWord)), junction);
    const std::string live = f->live(0);
    const size_t at = live.find(name);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(DirInodeNum::isJunction(live.data() + at - sizeof(DirEntryHead32)), junction);
  }
  StaleReplay replay(f.get());
  ASSERT_EQ(replay.run(), E_OK);
  EXPECT_TRUE(replay.matches(f->addrOf(0), f->live(0), this));
}

// The fileset lookups as a test answers them: what was asked, and with
// which fileset or inode.
namespace dirlookups {
struct Asked
{
  int parentCalls = 0, rootedCalls = 0;
  int filesetAsked = -2;
  int64_t inodeAsked = -2;
} asked;
Errno parentOf(void *, StripeGroup *, int filesetId, int, int *outP, int)
{
  asked.parentCalls++;
  asked.filesetAsked = filesetId;
  *outP = 7;
  return E_OK;
}
Errno rootedAt(void *, StripeGroup *, int64_t inodeNum, int, int *outP, int)
{
  asked.rootedCalls++;
  asked.inodeAsked = inodeNum;
  *outP = 9;
  return E_OK;
}
bool noCheck(const StripeGroup *)
{
  return false;
}
bool open(StripeGroup *)
{
  return true;
}
const DirFilesetLookups lookups = {parentOf, rootedAt, noCheck, open};
}  // namespace dirlookups

// The operation's views carry the directory's file system and fileset-
// root flag: a lookup and a delete of a junction name the fileset rooted
// at it, ".." of a fileset's root the parent fileset, ".." of any other
// directory the directory's own; without a file system to ask, both keep
// the fileset unknown (the file's inode tells it).
TEST_F(DirUpdateTest, TheViewsAskTheFilesetOfAJunctionAndOfARootsDotDot)
{
  struct Install
  {
    Install() { dirFilesetLookupsP = &dirlookups::lookups; }
    ~Install() { dirFilesetLookupsP = nullptr; }
  } install;
  // Only its format is read, by the view's binding.
  alignas(StripeGroup) static char sgSpace[sizeof(StripeGroup)];
  memset(sgSpace, 0, sizeof sgSpace);
  make(false, 1);
  FileUID parent;
  parent.inodeNum = 50;
  parent.gen = Be32(0x00010032);
  f->mkdir(DirFileOnDisk::SubblocksPerBlock, parent);
  f->fmt = 903;
  f->setFileset(4);
  {
    DirOp op(f.get());
    DirUpdateDesc dud;
    int needed = f->lock;
    int64_t b;
    const uint32_t fold = foldName("j");
    ASSERT_EQ(op.accessHashBucket(fold, &b, &needed), E_OK);
    ASSERT_EQ(op.prepInsertDir("j", fold, b, &dud, &needed, false), E_OK);
    int64_t lsn = 0;
    ASSERT_EQ(op.logInsertDir(&dud, 120, 0x4000, GenNum(0x00010078), SingleLogRec, &lsn, nullptr, 1), E_OK);
    ASSERT_EQ(op.applyInsertDir(&dud), E_OK);
    op.releaseAll();
  }
  struct Case
  {
    const char *what;
    bool withSg, root;
    const char *name;
    bool forDelete;
    int32_t fileset;
    int parentCalls, rootedCalls;
  } cases[] = {
    {"a junction looked up", true, false, "j", false, 9, 0, 1},
    {"a junction to delete", true, false, "j", true, 9, 0, 1},
    {"a root's ..", true, true, "..", false, 7, 1, 0},
    {".. of a directory that is no root", true, false, "..", false, 4, 0, 0},
    {"a junction, no file system", false, false, "j", false, DirOtherFileset, 0, 0},
    {"a root's .., no file system", false, true, "..", false, DirOtherFileset, 0, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    dirlookups::asked = dirlookups::Asked{};
    f->sgP = c.withSg ? reinterpret_cast<StripeGroup *>(sgSpace) : nullptr;
    f->filesetRootDir = c.root;
    DirOp op(f.get());
    const uint32_t fold = foldName(c.name);
    int needed = f->lock;
    int64_t b;
    ASSERT_EQ(op.accessHashBucket(fold, &b, &needed), E_OK);
    FileUID u;
    DirUpdateDesc dud;
    if (c.forDelete)
      ASSERT_EQ(op.prepDeleteDir(c.name, fold, b, &dud, &u, &needed, true), E_OK);
    else
      ASSERT_EQ(op.lookupDirEntry(c.name, fold, b, &u, &needed, nullptr), E_OK);
    op.releaseAll();
    EXPECT_EQ(u.inodeNum, c.name[0] == 'j' ? 120 : 50);
    EXPECT_EQ(u.filesetId, c.fileset);
    EXPECT_EQ(dirlookups::asked.parentCalls, c.parentCalls);
    EXPECT_EQ(dirlookups::asked.rootedCalls, c.rootedCalls);
    EXPECT_EQ(dirlookups::asked.filesetAsked, c.parentCalls > 0 ? 4 : -2);
    EXPECT_EQ(dirlookups::asked.inodeAsked, c.rootedCalls > 0 ? 120 : -2);
  }
}

// A delete prepared in a block whose new place is not in the block map
// yet writes the directory first and holds no block afterwards; a
// descriptor no prepare step filled takes no block.
TEST_F(DirUpdateTest, ADeleteInABlockWithANewPlaceFlushesTheDirectoryFirst)
{
  make(false, 8);
  f->mkdir(8, parentDir());
  ASSERT_EQ(insert("moved", 100), E_OK);
  DirOp op(f.get());
  DirBlock *bP;
  Direct d;
  ASSERT_EQ(op.accessDir(0, true, &bP, &d, true), E_OK);
  ASSERT_EQ(f->newDiskBlock(bP, 0), E_OK);
  RepDiskAddr fresh = bP->assigned;
  EXPECT_FALSE(f->addrOf(0).compAddr(fresh));
  op.releaseAll();

  DirUpdateDesc dud;
  int needed = f->lock;
  FileUID u;
  ASSERT_EQ(op.prepDeleteDir("moved", foldName("moved"), 0, &dud, &u, &needed, false), E_OK);
  EXPECT_EQ(f->heldBlocks(), 0);
  EXPECT_TRUE(f->addrOf(0).compAddr(fresh));
  EXPECT_TRUE(f->onDisk(0) == f->live(0));
  ASSERT_EQ(op.lockBufDesc(&dud), E_OK);
  EXPECT_FALSE(dud.bdP->addrDirty);
  op.releaseAll();

  DirUpdateDesc unused;
  f->acquires = 0;
  EXPECT_EQ(op.lockBufDesc(&unused), E_OK);
  EXPECT_EQ(unused.bdP, nullptr);
  EXPECT_EQ(f->acquires, 0);
}

// A rename in one directory whose insert splits the block of the old name:
// adjustDeleteDir finds the old name in the buddy.
TEST_F(DirUpdateTest, AdjustDeleteFollowsTheOldNameAfterASplit)
{
  make(false, 8);
  f->putBlock(0, 0);
  // Fill block 0 up to one insert before it splits.
  std::vector<std::string> names;
  for (int i = 0; i < 400; i++)
  {
    std::string n = "r-" + std::to_string(i);
    DirOp probe(f.get());
    DirBlock *bP;
    Direct d;
    ASSERT_EQ(probe.accessDir(0, true, &bP, &d, true), E_OK);
    DirEntryRef ref;
    int elen, rest;
    int64_t ov;
    Errno room = d.dreserve(n.c_str(), foldName(n.c_str()), &ref, &elen, &rest, &ov);
    probe.releaseAll();
    if (room != E_OK)
      break;
    ASSERT_EQ(insert(n, 100 + i), E_OK);
    names.push_back(n);
  }
  ASSERT_EQ(f->lastDataBlock(), 0);
  std::string old;
  for (const std::string &n : names)
    if (hashOf(n) & 1)
      old = n;
  ASSERT_FALSE(old.empty());
  DirOp op(f.get());
  DirUpdateDesc del, ins;
  int needed = f->lock;
  FileUID u;
  ASSERT_EQ(op.prepDeleteDir(old.c_str(), foldName(old.c_str()), 0, &del, &u, &needed, true), E_OK);
  EXPECT_EQ(del.blockNum, 0);
  std::string fresh = "new-name-that-splits";
  ASSERT_EQ(op.prepInsertDir(fresh.c_str(), foldName(fresh.c_str()), 0, &ins, &needed, true), E_OK);
  EXPECT_EQ(f->lastDataBlock(), 1);
  ASSERT_EQ(op.adjustDeleteDir(&del), E_OK);
  EXPECT_EQ(del.blockNum, 1);
  EXPECT_EQ(del.hashTreeLevel, 1);
  ASSERT_EQ(op.lockBufDesc(&del), E_OK);
  ASSERT_EQ(op.lockBufDesc(&ins), E_OK);
  int64_t lsn;
  ASSERT_EQ(op.logDeleteDir(&del, BeginCompoundRec, &lsn), E_OK);
  ASSERT_EQ(op.logInsertDir(&ins, 900, 0x8000, GenNum(0x00010900), EndCompoundRec, &lsn, &del), E_OK);
  int emptied;
  ASSERT_EQ(op.applyDeleteDir(&del, &emptied), E_OK);
  ASSERT_EQ(op.applyInsertDir(&ins), E_OK);
  op.releaseAll();
  EXPECT_EQ(find(old), E_NOENT);
  EXPECT_EQ(find(fresh), E_OK);
}

// Two changes of one operation in one sector of one block are logged as
// one area; areas that only touch at a sector boundary stay apart.
TEST_F(DirUpdateTest, ChangesSharingASectorAreLoggedAsOneArea)
{
  make(false, 8);
  f->mkdir(8, parentDir());
  DirOp op(f.get());
  DirBlock *bP;
  Direct d;
  ASSERT_EQ(op.accessDir(0, true, &bP, &d, true), E_OK);
  struct Case
  {
    int s1, len1, s2, len2;
    int wantStart, wantLen;
  } cases[] = {
      {4, 32, 6, 32, 4, 64},    // overlapping
      {4, 32, 6, 48, 4, 80},    // the first ends where the second starts, inside a sector
      {28, 64, 32, 48, 28, 64},  // touching at unit 32 = byte 512, a sector boundary
      {10, 32, 20, 32, 10, 32},  // apart
  };
  for (const Case &c : cases)
  {
    DirUpdateDesc a, o;
    a.blockNum = o.blockNum = 0;
    a.bdP = o.bdP = bP;
    a.nameP = "x";
    a.areaOffset = static_cast<uint16_t>(c.s1);
    a.areaLen = static_cast<int16_t>(c.len1);
    a.entryLen = 16;
    a.hashTreeLevel = 0;
    o.areaOffset = static_cast<uint16_t>(c.s2);
    o.areaLen = static_cast<int16_t>(c.len2);
    int64_t lsn;
    ASSERT_EQ(op.logInsertDir(&a, 5, 0x8000, GenNum(1), SingleLogRec, &lsn, &o), E_OK);
    EXPECT_EQ(f->logged.back().rec.start, c.wantStart) << c.s1 << "/" << c.s2;
    EXPECT_EQ(f->logged.back().rec.rest + 16, c.wantLen) << c.s1 << "/" << c.s2;
  }
  op.releaseAll();
}

// ------------------------------------------------------------------ compaction

TEST_F(DirUpdateTest, CompactionMergesEmptyBuddiesAndShrinksTheDirectory)
{
  // Blocks 2 and 6 of a directory with last block 7 at level 3, both
  // empty: 6 goes, 2 drops to level 2, the directory keeps its size; then
  // 2 against 0 at level 2 stops (block 0 holds a name).
  make(false, 8);
  for (int b = 0; b < 8; b++)
    f->putBlock(b, 3);
  f->putName(0, nameWithHash(0, 3), 10);
  f->putName(4, nameWithHash(4, 3), 11);
  DirOp op(f.get());
  ASSERT_EQ(op.compactDir(6), E_OK);
  op.releaseAll();
  EXPECT_FALSE(f->mapped(6));
  EXPECT_EQ(levelOf(2), 2);
  EXPECT_EQ(f->lastDataBlock(), 7);
  EXPECT_EQ(f->fileSize(), 8 * 4096);
  EXPECT_EQ(f->heldBlocks(), 0);
  EXPECT_EQ(bucketOf(nameWithHash(6, 3)), 2);

  // Blocks 3 and 7 empty at level 3: 7 goes, the file shrinks to 7 blocks;
  // with block 6 a hole it goes too, down to block 5.
  make(false, 8);
  for (int b = 0; b < 8; b++)
    f->putBlock(b, 3);
  f->putName(1, nameWithHash(1, 3), 12);
  f->putName(5, nameWithHash(5, 3), 13);
  f->makeHole(6);
  {
    DirOp op2(f.get());
    ASSERT_EQ(op2.compactDir(7), E_OK);
    op2.releaseAll();
  }
  EXPECT_FALSE(f->mapped(7));
  EXPECT_EQ(levelOf(3), 2);
  EXPECT_EQ(f->lastDataBlock(), 5);
  EXPECT_EQ(f->fileSize(), 6 * 4096);
  // A flush of the directory holds the flag while it counts on the size.
  EXPECT_EQ(f->shrinksWithoutFlushFlag, 0);
  EXPECT_EQ(f->flushFlagHeld, 0);

  // Level 0, a deeper buddy, a shallower buddy, a full buddy.
  struct Case
  {
    int levelB, levelBuddy;
    bool buddyFull;
    Errno want;
    bool merged;
  } cases[] = {
      {0, 0, false, E_OK, false},
      {1, 2, false, E_OK, false},
      {2, 1, false, E_VALIDATE, false},
      {1, 1, true, E_OK, false},
      {1, 1, false, E_OK, true},
  };
  for (const Case &c : cases)
  {
    // Block 1 and its buddy (0 at level 1, 3 at level 2).
    make(false, 8);
    int64_t buddy = c.levelB == 0 ? 0 : 1 ^ (1 << (c.levelB - 1));
    f->putBlock(0, buddy == 0 ? c.levelBuddy : c.levelB);
    f->putBlock(1, c.levelB);
    if (buddy != 0)
      f->putBlock(buddy, c.levelBuddy);
    if (c.buddyFull)
      f->putName(buddy, "someone", 14);
    DirOp op3(f.get());
    EXPECT_EQ(op3.compactDir(1), c.want) << c.levelB << "/" << c.levelBuddy;
    op3.releaseAll();
    EXPECT_EQ(f->mapped(1), !c.merged) << c.levelB << "/" << c.levelBuddy;
    if (c.merged)
    {
      EXPECT_EQ(levelOf(0), 0);
      EXPECT_EQ(f->lastDataBlock(), 0);
      EXPECT_EQ(f->fileSize(), 4096);
      EXPECT_EQ(f->shrinksWithoutFlushFlag, 0);
    }
  }
}

TEST_F(DirUpdateTest, MergeWaitsForTheWholeRangeBeforeAnyChange)
{
  // The dead block is taken under the flush flag, where no block's own
  // range may be waited for: without the directory's whole range the
  // merge answers 240 before it changes anything, and with it merges.
  make(false, 8);
  for (int b = 0; b < 8; b++)
    f->putBlock(b, 3);
  f->putName(0, nameWithHash(0, 3), 10);
  f->putName(4, nameWithHash(4, 3), 11);
  f->rangeAnswer = 240;
  DirOp op(f.get());
  EXPECT_EQ(op.compactDir(6), 240);
  op.releaseAll();
  EXPECT_TRUE(f->mapped(6));
  EXPECT_EQ(levelOf(2), 3);
  EXPECT_EQ(levelOf(6), 3);
  EXPECT_EQ(f->heldBlocks(), 0);
  EXPECT_EQ(f->flushFlagHeld, 0);
  f->rangeAnswer = E_OK;
  EXPECT_EQ(op.compactDir(6), E_OK);
  op.releaseAll();
  EXPECT_FALSE(f->mapped(6));
  EXPECT_EQ(levelOf(2), 2);
}

// ------------------------------------------------------------------ orphans

struct Orphan : DirOrphan
{
  FileUID id;
  uint32_t fileMode = 0x8000;
  int links = 0;
  Errno readErr = E_OK;
  DirFile *dirP = nullptr;
  FileUID uid() const override { return id; }
  uint32_t mode() const override { return fileMode; }
  Errno readInode() override { return readErr; }
  void setLinks(int n) override { links = n; }
  DirFile *directory() override { return dirP; }
};

TEST_F(DirUpdateTest, OrphansAreEnteredUnderTheirInodeNumber)
{
  make(false, 8);
  f->mkdir(8, parentDir());
  FileUID lostFound = f->uid();
  size_t records = f->logged.size();

  // A plain file: the name 4711, link count 1, no log record.
  Orphan plain;
  plain.id.inodeNum = 4711;
  plain.id.gen = Be32(0x00014711);
  {
    DirOp op(f.get());
    ASSERT_EQ(op.insertOrphan(&plain, lostFound), E_OK);
    op.releaseAll();
  }
  EXPECT_EQ(plain.links, 1);
  FileUID u;
  ASSERT_EQ(find("4711", &u), E_OK);
  EXPECT_EQ(u.inodeNum, 4711);
  EXPECT_EQ(f->logged.size(), records);
  EXPECT_EQ(checkOf(f->live(0)), 0);
  // The same number again: the name exists.
  {
    DirOp op(f.get());
    EXPECT_EQ(op.insertOrphan(&plain, lostFound), E_EXIST);
    op.releaseAll();
  }

  // A directory: its ".." names lost+found afterwards, which gains a link.
  std::string orphanPath = path + "-orphan";
  {
    DirFileOnDisk od(orphanPath, false, 8);
    FileUID gone;
    gone.inodeNum = 999;
    od.mkdir(1, gone);
    Orphan dirOrphan;
    dirOrphan.id.inodeNum = 4712;
    dirOrphan.fileMode = 0x4000;
    dirOrphan.dirP = &od;
    int linksBefore = f->links;
    {
      DirOp op(f.get());
      ASSERT_EQ(op.insertOrphan(&dirOrphan, lostFound), E_OK);
      op.releaseAll();
    }
    EXPECT_EQ(f->links, linksBefore + 1);
    EXPECT_EQ(dirOrphan.links, 0);
    DirOp oop(&od);
    int needed = od.lock;
    ASSERT_EQ(oop.lookupDirEntry("..", foldName(".."), 0, &u, &needed, nullptr), E_OK);
    EXPECT_EQ(u.inodeNum, lostFound.inodeNum);
    ASSERT_EQ(find("4712", &u), E_OK);
    EXPECT_EQ(u.inodeNum, 4712);
  }
  unlink(orphanPath.c_str());

  // An inode number the entry form cannot hold, and a failing inode read.
  Orphan big;
  big.id.inodeNum = 0x10000000;
  Orphan unreadable;
  unreadable.id.inodeNum = 4713;
  unreadable.readErr = E_IO;
  DirOp op(f.get());
  EXPECT_EQ(op.insertOrphan(&big, lostFound), E_INVAL);
  EXPECT_EQ(op.insertOrphan(&unreadable, lostFound), E_IO);
  op.releaseAll();
  EXPECT_EQ(find("4713"), E_NOENT);
}

// Far more orphans than one block holds: the blocks split as for any
// insert, the whole range taken when the growth asks for it, and every
// orphan is found afterwards in sound blocks.  A range that cannot be
// taken fails that orphan alone.
TEST_F(DirUpdateTest, OrphansGrowTheirDirectoryPastAFullBlock)
{
  make(false, 8);
  f->mkdir(8, parentDir());
  FileUID lostFound = f->uid();
  f->rangeAnswer = 240;  // the check holds the directory, not its range
  const int count = 400;
  for (int i = 0; i < count; i++)
  {
    Orphan o;
    o.id.inodeNum = 5000 + i;
    o.id.gen = Be32(0x00020000u + static_cast<uint32_t>(i));
    DirOp op(f.get());
    ASSERT_EQ(op.insertOrphan(&o, lostFound), E_OK) << "orphan " << o.id.inodeNum;
    op.releaseAll();
    EXPECT_EQ(o.links, 1);
  }
  EXPECT_EQ(f->rangeLocks, 1);
  EXPECT_GT(f->lastDataBlock(), 0);
  EXPECT_EQ(f->heldBlocks(), 0);
  EXPECT_EQ(f->flushFlagHeld, 0);
  for (int64_t b = 0; b <= f->lastDataBlock(); b++)
  {
    if (f->mapped(b))
    {
      EXPECT_EQ(checkOf(f->live(b)), 0) << "block " << b;
    }
  }
  for (int i = 0; i < count; i++)
  {
    FileUID u;
    std::string name = std::to_string(5000 + i);
    ASSERT_EQ(find(name, &u), E_OK) << name;
    EXPECT_EQ(u.inodeNum, 5000 + i);
  }

  // A full directory whose range cannot be taken: the orphan is refused
  // with that error and nothing of it is entered.
  make(false, 8);
  f->mkdir(8, parentDir());
  f->rangeAnswer = 240;
  f->lockRangeAnswer = E_IO;
  Errno err = E_OK;
  int entered = 0;
  for (; entered < count && err == E_OK; entered++)
  {
    Orphan o;
    o.id.inodeNum = 5000 + entered;
    DirOp op(f.get());
    err = op.insertOrphan(&o, f->uid());
    op.releaseAll();
  }
  EXPECT_EQ(err, E_IO);
  EXPECT_EQ(find(std::to_string(5000 + entered - 1)), E_NOENT);
  EXPECT_EQ(f->heldBlocks(), 0);
  EXPECT_EQ(f->flushFlagHeld, 0);
}

// ------------------------------------------------------------------ listing

struct Listed
{
  std::string name;
  uint64_t offset;
  uint32_t inodeNum;
};

// Takes at most `room` entries per call; the merged image comes from a
// plain buffer.
struct Lister : DirFiller
{
  int room = 0;
  std::vector<Listed> got;
  std::vector<char> buf;
  int scratchCalls = 0;
  int fill(const char *nameP, int nameLen, uint64_t offset, uint32_t inodeNum, uint32_t, uint32_t) override
  {
    if (static_cast<int>(got.size()) >= room)
      return -1;
    got.push_back({std::string(nameP, static_cast<size_t>(nameLen)), offset, inodeNum});
    return 0;
  }
  char *scratch(int bytes) override
  {
    scratchCalls++;
    buf.assign(static_cast<size_t>(bytes), 'x');
    return buf.data();
  }
};

class DirReadTest : public DirUpdateTest
{
 public:
  int scratchCalls = 0;
  // One listing call from *offP: its entries appended to *allP.
  Errno listCall(uint64_t *offP, int room, std::vector<Listed> *allP)
  {
    DirOp op(f.get());
    Lister l;
    l.room = room;
    int needed = f->lock;
    Errno err = op.readDir(&l, offP, &needed);
    op.releaseAll();
    EXPECT_EQ(f->heldBlocks(), 0);
    scratchCalls += l.scratchCalls;
    allP->insert(allP->end(), l.got.begin(), l.got.end());
    return err;
  }
  // Calls of `room` entries from `off` to the end.
  std::vector<Listed> listFrom(uint64_t off, int room)
  {
    std::vector<Listed> all;
    for (int calls = 0; off != DirReadEnd && calls < 100000; calls++)
    {
      Errno err = listCall(&off, room, &all);
      EXPECT_EQ(err, E_OK);
      if (err != E_OK)
        break;
    }
    EXPECT_EQ(off, DirReadEnd);
    return all;
  }
  static std::map<std::string, int> counts(const std::vector<Listed> &v)
  {
    std::map<std::string, int> c;
    for (const Listed &e : v)
      c[e.name]++;
    return c;
  }
  // A directory of n names made by the update protocol (splits as they
  // come); the names in `names`.
  void fill(int n, std::vector<std::string> *names, int first = 0)
  {
    for (int i = first; i < first + n; i++)
    {
      names->push_back("file-" + std::to_string(i));
      ASSERT_EQ(insert(names->back(), 100 + i), E_OK);
    }
  }
};

TEST_F(DirReadTest, OffsetsDecodeToTheBlockLevelAndSlotTheyWereMadeOf)
{
  make(false, 8);
  const DirLayout &dl = f->dl;
  struct Case
  {
    uint64_t block;
    int level, maxLevel, slot;
  } cases[] = {
      {0, 0, 8, 0},  {0, 0, 8, 5},   {0, 3, 8, 7},   {1, 1, 8, 2},  {5, 3, 8, 100},
      {6, 3, 8, 3},  {255, 8, 8, 9}, {1, 8, 8, 0},   {3, 2, 3, 1},  {0, 0, 0, 4},
      {256, 9, 8, 0}, {300, 9, 8, 17}, {8, 4, 3, 2},  {1, 1, 0, 6},
  };
  for (const Case &c : cases)
  {
    uint64_t off = dl.readdirOffset(c.block, c.level, c.maxLevel, c.slot);
    EXPECT_EQ(dl.doff2hlev(off, c.maxLevel), c.level) << c.block << "/" << c.level;
    EXPECT_EQ(dl.doff2block(off, c.maxLevel), c.block) << c.block << "/" << c.level;
    EXPECT_EQ(dl.doff2slot(off, c.maxLevel), c.slot) << c.block << "/" << c.level;
  }
  // 0 and 1 are the start of the directory.
  for (uint64_t off : {0ull, 1ull})
  {
    EXPECT_EQ(dl.doff2hlev(off, 8), 0);
    EXPECT_EQ(dl.doff2block(off, 8), 0u);
    EXPECT_EQ(dl.doff2slot(off, 8), static_cast<int>(off) - 2);
  }
}

TEST_F(DirReadTest, EveryNameOnceInOffsetOrderAndEveryOffsetResumesTheRest)
{
  make(false, 8);
  f->mkdir(8, parentDir());
  std::vector<std::string> names;
  fill(2000, &names);
  ASSERT_GT(f->lastDataBlock(), 7);
  std::vector<Listed> all = listFrom(0, 7);
  ASSERT_EQ(all.size(), names.size() + 2);
  EXPECT_EQ(all[0].name, ".");
  EXPECT_EQ(all[0].inodeNum, static_cast<uint32_t>(f->uid().inodeNum));
  std::map<std::string, int> c = counts(all);
  EXPECT_EQ(c[".."], 1);
  for (const std::string &n : names)
    EXPECT_EQ(c[n], 1) << n;
  for (size_t i = 1; i < all.size(); i++)
    ASSERT_LT(all[i - 1].offset, all[i].offset) << i;
  // Offset 1 starts the directory as 0 does; any handed-out offset gives
  // exactly the entries after it.
  std::vector<Listed> again = listFrom(1, 1000);
  ASSERT_EQ(again.size(), all.size());
  for (size_t i : {size_t(0), size_t(1), size_t(2), size_t(77), size_t(999), size_t(1500), all.size() - 1})
  {
    std::vector<Listed> rest = listFrom(all[i].offset, 13);
    ASSERT_EQ(rest.size(), all.size() - i - 1) << i;
    for (size_t k = 0; k < rest.size(); k++)
      EXPECT_EQ(rest[k].name, all[i + 1 + k].name) << i << "+" << k;
  }
  EXPECT_EQ(scratchCalls, 0);
}

TEST_F(DirReadTest, AListingGoesOnOverSplitsAndRemovesBetweenCalls)
{
  // Splits: 40 entries in, 1,500 names more split every block; each
  // name that was there before comes exactly once, from merged images.
  make(false, 8);
  f->mkdir(8, parentDir());
  std::vector<std::string> before;
  fill(300, &before);
  const int64_t lastBefore = f->lastDataBlock();
  uint64_t off = 0;
  std::vector<Listed> all;
  ASSERT_EQ(listCall(&off, 40, &all), E_OK);
  std::vector<std::string> later;
  fill(1500, &later, 300);
  ASSERT_GT(f->lastDataBlock(), lastBefore);
  std::vector<Listed> rest = listFrom(off, 9);
  all.insert(all.end(), rest.begin(), rest.end());
  std::map<std::string, int> c = counts(all);
  for (const std::string &n : before)
    EXPECT_EQ(c[n], 1) << n;
  for (const auto &[n, k] : c)
    EXPECT_EQ(k, 1) << n;
  EXPECT_GT(scratchCalls, 0);

  // Removes: a name removed before it is listed is not listed, and no
  // other name goes missing.
  make(false, 8);
  f->mkdir(8, parentDir());
  before.clear();
  fill(1000, &before);
  off = 0;
  all.clear();
  ASSERT_EQ(listCall(&off, 300, &all), E_OK);
  std::set<std::string> removed;
  for (size_t i = 0; i < before.size(); i += 3)
  {
    ASSERT_EQ(remove(before[i]), E_OK);
    removed.insert(before[i]);
  }
  std::set<std::string> listedFirst;
  for (const Listed &e : all)
    listedFirst.insert(e.name);
  rest = listFrom(off, 11);
  all.insert(all.end(), rest.begin(), rest.end());
  c = counts(all);
  for (const std::string &n : before)
    EXPECT_EQ(c[n], removed.count(n) != 0 && listedFirst.count(n) == 0 ? 0 : 1) << n;
}

TEST_F(DirReadTest, AnOffsetIntoABlockMergedSinceListsOnlyWhatComesAfterIt)
{
  // Blocks 0-7 at level 3 (positions 0-7 are blocks 0 4 2 6 1 5 3 7);
  // block 6 holds three names, blocks 1 and 5 others.  The listing stops
  // after the first name of block 6; then 2 and 6 are emptied and merged
  // (2 now level 2), and names of positions 2 and 3 land in 2: those of
  // position 2 lie before the offset.
  make(false, 8);
  for (int b = 0; b < 8; b++)
    f->putBlock(b, 3);
  std::set<std::string> used;
  auto put = [&](int64_t b, uint32_t inodeNum) {
    std::string n = nameWithHash(static_cast<uint32_t>(b), 3, used);
    used.insert(n);
    f->putName(b, n, inodeNum);
    return n;
  };
  std::vector<std::string> in6 = {put(6, 20), put(6, 21), put(6, 22)};
  std::vector<std::string> after = {put(1, 23), put(1, 24), put(5, 25)};
  uint64_t off = 0;
  std::vector<Listed> all;
  ASSERT_EQ(listCall(&off, 3, &all), E_OK);
  ASSERT_EQ(all.size(), 3u);
  ASSERT_EQ(all[2].name, in6[0]);
  ASSERT_EQ(f->dl.doff2block(off, 8), 6u);
  for (const std::string &n : in6)
    ASSERT_EQ(remove(n), E_OK);
  {
    DirOp op(f.get());
    ASSERT_EQ(op.compactDir(6), E_OK);
    op.releaseAll();
  }
  ASSERT_FALSE(f->mapped(6));
  ASSERT_EQ(levelOf(2), 2);
  std::vector<std::string> early;
  for (int i = 0; i < 10; i++)
  {
    early.push_back(nameWithHash(2, 3, used));
    used.insert(early.back());
    ASSERT_EQ(insert(early.back(), 40 + i), E_OK);
  }
  std::string late = nameWithHash(6, 3, used);
  ASSERT_EQ(insert(late, 50), E_OK);
  std::vector<Listed> rest = listFrom(off, 1);
  all.insert(all.end(), rest.begin(), rest.end());
  std::map<std::string, int> c = counts(all);
  for (const auto &[n, k] : c)
    EXPECT_EQ(k, 1) << n;
  for (const std::string &n : after)
    EXPECT_EQ(c[n], 1) << n;
  for (const std::string &n : early)
    EXPECT_EQ(c[n], 0) << n;
  for (const std::string &n : in6)
    EXPECT_EQ(c[n], n == in6[0] ? 1 : 0) << n;
}

TEST_F(DirReadTest, BadOffsetsAndDamagedDirectoriesAreErrorsNotCrashes)
{
  make(false, 8);
  f->mkdir(8, parentDir());
  std::vector<std::string> names;
  fill(50, &names);
  const DirLayout &dl = f->dl;
  struct Case
  {
    uint64_t off;
    Errno want;
    size_t entries;
  } cases[] = {
      {2, E_INVAL, 0},
      {300, E_INVAL, 0},
      {dl.readdirOffset(0, 0, 8, 0) - 2, E_INVAL, 0},
      {dl.readdirOffset(0, 0, 8, 0) - 1, E_INVAL, 0},
      {DirReadEnd + 1, E_INVAL, 0},
      {1ull << 40, E_INVAL, 0},
      {DirReadEnd, E_OK, 0},
      {DirReadEnd - 5, E_OK, 0},
      // Made at level 8 of a one-block directory: the names of the
      // positions from block 5's on.
      {dl.readdirOffset(5, 8, 8, 0), E_OK, 0xFFFF},
  };
  for (const Case &c : cases)
  {
    uint64_t off = c.off;
    std::vector<Listed> got;
    Errno err = listCall(&off, 10000, &got);
    EXPECT_EQ(err, c.want) << c.off;
    if (c.entries != 0xFFFF)
      EXPECT_EQ(got.size(), c.entries) << c.off;
    else
      EXPECT_LT(got.size(), names.size() + 1);
    if (err == E_OK)
      EXPECT_EQ(off, DirReadEnd) << c.off;
    else
      EXPECT_EQ(off, c.off);
  }
  // No room for the first entry: nothing taken, the offset unchanged.
  uint64_t off = 0;
  std::vector<Listed> got;
  EXPECT_EQ(listCall(&off, 0, &got), E_OK);
  EXPECT_EQ(off, 0u);
  EXPECT_TRUE(got.empty());

  // Block 0 a hole, a block deeper than the directory's maximum level,
  // a block missing between two of level 1: 214 with an error-log entry.
  for (int shape = 0; shape < 3; shape++)
  {
    make(false, 8);
    if (shape == 0)
    {
      f->putBlock(0, 1);
      f->putBlock(1, 1);
      f->makeHole(0);
    }
    else if (shape == 1)
      f->putBlock(0, 9);
    else
    {
      f->putBlock(0, 1);
      f->putBlock(2, 2);
    }
    updateLogLines.clear();
    off = 0;
    got.clear();
    EXPECT_EQ(listCall(&off, 100, &got), E_VALIDATE) << shape;
    EXPECT_GE(dirLogEntries(), 1) << shape;
  }
}

}  // namespace
