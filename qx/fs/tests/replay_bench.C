// Timings, not a test: the replay of a full recovery log after kill -9,
// next to reading the same log sequentially from its disk file in the same
// run.  A child process formats two file disks, creates files until its
// log holds records over most of its length, forces the log and kills
// itself with SIGKILL; this process then replays the log onto the disks
// as the next mount's recovery does, and reads the log's sectors with
// O_DIRECT, both after dropping the disk files' cached pages.  The figure
// is printed only when every file the child created is found after the
// replay and every directory block and link count checks.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "qx/disk/DiskLock.h"
#include "qx/fs/tests/createHandlersFixture.h"
#include "qx/log/LogRecovery.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

const char *const kOutEnv = "KOVA_REPLAY_BENCH_OUT";
// Records over at least this share of the log's length make it full.
const double kFull = 0.9;
// Files per directory: more than a directory's first block holds, so
// the replay brings back directories that grew.
const int kPerDir = 200;

std::string dirName(int file)
{
  return "a" + std::to_string(file / kPerDir);
}
std::string fileName(int file)
{
  return "file-" + std::to_string(file);
}

double secondsSince(std::chrono::steady_clock::time_point a)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// The child keeps every file it made cached (none written back before
// the replay): the segment's pools hold their open files, about 2.8 KiB
// each with their block map and inode buffer (some 36 MiB for the 12,900
// files of a full log); the page pool holds the replay's buffers of full
// 256 KiB blocks.
const bool segmentSized = (diskTestSegmentMB = 48, diskTestPoolMB = 64, true);

class ReplayBench : public CreateHandlers
{
 protected:
  void SetUp() override
  {
    // As qxcrfs formats by default, on disks whose inode file holds the
    // files of a full 4 MiB log.
    useFormatDefaults();
    diskBytes = 256LL << 20;
    CreateHandlers::SetUp();
    if (d.sg == nullptr)
      return;
    gblFS()->fileCacheLimit = 100000;
    gblFS()->fileCacheMem = int64_t{1} << 30;
    // The page pool's configured size is its real one, as in the daemon:
    // the replay takes its write runs from a share of it.
    PagePoolSize = static_cast<int64_t>(diskTestPoolMB) * (1 << 20) / 4;
  }

  // The disk files' pages out of the page cache.
  void dropCachedPages()
  {
    for (const std::string &p : paths)
    {
      const int fd = ::open(p.c_str(), O_RDONLY);
      if (fd >= 0)
      {
        (void)fdatasync(fd);
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
      }
    }
  }

  // Reads the extents' first replicas from the disk files with O_DIRECT
  // in pieces of up to 1 MiB: the bytes read, -1 on an error.
  int64_t readExtents(const std::vector<LogExtent> &extents)
  {
    const size_t kPiece = 1 << 20;
    void *buf = nullptr;
    if (posix_memalign(&buf, 4096, kPiece) != 0)
      return -1;
    int64_t total = 0;
    for (const LogExtent &e : extents)
    {
      const DiskAddr96 &a = e.addr.da[0];
      const int disk = static_cast<int>(a.getDiskNum()) - 1;
      if (disk < 0 || disk > 1 || e.nSectors <= 0)
      {
        total = -1;
        break;
      }
      const int fd = ::open(paths[disk].c_str(), O_RDONLY | O_DIRECT);
      if (fd < 0)
      {
        total = -1;
        break;
      }
      int64_t off = static_cast<int64_t>(a.getSector()) * 512;
      int64_t left = static_cast<int64_t>(e.nSectors) * 512;
      while (left > 0)
      {
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, kPiece));
        if (pread(fd, buf, n, off) != static_cast<ssize_t>(n))
        {
          total = -1;
          break;
        }
        off += static_cast<int64_t>(n);
        left -= static_cast<int64_t>(n);
        total += static_cast<int64_t>(n);
      }
      ::close(fd);
      if (total < 0)
        break;
    }
    free(buf);
    return total;
  }
};

