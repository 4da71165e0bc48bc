// The namespace operations on a small file system formatted on two
// file-backed disks with the recovery log open: the tree they leave (the
// entries, the link counts, the errors of each kind of bad request), and,
// after a child stopped at each of their kill points, the tree the log's
// replay leaves on disk: every directory block passing its check and
// every link count equal to the entries naming the file.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "qx/fs/acl-vfs/tests/aclBuilder.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/tests/diskFlushLog.h"
#include "qx/fs/tests/namespaceFixture.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/stripe/SGServices.h"

namespace {

TEST_F(NamespaceOps, MkdirMakesADirectoryWithTwoLinksAndTheParentGainsOne)
{
  const FileUID root = rootId();
  const int rootLinks = nlinkOf(root);
  FileUID a = mkdir(root, "a");
  ASSERT_GT(a.inodeNum, 3);
  FileUID found = lookup(root, "a");
  EXPECT_EQ(found.inodeNum, a.inodeNum);
  EXPECT_EQ(nlinkOf(a), 2);
  EXPECT_EQ(nlinkOf(root), rootLinks + 1);
  FileUID up = lookup(a, "..");
  EXPECT_EQ(up.inodeNum, 3);
  lookup(a, ".", E_NOENT);
  FileUID b = mkdir(a, "b");
  EXPECT_EQ(lookup(a, "b").inodeNum, b.inodeNum);
  EXPECT_EQ(nlinkOf(a), 3);
}

// A new directory's first block (a replica on each disk) stays in the
// cache under the bracket of the mkdir's records: the mkdir writes
// nothing.  The block's write, when the directory is written back, comes
// after the log's force through those records (whose replay builds the
// block whatever the disks hold) and is fresh: no flush of its own,
// before or after it, counted for the next flush as file data is.  The
// write of the directory's inode behind flushes both disks first.  (Each
// mkdir wrote its first block itself, and before that flushed the disks
// before and after each replica.)
TEST_F(NamespaceOps, ADirectorysFirstBlockWaitsForTheLogAndNoFlushAndIsDurableBeforeWhatNamesIt)
{
  const FileUID root = rootId();
  (void)mkdir(root, "warm");
  ASSERT_EQ(lf->force(lf->getLastLsn()), E_OK);
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  DiskFlushLog rec(d.sg->getDisk(0)->getSched(), d.sg->getDisk(1)->getSched());
  // The directory's data written back, as a file cleaner does.
  auto writeBack = [&](const FileUID &id) {
    FSOperation op;
    OpenFile *ofP = lockInodeNumber(op, id.inodeNum);
    ASSERT_NE(ofP, nullptr);
    EXPECT_EQ(ofP->metadata.flushFile(FLUSH_DATA_ONLY, WholeFileRange, nullptr, nullptr, nullptr), E_OK);
    op.relAllLocks();
  };
  // What the write-back showed: the log's write (nothing written before
  // it to flush), then one write of each replica and no flush from the
  // first of them on.
  auto expectForcedThenFresh = [&](const std::string &seen) {
    const size_t point = seen.find('P');
    ASSERT_NE(point, std::string::npos) << seen;
    EXPECT_EQ(seen.substr(0, point).find('W'), std::string::npos) << seen;
    const size_t first = seen.find('W', point);
    ASSERT_NE(first, std::string::npos) << seen;
    const std::string writes = seen.substr(first);
    EXPECT_EQ(writes == "W1 W2 " || writes == "W2 W1 ", true) << seen;
  };
  const FileUID a = mkdir(root, "a");
  ASSERT_GT(a.inodeNum, 3);
  EXPECT_EQ(rec.take(), "") << "the mkdir's writes and flushes";
  writeBack(a);
  expectForcedThenFresh(rec.take());
  // A second directory's inode written behind without the log (the write
  // that waits only for the data before it): its first block, written
  // back, is flushed first too.
  const FileUID b = mkdir(root, "b");
  ASSERT_EQ(rec.take(), "");
  writeBack(b);
  expectForcedThenFresh(rec.take());
  ASSERT_TRUE(writeInodeBehind(b.inodeNum));
  const std::string inode = rec.take();
  const size_t inodeWrite = inode.find('B');
  ASSERT_NE(inodeWrite, std::string::npos) << inode;
  EXPECT_NE(inode.substr(0, inodeWrite).find("F1 "), std::string::npos) << inode;
  EXPECT_NE(inode.substr(0, inodeWrite).find("F2 "), std::string::npos) << inode;
  EXPECT_EQ(lookup(a, "..").inodeNum, 3);
  EXPECT_EQ(lookup(b, "..").inodeNum, 3);
}

// A directory's growth moves its full block and a new one to fresh space
// that only the directory's block map names: both are written without a
// flush of their own (each replica counted for the next flush), and the
// log's force of the growth's records, like the directory's inode written
// behind, flushes both disks before its own write.  (Each growth flushed
// the disks before and after each replica of both blocks.)
TEST_F(NamespaceOps, ADirectorysGrownBlocksWaitForNoFlushAndAreDurableBeforeWhatNamesThem)
{
  stockInstances(16);
  const FileUID root = rootId();
  const FileUID g = mkdir(root, "g");
  const FileUID s = symlink(root, "s");
  ASSERT_EQ(lf->force(lf->getLastLsn()), E_OK);
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  // The directory's blocks (a last fragment grown a subblock at a time
  // is no growth by blocks).
  auto blocks = [&] {
    FSOperation op;
    OpenFile *ofP = lockInodeNumber(op, g.inodeNum);
    const int64_t bytes = ofP != nullptr ? ofP->metadata.getFileSize() : -1;
    op.relAllLocks();
    return (bytes + kBlock - 1) / kBlock;
  };
  DiskFlushLog rec(d.sg->getDisk(0)->getSched(), d.sg->getDisk(1)->getSched());
  int next = 0;
  // Links added until one grows the directory by a block: what its disks
  // saw.
  auto growOnce = [&] {
    const int64_t before = blocks();
    for (; next < 5000; next++)
    {
      const std::string name = "link-with-a-long-name-" + std::to_string(next);
      (void)rec.take();
      EXPECT_EQ(PVXLinkFile(d.sg, g, name.c_str(), s, nullptr, nullptr, 0), E_OK) << name;
      const std::string seen = rec.take();
      if (blocks() > before)
      {
        next++;
        return seen.empty() ? std::string("(nothing)") : seen;
      }
    }
    return std::string();
  };
  // The growth's writes: the fresh replicas of the two blocks, and none
  // of them a flush point.
  auto freshWrites = [](const std::string &seen) {
    size_t n = 0;
    for (size_t at = seen.find('W'); at != std::string::npos; at = seen.find('W', at + 1))
      n++;
    return n;
  };
  std::string grew = growOnce();
  ASSERT_FALSE(grew.empty()) << "the directory never grew";
  EXPECT_GE(freshWrites(grew), 4u) << grew;
  // The directory's inode written behind without the log: both disks
  // flushed before it.
  ASSERT_TRUE(writeInodeBehind(g.inodeNum));
  const std::string inode = rec.take();
  const size_t inodeWrite = inode.find('B');
  ASSERT_NE(inodeWrite, std::string::npos) << inode;
  EXPECT_NE(inode.substr(0, inodeWrite).find("F1 "), std::string::npos) << inode;
  EXPECT_NE(inode.substr(0, inodeWrite).find("F2 "), std::string::npos) << inode;
  // The next growth: the force of its records flushes both disks before
  // the log's own write.
  grew = growOnce();
  ASSERT_FALSE(grew.empty()) << "the directory never grew again";
  EXPECT_GE(freshWrites(grew), 4u) << grew;
  ASSERT_EQ(lf->force(lf->getLastLsn()), E_OK);
  const std::string forced = rec.take();
  const size_t point = forced.find('P');
  ASSERT_NE(point, std::string::npos) << forced;
  EXPECT_NE(forced.substr(0, point).find("F1 "), std::string::npos) << forced;
  EXPECT_NE(forced.substr(0, point).find("F2 "), std::string::npos) << forced;
  // Every name is there after the growth.
  EXPECT_EQ(lookup(g, "link-with-a-long-name-0").inodeNum, s.inodeNum);
  EXPECT_EQ(lookup(g, "..").inodeNum, 3);
}

TEST_F(NamespaceOps, LinkAndSymlinkAddNamesWithTheirLinkCounts)
{
  const FileUID root = rootId();
  FileUID a = mkdir(root, "a");
  FileUID s;
  ASSERT_EQ(PVXSymlink(d.sg, root, "s", "a/target", &s, nullptr, nullptr, 0), E_OK);
  ASSERT_GT(s.inodeNum, 3);
  EXPECT_EQ(lookup(root, "s").inodeNum, s.inodeNum);
  EXPECT_EQ(nlinkOf(s), 1);
  ASSERT_EQ(PVXLinkFile(d.sg, a, "t", s, nullptr, nullptr, 0), E_OK);
  EXPECT_EQ(lookup(a, "t").inodeNum, s.inodeNum);
  EXPECT_EQ(nlinkOf(s), 2);
  FileUID e;
  ASSERT_EQ(PVXSymlink(d.sg, a, "empty", "", &e, nullptr, nullptr, 0), E_OK);
  EXPECT_EQ(lookup(a, "empty").inodeNum, e.inodeNum);
}

TEST_F(NamespaceOps, RmdirAndRemoveTakeNamesOutWithTheirLinkCounts)
{
  stockInstances(16);
  const FileUID root = rootId();
  const int rootLinks = nlinkOf(root);
  FileUID a = mkdir(root, "a");
  FileUID s = symlink(a, "s");
  ASSERT_EQ(PVXLinkFile(d.sg, root, "t", s, nullptr, nullptr, 0), E_OK);
  EXPECT_EQ(rmdir(root, "a", a.inodeNum), E_EXIST);
  EXPECT_EQ(remove(a, "s", s.inodeNum), E_OK);
  lookup(a, "s", E_NOENT);
  EXPECT_EQ(nlinkOf(s), 1);
  EXPECT_EQ(rmdir(root, "a", a.inodeNum), E_OK);
  lookup(root, "a", E_NOENT);
  EXPECT_EQ(nlinkOf(root), rootLinks);
  EXPECT_EQ(remove(root, "t", s.inodeNum), E_OK);
  lookup(root, "t", E_NOENT);
}

// The inodes the map holds as to be deleted.
std::set<int32_t> nsOpsToBeDeleted(StripeGroup *sgP)
{
  std::set<int32_t> out;
  int32_t ino = -1;
  FatBit state = 0;
  for (;;)
  {
    EXPECT_EQ(sgP->fsP->inodeMapP->findNextToBeDeleted(&ino, &state), E_OK);
    if (ino == -1)
      return out;
    if (state == static_cast<FatBit>(ToBeDeletedBit))
      out.insert(ino);
  }
}

// The last name of a file somebody holds open goes at once; the file
// stays, marked to be destroyed, until its last instance is closed.
TEST_F(NamespaceOps, TheLastNameOfAnOpenFileGoesAndTheFileWithItsLastClose)
{
  stockInstances(8);
  const FileUID root = rootId();
  FileUID s = symlink(root, "s");
  FSOperation op;
  OpenInstance *oiP = nullptr;
  ASSERT_EQ(op.createOpenInstance(&oiP, d.sg, FileUID::anyGeneration(s.inodeNum, 0, s.filesetId), 1, lm_ro, 0,
                                  oiOpenFile, nullptr, 0x1000000, 0, 0),
            E_OK);
  op.relFileLock();
  op.fsOfP = nullptr;
  OpenFile *ofP = oiP->ofP.get();
  EXPECT_EQ(remove(root, "s", s.inodeNum), E_OK);
  lookup(root, "s", E_NOENT);
  EXPECT_EQ(ofP->destroyOnLastClose, 1);
  EXPECT_EQ(nsOpsToBeDeleted(d.sg).count(s.inodeNum), 1u) << "marked, not yet destroyed";
  EXPECT_EQ(oiP->closeInst(0, 0), E_OK);
  EXPECT_EQ(oiP->deleteOpenInstance(), E_OK);
  EXPECT_EQ(nsOpsToBeDeleted(d.sg).count(s.inodeNum), 0u) << "destroyed with the last close";
}

// The cached inode's link count set as if the disk held it.
void setCachedNlink(StripeGroup *sgP, const FileUID &id, int n)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(op.createLockedFile(sgP, id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
  ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0x02, nullptr), E_OK);
  ofP->metadata.inode.nlink = static_cast<uint16_t>(n);
  op.relAllLocks();
}

