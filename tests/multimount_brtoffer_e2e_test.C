// A file's byte-range token held as a prefetch that was never used is
// offered back when another node's access lowers this node's inode
// token: with clean buffers of the file still cached here it goes down
// to read-only; with none cached (and this node the file's metanode) it
// goes entirely.  Either way the file's bytes and size stay right on
// both nodes, and the node takes write rights again for its next write.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/MultiMountTest.h"

namespace {

class ByteRangeTokenOffer : public MultiMountTest
{
 protected:
  ByteRangeTokenOffer() { extraCfg = "trace fs 3\n"; }
  std::string tool() { return "timeout -k 5 120 " + TestNode::bin("debugcmdtool"); }
  // The "brtprefetch: inode N ..." line of node i.
  std::string prefetch(int i, const std::string &ino, const std::string &word = "")
  {
    std::string o = run(i, tool() + " test brtprefetch fs1 " + ino + word).out;
    while (!o.empty() && o.back() == '\n')
      o.pop_back();
    return o;
  }
  std::string ino(int i, const std::string &path)
  {
    std::string o = run(i, "stat -c %i " + path).out;
    return o.substr(0, o.find('\n'));
  }
  // The release codes of node i's inode token revokes of the file.
  std::vector<std::string> releases(int i, const std::string &inode)
  {
    std::vector<std::string> codes;
    for (const std::string &t : nodes[i - 1]->traceTexts({"token_revoke: inode " + inode + " new "}))
    {
      const size_t at = t.find(" release ");
      if (at != std::string::npos)
        codes.push_back(t.substr(at + 9, t.find(' ', at + 9) - at - 9));
    }
    return codes;
  }
};

TEST_F(ByteRangeTokenOffer, AnInodeRevokeGivesBackAnUnusedPrefetchedTokenAndTheFileStaysRight)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the debug command's test words";
#else
  ASSERT_NO_FATAL_FAILURE(mountAll());
  const struct
  {
    const char *name;
    bool steal;  // node 1's buffers of the file recycled first
    const char *code, *before, *after;
  } cases[] = {
      {"lowered", false, "byteRangeRo", "buffers cached", "marks 0x10 token held"},
      {"given up", true, "byteRange", "buffers none", "marks 0x0 token none"},
  };
  int n = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string f = "/brix/fs1/offered" + std::to_string(n++);
    RunResult r = run(1, "timeout -k 5 120 dd if=/dev/urandom of=" + f + " bs=1M count=1 conv=fsync 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << logs(1);
    const std::string i = ino(1, f);
    ASSERT_FALSE(i.empty());
    const std::string want = run(1, "timeout -k 5 60 sha1sum < " + f).out;
    ASSERT_EQ(want.size(), 44u) << want;
    if (c.steal)
    {
      ASSERT_EQ(run(1, tool() + " test stealbuf fs1 " + i + " 5").out, "StealBuffersForTest returns 0.\n");
    }
    const std::string head = "brtprefetch: inode " + i + " ";
    const std::string marked = prefetch(1, i);
    ASSERT_EQ(marked.rfind(head + "marks 0x30 token held " + c.before, 0), 0u) << marked << logs(1);
    ASSERT_EQ(nodes[0]->admin("trace clear").rc, 0);

    // Node 2's read lowers node 1's inode token, and the byte-range
    // token goes down or away with it: its marks of a token never used
    // go.
    EXPECT_EQ(run(2, "timeout -k 5 60 sha1sum < " + f).out, want) << logs(2);
    EXPECT_EQ(run(2, "stat -c %s " + f).out, "1048576\n");
    const std::vector<std::string> codes = releases(1, i);
    EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end())
        << testing::PrintToString(nodes[0]->traceTexts({"token_revoke: "}));
    const std::string after = prefetch(1, i, " show");
    EXPECT_EQ(after.rfind(head + c.after, 0), 0u) << after;

    // Node 1 writes again (it takes write rights back), node 2 then sees
    // every byte and the new size; and the other way round.
    r = run(1, "timeout -k 5 60 sh -c 'printf one >> " + f + "'");
    ASSERT_EQ(r.rc, 0) << r.out << logs(1);
    EXPECT_EQ(run(2, "timeout -k 5 60 tail -c 3 " + f).out, "one") << logs(2);
    EXPECT_EQ(run(2, "stat -c %s " + f).out, "1048579\n");
    r = run(2, "timeout -k 5 60 sh -c 'printf two >> " + f + "'");
    ASSERT_EQ(r.rc, 0) << r.out << logs(2);
    EXPECT_EQ(run(1, "timeout -k 5 60 tail -c 6 " + f).out, "onetwo") << logs(1);
    EXPECT_EQ(run(1, "stat -c %s " + f).out, "1048582\n");
    EXPECT_EQ(run(1, "timeout -k 5 60 head -c 1048576 " + f + " | sha1sum").out, want);
    EXPECT_EQ(run(2, "timeout -k 5 60 sha1sum < " + f).out, run(1, "timeout -k 5 60 sha1sum < " + f).out);
  }
  EXPECT_EQ(prefetch(1, "999999"), "brtprefetch: inode 999999 not cached (err 2)");
#endif
}

}  // namespace
