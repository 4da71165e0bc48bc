// The module's lock-object cache against the real daemon: the daemon's
// test command makes a table of the Test class, and the module's hooks
// look its objects up, hold them and lock them on kernel threads of the
// host, while the daemon serves the lookups (20), releases (35) and
// fetches (18) the module sends.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "tests/support/ClusterTest.h"

namespace {

const int ro = 4, rf = 6, ww = 22, wf = 28, xw = 63;
const int kNoWait = 0x2;
const std::string kRoHeld1 = "0x80000000000";  // one ro holder in the lock state

class LockCacheE2ETest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    makeNodes(1, 1);
    startDaemon(1);
    ASSERT_TRUE(ready(1)) << out(1) << err(1);
  }
  // The table with `nFree` objects on its free list; the hooks learn its
  // stripe group.
  void makeTable(int nFree)
  {
    std::string o = debug(1, "test tmlktable " + std::to_string(nFree), "tmlktable: ");
    ASSERT_NE(o.find("tmlktable: ready"), std::string::npos) << o;
    std::string sg = field(o, "sg");
    ASSERT_FALSE(sg.empty()) << o;
    for (char &c : sg)
      c = static_cast<char>(tolower(c));
    ASSERT_TRUE(lk("sg " + sg).contains("sg " + sg)) << sg;
  }
  RunResult lk(const std::string &args) { return {0, nodes[0]->hook("lk " + args)}; }
  std::string bg(const std::string &args) { return nodes[0]->hookBg("lk " + args); }
  std::string done(const std::string &id) { return nodes[0]->waitHook(id); }
  void gate(int g, const char *what) { nodes[0]->hook("gate " + std::to_string(g) + " " + what); }
  // A request counter of the module ("lookup", "release", "fetch").
  long sent(const std::string &which) { return std::stol("0" + field(lk("stats").out, which)); }
  std::string show(int key) { return lk("show " + std::to_string(key)).out; }
  bool shows(int key, const std::string &what)
  {
    return eventually([&] { return show(key).find(what) != std::string::npos; });
  }
  // The object kept (one hold, so that the daemon keeps it cached) and
  // made valid by a fetch without a mode, as the daemon's fetch of its
  // contents does.
  void valid(int key)
  {
    ASSERT_TRUE(lk("lookup " + std::to_string(key) + " 0").contains("rc 0 holds 1"));
    std::string o = lk("fetch " + std::to_string(key) + " 0 0").out;
    ASSERT_NE(o.find("rc 0 "), std::string::npos) << o;
    ASSERT_NE(o.find("status 0"), std::string::npos) << o;
  }
  RunResult daemonShow(int key)
  {
    return {0, debug(1, "test tmlkshow " + std::to_string(key), "tmlkshow: key " + std::to_string(key))};
  }
};

// Lookups: a miss the kernel may not send is 201 without a request; with an
// empty free list one request 20 brings the daemon's object; with free
// objects the kernel builds the object itself; holds above the last are
// the kernel's to drop, the last one the daemon's.
TEST_F(LockCacheE2ETest, LookupsHoldsAndReleases)
{
  makeTable(0);
  long lookups = sent("lookup");
  EXPECT_TRUE(lk("lookup 1 4").contains("rc 201")) << "a miss with 0x04";
  EXPECT_EQ(sent("lookup"), lookups);

  EXPECT_TRUE(lk("lookup 1 0").contains("rc 0 holds 1"));
  EXPECT_EQ(sent("lookup"), lookups + 1) << "exactly one request 20";
  EXPECT_TRUE(lk("lookup 1 0").contains("rc 0 holds 2")) << "found: no request";
  EXPECT_TRUE(lk("lookup 1 4").contains("rc 0 holds 3"));
  EXPECT_EQ(sent("lookup"), lookups + 1);

  // Releasing at 3 leaves 2 and sends nothing.
  long releases = sent("release");
  EXPECT_TRUE(lk("rele 1").contains("holds 2"));
  EXPECT_TRUE(lk("rele 1").contains("holds 1"));
  EXPECT_EQ(sent("release"), releases);
  EXPECT_TRUE(lk("show 1").contains("holds 1"));

  // Objects from the free list need no request.
  debug(1, "test tmlkfree 2", "tmlkfree: ");
  long built = sent("built");
  EXPECT_TRUE(lk("lookup 2 0").contains("rc 0 holds 1"));
  EXPECT_EQ(sent("lookup"), lookups + 1);
  EXPECT_EQ(sent("built"), built + 1);
  EXPECT_TRUE(daemonShow(2).contains("key 2 holds 1 status 1")) << "new objects are invalid";
}