// No inode the map handed out is left being created.
void expectNoInodeBeingCreated(StripeGroup *sgP, const char *what)
{
  int32_t ino = -1;
  FatBit state = 0;
  SGInodeMap *mapP = sgP->fsP->inodeMapP;
  for (;;)
  {
    ASSERT_EQ(mapP->findNextToBeDeleted(&ino, &state), E_OK);
    if (ino == -1)
      return;
    EXPECT_NE(state, static_cast<FatBit>(BeingCreatedBit)) << what << ": inode " << ino;
  }
}

// Every refusal of a bad request, each before anything changes: the tree
// and the inode map stay as they were.
TEST_F(NamespaceOps, BadRequestsAreRefusedWithTheirCodes)
{
  stockInstances(32);
  const FileUID root = rootId();
  FileUID a = mkdir(root, "a");
  FileUID s = symlink(root, "s");
  FileUID f = symlink(a, "f");
  (void)mkdir(a, "b");
  FileUID snap = root;
  snap.snapId = 1;
  FileUID none = root;
  none.inodeNum = -1;
  FileUID otherSet = s;
  otherSet.filesetId = 5;
  const std::string longText(kBlock + 1, 'x');
  NamespaceOps *t = this;
  auto link = [t](const FileUID &dir, const char *name, const FileUID &file) {
    return PVXLinkFile(t->d.sg, dir, name, file, nullptr, nullptr, 0);
  };
  auto sym = [t](const FileUID &dir, const char *name, const char *text) {
    FileUID u;
    return PVXSymlink(t->d.sg, dir, name, text, &u, nullptr, nullptr, 0);
  };
  auto mk = [t](const FileUID &dir, const char *name) {
    FileUID u;
    return PVXMkdir(t->d.sg, dir, name, 1, 040755, 022, nullptr, &u, nullptr, nullptr, 0);
  };
  struct Case
  {
    const char *what;
    std::function<Errno()> call;
    Errno want;
  };
  const Case cases[] = {
    {"link to a directory", [&] { return link(root, "l", a); }, KovaErrno(EPERM)},
    {"mkdir of an existing name", [&] { return mk(root, "a"); }, E_EXIST},
    {"symlink onto an existing name", [&] { return sym(root, "a", "x"); }, E_EXIST},
    {"link onto an existing name", [&] { return link(root, "a", s); }, E_EXIST},
    {"link across filesets", [&] { return link(root, "l", otherSet); }, KovaErrno(EXDEV)},
    {"mkdir in a snapshot", [&] { return mk(snap, "n"); }, E_SNAPSHOT_CHANGE},
    {"link in a snapshot", [&] { return link(snap, "n", s); }, E_SNAPSHOT_CHANGE},
    {"symlink in a snapshot", [&] { return sym(snap, "n", "x"); }, E_SNAPSHOT_CHANGE},
    {"rmdir in a snapshot", [&] { return t->rmdir(snap, "a", a.inodeNum); }, E_SNAPSHOT_CHANGE},
    {"remove in a snapshot", [&] { return t->remove(snap, "s", s.inodeNum); }, E_SNAPSHOT_CHANGE},
    {"mkdir in no directory", [&] { return mk(none, "n"); }, E_INVAL},
    {"link of no file", [&] { return link(root, "n", none); }, E_INVAL},
    {"symlink in no directory", [&] { return sym(none, "n", "x"); }, E_INVAL},
    {"rmdir of no inode", [&] { return t->rmdir(root, "a", -1); }, E_INVAL},
    {"remove of no inode", [&] { return t->remove(root, "s", -1); }, E_INVAL},
    {"rmdir of a directory that is not empty", [&] { return t->rmdir(root, "a", a.inodeNum); }, E_EXIST},
    {"remove of a directory", [&] { return t->remove(root, "a", a.inodeNum); }, KovaErrno(EPERM)},
    {"remove of a quota file",
     [&] {
       const int32_t saved = t->d.sg->sgDesc.groupQFInode;
       t->d.sg->sgDesc.groupQFInode = s.inodeNum;
       const Errno e = t->remove(root, "s", s.inodeNum);
       t->d.sg->sgDesc.groupQFInode = saved;
       return e;
     },
     KovaErrno(EPERM)},
    {"rmdir of a file", [&] { return t->rmdir(a, "f", f.inodeNum); }, KovaErrno(ENOTDIR)},
    {"remove of a name not there", [&] { return t->remove(root, "nothing", s.inodeNum); }, E_NOENT},
    {"mkdir in a file", [&] { return mk(s, "n"); }, KovaErrno(ENOTDIR)},
    {"symlink text longer than a block", [&] { return sym(root, "n", longText.c_str()); },
     KovaErrno(ENAMETOOLONG)},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(c.call(), c.want) << c.what;
    expectNoInodeBeingCreated(d.sg, c.what);
  }
  // Names no entry can have, refused at every entry point before any lock.
  const std::string tooLong(MAX_DIR_NAME + 1, 'n');
  const struct
  {
    const char *name;
    Errno want;
  } names[] = {{"", E_INVAL}, {".", E_INVAL}, {"..", E_INVAL}, {tooLong.c_str(), KovaErrno(ENAMETOOLONG)}};
  for (const auto &n : names)
  {
    EXPECT_EQ(mk(root, n.name), n.want) << "mkdir '" << n.name << "'";
    EXPECT_EQ(link(root, n.name, s), n.want) << "link '" << n.name << "'";
    EXPECT_EQ(sym(root, n.name, "x"), n.want) << "symlink '" << n.name << "'";
    EXPECT_EQ(t->rmdir(root, n.name, a.inodeNum), n.want) << "rmdir '" << n.name << "'";
    EXPECT_EQ(t->remove(root, n.name, s.inodeNum), n.want) << "remove '" << n.name << "'";
    EXPECT_EQ(PVXRename(d.sg, root, n.name, s.inodeNum, a, "r", -1, 0, nullptr), n.want) << "rename from '" << n.name << "'";
    EXPECT_EQ(PVXRename(d.sg, root, "s", s.inodeNum, a, n.name, -1, 0, nullptr), n.want) << "rename to '" << n.name << "'";
  }
  // Counts at their bound.
  ASSERT_NO_FATAL_FAILURE(setCachedNlink(d.sg, s, MAX_NLINK));
  EXPECT_EQ(link(a, "l", s), KovaErrno(EMLINK));
  ASSERT_NO_FATAL_FAILURE(setCachedNlink(d.sg, s, 1));
  ASSERT_NO_FATAL_FAILURE(setCachedNlink(d.sg, a, MAX_NLINK));
  EXPECT_EQ(mk(a, "n"), KovaErrno(EMLINK));
  expectNoInodeBeingCreated(d.sg, "mkdir under a full parent");
  ASSERT_NO_FATAL_FAILURE(setCachedNlink(d.sg, a, 3));
  // A symbolic link failed after its text was written: the inode goes
  // back and no name is entered.
  TriggerPoint::arm("PVXSymlinkFail", 1);
  EXPECT_EQ(sym(root, "failed", "some/text"), E_SYMLINK_FAIL);
  lookup(root, "failed", E_NOENT);
  expectNoInodeBeingCreated(d.sg, "failed symlink");
  // Nothing above changed a count.
  EXPECT_EQ(nlinkOf(s), 1);
  EXPECT_EQ(nlinkOf(a), 3);
}

