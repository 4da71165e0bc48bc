// A change made on one node is seen at once on the others: each check
// first has the other nodes cache what the change touches (a stat, a
// listing or a read), then makes the change on one node and looks on the
// others right after its command returned, once, with no waiting loop: a
// revoke of their tokens has dropped what their kernels cached before the
// changing node's command could finish.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class Coherence : public MultiMountTest
{
 protected:
  void mountAll()
  {
    for (int i = 1; i <= kNodes; i++)
    {
      RunResult r = mount(i);
      ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i) << logs(1);
    }
  }
  std::string sh(int i, const std::string &line)
  {
    return run(i, "cd /brix/fs1 && timeout -k 5 60 sh -c '" + line + "' 2>&1").out;
  }
};

// What a node looks at, what another node changes, and what the first
// node must see right after.
struct Change
{
  const char *what;
  const char *setup;   // on node 1, before the nodes look
  const char *look;    // on nodes 2 and 3: caches the object, then checks it
  const char *change;  // on node 1
  const char *before;  // what look prints before the change
  const char *after;   // and right after it
};

const Change kChanges[] = {
  {"chmod", "echo abc > f && chmod 644 f", "stat -c %a f", "chmod 600 f", "644\n", "600\n"},
  {"append", "echo abc > f", "stat -c %s f; cat f", "echo more >> f", "4\nabc\n", "9\nabc\nmore\n"},
  {"dd append", "echo abc > f", "stat -c %s f; cat f",
   "printf xyz | dd of=f bs=1 seek=4 conv=notrunc status=none", "4\nabc\n", "7\nabc\nxyz"},
  {"rewrite", "echo abc > f", "cat f", "echo xyz > f", "abc\n", "xyz\n"},
  {"truncate", "echo abcdefghij > f", "stat -c %s f; cat f", "truncate -s 5 f", "11\nabcdefghij\n", "5\nabcde"},
  {"times", "echo abc > f && touch -d @1000000000 f", "stat -c %Y f", "touch -d @1500000000 f",
   "1000000000\n", "1500000000\n"},
  {"chown", "echo abc > f", "stat -c %u:%g f", "chown 12:34 f", "0:0\n", "12:34\n"},
  {"rename", "echo abc > f", "ls; cat f", "mv f h", "f\nabc\n", "h\ncat: f: No such file or directory\n"},
  {"unlink", "echo abc > f", "ls; cat f", "rm f", "f\nabc\n", "cat: f: No such file or directory\n"},
  {"create over a missing name", "", "cat g", "echo new > g", "cat: g: No such file or directory\n", "new\n"},
  {"mkdir", "", "ls -d d", "mkdir d", "ls: cannot access 'd': No such file or directory\n", "d\n"},
  {"rmdir", "mkdir d", "ls -d d", "rmdir d", "d\n", "ls: cannot access 'd': No such file or directory\n"},
  {"directory mode", "mkdir d && echo in > d/f", "stat -c %a d; cat d/f", "chmod 700 d",
   "755\nin\n", "700\nin\n"},
};

TEST_F(Coherence, AChangeOnOneNodeIsSeenAtOnceOnTheOthers)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  int k = 0;
  for (const Change &c : kChanges)
  {
    const std::string d = "c" + std::to_string(k++);
    ASSERT_EQ(sh(1, std::string("mkdir ") + d + " && cd " + d + " && " + (*c.setup ? c.setup : "true")), "") << c.what;
    for (int i : {2, 3})
      EXPECT_EQ(sh(i, "cd " + d + " && " + c.look), c.before) << c.what << " on node " << i << " before";
    ASSERT_EQ(sh(1, "cd " + d + " && " + c.change), "") << c.what;
    for (int i : {2, 3})
      EXPECT_EQ(sh(i, "cd " + d + " && " + c.look), c.after) << c.what << " on node " << i << " after";
  }
}

}  // namespace
