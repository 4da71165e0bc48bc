// The token hints of the directive buffer on three nodes mounting fs1
// (tests/support/MultiMountTest.h), through the control-device test
// client: in a cluster they are served, not refused as on a node alone.
// A write hint on one node takes the byte-range token the writer on
// another holds, a free hint gives it back, and the data reads the same
// everywhere; a hint's bad range fails at its own record.  A multiple-range
// hint counts back the ranges it queued.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountHints : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    MultiMountTest::SetUp();
    if (!HasFatalFailure())
      mountAll();
  }
  // The directive buffer of records on node i's open of /brix/fs1/f.
  std::string directives(int i, const std::string &records)
  {
    return run(i, "cd /brix/fs1 && timeout 120 " + TestNode::bin("kxclient") + " fattr f rw 24 fcntl " + records +
                      " 2>&1")
        .out;
  }
  // The blocks of the file with inode ino that node i holds valid in its
  // buffer cache (a buffer key names the inode in its second word,
  // printed swapped or not, and the block in its last).
  std::set<unsigned> cachedBlocks(int i, unsigned ino)
  {
    const std::string d = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump buffers 2>&1").out;
    std::set<unsigned> blocks;
    for (size_t at = d.find("BufferDesc:"); at != std::string::npos; at = d.find("BufferDesc:", at + 1))
    {
      unsigned w[4] = {0, 0, 0, 0};
      const size_t k = d.find(" key ", at), v = d.find("dataValid ", at);
      if (k != std::string::npos && v != std::string::npos &&
          sscanf(d.c_str() + k, " key %x:%x:%x:%x", &w[0], &w[1], &w[2], &w[3]) == 4 &&
          (w[1] == ino || __builtin_bswap32(w[1]) == ino) && d.compare(v, 11, "dataValid 1") == 0)
        blocks.insert(w[3]);
    }
    return blocks;
  }
  // Node i's count of byte-range locks taken in mode ("ro", "xw").
  long brLocks(int i, const std::string &mode)
  {
    const std::string d = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump brt 2>&1").out;
    const size_t at = d.find("  " + mode + " locks: ");
    return at == std::string::npos ? -1 : atol(d.c_str() + at + mode.size() + 9);
  }
};

