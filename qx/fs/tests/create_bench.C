// Timings, not a test: files created and removed per second through the
// module's create and remove request records (3 and 33) posted by 1 and 8
// daemon threads, each in a directory of its own, on a file system
// formatted on two file disks as qxcrfs formats by default (256 KiB
// blocks of 8 KiB subblocks, a 4 MiB recovery log); next to
// open(O_CREAT)+close and unlink on the machine's own file system in the
// same run.  Every name is looked up after the creates and again after
// the removes: a figure is printed only for work that was done.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "qx/fs/tests/createHandlersFixture.h"
#include "qx/fs/tests/nsBenchSupport.h"

namespace {

const int kFilesPerThread = 200;

struct Rates
{
  double creates = -1, removes = -1;
  double both() const { return 2.0 / (1.0 / creates + 1.0 / removes); }
};

class CreateBench : public CreateHandlers
{
 protected:
  void SetUp() override
  {
    useFormatDefaults();
    CreateHandlers::SetUp();
    if (d.sg == nullptr)
      return;
    // The open-file cache holds every file made (no stealing).
    gblFS()->fileCacheLimit = 100000;
    gblFS()->fileCacheMem = int64_t{1} << 30;
  }

  static std::string fileName(int i) { return "file-" + std::to_string(i); }

  // Whether every file of the directories exists (want) or none does.
  bool allThere(const std::vector<FileUID> &dirs, bool want)
  {
    for (const FileUID &dir : dirs)
      for (int i = 0; i < kFilesPerThread; i++)
      {
        FileUID u;
        const Errno e = lookupFile(dir, fileName(i).c_str(), d.sg, &u);
        if (e != (want ? E_OK : E_NOENT))
        {
          ADD_FAILURE() << fileName(i) << ": lookup answered " << e;
          return false;
        }
      }
    return true;
  }

  // Creates, then removes, per second by n posting threads, each in a
  // directory of its own named after the prefix; rounds times over.
  Rates daemonRates(int n, const std::string &prefix = "d", int rounds = 1)
  {
    std::vector<FileUID> dirs;
    for (int t = 0; t < n; t++)
      dirs.push_back(mkdir(rootId(), (prefix + std::to_string(n) + "_" + std::to_string(t)).c_str()));
    std::vector<std::vector<MBFileUID>> made(static_cast<size_t>(n), std::vector<MBFileUID>(kFilesPerThread));
    std::atomic<int> failures{0};
    // One record of each kind per thread, filled again for every request.
    auto post = [&](int t, bool create) {
      auto *c = record<MBCreateFileParms>(3);
      auto *r = record<MBRemoveFileParms>(33);
      for (int i = 0; i < kFilesPerThread; i++)
      {
        const std::string name = fileName(i);
        if (create)
        {
          c->sgP = d.sg;
          c->dirUID = mbId(dirs[static_cast<size_t>(t)]);
          memcpy(c->name, name.c_str(), name.size() + 1);
          c->createFlags = 0;
          c->openFlags = CREATE_EXCL;
          c->mode = kReg;
          c->umask = 022;
          c->credArea = cred(0, 0);
          c->credP = &c->credArea;
          c->kThreadId = 1000 + static_cast<uint32_t>(t);
          c->result = -1;
          c->fileUID = MBFileUID{};
          HandleMBCreateFile(&c->hdr);
          if (c->result != E_OK)
            failures++;
          made[static_cast<size_t>(t)][static_cast<size_t>(i)] = c->fileUID;
        }
        else
        {
          r->sgP = d.sg;
          r->dirUID = mbId(dirs[static_cast<size_t>(t)]);
          memcpy(r->name, name.c_str(), name.size() + 1);
          r->fileUID = made[static_cast<size_t>(t)][static_cast<size_t>(i)];
          r->credArea = cred(0, 0);
          r->credP = &r->credArea;
          r->result = -1;
          HandleMBRemoveFile(&r->hdr);
          if (r->result != E_OK)
            failures++;
        }
      }
      freeRecord(c);
      freeRecord(r);
    };
    Rates rates;
    double tc = 0, tr = 0;
    for (int r = 0; r < rounds; r++)
    {
      const double c = timeOnJobs(n, [&](int t) { post(t, true); });
      if (c <= 0 || failures.load() != 0 || !allThere(dirs, true))
      {
        ADD_FAILURE() << failures.load() << " creates failed with " << n << " thread(s)";
        return rates;
      }
      const double rm = timeOnJobs(n, [&](int t) { post(t, false); });
      if (rm <= 0 || failures.load() != 0 || !allThere(dirs, false))
      {
        ADD_FAILURE() << failures.load() << " removes failed with " << n << " thread(s)";
        return rates;
      }
      tc += c;
      tr += rm;
    }
    rates.creates = rounds * n * kFilesPerThread / tc;
    rates.removes = rounds * n * kFilesPerThread / tr;
    return rates;
  }