// A link whose directory or file id carries no fileset (-1, not learnt by
// the asking node) takes it from the inode: in the root fileset such a
// link is made; known filesets that differ still answer EXDEV.
TEST_F(NamespaceOps, LinkTakesAnUnknownFilesetFromTheInode)
{
  stockInstances(32);
  const FileUID root = rootId();
  const FileUID s = symlink(root, "s");
  const struct
  {
    const char *name;
    int32_t dirSet, fileSet;
    Errno want;
  } cases[] = {
    {"d-1f0", -1, 0, E_OK},   {"d0f-1", 0, -1, E_OK},          {"d-1f-1", -1, -1, E_OK},
    {"d0f0", 0, 0, E_OK},     {"d-1f5", -1, 5, KovaErrno(EXDEV)}, {"d5f-1", 5, -1, KovaErrno(EXDEV)},
    {"d0f5", 0, 5, KovaErrno(EXDEV)},
  };
  int links = 1;
  for (const auto &c : cases)
  {
    FileUID dir = root, file = s;
    dir.filesetId = c.dirSet;
    file.filesetId = c.fileSet;
    EXPECT_EQ(PVXLinkFile(d.sg, dir, c.name, file, nullptr, nullptr, 0), c.want) << c.name;
    if (c.want == E_OK)
    {
      ++links;
      EXPECT_EQ(lookup(root, c.name).inodeNum, s.inodeNum) << c.name;
    }
    else
      lookup(root, c.name, E_NOENT);
    EXPECT_EQ(nlinkOf(s), links) << c.name;
  }
}

// A parent whose fileset the asking node has not learnt (-1): the new
// directory takes the parent's fileset from its inode, as a link, a
// symbolic link and a create do.  It kept -1 in its inode, and a rename
// of a directory out of it into one made by a node that knew answered
// EXDEV.
TEST_F(NamespaceOps, MkdirTakesAnUnknownFilesetFromTheParentsInode)
{
  stockInstances(16);
  FileUID unknownRoot = rootId();
  unknownRoot.filesetId = -1;
  const FileUID a = mkdir(unknownRoot, "a");
  EXPECT_EQ(a.filesetId, 0);
  {
    FSOperation op;
    OpenFile *ofP = lockInodeNumber(op, a.inodeNum);
    ASSERT_NE(ofP, nullptr);
    EXPECT_EQ(ofP->metadata.getFilesetId(), 0u);
    op.relAllLocks();
  }
  (void)mkdir(rootId(), "b");
  FileUID from = lookup(rootId(), "a"), to = lookup(rootId(), "b");
  (void)mkdir(from, "x");
  from.filesetId = to.filesetId = -1;
  EXPECT_EQ(rename(from, "x", to, "x"), E_OK);
  EXPECT_NE(lookup(to, "x").inodeNum, -1);
  lookup(from, "x", E_NOENT);
  EXPECT_EQ(nlinkOf(a), 2);
  EXPECT_EQ(nlinkOf(to), 3);
}

