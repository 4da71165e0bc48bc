// A log wrap writes back the inodes of many creates: the inodes that lie
// side by side in an inode block go to the disks together, one transfer
// per run rather than one per inode, with every inode's image as the
// cache holds it; and after a crash past the wrap the files are back
// without the records the wrap freed, with the replay of what followed.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "qx/disk/DiskLock.h"
#include "qx/fs/tests/createHandlersFixture.h"
#include "qx/log/LogWrapRun.h"

namespace {

const char *const kOutEnv = "KOVA_WRAP_INODES_OUT";
const int kFiles = 600;

std::string fileName(int i)
{
  return "file-" + std::to_string(i);
}

// The page pool holds the replay's buffers of full 256 KiB blocks.
const bool segmentSized = (diskTestSegmentMB = 32, diskTestPoolMB = 64, true);

class LogWrapInodes : public CreateHandlers
{
 protected:
  void SetUp() override
  {
    // 512 inodes to a 256 KiB inode block, a 4 MiB log that none of
    // this fills.
    useFormatDefaults();
    CreateHandlers::SetUp();
  }

  // A wrap up to the end of the log, as a waiter for space starts it.
  Errno wrapNow()
  {
    lf->mutex.acquire();
    const Errno err = lf->wrapLogInternal(LogFile::wrapWaiter, 0);
    lf->mutex.release();
    return err;
  }

