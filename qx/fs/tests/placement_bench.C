// Timings, not a test: files created per second by 1 and 8 daemon
// threads with a two-rule placement policy installed (every other name
// ends in ".tmp" and goes to pool system, the rest to pool data with two
// data replicas) next to the same creates without a policy, in turns in
// the same run, each figure the best of its rounds (the policy's
// evaluation is a small part of a create, most of which waits for the
// log's writes: the best round shows what the policy adds).  The files made under
// the policy are checked for the pool and replication their rule gives: a
// figure is printed only for work that was done.
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "qx/pc/PolicyFile.h"
#include "qx/fs/tests/createHandlersFixture.h"
#include "qx/fs/tests/nsBenchSupport.h"

namespace {

const int kFilesPerThread = 200;
const int kRounds = 4;
const char kPolicy[] = "RULE 'tmp' SET POOL 'system' WHERE NAME LIKE '%.tmp'\n"
                       "RULE 'rest' SET POOL 'data' REPLICATE(2)\n";

class PlacementBench : public CreateHandlers
{
 protected:
  void SetUp() override
  {
    logBytes = 8 << 20;
    CreateHandlers::SetUp();
    if (d.sg == nullptr)
      return;
    gblFS()->fileCacheLimit = 100000;
    gblFS()->fileCacheMem = int64_t{1} << 30;
    ASSERT_EQ(d.sg->sgDesc.createStoragePool(d.sg, "data", &dataPool), E_OK);
  }
  void TearDown() override
  {
    if (d.sg != nullptr)
      dropPolicyEngine(d.sg);
    CreateHandlers::TearDown();
  }

  static std::string fileName(int i) { return "f-" + std::to_string(i) + (i % 2 == 0 ? ".tmp" : ""); }

  // The pool index and data replicas of a file's inode.
  std::pair<int, int> placement(const FileUID &id)
  {
    FSOperation op;
    OpenFile *ofP = nullptr;
    std::pair<int, int> p{-1, -1};
    if (op.createLockedFile(d.sg, id, 0, lm_ro, &ofP, nullptr, 0) == E_OK && ofP != nullptr)
      p = {ofP->metadata.inode.dataPoolIndex, ofP->metadata.inode.currentDataReplicas};
    op.relAllLocks();
    return p;
  }

  // Creates per second by n threads, each in a new directory of its own;
  // the files are removed again (not timed).  -1 when any create failed
  // or a file under the policy is not where its rule puts it.
  double rate(int n, bool policy, int turn)
  {
    std::vector<FileUID> dirs;
    for (int t = 0; t < n; t++)
      dirs.push_back(mkdir(rootId(), ("d" + std::to_string(n) + (policy ? "p" : "n") + std::to_string(turn) + "_" +
                                      std::to_string(t))
                                         .c_str()));
    std::vector<std::vector<FileUID>> made(static_cast<size_t>(n), std::vector<FileUID>(kFilesPerThread));
    std::atomic<int> failures{0};
    const double secs = timeOnJobs(n, [&](int t) {
      for (int i = 0; i < kFilesPerThread; i++)
      {
        const Made m = create(this, dirs[static_cast<size_t>(t)], fileName(i).c_str(), CREATE_EXCL);
        if (m.err != E_OK)
          failures++;
        made[static_cast<size_t>(t)][static_cast<size_t>(i)] = m.id;
      }
    });
    bool placed = true;
    if (policy && failures.load() == 0)
      for (int i = 0; i < 2; i++)
        placed = placed && placement(made[0][static_cast<size_t>(i)]) ==
                               (i % 2 == 0 ? std::pair<int, int>{0, 1} : std::pair<int, int>{dataPool & 0xFFFF, 2});
    for (int t = 0; t < n; t++)
      for (int i = 0; i < kFilesPerThread; i++)
      {
        const FileUID &id = made[static_cast<size_t>(t)][static_cast<size_t>(i)];
        if (remove(dirs[static_cast<size_t>(t)], fileName(i).c_str(), id.inodeNum) != E_OK)
          failures++;
      }
    if (secs <= 0 || failures.load() != 0 || !placed)
    {
      ADD_FAILURE() << failures.load() << " creates or removes failed with " << n << " thread(s)"
                    << (placed ? "" : ", files not placed by their rules");
      return -1;
    }
    return n * kFilesPerThread / secs;
  }

  int dataPool = -1;
};

TEST_F(PlacementBench, CreatesWithAndWithoutAPolicy)
{
  stockInstances(64);
  for (int n : {1, 8})
  {
    double none = 0, policy = 0;
    // Each kind first in every other round: the log's wraps, which most
    // of a create's time waits for, fall on both alike.
    for (int turn = 0; turn < 2 * kRounds; turn++)
    {
      const bool withPolicy = (turn + turn / 2) % 2 == 1;
      if (withPolicy)
        ASSERT_EQ(installPolicyRules(d.sg, kPolicy, static_cast<int>(sizeof kPolicy - 1), "bench"), E_OK);
      else
        dropPolicyEngine(d.sg);
      const double r = rate(n, withPolicy, turn);
      ASSERT_GT(r, 0) << "no figure: the work was not done";
      double &best = withPolicy ? policy : none;
      best = std::max(best, r);
    }
    printf("placement_bench: %d thread(s): creates with a two-rule policy %.0f/s, without a policy %.0f/s; "
           "ratio %.2f (goal: 0.80)\n",
           n, policy, none, policy / none);
  }
}

}  // namespace