TEST_F(NamespaceOps, LostAndFoundIsCreatedOnceOwnedByRootAndFoundAfterwards)
{
  const FileUID root = rootId();
  FSOperation op;
  OpenFile *rootP = nullptr;
  ASSERT_EQ(op.createLockedFile(d.sg, root, 0, lm_xw, &rootP, nullptr, 0), E_OK);
  ASSERT_EQ(rootP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  const int rootLinks = static_cast<int>(rootP->metadata.getNlink());
  FileUID id;
  id.inodeNum = 0;
  ASSERT_EQ(findOrCreateLostAndFound(d.sg, 0, &op, &id), E_OK);
  ASSERT_GT(id.inodeNum, 3);
  // The parent locked again for the caller.
  ASSERT_NE(op.fsOfP, nullptr);
  EXPECT_EQ(op.fsOfP->getInodeNum(), 3u);
  EXPECT_EQ(static_cast<int>(op.fsOfP->metadata.getNlink()), rootLinks + 1);
  FileUID again;
  again.inodeNum = 0;
  EXPECT_EQ(findOrCreateLostAndFound(d.sg, 0, &op, &again), E_OK);
  EXPECT_EQ(again.inodeNum, id.inodeNum);
  FileUID expected;
  expected.inodeNum = id.inodeNum;
  EXPECT_EQ(findOrCreateLostAndFound(d.sg, 0, &op, &expected), E_OK);
  FileUID other;
  other.inodeNum = id.inodeNum + 1;
  EXPECT_EQ(findOrCreateLostAndFound(d.sg, 0, &op, &other), E_BADF);
  EXPECT_EQ(other.inodeNum, -1);
  EXPECT_EQ(other.filesetId, -1);
  op.relAllLocks();
  FSOperation lfOp;
  OpenFile *lfP = nullptr;
  ASSERT_EQ(lfOp.createLockedFile(d.sg, id, 0, lm_xw, &lfP, nullptr, 0), E_OK);
  ASSERT_EQ(lfP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  EXPECT_EQ(lfP->metadata.getMode() & 0177777, 040700u);
  EXPECT_EQ(lfP->metadata.getOwnerUid(), 0u);
  lfOp.relAllLocks();
  EXPECT_EQ(lookup(root, "lost+found").inodeNum, id.inodeNum);
}

// Renames of files and directories within and across directories, onto
// nothing, a file or an empty directory, with the counts after each; and
// what a rename refuses, changing nothing.
TEST_F(NamespaceOps, RenameMovesNamesAndDirectoriesWithTheirCounts)
{
  stockInstances(32);
  const FileUID root = rootId();
  FileUID a = mkdir(root, "a");
  FileUID b = mkdir(root, "b");
  FileUID s = symlink(a, "s");
  FileUID d1 = mkdir(a, "d");
  (void)mkdir(d1, "inner");
  FileUID e = mkdir(b, "empty");
  (void)symlink(a, "y");
  EXPECT_EQ(rename(a, "s", a, "s2"), E_OK);
  EXPECT_EQ(lookup(a, "s2").inodeNum, s.inodeNum);
  lookup(a, "s", E_NOENT);
  EXPECT_EQ(rename(a, "s2", b, "s"), E_OK);
  EXPECT_EQ(lookup(b, "s").inodeNum, s.inodeNum);
  EXPECT_EQ(nlinkOf(s), 1);
  const int aLinks = nlinkOf(a), bLinks = nlinkOf(b);
  EXPECT_EQ(rename(a, "d", b, "d"), E_OK);
  EXPECT_EQ(lookup(b, "d").inodeNum, d1.inodeNum);
  EXPECT_EQ(lookup(d1, "..").inodeNum, b.inodeNum);
  EXPECT_EQ(nlinkOf(a), aLinks - 1);
  EXPECT_EQ(nlinkOf(b), bLinks + 1);
  // Onto a file: the file loses its name and its last link.
  EXPECT_EQ(rename(b, "s", a, "y"), E_OK);
  EXPECT_EQ(lookup(a, "y").inodeNum, s.inodeNum);
  // A directory onto an empty directory of another parent.
  FileUID m = mkdir(a, "m");
  EXPECT_EQ(rename(a, "m", b, "empty"), E_OK);
  EXPECT_EQ(lookup(b, "empty").inodeNum, m.inodeNum);
  EXPECT_NE(m.inodeNum, e.inodeNum);
  EXPECT_EQ(nlinkOf(b), bLinks + 1);
  // What a rename refuses.
  FileUID f = symlink(a, "f");
  ASSERT_EQ(PVXLinkFile(d.sg, a, "f2", f, nullptr, nullptr, 0), E_OK);
  FileUID full = mkdir(a, "full");
  (void)symlink(full, "x");
  FileUID snap = a;
  snap.snapId = 1;
  FileUID otherSet = b;
  otherSet.filesetId = 7;
  struct Case
  {
    const char *what;
    std::function<Errno()> call;
    Errno want;
  };
  NamespaceOps *t = this;
  const Case cases[] = {
    {"a directory into its own descendant", [&] { return t->rename(root, "b", d1, "b"); }, E_INVAL},
    {"a file onto a directory", [&] { return t->rename(a, "f", a, "full"); }, KovaErrno(EISDIR)},
    {"a directory onto a file", [&] { return t->rename(a, "full", a, "f"); }, KovaErrno(ENOTDIR)},
    {"a directory onto one not empty", [&] { return t->rename(b, "empty", a, "full"); }, E_EXIST},
    {"onto another link of the file", [&] { return t->rename(a, "f", a, "f2"); }, E_NOENT},
    {"a name not there",
     [&] { return PVXRename(t->d.sg, a, "nothing", f.inodeNum, b, "n", -1, 0, nullptr); }, E_NOENT},
    {"across filesets", [&] { return t->rename(a, "f", otherSet, "n"); }, KovaErrno(EXDEV)},
    {"in a snapshot", [&] { return t->rename(snap, "f", b, "n"); }, E_SNAPSHOT_CHANGE},
    {"a bad name", [&] { return t->rename(a, "f", b, ".."); }, E_INVAL},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(c.call(), c.want) << c.what;
    EXPECT_EQ(BufferDesc::nDescRsvCur, 0) << c.what;
  }
  EXPECT_EQ(nlinkOf(f), 2);
  EXPECT_EQ(lookup(a, "f").inodeNum, f.inodeNum);
}

// Rename's apply steps when the source block lost its data buffer before
// the brackets (the UseSpare point): the block is read into the spare
// buffer taken before the records, the change lands as without it, and
// the descriptor reservation is given back.
TEST_F(NamespaceOps, ARenameAppliesThroughItsSpareWhenTheSourceBlockLostItsBuffer)
{
  stockInstances(16);
  const FileUID root = rootId();
  FileUID a = mkdir(root, "a");
  FileUID b = mkdir(root, "b");
  FileUID s = symlink(a, "s");
  FileUID t = symlink(a, "t");
  FileUID d1 = mkdir(a, "d");
  (void)symlink(b, "y");
  struct Case
  {
    const char *what;
    FileUID from;
    const char *fromName;
    FileUID to;
    const char *toName;
    int moved;
  };
  const Case cases[] = {
    // Both names in one block: the second apply step reads the block
    // the first one wrote.
    {"within a directory", a, "s", a, "s2", s.inodeNum},
    {"to another directory", a, "s2", b, "s", s.inodeNum},
    {"a directory to another parent", a, "d", b, "d", d1.inodeNum},
    {"onto a file", a, "t", b, "y", t.inodeNum},
  };
  for (const Case &c : cases)
  {
    TriggerPoint::arm("UseSpare", 1);
    EXPECT_EQ(rename(c.from, c.fromName, c.to, c.toName), E_OK) << c.what;
    EXPECT_EQ(lookup(c.to, c.toName).inodeNum, c.moved) << c.what;
    lookup(c.from, c.fromName, E_NOENT);
    EXPECT_EQ(BufferDesc::nDescRsvCur, 0) << c.what;
  }
  TriggerPoint::arm("UseSpare", -1);
  EXPECT_EQ(lookup(d1, "..").inodeNum, b.inodeNum);
}

// The inode file's block holding the record of `id` marked as being
// moved; the mark goes when a thread waits for it.
int recordMoveWaits = 0;
void markRecordMoving(StripeGroup *sgP, const FileUID &id)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(op.createLockedFile(sgP, id, 0, lm_ro, &ofP, nullptr, 0), E_OK);
  ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0x02, nullptr), E_OK);
  const LLCachedRecAddr &rec = ofP->metadata.inodeDAm;
  LLOpenFile *f = rec.llfP.get();
  ASSERT_NE(f, nullptr);
  ASSERT_GT(f->recordsPerBlock, 0);
  f->migratingBlockBgn = rec.recordNum / f->recordsPerBlock;
  f->migratingBlockEnd = f->migratingBlockBgn + 1;
  op.relAllLocks();
  sgServices.waitForMigrate = [](LLOpenFile *fP, int64_t) {
    recordMoveWaits++;
    fP->migratingBlockEnd = fP->migratingBlockBgn;
  };
}

// A change whose brackets name an inode record being moved waits for the
// move with its brackets closed and then goes on: the shared frame of
// symlink, link and remove, mkdir's and rmdir's brackets and rename's.
TEST_F(NamespaceOps, ANamespaceChangeWaitsWhileAnInodeRecordItChangesIsMoved)
{
  stockInstances(16);
  const FileUID root = rootId();
  FileUID a = mkdir(root, "a");
  FileUID b = mkdir(root, "b");
  FileUID s = symlink(a, "s");
  FileUID d1 = mkdir(a, "d");
  NamespaceOps *t = this;
  FileUID made;
  struct Case
  {
    const char *what;
    FileUID moving;
    std::function<Errno()> call;
    FileUID dir;
    const char *name;
    int want;  // the name's inode afterwards, 0 for none
  };
  const Case cases[] = {
    {"symlink", a, [&] { return PVXSymlink(t->d.sg, a, "l", "x", &made, nullptr, nullptr, 0); }, a, "l", -1},
    {"link", b, [&] { return PVXLinkFile(t->d.sg, b, "s", s, nullptr, nullptr, 0); }, b, "s", s.inodeNum},
    {"remove", b, [&] { return t->remove(b, "s", s.inodeNum); }, b, "s", 0},
    {"mkdir", b, [&] { return PVXMkdir(t->d.sg, b, "m", 1, 040755, 022, nullptr, &made, nullptr, nullptr, 0); },
     b, "m", -1},
    {"rmdir", b, [&] { return t->rmdir(b, "m", made.inodeNum); }, b, "m", 0},
    {"rename within a directory", a, [&] { return t->rename(a, "s", a, "s2"); }, a, "s2", s.inodeNum},
    {"rename to the destination", b, [&] { return t->rename(a, "s2", b, "s"); }, b, "s", s.inodeNum},
    {"rename of the moved directory", d1, [&] { return t->rename(a, "d", b, "d"); }, b, "d", d1.inodeNum},
  };
  const auto saved = sgServices.waitForMigrate;
  for (const Case &c : cases)
  {
    ASSERT_NO_FATAL_FAILURE(markRecordMoving(d.sg, c.moving)) << c.what;
    recordMoveWaits = 0;
    EXPECT_EQ(c.call(), E_OK) << c.what;
    EXPECT_EQ(recordMoveWaits, 1) << c.what;
    if (c.want == 0)
    {
      lookup(c.dir, c.name, E_NOENT);
    }
    else if (c.want > 0)
    {
      EXPECT_EQ(lookup(c.dir, c.name).inodeNum, c.want) << c.what;
    }
  }
  sgServices.waitForMigrate = saved;
}

