// The file-backed paged array: dimensions, the unnamed scratch file, its
// failures, bounds, window moves that reach every element, and a thread
// that waits for the window until another gives its element back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "qx/pagemgr/PageArray.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

struct ScratchDir
{
  std::string path;
  ScratchDir()
  {
    char t[] = "/tmp/pagearrayXXXXXX";
    path = mkdtemp(t);
  }
  ~ScratchDir() { rmdir(path.c_str()); }
  std::set<std::string> names() const
  {
    std::set<std::string> s;
    DIR *d = opendir(path.c_str());
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
      s.insert(e->d_name);
    if (d != nullptr)
      closedir(d);
    return s;
  }
};

TEST(PageArray, Dimensions)
{
  PageArray a;
  EXPECT_EQ(a.setDimRow(100, 12, 10), 110);
  EXPECT_EQ(a.setDimRow(101, 12, 10), 110);
  EXPECT_EQ(a.setDimRow(99, 12, 10), 100);
  EXPECT_EQ(a.setDimRow(-1, 12, 10), -1);
  EXPECT_EQ(a.setDimRow(10, 0, 10), -1);
  EXPECT_EQ(a.setDim(12, 10, 11), 110);
  EXPECT_EQ(a.setDim(12, 0, 11), -1);
}

TEST(PageArray, ScratchFileHasNoName)
{
  ScratchDir dir;
  std::set<std::string> before = dir.names();
  PageArray a;
  ASSERT_EQ(a.createBackingFile(100000, dir.path.c_str(), 1, 0), E_OK);
  EXPECT_EQ(dir.names(), before);
  // No dimensions: 4-byte elements filling the file.
  EXPECT_EQ(a.getElemSize(), 4);
  EXPECT_EQ(a.getCapacity(), 25000);
  EXPECT_GE(a.getBytesWritten(), 100000);
  EXPECT_EQ(a.getBytesWritten() % 512, 0);
  EXPECT_FALSE(a.isLocking());
  EXPECT_NE(a.getIJthObject(24999, 0), nullptr);
  a.putIJthObject(24999, 0);
  EXPECT_EQ(a.getIJthObject(25000, 0), nullptr);
}

// A process killed with its array mapped leaves nothing in the scratch
// directory: the file had no name from the start, and its one reference
// (a descriptor of the process, shown as deleted) goes with the process.
TEST(PageArray, NothingIsLeftAfterKill9)
{
  ScratchDir dir;
  const std::set<std::string> before = dir.names();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    PageArray a;
    char ok = a.createBackingFile(1 << 20, dir.path.c_str(), 1, 0) == E_OK ? 'y' : 'n';
    if (ok == 'y')
    {
      auto *p = static_cast<char *>(a.getIJthObject(1000, 0));
      if (p == nullptr)
        ok = 'n';
      else
        *p = 1;
    }
    (void)!write(ready[1], &ok, 1);
    for (;;)
      pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_EQ(dir.names(), before);
  // The child holds the file through a descriptor only.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  int deleted = 0;
  DIR *d = opendir(fds.c_str());
  for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
  {
    char target[4096];
    const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir.path + "/", 0) == 0)
    {
      EXPECT_NE(std::string(target, static_cast<size_t>(n)).find(" (deleted)"), std::string::npos);
      deleted++;
    }
  }
  if (d != nullptr)
    closedir(d);
  EXPECT_EQ(deleted, 1);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(dir.names(), before);
}

TEST(PageArray, CreationFailuresLeaveItEmpty)
{
  ScratchDir dir;
  std::string longDir(1013, 'd');
  struct
  {
    const char *what;
    int64_t size;
    std::string dir;
    Errno want;
  } cases[] = {
    {"size 0", 0, dir.path, E_INVAL},
    {"negative size", -12, dir.path, E_INVAL},
    {"long directory", 12, "/" + longDir.substr(1), 86},
    {"no directory", 12, dir.path + "/none", E_NOENT},
  };
  for (auto &c : cases)
  {
    PageArray a;
    EXPECT_EQ(a.createBackingFile(c.size, c.dir.c_str(), 1, 0), c.want) << c.what;
    EXPECT_EQ(a.getWindowBase(), nullptr) << c.what;
    EXPECT_EQ(a.getIJthObject(0, 0), nullptr) << c.what;
  }
  EXPECT_EQ(dir.names().size(), 2u);  // . and ..
}

// A file system that fills before the file is written: here the process's
// file size limit, which makes the writes fail as a full disk does.
TEST(PageArray, FullFileSystemGives28)
{
  ScratchDir dir;
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ign = {}, oldAct;
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &oldAct);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  PageArray a;
  Errno err = a.createBackingFile(1 << 20, dir.path.c_str(), 1, 0);
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &oldAct, nullptr);
  EXPECT_EQ(err, E_NOSPC);
  EXPECT_EQ(a.getWindowBase(), nullptr);
  EXPECT_EQ(dir.names().size(), 2u);
}

TEST(PageArray, BoundsAndEveryElementThroughMovingWindows)
{
  ScratchDir dir;
  DotDotArray d;
  const int64_t n = 100000;
  int64_t bytes = 0;
  // A window of 20,000 bytes: made a whole number of 12,288-byte granules.
  ASSERT_EQ(d.init(131, n, dir.path.c_str(), &bytes, 1, 20000), E_OK);
  EXPECT_EQ(d.pa.getWindowLen(), 12288);
  EXPECT_TRUE(d.pa.isLocking());
  EXPECT_EQ(bytes, d.pa.getCapacity() * 12);
  const int64_t last = d.pa.getCapacity() - 1;
  void *p = d.pa.getIJthObject(last, 0);  // its end is the file's size
  EXPECT_NE(p, nullptr);
  d.pa.putIJthObject(last, 0);
  EXPECT_EQ(d.pa.getIJthObject(last + 1, 0), nullptr);
  EXPECT_EQ(d.pa.getIJthObject(0, 1000000), nullptr);
  for (int64_t i = 0; i < n; i++)
  {
    DirCheckEntry *e = d.getEntry(i);
    ASSERT_NE(e, nullptr) << i;
    e->filesetId = static_cast<int32_t>(i);
    e->setLinks(static_cast<uint16_t>(i));
    d.putEntry(i);
  }
  for (int64_t i = n - 1; i >= 0; i -= 7)
  {
    DirCheckEntry *e = d.getEntry(i);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->filesetId, i);
    EXPECT_EQ(e->links(), static_cast<uint16_t>(i));
    EXPECT_EQ(e->calcLinks(), 0);
    d.putEntry(i);
  }
}

TEST(PageArray, MoveWaitsForTheElementHeld)
{
  ScratchDir dir;
  PageArray a;
  ASSERT_EQ(a.setDimRow(10000, 12, 1), 10001);
  ASSERT_EQ(a.createBackingFile(10001 * 12, dir.path.c_str(), 1, 1), E_OK);
  ASSERT_TRUE(a.isLocking());
  const int64_t perWindow = a.getWindowLen() / 12;
  ASSERT_NE(a.getIJthObject(0, 0), nullptr);
  std::atomic<int> got{0};
  Job other([&] {
    void *p = a.getIJthObject(perWindow + 1, 0);
    got = p != nullptr ? 1 : -1;
    a.putIJthObject(perWindow + 1, 0);
  });
  ASSERT_NE(other.start(), nullptr);
  EXPECT_TRUE(eventually([&] { return a.getWaiters() == 1; }));
  EXPECT_EQ(got.load(), 0);
  a.putIJthObject(0, 0);
  other.done.wait();
  EXPECT_EQ(got.load(), 1);
}

}  // namespace