// A compacted file asked for with 0x80 comes back as it is, with the
// table mutex held instead of a hold, moved to the recent end of its
// list and stamped; its release gives the table mutex up.
TEST_F(LockCacheE2ETest, CompactedFileIsAnsweredUnderTheTableMutex)
{
  makeTable(0);
  ASSERT_TRUE(debug(1, "test tmlkcompact 12", "tmlkcompact: ").find("tmlkcompact: key 12") != std::string::npos);
  long lookups = sent("lookup");
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(lk("flookup 12 128").contains("rc 0 compact 1 holds 0 list 3 stamped 1 tablemutex 1")) << i;
  EXPECT_EQ(sent("lookup"), lookups);
}

// A lookup that finds a compacted file rebuilds the full file itself when
// the table has a free object: every header field the compacted form keeps
// comes back, the bits it drops read 0, and the fileset, the kernel's inode
// flag, the access stamp and the token states come along.  A byte-range
// token that held the whole file needs a tree in the daemon's memory: that
// expansion is the daemon's, with the same result.  Releasing a directory
// compacts it again, which tells the module to drop what it caches.
TEST_F(LockCacheE2ETest, ALookupExpandsACompactedFile)
{
  makeTable(0);
  // The module's count of call 69 (a line "  69 COUNT InvalidateOSNode"
  // once there was one).
  auto invalidations = [&] {
    std::string o = nodes[0]->exec("timeout 60 " + TestNode::bin("debugcmdtool") + " dump iocounters 2>&1").out;
    size_t at = o.find(" InvalidateOSNode\n");
    if (at == std::string::npos)
      return 0L;
    int n = 0;
    long count = 0;
    return sscanf(o.c_str() + o.rfind('\n', at) + 1, "%d %ld", &n, &count) == 2 ? count : -1L;
  };
  const struct
  {
    int key;
    int dir;
    const char *brForm;
    bool inModule;
    const char *brAndFlags;
  } cases[] = {
      // A directory without a byte-range token.
      {21, 1, "0", true, "br 0x0 flags 0x2"},
      // Ranges the server keeps track of: the object's kept-ranges bit.
      {22, 0, "305", true, "br 0x5 flags 0x82"},
      // The whole file held xw.
      {23, 0, "205", false, "br 0x5 flags 0x2"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.key);
    std::string key = std::to_string(c.key);
    std::string made =
        debug(1, "test tmlkstat " + key + " " + std::to_string(c.dir) + " " + c.brForm, "tmlkstat: ");
    ASSERT_NE(made.find("tmlkstat: key " + key), std::string::npos) << made;
    std::string fileset = field(made, "fileset");
    ASSERT_FALSE(fileset.empty()) << made;
    ASSERT_NE(debug(1, "test tmlkfilefree 1", "tmlkfilefree: ").find("added 1"), std::string::npos);
    long built = sent("built"), lookups = sent("lookup"), before = invalidations();

    RunResult kept = lk("fkeep " + key + " 0");
    ASSERT_TRUE(kept.contains("rc 0 compact 0 holds 1")) << kept.out << err(1);
    EXPECT_EQ(sent("built"), built + (c.inModule ? 1 : 0));
    EXPECT_EQ(sent("lookup"), lookups + (c.inModule ? 0 : 1));
    std::string o = debug(1, "test tmlkexpanded " + key, "tmlkexpanded: ");
    std::string want = "key " + key + " kept 1 dropped 0x0 fileset " + fileset + " vfsref 1 access " +
                       field(made, "access") + " inode 63 0x3F04 " + c.brAndFlags;
    EXPECT_NE(o.find(want), std::string::npos) << want << "\n" << o;

    EXPECT_TRUE(lk("frele " + key).contains("rc 0 holds 1"));
    // A sync cycle may come at any time and takes old compacted files
    // away: the file compacted again must not be one of them.
    EXPECT_NE(nodes[0]->hook("kreq sync 1 -1").find("rc 0"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return lk("flookup " + key + " 132").contains("rc 0 compact 1"); }));
    if (c.dir)
    {
      EXPECT_EQ(invalidations(), before + 1);
    }
  }
}

