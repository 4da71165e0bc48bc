// The balanced and the even split of a work list over the client work
// lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/util/backup/ClientRun.h"
#include "qx/util/backup/tests/BackupTestDir.h"

using namespace backup;

namespace {

class ClientSplitTest : public BackupTestDir
{
 protected:
  // A work list of records f0, f1, ... with the sizes given.
  void workList(const std::vector<long long> &sizes)
  {
    std::string all;
    for (size_t i = 0; i < sizes.size(); i++)
      all += transRecord("/m/f" + std::to_string(i), sizes[i]);
    spit(path(".bxbuTrans"), all);
    long long total = 0;
    for (long long s : sizes)
      total += s;
    run.ctl->totalSize = total;
  }
  // The record counts of lists 0 to L - 1 (-1 for a list that is not
  // there).
  std::vector<int> counts(int L)
  {
    std::vector<int> v;
    for (int i = 0; i < L; i++)
    {
      const std::string p = path(".bxbuTrans" + std::to_string(i));
      v.push_back(exists(p) ? static_cast<int>(slurp(p).size() / kTransRecLen) : -1);
    }
    return v;
  }
};

TEST_F(ClientSplitTest, BalancedSplitEvensOutTheBytes)
{
  struct Case
  {
    std::vector<long long> sizes;
    int clients;
    std::vector<int> counts;
  };
  const std::vector<Case> cases = {
    // Target 10,015: the large record would overfill list 0 by more than
    // 8192 bytes, so it goes to list 1, the first one still empty.
    {{10, 10, 10, 20000}, 2, {3, 1}},
    // Target 5,015: the fourth record completes list 0 within the margin.
    {{10, 10, 10, 10000}, 2, {4, -1}},
    // Target 0: each record completes a list, and list 0 stays the
    // emptiest.
    {{0, 0, 0, 0, 0}, 3, {5, -1, -1}},
    {{100, 100, 100, 100}, 2, {2, 2}},
  };
  for (const Case &c : cases)
  {
    setClients(c.clients, 1);
    workList(c.sizes);
    ASSERT_EQ(createClientFilelists(run), 0) << said();
    EXPECT_EQ(counts(c.clients), c.counts) << c.sizes.back();
    int used = 0;
    for (int n : c.counts)
      used += n >= 0;
    EXPECT_EQ(run.ctl->listsUsed, used);
    for (int i = 0; i < c.clients; i++)
      unlink(path(".bxbuTrans" + std::to_string(i)).c_str());
  }
  // The large record's list holds it whole.
  setClients(2, 1);
  workList({10, 10, 10, 20000});
  ASSERT_EQ(createClientFilelists(run), 0);
  EXPECT_EQ(pathsOf(path(".bxbuTrans1")), std::vector<std::string>{"/m/f3"});
}

TEST_F(ClientSplitTest, OneListIsTheWorkListItself)
{
  workList({1, 2, 3});
  const std::string before = slurp(path(".bxbuTrans"));
  run.ctl->listsUsed = 9;
  ASSERT_EQ(createClientFilelists2(run), 0);
  EXPECT_EQ(slurp(path(".bxbuTrans0")), before);
  EXPECT_FALSE(exists(path(".bxbuTrans")));
  EXPECT_EQ(run.ctl->listsUsed, 1);
}

TEST_F(ClientSplitTest, EvenSplitDealsRecordsByTheLastSplitsLists)
{
  setClients(3, 1);
  workList(std::vector<long long>(10, 5));
  run.ctl->listsUsed = 3;
  ASSERT_EQ(createClientFilelists2(run), 0) << said();
  EXPECT_EQ(counts(3), (std::vector<int>{2, 3, 5}));
  EXPECT_EQ(run.ctl->listsUsed, 3);
  EXPECT_EQ(pathsOf(path(".bxbuTrans1")), (std::vector<std::string>{"/m/f2", "/m/f3", "/m/f4"}));

  // No split stored: every list shares the work.
  for (int i = 0; i < 3; i++)
    unlink(path(".bxbuTrans" + std::to_string(i)).c_str());
  workList(std::vector<long long>(6, 5));
  run.ctl->listsUsed = 0;
  ASSERT_EQ(createClientFilelists2(run), 0) << said();
  EXPECT_EQ(counts(3), (std::vector<int>{1, 2, 3}));

  // A resume run's balanced split takes its total from the pending list.
  for (int i = 0; i < 3; i++)
    unlink(path(".bxbuTrans" + std::to_string(i)).c_str());
  setClients(2, 1);
  workList({10, 10, 10, 20000});
  run.ctl->totalSize = 1;
  run.type = RunType::resume;
  ASSERT_EQ(createClientFilelists(run), 0) << said();
  EXPECT_EQ(run.ctl->totalSize, 20030);
  EXPECT_EQ(counts(2), (std::vector<int>{3, 1}));
}

}  // namespace