// First in the file: the fixture serves one test per process.
TEST_F(ReplayBench, ReplayOfAFullLogNextToReadingIt)
{
  if (child != nullptr)
    GTEST_SKIP();
  // This process's log saw nothing of the child's work.
  closeLog(d.sg, lf);
  lf = nullptr;
  // The child stands for this node's daemon: this process lets go of the
  // disks' hold, as a killed daemon does, though it keeps them open.
  DiskLock::releaseAll(d.sg);
  const std::string out = paths[0] + ".count";
  ASSERT_EQ(setenv(kOutEnv, out.c_str(), 1), 0);
  const std::string env = std::string(kChildEnv) + "=none|fill|" + paths[0] + "|" + paths[1];
  const int status = runChildTest(env, "ReplayBench.FilledChild");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child wait status " << status;
  int made = 0;
  int64_t held = 0, size = 0;
  {
    std::ifstream f(out);
    f >> made >> held >> size;
    ASSERT_TRUE(f.good()) << "no count from the child";
  }
  (void)unlink(out.c_str());
  ASSERT_GT(made, 0);
  ASSERT_GE(held, kFull * static_cast<double>(size)) << made << " creates filled " << held << " of " << size;

  dropCachedPages();
  InodeRecoveryList irl;
  auto *rec = new LogRecovery(d.sg, &irl);
  const auto start = std::chrono::steady_clock::now();
  unsigned needs = 0;
  ASSERT_EQ(rec->open(7, &logAddr, &needs), E_OK);
  ASSERT_NE(needs, 0u) << "the log needs no replay";
  // As the manager's replay of one log: 4 buffers, then the inodes the
  // records named.
  ASSERT_EQ(rec->recover(4), E_OK);
  ASSERT_EQ(irl.processInodes(d.sg), E_OK);
  const double replay = secondsSince(start);
  std::vector<LogExtent> extents(rec->logFileP->extentTab, rec->logFileP->extentTab + rec->logFileP->nExtents);
  ASSERT_EQ(rec->logFileP->markAvailable(LogFile::lfRecovering), E_OK);
  delete rec;

  dropCachedPages();
  const auto readStart = std::chrono::steady_clock::now();
  const int64_t bytes = readExtents(extents);
  const double read = secondsSince(readStart);
  ASSERT_GE(bytes, held) << "the log's extents hold less than its records";

  // The child wrote nothing back (its log never wrapped) and the format
  // left none of these names: each file is found only if the replay put
  // it there, in a tree whose blocks and link counts check.
  (void)checkTreeOnDisk();
  int found = 0;
  for (int i = 0; i < made; i++)
  {
    FileUID dir, u;
    const bool dok = lookupFile(rootId(), dirName(i).c_str(), d.sg, &dir) == E_OK;
    found += dok && lookupFile(dir, fileName(i).c_str(), d.sg, &u) == E_OK;
  }
  ASSERT_EQ(found, made) << "files found after the replay";
  ASSERT_FALSE(HasFailure()) << "no figure: the replayed tree does not check";

  printf("replay_bench: replay of a full log (%d creates, %.2f MiB of records in %.2f MiB) after kill -9 %.1f ms, "
         "O_DIRECT sequential read of the log's %.2f MiB %.1f ms, ratio %.2f (goal: 3.00)\n",
         made, held / 1048576.0, size / 1048576.0, replay * 1e3, bytes / 1048576.0, read * 1e3, replay / read);
}

// The child: files created, kPerDir to a directory, until the log is
// full; the log forced, the count written out, then SIGKILL.
TEST_F(ReplayBench, FilledChild)
{
  if (child == nullptr)
    GTEST_SKIP() << "run as a child only";
  const char *out = getenv(kOutEnv);
  ASSERT_NE(out, nullptr);
  stockInstances(8);
  // The log fills up to the record that needs room: no early move of its
  // tail from three quarters on.
  TriggerPoint::arm("skipEarlyLogWrap", 1);
  const int64_t size = lf->getLogSize();
  const int64_t tail = lf->getTail();
  int made = 0;
  int64_t held = 0;
  FileUID dir;
  for (; made < 18000 && held < kFull * static_cast<double>(size); made++)
  {
    if (made % kPerDir == 0)
      dir = mkdir(rootId(), dirName(made).c_str());
    const Made m = create(this, dir, fileName(made).c_str());
    ASSERT_EQ(m.err, E_OK) << made << " creates, " << held << " of " << size << " bytes of log";
    held = lf->getLastLsn() - lf->getTail();
  }
  ASSERT_EQ(lf->getTail(), tail) << "the log wrapped";
  ASSERT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
  {
    std::ofstream f(out);
    f << made << " " << held << " " << size << "\n";
    ASSERT_TRUE(f.good());
  }
  (void)kill(getpid(), SIGKILL);
  ADD_FAILURE() << "still running after SIGKILL";
}

}  // namespace