// An NFSv4 list of the given entries (flags, mask), stored.
struct AclBuf
{
  ACL hdr;
  AclEntryV4 e[4];
};
AclBuf nfs4Acl(const std::vector<std::pair<uint32_t, uint32_t>> &entries)
{
  AclBuf b;
  memset(&b, 0, sizeof b);
  b.hdr.version = AclVersionNFSv4;
  b.hdr.type = AclTypeStored;
  b.hdr.nEntries = static_cast<uint32_t>(entries.size());
  b.hdr.totalLen = static_cast<uint32_t>(sizeof(ACL) + entries.size() * sizeof(AclEntryV4));
  b.hdr.word28 = 9;
  for (size_t i = 0; i < entries.size(); i++)
  {
    b.e[i].len = sizeof(AclEntryV4);
    b.e[i].type = AclAllow;
    b.e[i].flags = entries[i].first;
    b.e[i].mask = entries[i].second;
    b.e[i].last = 77;
  }
  return b;
}

TEST(DefaultAcl, OnlyInheritableEntriesStayMarkedForWhomTheyAreNot)
{
  struct Case
  {
    const char *what;
    uint32_t flags, wantIFlags, wantFlags;
  };
  const Case cases[] = {
    {"files and directories", AclFileInherit | AclDirInherit, 0, AclFileInherit | AclDirInherit},
    {"files only", AclFileInherit, AclNotForDirs, AclFileInherit},
    {"directories only", AclDirInherit, AclNotForFiles, AclDirInherit},
    {"inherit only", AclInheritOnly, AclNotForFiles | AclNotForDirs, 0},
  };
  for (const Case &c : cases)
  {
    // The entry between two that are not inherited.
    AclBuf b = nfs4Acl({{0, 0x1}, {c.flags, 0x7}, {0, 0x2}});
    ASSERT_EQ(makeDefaultAcl(&b.hdr), E_OK) << c.what;
    EXPECT_EQ(b.hdr.nEntries, 1u) << c.what;
    EXPECT_EQ(b.hdr.totalLen, sizeof(ACL) + sizeof(AclEntryV4)) << c.what;
    EXPECT_EQ(b.hdr.word28, 0u) << c.what;
    EXPECT_EQ(b.e[0].mask, 0x7u) << c.what;
    EXPECT_EQ(b.e[0].iflags, c.wantIFlags) << c.what;
    EXPECT_EQ(b.e[0].flags, c.wantFlags) << c.what;
    EXPECT_EQ(b.e[0].last, 0u) << c.what;
  }
  AclBuf none = nfs4Acl({{0, 1}, {0, 2}});
  ASSERT_EQ(makeDefaultAcl(&none.hdr), E_OK);
  EXPECT_EQ(none.hdr.nEntries, 0u);
  // Lists it cannot take, as a caller may hand them in.
  AclBuf posix = nfs4Acl({{AclFileInherit, 1}});
  posix.hdr.version = 2;
  AclBuf unstored = nfs4Acl({{AclFileInherit, 1}});
  unstored.hdr.type = 1;
  AclBuf badLen = nfs4Acl({{AclFileInherit, 1}});
  badLen.hdr.totalLen += 4;
  AclBuf hugeCount = nfs4Acl({{AclFileInherit, 1}});
  hugeCount.hdr.nEntries = 0x40000000;
  AclBuf audit = nfs4Acl({{AclFileInherit, 1}});
  audit.e[0].type = AclAudit;
  AclBuf shortEntry = nfs4Acl({{AclFileInherit, 1}});
  shortEntry.e[0].len = 20;
  for (AclBuf *bP : {&posix, &unstored, &badLen, &hugeCount, &audit, &shortEntry})
    EXPECT_EQ(makeDefaultAcl(&bP->hdr), E_INVAL);
  EXPECT_EQ(makeDefaultAcl(nullptr), E_INVAL);
}

// The indexes the store handed out, in order.
uint32_t nextAclIndex = 0;
std::vector<uint32_t> storedCounts;
Errno recordStore(StripeGroup *, const ACL *aclP, uint32_t *indexP)
{
  storedCounts.push_back(aclP->nEntries);
  *indexP = ++nextAclIndex;
  return E_OK;
}