  // The same on the machine's own file system.
  static Rates hostRates(int n)
  {
    Rates rates;
    const std::string base = hostBenchDir();
    if (base.empty())
    {
      ADD_FAILURE() << "no directory under /tmp";
      return rates;
    }
    std::atomic<int> failures{0};
    auto path = [&](int t, int i) { return base + "/d" + std::to_string(t) + "/" + fileName(i); };
    for (int t = 0; t < n; t++)
      if (::mkdir((base + "/d" + std::to_string(t)).c_str(), 0755) != 0)
        failures++;
    const double tc = timeOnThreads(n, [&](int t) {
      for (int i = 0; i < kFilesPerThread; i++)
      {
        const int fd = ::open(path(t, i).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0 || ::close(fd) != 0)
          failures++;
      }
    });
    const double tr = timeOnThreads(n, [&](int t) {
      for (int i = 0; i < kFilesPerThread; i++)
        if (::unlink(path(t, i).c_str()) != 0)
          failures++;
    });
    for (int t = 0; t < n; t++)
      if (::rmdir((base + "/d" + std::to_string(t)).c_str()) != 0)
        failures++;
    (void)::rmdir(base.c_str());
    if (failures.load() != 0)
    {
      ADD_FAILURE() << failures.load() << " calls failed on " << base;
      return rates;
    }
    rates.creates = n * kFilesPerThread / tc;
    rates.removes = n * kFilesPerThread / tr;
    return rates;
  }
};

TEST_F(CreateBench, CreateAndRemoveRates)
{
  stockInstances(64);
  for (int n : {1, 8})
  {
    const Rates ours = daemonRates(n);
    const Rates host = hostRates(n);
    ASSERT_GT(ours.creates, 0) << "no figure: the work was not done";
    ASSERT_GT(host.creates, 0) << "no figure: the work was not done";
    printf("create_bench: %d thread(s): create records %.0f/s, remove records %.0f/s, both %.0f ops/s; "
           "host open(O_CREAT)+close %.0f/s, unlink %.0f/s, both %.0f ops/s; ratio %.2f (goal at 8 threads: 0.50)\n",
           n, ours.creates, ours.removes, ours.both(), host.creates, host.removes, host.both(),
           ours.both() / host.both());
  }
  // Enough rounds of creates and removes by 8 threads that the log wraps
  // several times: each wrap writes back the inodes, directory blocks and
  // maps logged before its new tail.
  const int kWrapRounds = 16;
  const int wrapsBefore = lf->nLogWrapWaiters + lf->nLogWrapThread;
  const Rates ours = daemonRates(8, "w", kWrapRounds);
  const int wraps = lf->nLogWrapWaiters + lf->nLogWrapThread - wrapsBefore;
  const Rates host = hostRates(8);
  ASSERT_GT(ours.creates, 0) << "no figure: the work was not done";
  ASSERT_GT(host.creates, 0) << "no figure: the work was not done";
  ASSERT_GT(wraps, 0) << "no figure: the log never wrapped";
  printf("create_bench: wrapping the log: 8 thread(s), %d creates and removes, %d log wraps: both %.0f ops/s; "
         "host both %.0f ops/s; ratio %.2f\n",
         kWrapRounds * 8 * kFilesPerThread, wraps, ours.both(), host.both(), ours.both() / host.both());
}

}  // namespace