TEST_F(MultiMountHints, HintsMoveTokensAndKeepTheData)
{
  ASSERT_EQ(run(1, "timeout 120 dd if=/dev/urandom of=/brix/fs1/f bs=64k count=16 >/dev/null 2>&1 && echo ok").out,
            "ok\n")
      << logs(1);
  const std::string written = sha(1, "/brix/fs1/f");
  ASSERT_EQ(written.size(), 64u) << written;
  struct Case
  {
    int node;
    std::string records, want;
  } cases[] = {
      // Read and write hints of a range and of the whole file, free hints.
      {2, "1001:32:0,0,65536,0,0,0", "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA"},
      {2, "1001:32:0,0,0,0,1,0", "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA"},
      {3, "1001:32:65536,0,0,0,1,0 1002:24:0,0,0,0", "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA"},
      {2, "1004:8 2001:8", "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA"},
      // A bad range fails at its record, after the records before it.
      {2, "1001:32:0,0,0,0,1,0 1001:32:-1,-1,0,0,0,0", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x30"},
      {3, "1002:24:0,0,-5,-1", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x10"},
      // Application-driven prefetch: the ranges queued are counted back;
      // an entry outside its block fails the record after the entries
      // before it were queued; the counts are checked first.
      {2, "1003:400:2,0,1,0,0,4096,0,0,3,0,0,262144", "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA [1003 2 0 1 0"},
      {3, "1003:400:2,0,1,0,0,4096,0,0,3,0,262144,1", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x10 [1003 1 0 1 0"},
      {2, "3001:32 1003:400:1,0,-1,-1,0,16", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x30"},
      {2, "1003:400:0,0 2001:8", "result=0 errno=0 word=0xAAAAAAAA eoff=0xAAAAAAAA [1003 0 0"},
      {2, "3001:32 1003:400:9", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x30"},
      {2, "1003:400:0,-1", "result=-1 errno=22 word=0xAAAAAAAA eoff=0x10"},
  };
  // Each hint takes its byte-range lock, in its mode, and lets it go (the
  // open and close of the call may take read locks of their own; nothing
  // but the hint writes).
  const long ro = brLocks(2, "ro"), xw = brLocks(2, "xw");
  ASSERT_GE(ro, 0) << logs(2);
  EXPECT_NE(directives(2, "1001:32:0,0,4096,0,0,0").find("result=0 errno=0"), std::string::npos);
  EXPECT_GE(brLocks(2, "ro"), ro + 1);
  EXPECT_EQ(brLocks(2, "xw"), xw);
  EXPECT_NE(directives(2, "1001:32:0,0,0,0,1,0").find("result=0 errno=0"), std::string::npos);
  EXPECT_EQ(brLocks(2, "xw"), xw + 1);
  for (const Case &c : cases)
  {
    const std::string out = directives(c.node, c.records);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.node << ": " << c.records << "\n" << out << logs(c.node);
  }
  // The write hints took the token from node 1, which wrote the file:
  // what it wrote is what every node reads.
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(sha(i, "/brix/fs1/f"), written) << i;
  ASSERT_EQ(run(1, "timeout 120 dd if=/dev/urandom of=/brix/fs1/f bs=64k count=4 seek=2 conv=notrunc >/dev/null 2>&1 "
                   "&& echo ok")
                .out,
            "ok\n");
  EXPECT_NE(directives(3, "1001:32:0,0,0,0,1,0").find("result=0 errno=0"), std::string::npos);
  const std::string rewritten = sha(1, "/brix/fs1/f");
  EXPECT_NE(rewritten, written);
  for (int i = 2; i <= kNodes; i++)
    EXPECT_EQ(sha(i, "/brix/fs1/f"), rewritten) << i;
}

// A multiple-range hint on a node that never read the file has its
// blocks read ahead there while the hinting open stays, and only them.
TEST_F(MultiMountHints, AMultipleRangeHintReadsItsBlocksAhead)
{
  ASSERT_EQ(run(1, "timeout 120 dd if=/dev/urandom of=/brix/fs1/m bs=256k count=12 >/dev/null 2>&1 && echo ok").out,
            "ok\n")
      << logs(1);
  const unsigned ino = static_cast<unsigned>(atol(run(1, "stat -c %i /brix/fs1/m").out.c_str()));
  ASSERT_GT(ino, 0u);
  EXPECT_TRUE(cachedBlocks(2, ino).empty());
  // Blocks 5 and 9 whole, to be read.
  ASSERT_EQ(run(2, "rm -f /var/brix/hint-hold; cd /brix/fs1 && (KXCLIENT_HOLD=/var/brix/hint-hold timeout 150 " +
                       TestNode::bin("kxclient") +
                       " fattr m rw 24 fcntl 1003:400:2,0,5,0,0,262144,0,0,9,0,0,262144,0,0 > /var/brix/hint-out "
                       "2>&1 &) > /dev/null 2>&1 < /dev/null")
                .rc,
            0);
  EXPECT_TRUE(eventually([&] {
    return run(2, "cat /var/brix/hint-out").out.find("result=0 errno=0") != std::string::npos;
  })) << run(2, "cat /var/brix/hint-out").out;
  EXPECT_NE(run(2, "cat /var/brix/hint-out").out.find("[1003 2 0 5 0"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    const std::set<unsigned> b = cachedBlocks(2, ino);
    return b.count(5) == 1 && b.count(9) == 1;
  })) << run(2, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump instances 2>&1").out;
  const std::set<unsigned> b = cachedBlocks(2, ino);
  EXPECT_EQ(b.count(6) + b.count(7) + b.count(8), 0u);
  ASSERT_EQ(run(2, "touch /var/brix/hint-hold").rc, 0);
  EXPECT_EQ(sha(2, "/brix/fs1/m"), sha(1, "/brix/fs1/m"));
}

}  // namespace
