// The check's status word under concurrent changes, and the statistics
// records' export and import in either byte order, refused at any other
// length.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/pfsck/FsckStats.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

TEST(FsckStatus, ConcurrentSetsAndMasksLoseNoBit)
{
  FsckStatus s;
  const int bits[] = {FsckEndedEarly, FsckRepaired, FsckDamageLeft, FsckUncorrectable};
  std::vector<std::unique_ptr<Job>> jobs;
  for (int t = 0; t < 8; t++)
  {
    jobs.emplace_back(new Job([&s, &bits, t] {
      for (int i = 0; i < 20000; i++)
      {
        s.set(bits[t % 4]);
        if (t % 4 == 1)
          s.mask(FsckRepaired);
      }
      s.set(bits[t % 4]);
    }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(s.get(), 0x1E);
  s.mask(FsckDamageLeft);
  EXPECT_EQ(s.get(), 0x16);
}

TEST(FsckStats, ExportAndImportInEitherByteOrder)
{
  FsckStats a;
  a.add(FsckStats::InodesAllocated, 7);
  a.add(FsckStats::SubblocksFree, int64_t{1} << 40);
  a.suppress = 1;
  a.add(FsckStats::InodesDamaged, 100);  // suppressed
  char buf[112];
  int len = 0;
  EXPECT_EQ(a.Export(100, &len, buf), E_NOSPC);
  EXPECT_EQ(len, 112);
  ASSERT_EQ(a.Export(sizeof(buf), &len, buf), E_OK);
  FsckStats b;
  b.add(FsckStats::InodesAllocated, 1);
  ASSERT_EQ(b.import(&myNodeChar, len, buf), E_OK);
  EXPECT_EQ(b.get(FsckStats::InodesAllocated), 8);
  EXPECT_EQ(b.get(FsckStats::InodesDamaged), 0);
  EXPECT_EQ(b.get(FsckStats::SubblocksFree), int64_t{1} << 40);
  EXPECT_EQ(b.suppress, 0);
  // The same record from a peer of the other byte order.
  FsckStats swapped;
  memcpy(&swapped, buf, sizeof(swapped));
  for (auto &c : swapped.inodes)
    c = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(c)));
  for (auto &c : swapped.blocks)
    c = static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(c)));
  NodeChar other = myNodeChar;
  other.otherByteOrder = 1;
  FsckStats c;
  ASSERT_EQ(c.import(&other, 112, reinterpret_cast<char *>(&swapped)), E_OK);
  EXPECT_EQ(c.get(FsckStats::InodesAllocated), 7);
  EXPECT_EQ(c.get(FsckStats::SubblocksFree), int64_t{1} << 40);
  for (int wrong : {0, 16, 111, 113, -112})
    EXPECT_EQ(c.import(&myNodeChar, wrong, buf), E_INVAL) << wrong;
  EXPECT_EQ(c.get(FsckStats::InodesAllocated), 7);
}

TEST(RepStats, MergeByOr)
{
  RepStats a, b;
  a.userFilesExposed = 1;
  char buf[16];
  int len = 0;
  EXPECT_EQ(a.Export(15, &len, buf), E_NOSPC);
  EXPECT_EQ(len, 16);
  ASSERT_EQ(a.Export(16, &len, buf), E_OK);
  b.metaFilesIllReplicated = 1;
  ASSERT_EQ(b.import(&myNodeChar, 16, buf), E_OK);
  EXPECT_EQ(b.userFilesExposed, 1);
  EXPECT_EQ(b.metaFilesIllReplicated, 1);
  EXPECT_EQ(b.metaFilesExposed, 0);
  EXPECT_EQ(b.import(&myNodeChar, 12, buf), E_INVAL);
}

}  // namespace