  void expectRegularOnDisk(int ino, const std::string &what)
  {
    const DiskInode di = diskInode(ino);
    EXPECT_NE(di.status, INODE_DELETED) << what;
    EXPECT_EQ(di.mode & (S_IFMT | 07777), kReg) << what;
    EXPECT_EQ(di.nlink, 1) << what;
    EXPECT_EQ(di.uid, 0u) << what;
    EXPECT_EQ(di.size, 0) << what;
  }
};

// The wrap writes each inode block's logged inodes once (with two
// replicas: one transfer to each disk), and the disks then hold every
// inode as it was made.
TEST_F(LogWrapInodes, AWrapWritesTheInodesOfAnInodeBlockTogether)
{
  stockInstances(8);
  const FileUID dir = mkdir(rootId(), "w");
  std::vector<int> inos;
  std::set<int> blocksTouched = {3 / (blockBytes / kInode), dir.inodeNum / (blockBytes / kInode)};
  for (int i = 0; i < kFiles; i++)
  {
    const Made m = create(this, dir, fileName(i).c_str());
    ASSERT_EQ(m.err, E_OK) << i;
    inos.push_back(m.id.inodeNum);
    blocksTouched.insert(m.id.inodeNum / (blockBytes / kInode));
  }
  // Nothing wrote them yet: the disks hold the free-inode template.
  ASSERT_NE(diskInode(inos.front()).mode, kReg);
  ASSERT_NE(diskInode(inos.back()).mode, kReg);
  ASSERT_GE(blocksTouched.size(), 2u);

  const uint64_t runsBefore = LogWrapRun::nRunWrites, blocksBefore = LogWrapRun::nRunBlocks;
  for (int i = 0; i < 2; i++)
    d.disks[i]->resetStats();
  const int64_t end = lf->getLastLsn();
  ASSERT_EQ(wrapNow(), E_OK);
  EXPECT_GT(lf->getTail(), end) << "the tail passed every create";
  const uint64_t runs = LogWrapRun::nRunWrites - runsBefore, staged = LogWrapRun::nRunBlocks - blocksBefore;
  uint64_t bytes[2] = {}, reads[2] = {}, writes[2] = {};
  for (int i = 0; i < 2; i++)
    d.disks[i]->IOStats(&bytes[i], &reads[i], &writes[i]);

  // Every file's inode went in a run, each inode block in at most one.
  EXPECT_GE(staged, static_cast<uint64_t>(kFiles));
  EXPECT_GE(runs, 1u);
  EXPECT_LE(runs, blocksTouched.size());
  // One transfer per inode would be more than kFiles writes on each
  // disk; the rest are the directory's blocks, the maps and the log.
  for (int i = 0; i < 2; i++)
    EXPECT_LT(writes[i], static_cast<uint64_t>(kFiles / 10)) << "disk " << i + 1;

  for (int i = 0; i < kFiles; i++)
    expectRegularOnDisk(inos[static_cast<size_t>(i)], fileName(i));
  // The directory's own inode names the blocks holding every entry.
  const std::map<std::string, int> names = checkTreeOnDisk();
  for (int i = 0; i < kFiles; i++)
  {
    const auto it = names.find("/w/" + fileName(i));
    ASSERT_NE(it, names.end()) << fileName(i);
    EXPECT_EQ(it->second, inos[static_cast<size_t>(i)]);
  }
  // Nothing of the log before the new tail is still waiting.
  EXPECT_EQ(lf->nLoggedUpdates, 0);
}

// A node that wrapped its log after many creates, then removed some of
// the files and made others, dies: the creates' records are behind the
// tail, so only the inodes and directory blocks the wrap wrote give those
// files back, and the replay of the rest of the log (up to its last,
// partly filled sector) removes and makes the others: exactly the files
// the node had, in a tree that checks.
TEST_F(LogWrapInodes, AfterACrashPastTheWrapTheReplayGivesEveryFile)
{
  if (child != nullptr)
    GTEST_SKIP();
  closeLog(d.sg, lf);
  lf = nullptr;
  // The child stands for this node's daemon: this process lets go of the
  // disks' hold, as a killed daemon does, though it keeps them open.
  DiskLock::releaseAll(d.sg);
  const std::string out = paths[0] + ".names";
  ASSERT_EQ(setenv(kOutEnv, out.c_str(), 1), 0);
  const std::string env = std::string(kChildEnv) + "=none|wrap|" + paths[0] + "|" + paths[1];
  const int status = runChildTest(env, "LogWrapInodes.WrappedChild");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child wait status " << status;
  std::map<std::string, int> want;
  {
    std::ifstream f(out);
    std::string name;
    int ino = 0;
    while (f >> name >> ino)
      want[name] = ino;
  }
  (void)unlink(out.c_str());
  ASSERT_EQ(want.size(), static_cast<size_t>(kFiles - kFiles / 3 + 100)) << "names from the child";

  InodeRecoveryList irl;
  ReplayResult r = replayLog(d.sg, logAddr, true, 7, &irl);
  ASSERT_EQ(r.openErr, E_OK);
  ASSERT_EQ(r.recoverErr, E_OK);
  ASSERT_EQ(irl.processInodes(d.sg), E_OK);

  std::map<std::string, int> have = checkTreeOnDisk();
  have.erase("/w");
  EXPECT_EQ(have, want);
  for (const auto &[name, ino] : want)
    expectRegularOnDisk(ino, name);
}

// The child: kFiles creates, a wrap past all of them, every third file
// removed and a hundred new ones made (left in the log only, from a tail
// inside a sector), the log forced, the names written out, then SIGKILL.
TEST_F(LogWrapInodes, WrappedChild)
{
  if (child == nullptr)
    GTEST_SKIP() << "run as a child only";
  const char *out = getenv(kOutEnv);
  ASSERT_NE(out, nullptr);
  stockInstances(8);
  const FileUID dir = mkdir(rootId(), "w");
  std::vector<Made> made;
  for (int i = 0; i < kFiles; i++)
  {
    made.push_back(create(this, dir, fileName(i).c_str()));
    ASSERT_EQ(made.back().err, E_OK) << i;
  }
  const int64_t end = lf->getLastLsn();
  ASSERT_EQ(wrapNow(), E_OK);
  ASSERT_GT(lf->getTail(), end);
  std::map<std::string, int> names;
  for (int i = 0; i < kFiles; i++)
  {
    if (i % 3 == 0)
      ASSERT_EQ(remove(dir, fileName(i).c_str(), made[static_cast<size_t>(i)].id.inodeNum), E_OK) << i;
    else
      names["/w/" + fileName(i)] = made[static_cast<size_t>(i)].id.inodeNum;
  }
  for (int i = kFiles; i < kFiles + 100; i++)
  {
    const Made m = create(this, dir, fileName(i).c_str());
    ASSERT_EQ(m.err, E_OK) << i;
    names["/w/" + fileName(i)] = m.id.inodeNum;
  }
  ASSERT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
  {
    std::ofstream f(out);
    for (const auto &[name, ino] : names)
      f << name << " " << ino << "\n";
    ASSERT_TRUE(f.good());
  }
  (void)kill(getpid(), SIGKILL);
  ADD_FAILURE() << "still running after SIGKILL";
}

}  // namespace