// The last unlock of an object held once sends one release and leaves the
// drop to the daemon.
TEST_F(LockCacheE2ETest, LastUnlockLeavesTheLastHoldToTheDaemon)
{
  makeTable(1);
  long releases = sent("release");
  std::string o = lk("lastunlock 5 " + std::to_string(ro)).out;
  EXPECT_NE(o.find("rc 0 locked 2 released 1"), std::string::npos) << o;
  EXPECT_EQ(sent("release"), releases + 1);
  // The daemon dropped it and, the object being unused, retired it.
  EXPECT_TRUE(eventually([&] { return daemonShow(5).contains("key 5 not found"); })) << daemonShow(5).out << err(1);
}

// Fetches: too much data is refused without a request; a fetch with a mode
// hands the daemon's lock to the kernel thread, exactly as a local grant.
TEST_F(LockCacheE2ETest, FetchRefusesLongDataAndHandsLocksOver)
{
  makeTable(1);
  ASSERT_TRUE(lk("lookup 7 0").contains("rc 0 holds 1"));
  long fetches = sent("fetch");
  EXPECT_TRUE(lk("fetch 7 0 81").contains("rc 22")) << "81 bytes";
  EXPECT_EQ(sent("fetch"), fetches);
  EXPECT_TRUE(lk("lock 7 " + std::to_string(ro) + " 0 1 0").contains("rc 201")) << "invalid object";
  std::string o = lk("fetch 7 " + std::to_string(xw) + " 80").out;
  // Held by the test, the hook and the lock handed over.
  EXPECT_NE(o.find("rc 0 holds 3 status 0 state 0x2000000000000000"), std::string::npos) << o;
  EXPECT_EQ(sent("fetch"), fetches + 1);
  // The writer is the hook's kernel thread: its unlock passed the check.
  EXPECT_TRUE(lk("show 7").contains("holds 1 status 0 state 0x0 x 0x0 writer 0xffffffff"));
}

// The overflow guard: 1,024 ro holders are the most; the next one waits
// until one leaves.
TEST_F(LockCacheE2ETest, ThousandTwentyFifthReadHolderWaits)
{
  makeTable(1);
  valid(3);
  gate(1, "close");
  std::string many = bg("lock 3 " + std::to_string(ro) + " 0 1024 g1");
  ASSERT_TRUE(shows(3, "state 0x20000000000000 ")) << show(3);
  EXPECT_TRUE(lk("lock 3 " + std::to_string(ro) + " " + std::to_string(kNoWait) + " 1 0").contains("rc 54"));
  std::string next = bg("lock 3 " + std::to_string(ro) + " 0 1 0");
  ASSERT_TRUE(shows(3, "waiters 1 ")) << show(3);
  gate(1, "open");
  EXPECT_NE(done(many).find("rc 0 got 1024"), std::string::npos);
  EXPECT_NE(done(next).find("rc 0 got 1"), std::string::npos);
  EXPECT_TRUE(shows(3, "holds 1 status 0 state 0x0 ")) << show(3);
}

// Starvation: an xw request that keeps losing against ro holders reserves
// its mode after 16 failures; ro requests that come later queue behind it,
// and the xw request is granted once the holders have gone.
TEST_F(LockCacheE2ETest, StarvingExclusiveRequestReservesItsMode)
{
  makeTable(1);
  valid(4);
  gate(2, "close");
  gate(3, "close");
  std::string holders = bg("lock 4 " + std::to_string(ro) + " 0 3 g2");
  ASSERT_TRUE(shows(4, "state 0x180000000000 ")) << show(4);
  std::string x = bg("lock 4 " + std::to_string(xw) + " 0 1 g3");
  ASSERT_TRUE(shows(4, "waiters 1 ")) << show(4);
  // Each unlock of the churning reader wakes the xw request, which fails
  // again, until it reserves; then the reader itself waits.
  std::string churn = bg("churn 4 " + std::to_string(ro) + " 100000");
  ASSERT_TRUE(shows(4, "x 0x2000000000000000 ")) << show(4);
  ASSERT_TRUE(shows(4, "waiters 2 ")) << show(4);
  EXPECT_TRUE(nodes[0]->hookResult(churn).find("done") == std::string::npos);
  gate(2, "open");
  EXPECT_NE(done(holders).find("rc 0 got 3"), std::string::npos);
  ASSERT_TRUE(shows(4, "state 0x2000000000000000 x 0x0 ")) << show(4);
  EXPECT_TRUE(nodes[0]->hookResult(churn).find("done") == std::string::npos) << "ro waits behind xw";
  gate(3, "open");
  EXPECT_NE(done(x).find("rc 0 got 1"), std::string::npos);
  EXPECT_NE(done(churn).find("rc 0 done 100000"), std::string::npos);
}

