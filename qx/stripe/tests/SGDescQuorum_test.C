// The replica set of the descriptor: how many replicas, the read and write
// quorums and which disk slots hold them, for disks of every class.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/stripe/StripeGroup.h"

namespace {

// One disk: failure group id, status, availability, holds metadata.
struct D
{
  int fg;
  int status;
  int avail;
  int meta;
};
const D ok(int fg, int meta = 1)
{
  return {fg, InUse, DiskAvailable, meta};
}
const D down(int fg)
{
  return {fg, InUse, DiskUnavailable, 1};
}

class QuorumDesc
{
 public:
  explicit QuorumDesc(const std::vector<D> &disks)
  {
    d.sectorSize = 512;
    d.nDiskDataItems = static_cast<int>(disks.size());
    for (size_t i = 0; i < disks.size(); i++)
    {
      auto *r = static_cast<SGDiskData *>(calloc(1, sizeof(SGDiskData)));
      r->failureGroupId = disks[i].fg;
      r->status = disks[i].status;
      r->availability = disks[i].avail;
      r->holdsData = 1;
      r->holdsMetadata = static_cast<int16_t>(disks[i].meta);
      d.diskDataPP[i] = r;
    }
    EXPECT_EQ(d.calcStripeGroupParms2(0), E_OK);
  }
  ~QuorumDesc()
  {
    for (int i = 0; i < d.nDiskDataItems; i++)
      free(d.diskDataPP[i]);
    d.nDiskDataItems = 0;
    d.recycle();
  }
  StripeGroupDesc d;
};

// Weights as a string, one digit per slot.
std::string weightsOf(const short *w, int n)
{
  std::string s;
  for (int i = 0; i < n; i++)
    s += static_cast<char>('0' + w[i]);
  return s;
}

TEST(SGDescQuorum, ReplicaSetsAndQuorums)
{
  struct Case
  {
    const char *what;
    std::vector<D> disks;
    Errno err;
    int readQ, writeQ;
    const char *chosen;
  } cases[] = {
    {"one reachable disk", {ok(1)}, E_OK, 1, 1, "1"},
    {"two disks in one failure group", {ok(1), ok(1)}, E_OK, 2, 2, "11"},
    {"three disks in one failure group", {ok(1), ok(1), ok(1)}, E_OK, 2, 2, "111"},
    {"the unavailable in-use disk gets the third replica", {ok(1), down(2), ok(1)}, E_OK, 2, 2, "111"},
    {"three failure groups, one per group", {ok(1), ok(1), ok(2), ok(2), ok(3), ok(3)}, E_OK, 2, 2, "101010"},
    {"five failure groups", {ok(1), ok(2), ok(3), ok(4), ok(5), ok(5)}, E_OK, 3, 3, "111110"},
    {"ten failure groups, four reachable",
     {ok(1), ok(2), ok(3), ok(4), down(5), down(6), down(7), down(8), down(9), down(10)},
     E_OK, 3, 4, "1111110000"},
    {"metadata groups and disks first, then the lowest slot",
     {ok(1, 0), ok(2, 0), ok(2, 1), ok(3, 1), ok(4, 1), ok(4, 1)}, E_OK, 2, 2, "001110"},
    {"being deleted or unavailable and not in use: never",
     {{1, BeingDeleted, DiskAvailable, 1}, {2, Suspended, DiskUnavailable, 1}, ok(3), ok(3)}, E_OK, 2, 2, "0011"},
    {"all disks unavailable", {down(1), down(2), {3, Suspended, DiskUnavailable, 1}}, 218, 0, 0, "000"},
    {"a spare fills the set up to the write quorum", {ok(1), {2, Suspended, DiskAvailable, 1}, down(3)},
     E_OK, 2, 2, "111"},
    {"beyond the write quorum an absent disk before a spare",
     {ok(1), ok(1), {2, BeingAdded, DiskAvailable, 1}, down(3)}, E_OK, 2, 2, "1101"},
    {"not in use: no part", {{1, NotInUse, DiskAvailable, 1}, ok(2)}, E_OK, 1, 1, "01"},
  };
  for (const Case &c : cases)
  {
    QuorumDesc q(c.disks);
    int n = static_cast<int>(c.disks.size());
    std::vector<short> w(static_cast<size_t>(n), 7);
    short rq = -1, wq = -1, extra = -1;
    Errno err = q.d.assignQuorums(&rq, &wq, &extra, w.data());
    EXPECT_EQ(err, c.err) << c.what;
    if (err != E_OK)
      continue;
    EXPECT_EQ(rq, c.readQ) << c.what;
    EXPECT_EQ(wq, c.writeQ) << c.what;
    EXPECT_EQ(extra, 0) << c.what;
    EXPECT_EQ(weightsOf(w.data(), n), c.chosen) << c.what;
    int total = 0;
    for (short x : w)
      total += x;
    EXPECT_LE(rq, total) << c.what;
    EXPECT_LE(wq, total) << c.what;
    EXPECT_GT(rq + wq, total) << c.what;
  }
}

// The storing form writes the set as both elements; a failure stores
// nothing.
TEST(SGDescQuorum, StoredAsBothElements)
{
  QuorumDesc q({ok(1), ok(2), ok(3)});
  q.d.readQuorum[0] = 9;
  ASSERT_EQ(q.d.assignQuorums(), E_OK);
  EXPECT_EQ(q.d.readQuorum[0], 2);
  EXPECT_EQ(q.d.readQuorum[1], 2);
  EXPECT_EQ(q.d.writeQuorum[0], 2);
  EXPECT_EQ(q.d.writeQuorum[1], 2);
  for (int i = 0; i < 3; i++)
  {
    EXPECT_EQ(q.d.diskDataPP[i]->quorumWeight[0], 1);
    EXPECT_EQ(q.d.diskDataPP[i]->quorumWeight[1], 1);
  }
  QuorumDesc none({down(1)});
  none.d.readQuorum[1] = 5;
  EXPECT_EQ(none.d.assignQuorums(), 218);
  EXPECT_EQ(none.d.readQuorum[1], 5);
}

}  // namespace