TEST_F(NamespaceOps, PutAclSetsTheAccessAndTheDefaultIndex)
{
  const FileUID root = rootId();
  FileUID a = mkdir(root, "a");
  FileUID s = symlink(root, "s");
  auto put = [&](const FileUID &id, AclBuf b, uint32_t *accessP, uint32_t *defaultP) {
    FSOperation op;
    OpenFile *ofP = nullptr;
    EXPECT_EQ(op.createLockedFile(d.sg, id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
    EXPECT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
    b.hdr.type = 0;
    Errno err = PVXPutACL(d.sg, ofP->metadata.getGeneration(), ofP, &b.hdr);
    *accessP = ofP->metadata.getExtendedAcl();
    *defaultP = ofP->metadata.getDefaultAcl();
    op.relAllLocks();
    return err;
  };
  uint32_t access = 0, inherit = 0;
  // No ACL data file yet.
  EXPECT_EQ(put(a, nfs4Acl({{AclFileInherit, 1}}), &access, &inherit), KovaErrno(ENOSYS));
  Errno (*const savedStore)(StripeGroup *, const ACL *, uint32_t *) = AclDataFile_storeAcl;
  AclDataFile_storeAcl = recordStore;
  EXPECT_EQ(put(a, nfs4Acl({{AclFileInherit, 1}, {0, 2}}), &access, &inherit), E_OK);
  EXPECT_EQ(access, 1u);
  EXPECT_EQ(inherit, 2u);
  EXPECT_EQ(storedCounts, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(put(a, nfs4Acl({{0, 2}}), &access, &inherit), E_OK);
  EXPECT_EQ(access, 3u);
  EXPECT_EQ(inherit, 0u) << "no inheritable entry: no default list";
  // A file's list is its access list alone.
  EXPECT_EQ(put(s, nfs4Acl({{AclFileInherit, 1}}), &access, &inherit), E_OK);
  EXPECT_EQ(access, 4u);
  EXPECT_EQ(inherit, 0u);
  // A POSIX default list of a directory: a named user and a mask.
  acltest::Image posix(aclVersionPosix);
  posix.flags(aclFlagsHasMask | 4).user(1000, 4);
  posix.bytes()[aclOffKind] = 2;
  FSOperation op;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(op.createLockedFile(d.sg, a, 0, lm_xw, &ofP, nullptr, 0), E_OK);
  ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
  auto *posixP = reinterpret_cast<ACL *>(posix.bytes().data());
  EXPECT_EQ(PVXPutACL(d.sg, ofP->metadata.getGeneration(), ofP, posixP), E_OK);
  EXPECT_EQ(ofP->metadata.getDefaultAcl(), 5u);
  EXPECT_EQ(ofP->metadata.getExtendedAcl(), 3u);
  // Images that are not whole are not stored: an entry past the end, an
  // unknown version, a length beyond the largest image.
  std::vector<unsigned char> pastEnd = posix.bytes();
  pastEnd[aclHeaderV1] = 16;
  std::vector<unsigned char> version3 = posix.bytes();
  version3[aclOffVersion] = 3;
  acltest::Image huge(aclVersionPosix);
  for (int i = 0; i < 1920; i++)
    huge.user(static_cast<uint32_t>(i), 4);
  for (std::vector<unsigned char> *bP : {&pastEnd, &version3, &huge.bytes()})
    EXPECT_EQ(PVXPutACL(d.sg, ofP->metadata.getGeneration(), ofP, reinterpret_cast<ACL *>(bP->data())), E_INVAL);
  EXPECT_EQ(ofP->metadata.getDefaultAcl(), 5u);
  op.relAllLocks();
  AclDataFile_storeAcl = savedStore;
}

// The cached inode's mode and owner set as if the disk held them.
void setCachedOwner(StripeGroup *sgP, const FileUID &id, uint32_t mode, uint32_t uid, uint32_t gid)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(op.createLockedFile(sgP, id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
  ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0x02, nullptr), E_OK);
  ofP->metadata.inode.mode = mode;
  ofP->metadata.inode.uid = uid;
  ofP->metadata.inode.gid = gid;
  op.relAllLocks();
}

// Who may add and take out names: the mode's bits, the sticky bit, the
// set-group-id bit's group; a remove of a name that now denotes another
// file; the last link's file destroyed once the remove lets it go.
TEST_F(NamespaceOps, CallersOwnersAndGenerationsDecideWhatChanges)
{
  stockInstances(32);
  const FileUID root = rootId();
  ext_cred_t u100{}, u200{}, u0{};
  u100.uid = 100;
  u100.gid = 100;
  u200.uid = 200;
  u200.gid = 200;
  FileUID pub = mkdir(root, "pub");
  ASSERT_NO_FATAL_FAILURE(setCachedOwner(d.sg, pub, 041777, 0, 0));
  FileUID priv = mkdir(root, "priv");
  ASSERT_NO_FATAL_FAILURE(setCachedOwner(d.sg, priv, 040755, 0, 0));
  FileUID grp = mkdir(root, "grp");
  ASSERT_NO_FATAL_FAILURE(setCachedOwner(d.sg, grp, 042777, 0, 50));
  FileUID u;
  EXPECT_EQ(PVXSymlink(d.sg, priv, "n", "x", &u, nullptr, &u100, 0), KovaErrno(EACCES));
  EXPECT_EQ(PVXMkdir(d.sg, priv, "n", 1, 040755, 022, nullptr, &u, nullptr, &u100, 0), KovaErrno(EACCES));
  expectNoInodeBeingCreated(d.sg, "refused create");
  FileUID mine;
  ASSERT_EQ(PVXSymlink(d.sg, pub, "mine", "x", &mine, nullptr, &u100, 0), E_OK);
  FileUID t = mine;
  t.gen = AnyFileGen;
  EXPECT_EQ(PVXRemove(d.sg, pub, "mine", &t, 0, 0, &u200), KovaErrno(EPERM)) << "sticky, owner of neither";
  t.gen = AnyFileGen;
  EXPECT_EQ(PVXRemove(d.sg, pub, "mine", &t, 0, 0, &u100), E_OK) << "the file's owner";
  lookup(pub, "mine", E_NOENT);
  ASSERT_EQ(PVXSymlink(d.sg, pub, "mine", "x", &mine, nullptr, &u100, 0), E_OK);
  t = mine;
  t.gen = AnyFileGen;
  EXPECT_EQ(PVXRemove(d.sg, pub, "mine", &t, 0, 0, &u0), E_OK) << "uid 0";
  // The directory's group, and its set-group-id bit for directories.
  FileUID g1, g2;
  ASSERT_EQ(PVXSymlink(d.sg, grp, "l", "x", &g1, nullptr, &u100, 0), E_OK);
  ASSERT_EQ(PVXMkdir(d.sg, grp, "d", 1, 040755, 022, nullptr, &g2, nullptr, &u100, 0), E_OK);
  for (const FileUID &id : {g1, g2})
  {
    FSOperation op;
    OpenFile *ofP = nullptr;
    ASSERT_EQ(op.createLockedFile(d.sg, id, 0, lm_xw, &ofP, nullptr, 0), E_OK);
    ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
    EXPECT_EQ(ofP->metadata.getOwnerUid(), 100u);
    EXPECT_EQ(ofP->metadata.getOwnerGid(), 50u);
    if (S_ISDIR(ofP->metadata.getMode()))
    {
      EXPECT_EQ(ofP->metadata.getMode() & 07777, 02755u) << "umask applied, set-group-id inherited";
    }
    op.relAllLocks();
  }
  // A name that now denotes another file: with that file's generation
  // nothing is removed; with any generation the name's file goes.
  FileUID old = symlink(root, "moved");
  FileUID other = symlink(root, "other");
  ASSERT_EQ(remove(root, "moved", old.inodeNum), E_OK);
  ASSERT_EQ(PVXLinkFile(d.sg, root, "moved", other, nullptr, nullptr, 0), E_OK);
  FileUID stale = old;
  EXPECT_EQ(PVXRemove(d.sg, root, "moved", &stale, 0, 0, nullptr), E_OK);
  EXPECT_EQ(lookup(root, "moved").inodeNum, other.inodeNum);
  FileUID anyGen = old;
  anyGen.gen = AnyFileGen;
  EXPECT_EQ(PVXRemove(d.sg, root, "moved", &anyGen, 0, 0, nullptr), E_OK);
  EXPECT_EQ(anyGen.inodeNum, other.inodeNum) << "the caller learns the file removed";
  lookup(root, "moved", E_NOENT);
  EXPECT_EQ(nlinkOf(other), 1);
  // The last link's file is destroyed once the remove lets it go: its
  // inode is free again.
  FatBit state = 0;
  ASSERT_EQ(d.sg->fsP->inodeMapP->queryInode(old.inodeNum, &state), E_OK);
  EXPECT_EQ(state, static_cast<FatBit>(InodeFreeBit));
}

// Who may move a directory: both parents' write bits, the sticky bit of
// the one it leaves, and, when it changes parents (its ".." is
// rewritten), its own write bit.
TEST_F(NamespaceOps, ADirectoryChangesParentsOnlyForWhoMayWriteIt)
{
  stockInstances(32);
  const FileUID root = rootId();
  ext_cred_t u100{};
  u100.uid = 100;
  u100.gid = 100;
  struct Case
  {
    const char *what;
    uint32_t fromMode, toMode, dirMode, dirUid;
    bool sameParent;
    Errno want;
  } cases[] = {
    {"another parent, the directory not writable", 040777, 040777, 040755, 0, false, KovaErrno(EACCES)},
    {"another parent, the caller's directory", 040777, 040777, 040755, 100, false, E_OK},
    {"another parent, the directory writable by all", 040777, 040777, 040777, 0, false, E_OK},
    {"another parent, the caller's directory read-only", 040777, 040777, 040555, 100, false, KovaErrno(EACCES)},
    {"the same parent, the directory not writable", 040777, 040777, 040755, 0, true, E_OK},
    {"the old parent not writable", 040755, 040777, 040777, 100, false, KovaErrno(EACCES)},
    {"the new parent not writable", 040777, 040755, 040777, 100, false, KovaErrno(EACCES)},
    {"a sticky old parent, the caller's directory", 041777, 040777, 040755, 100, false, E_OK},
    {"a sticky old parent, another's directory", 041777, 040777, 040777, 200, false, KovaErrno(EPERM)},
  };
  int n = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(n++);
    FileUID from = mkdir(root, ("from" + tag).c_str());
    FileUID to = c.sameParent ? from : mkdir(root, ("to" + tag).c_str());
    FileUID moved = mkdir(from, "d");
    ASSERT_NO_FATAL_FAILURE(setCachedOwner(d.sg, moved, c.dirMode, c.dirUid, c.dirUid));
    ASSERT_NO_FATAL_FAILURE(setCachedOwner(d.sg, from, c.fromMode, 0, 0));
    if (!c.sameParent)
    {
      ASSERT_NO_FATAL_FAILURE(setCachedOwner(d.sg, to, c.toMode, 0, 0));
    }
    EXPECT_EQ(PVXRename(d.sg, from, "d", moved.inodeNum, to, "e", -1, 0, &u100), c.want);
    EXPECT_EQ(lookup(c.want == E_OK ? to : from, c.want == E_OK ? "e" : "d").inodeNum, moved.inodeNum);
    EXPECT_EQ(lookup(moved, "..").inodeNum, (c.want == E_OK ? to : from).inodeNum);
  }
}

// The generation a caller removes a name with: all ones is any file; a
// partial one names the file by its low half; a whole one must be the
// file's own.  A stale whole generation (its low half the file's, as after
// 65536 reuses of the inode, or one that is all ones above a zero low
// half) removes nothing, neither the name's file nor one it now denotes.
TEST_F(NamespaceOps, RemoveTakesOnlyTheFileTheCallersGenerationNames)
{
  stockInstances(32);
  const FileUID root = rootId();
  struct Case
  {
    const char *what;
    uint32_t (*gen)(uint32_t fileGen);
    Errno want;
  } cases[] = {
    {"its generation", [](uint32_t g) { return g; }, E_OK},
    {"its low half", [](uint32_t g) { return g & 0xFFFFu; }, E_OK},
    {"any", [](uint32_t) { return 0xFFFFFFFFu; }, E_OK},
    {"stale, same low half", [](uint32_t g) { return g + 0x10000u; }, E_NOENT},
    {"all ones above its low half", [](uint32_t g) { return 0xFFFF0000u | (g & 0xFFFFu); }, E_NOENT},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FileUID f = symlink(root, "g");
    const uint32_t fileGen = f.gen.get();
    ASSERT_NE(fileGen >> 16, 0u);
    FileUID t = f;
    t.gen = Be32(c.gen(fileGen));
    EXPECT_EQ(PVXRemove(d.sg, root, "g", &t, 0, 0, nullptr), c.want);
    if (c.want == E_OK)
    {
      lookup(root, "g", E_NOENT);
      EXPECT_EQ(t.gen.get(), fileGen & 0xFFFFu) << "the entry's generation is handed back";
    }
    else
    {
      EXPECT_EQ(lookup(root, "g").inodeNum, f.inodeNum);
      EXPECT_EQ(nlinkOf(f), 1);
      EXPECT_EQ(remove(root, "g", f.inodeNum), E_OK);
    }
  }
  // The name now denotes another file: a generation that is not "any",
  // be it all ones above a zero low half, does not follow it.
  FileUID old = symlink(root, "moved");
  FileUID other = symlink(root, "other");
  ASSERT_EQ(remove(root, "moved", old.inodeNum), E_OK);
  ASSERT_EQ(PVXLinkFile(d.sg, root, "moved", other, nullptr, nullptr, 0), E_OK);
  FileUID stale = old;
  stale.gen = Be32(0xFFFF0000u);
  EXPECT_EQ(PVXRemove(d.sg, root, "moved", &stale, 0, 0, nullptr), E_OK);
  EXPECT_EQ(stale.inodeNum, old.inodeNum);
  EXPECT_EQ(lookup(root, "moved").inodeNum, other.inodeNum);
  EXPECT_EQ(nlinkOf(other), 2);
}

// A directory grows past its first fragment and splits while names are
// added, and half of them are taken out again: every name stays found.
TEST_F(NamespaceOps, ManyNamesGrowAndSplitADirectory)
{
  stockInstances(16);
  const FileUID root = rootId();
  FileUID big = mkdir(root, "big");
  std::vector<FileUID> ids;
  const int n = 700;
  for (int i = 0; i < n; i++)
    ids.push_back(symlink(big, ("name-of-some-length-" + std::to_string(i)).c_str()));
  for (int i = 0; i < n; i += 7)
  {
    EXPECT_EQ(lookup(big, ("name-of-some-length-" + std::to_string(i)).c_str()).inodeNum, ids[i].inodeNum) << i;
  }
  for (int i = 0; i < n; i += 2)
  {
    ASSERT_EQ(remove(big, ("name-of-some-length-" + std::to_string(i)).c_str(), ids[i].inodeNum), E_OK) << i;
  }
  for (int i = 0; i < n; i += 7)
    lookup(big, ("name-of-some-length-" + std::to_string(i)).c_str(), i % 2 == 0 ? E_NOENT : E_OK);
  EXPECT_EQ(nlinkOf(big), 2);
  FSOperation op;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(op.createLockedFile(d.sg, big, 0, lm_xw, &ofP, nullptr, 0), E_OK);
  EXPECT_GT(ofP->metadata.getLastDataBlock(), 0) << "the directory split";
  op.relAllLocks();
}

// Renames inside a directory of several blocks, in place and onto
// existing names: the two names' blocks differ for most pairs.
TEST_F(NamespaceOps, RenamesInASplitDirectoryMoveAndReplaceNames)
{
  stockInstances(16);
  FileUID big = mkdir(rootId(), "split");
  const int n = 1000;
  std::vector<FileUID> ids;
  for (int i = 0; i < n; i++)
    ids.push_back(symlink(big, ("f" + std::to_string(i)).c_str()));
  for (int i = 0; i < n; i += 3)
  {
    ASSERT_EQ(rename(big, ("f" + std::to_string(i)).c_str(), big, ("g" + std::to_string(i)).c_str()), E_OK) << i;
  }
  // Onto another existing name: the target's link goes.
  for (int i = 1; i + 1 < n; i += 3)
  {
    ASSERT_EQ(rename(big, ("f" + std::to_string(i)).c_str(), big, ("f" + std::to_string(i + 1)).c_str()), E_OK)
      << i;
  }
  for (int i = 0; i < n; i++)
  {
    const std::string f = "f" + std::to_string(i), g = "g" + std::to_string(i);
    if (i % 3 == 0)
    {
      EXPECT_EQ(lookup(big, g.c_str()).inodeNum, ids[i].inodeNum) << i;
      lookup(big, f.c_str(), E_NOENT);
    }
    else if (i % 3 == 1 && i + 1 < n)
      lookup(big, f.c_str(), E_NOENT);
    else if (i % 3 == 2)
    {
      EXPECT_EQ(lookup(big, f.c_str()).inodeNum, ids[i - 1].inodeNum) << i;
    }
  }
}

// Taking the names out of a split directory merges its emptied buddy
// blocks and shrinks it under the directory's byte-range locks: a merge
// holds two blocks at once and so takes the whole directory's range
// instead of the blocks' own (each would answer 240, and nothing would
// ever merge).
TEST_F(NamespaceOps, RemovedNamesMergeASplitDirectoryAlsoUnderByteRangeLocks)
{
  stockInstances(16);
  FileUID big = mkdir(rootId(), "ranged");
  OpenFile *bigP = nullptr;
  auto lastBlock = [&] {
    FSOperation op;
    OpenFile *ofP = nullptr;
    EXPECT_EQ(op.createLockedFile(d.sg, big, 0, lm_ro, &ofP, nullptr, 0), E_OK);
    const int64_t last = ofP->metadata.getLastDataBlock();
    bigP = ofP;
    op.relAllLocks();
    return last;
  };
  std::vector<FileUID> ids;
  while (ids.size() < 400 && (ids.size() % 50 != 0 || lastBlock() < 3))
    ids.push_back(symlink(big, ("a-name-of-some-length-" + std::to_string(ids.size())).c_str()));
  const int64_t split = lastBlock();
  ASSERT_GE(split, 3) << "the directory split";
  for (size_t i = 0; i < ids.size(); i++)
  {
    ASSERT_EQ(remove(big, ("a-name-of-some-length-" + std::to_string(i)).c_str(), ids[i].inodeNum), E_OK) << i;
  }
  EXPECT_LT(lastBlock(), split) << "emptied buddies merged";
  EXPECT_TRUE(bigP->brl.heldListHeadPP[BRLock::xw].isNull()) << "the whole range given back";
}

// What the next owner of a freed directory block writes there.
std::string reusedBlockBytes(int len)
{
  std::string bytes(static_cast<size_t>(len), '\0');
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
  return bytes;
}

fsDiskAddr NamespaceOps::firstBlockOf(int ino)
{
  fsDiskAddr block;
  block.setNULL();
  FSOperation op;
  OpenFile *ofP = lockInodeNumber(op, ino);
  if (ofP != nullptr)
  {
    EXPECT_EQ(ofP->metadata.retrieveDataBlockDiskAddr(0, nullptr, &block, nullptr, 0), E_OK);
  }
  op.relAllLocks();
  return block;
}

// Writes the next owner's bytes over a freed block (its subblocks, no
// more: the space beside it is others') and tells the parent where.
void NamespaceOps::giveToNextOwner(const fsDiskAddr &block)
{
  const int disk = block.da[0].getDiskNum() - 1;
  const int64_t sector = static_cast<int64_t>(block.da[0].getSector());
  const int len = static_cast<int>(block.nSubblocks) * d.sg->sgDesc.subblockSize;
  ASSERT_GT(len, 0);
  d.writeSectors(disk, sector, reusedBlockBytes(len));
  std::ofstream(paths[0] + ".reused") << disk << " " << sector << " " << len << "\n";
}

const std::vector<NamespaceOps::Scenario> &NamespaceOps::scenarios()
{
  // Two directories, a with a subdirectory d holding one entry, b with a
  // symbolic link named d: the rename scenarios move a/d to b/e.
  auto renameScenarioSetUp = [](NamespaceOps *t) {
    stockInstances(8);
    FileUID a = t->mkdir(rootId(), "a");
    FileUID b = t->mkdir(rootId(), "b");
    FileUID d1 = t->mkdir(a, "d");
    (void)t->mkdir(d1, "inner");
    (void)t->symlink(b, "d");
  };
  // A directory a with an empty subdirectory b.
  auto aWithSubdirB = [](NamespaceOps *t) {
    stockInstances(8);
    FileUID a = t->mkdir(rootId(), "a");
    (void)t->mkdir(a, "b");
  };
  static const std::vector<Scenario> all = {
    {"mkdir", [](NamespaceOps *t) { (void)t->mkdir(rootId(), "a"); },
     [](NamespaceOps *t) { (void)t->mkdir(t->lookup(rootId(), "a"), "b"); }},
    {"link",
     [](NamespaceOps *t) {
       (void)t->mkdir(rootId(), "a");
       (void)t->symlink(rootId(), "s");
     },
     [](NamespaceOps *t) {
       (void)PVXLinkFile(t->d.sg, t->lookup(rootId(), "a"), "t", t->lookup(rootId(), "s"), nullptr, nullptr, 0);
     }},
    {"symlink", [](NamespaceOps *t) { (void)t->mkdir(rootId(), "a"); },
     [](NamespaceOps *t) { (void)t->symlink(t->lookup(rootId(), "a"), "s", "some/where"); }},
    {"rmdir",
     aWithSubdirB,
     [](NamespaceOps *t) {
       FileUID a = t->lookup(rootId(), "a");
       (void)t->rmdir(a, "b", t->lookup(a, "b").inodeNum);
     }},
    {"remove",
     [](NamespaceOps *t) {
       stockInstances(8);
       FileUID a = t->mkdir(rootId(), "a");
       (void)t->symlink(a, "s");
       (void)t->symlink(a, "u");
     },
     [](NamespaceOps *t) {
       FileUID a = t->lookup(rootId(), "a");
       (void)t->remove(a, "s", t->lookup(a, "s").inodeNum);
     }},
    {"rename",
     renameScenarioSetUp,
     [](NamespaceOps *t) {
       // A directory moved to a new name in another directory, beside
       // a file with its old name.
       (void)t->rename(t->lookup(rootId(), "a"), "d", t->lookup(rootId(), "b"), "e");
     }},
    {"rmdir and its block taken",
     [=](NamespaceOps *t) {
       aWithSubdirB(t);
       (void)t->symlink(t->lookup(rootId(), "a"), "s");
     },
     [](NamespaceOps *t) {
       // The empty directory b goes; its first block, freed, is written
       // by its next owner (as a file's data would be), and a later
       // change that takes no block forces the log past all of it.
       FileUID a = t->lookup(rootId(), "a");
       const int ino = t->lookup(a, "b").inodeNum;
       const fsDiskAddr block = t->firstBlockOf(ino);
       ASSERT_TRUE(block.isOK() && !block.isNULL());
       ASSERT_EQ(t->rmdir(a, "b", ino), E_OK);
       t->giveToNextOwner(block);
       (void)t->remove(a, "s", t->lookup(a, "s").inodeNum);
     }},
    {"directory grows out of its first fragment",
     aWithSubdirB,
     [](NamespaceOps *t) {
       // Names go into b until its first block moves to a larger space;
       // the fragment it left, freed, is written by its next owner.
       FileUID a = t->lookup(rootId(), "a");
       FileUID b = t->lookup(a, "b");
       const fsDiskAddr first = t->firstBlockOf(b.inodeNum);
       ASSERT_TRUE(first.isOK() && !first.isNULL());
       int n = 0;
       for (; n < 200 && t->firstBlockOf(b.inodeNum).compAddr(first); n++)
         (void)t->symlink(b, ("name-" + std::to_string(n)).c_str());
       ASSERT_LT(n, 200) << "the first block never moved";
       t->giveToNextOwner(first);
       (void)t->remove(b, "name-0", t->lookup(b, "name-0").inodeNum);
     }},
    {"rename through the spare",
     renameScenarioSetUp,
     [](NamespaceOps *t) {
       // The source block loses its buffer before the brackets: its apply
       // step reads it into the spare and writes it to hand a spare back.
       TriggerPoint::arm("UseSpare", 1);
       (void)t->rename(t->lookup(rootId(), "a"), "d", t->lookup(rootId(), "b"), "e");
     }},
  };
  return all;
}

// Run by the kill tests in a child: the scenario the environment names,
// stopped at its point.
TEST_F(NamespaceOps, KilledChild)
{
  if (child == nullptr)
    GTEST_SKIP() << "run as a child only";
  std::vector<std::string> f = split(child);
  for (const Scenario &sc : scenarios())
    if (f[1] == sc.name)
    {
      sc.before(this);
      TriggerPoint::arm(f[0].c_str(), 1);
      sc.op(this);
      ADD_FAILURE() << "the operation went past " << f[0];
      return;
    }
  ADD_FAILURE() << "no scenario " << f[1];
}

// For each kill point: the child stops there with 114; the replay leaves
// every directory block sound and every link count equal to its entries,
// with the change whole (its records were forced before the stop).
TEST_F(NamespaceOps, EveryKillPointIsReplayedIntoASoundTree)
{
  if (child != nullptr)
    GTEST_SKIP();
  struct Case
  {
    const char *point;
    const char *scenario;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
    {"PVXMkdirForceAndKill", "mkdir", {"/a", "/a/b"}, {}},
    {"PVXLinkFileForceAndKill", "link", {"/a", "/s", "/a/t"}, {}},
    {"PVXSymlinkForceAndKill", "symlink", {"/a", "/a/s"}, {}},
    {"PVXRmdirForceAndKill", "rmdir", {"/a"}, {"/a/b"}},
    {"PVXRemoveForceAndKill", "remove", {"/a", "/a/u"}, {"/a/s"}},
    {"PVXRemoveForceFlushAndKill", "remove", {"/a", "/a/u"}, {"/a/s"}},
    {"PVXRenameForceAndKill", "rename", {"/b/e", "/b/e/inner", "/b/d"}, {"/a/d"}},
    // Only the first records forced: the unfinished change is not applied.
    {"TestCompoundLogRecords", "rename", {"/a/d", "/a/d/inner", "/b/d"}, {"/b/e"}},
    // The source block on disk already holds its delete; the replay
    // completes the rest.
    {"FlushSpare", "rename through the spare", {"/b/e", "/b/e/inner", "/b/d"}, {"/a/d"}},
    // A removed directory's records stay out of the space it freed.
    {"PVXRemoveForceAndKill", "rmdir and its block taken", {"/a"}, {"/a/b", "/a/s"}},
    {"PVXRemoveForceAndKill", "directory grows out of its first fragment", {"/a/b", "/a/b/name-1"}, {"/a/b/name-0"}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.point);
    SCOPED_TRACE(c.scenario);
    ASSERT_NO_FATAL_FAILURE(killAndReplay(c.point, c.scenario));
    std::map<std::string, int> tree = checkTreeOnDisk();
    for (const std::string &p : c.present)
      EXPECT_EQ(tree.count(p), 1u) << p;
    for (const std::string &p : c.absent)
      EXPECT_EQ(tree.count(p), 0u) << p;
    std::ifstream reused(paths[0] + ".reused");
    int disk = -1, len = 0;
    int64_t sector = -1;
    if (reused >> disk >> sector >> len)
    {
      const std::string want = reusedBlockBytes(len);
      EXPECT_TRUE(d.readSectors(disk, sector, len / 512) == want) << "the replay wrote into the freed block's new data";
      (void)unlink((paths[0] + ".reused").c_str());
    }
  }
}

}  // namespace