// ww: the second asker waits; when the first unlocks, the second holds it
// and `writer` names its thread.
TEST_F(LockCacheE2ETest, WriterHandsOverToTheNextWaiter)
{
  makeTable(1);
  valid(6);
  gate(4, "close");
  gate(5, "close");
  std::string first = bg("lock 6 " + std::to_string(ww) + " 0 1 g4");
  ASSERT_TRUE(shows(6, "state 0x800000000000000 ")) << show(6);
  std::string second = bg("lock 6 " + std::to_string(ww) + " 0 1 g5");
  ASSERT_TRUE(shows(6, "waiters 1 ")) << show(6);
  gate(4, "open");
  std::string a = done(first);
  ASSERT_TRUE(shows(6, "waiters 0 ")) << show(6);
  gate(5, "open");
  std::string b = done(second);
  ASSERT_NE(b.find("rc 0 got 1"), std::string::npos) << b;
  EXPECT_EQ(field(b, "writer"), field(b, "tid")) << b;
  EXPECT_NE(field(a, "writer"), field(b, "writer")) << a << b;
}

// A change from ro to wf that waits while the token is lowered to ro ends
// with 201 and ro still held.
TEST_F(LockCacheE2ETest, ChangeRevokedDuringTheWaitKeepsTheHeldMode)
{
  makeTable(1);
  valid(8);
  gate(6, "close");
  gate(7, "close");
  std::string rfHolder = bg("lock 8 " + std::to_string(rf) + " 0 1 g6");
  ASSERT_TRUE(shows(8, "state 0x100000 ")) << show(8);
  std::string change = bg("change 8 " + std::to_string(ro) + " " + std::to_string(wf) + " 0 g7");
  ASSERT_TRUE(shows(8, "waiters 1 ")) << show(8);
  lk("token 8 " + std::to_string(ro));
  gate(6, "open");
  done(rfHolder);
  // The change has returned: only its ro is left, nobody waits; held by
  // the test, the change's hook and the ro lock once the holder's hook
  // has given its hold back.
  ASSERT_TRUE(shows(8, "holds 3 status 0 state " + kRoHeld1 + " x 0x0 writer 0xffffffff waiters 0 ")) << show(8);
  gate(7, "open");
  std::string c = done(change);
  // Refused, the ro kept.  The holds it saw on its return may still count
  // the holder's hook, woken by the same unlock.
  EXPECT_NE(c.find("rc 201 holds "), std::string::npos) << c;
  EXPECT_NE(c.find(" status 0 state " + kRoHeld1 + " "), std::string::npos) << c;
  // Without the lowering the change is granted.
  lk("token 8 " + std::to_string(xw));
  c = lk("change 8 " + std::to_string(ro) + " " + std::to_string(wf) + " 0 0").out;
  EXPECT_NE(c.find("rc 0 holds 3 status 0 state 0x200 "), std::string::npos) << c;
}

// lx stands in for a mode on an invalid object unless 0x10 forbids it; a
// downgrade from xw to ro clears `writer` and lets waiting readers in.
TEST_F(LockCacheE2ETest, VariantAndDowngrade)
{
  makeTable(1);
  valid(9);
  lk("status 9 1");
  EXPECT_TRUE(lk("vlock 9 " + std::to_string(ro) + " 0 0").contains("rc 0 mode 319"));
  EXPECT_TRUE(lk("vlock 9 " + std::to_string(ro) + " 16 0").contains("rc 0 mode 4"));
  EXPECT_TRUE(lk("lock 9 " + std::to_string(ro) + " 0 1 0").contains("rc 201")) << "invalid";
  lk("status 9 0");
  gate(8, "close");
  gate(9, "close");
  std::string dg = bg("downgrade 9 " + std::to_string(xw) + " " + std::to_string(ro) + " g8 g9");
  ASSERT_TRUE(shows(9, "state 0x2000000000000000 ")) << show(9);
  std::string reader = bg("lock 9 " + std::to_string(ro) + " 0 1 0");
  ASSERT_TRUE(shows(9, "waiters 1 ")) << show(9);
  gate(8, "open");
  EXPECT_NE(done(reader).find("rc 0 got 1"), std::string::npos);
  ASSERT_TRUE(shows(9, "state " + kRoHeld1 + " x 0x0 writer 0xffffffff ")) << show(9);
  gate(9, "open");
  EXPECT_NE(done(dg).find("rc 0 writer 0xffffffff"), std::string::npos);
}

}  // namespace
