// The module's daemon-facing commands on empty kernel state, end to end:
// the lock-object types and the revoke mutex, the per-open records, the
// kernel node table and the NFS open cache, through the test client, the
// host's hooks and the daemon's own callers.
#include <ctype.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/MbDaemonTest.h"
#include "tests/support/TestNode.h"

namespace {

struct DaemonCmdCase
{
  const char *args;
  const char *expect;
};

class KxDaemonCommands : public MbDaemonTest
{
 protected:
  KxDaemonCommands() : MbDaemonTest("kxd", false) {}
  std::string kx(const std::string &args) { return node->kxclient(args).out; }
  template <size_t N>
  void runCases(const DaemonCmdCase (&cases)[N])
  {
    for (const DaemonCmdCase &c : cases)
      EXPECT_NE(kx(c.args).find(c.expect), std::string::npos) << c.args;
  }
  // The module's tables without the revoke mutex.
  std::string moduleTypes()
  {
    std::string t = hook("objtypes");
    return t.rfind("ok ", 0) == 0 ? t.substr(3, t.find(" revoke ") - 3) : t;
  }
};

TEST_F(KxDaemonCommands, ObjectTypesAreRegisteredOnceAndOnlyWithTheSameValues)
{
  EXPECT_EQ(hook("objtypes"), "ok types lists revoke 0x0\n");
  const DaemonCmdCase cases[] = {
    {"block 20 2 2 100 0", "result=0 errno=0"},
    {"block 20 2 2 100 0", "result=0 errno=0"},   // the same again
    {"block 20 3 2 100 0", "result=22 errno=0"},  // another class
    {"block 20 2 2 104 0", "result=22 errno=0"},  // another position
    {"block 20 2 2 100 1", "result=22 errno=0"},  // byte-range kind
    {"block 20 2 7 300 1", "result=0 errno=0"},
    {"block 20 0 2 100 0", "result=22 errno=0"},  // classes 1 to 8
    {"block 20 9 2 100 0", "result=22 errno=0"},
    {"block 20 2 0 100 0", "result=22 errno=0"},  // types 1 to 13
    {"block 20 2 14 100 0", "result=22 errno=0"},
    {"block 20 0x100000002 3 140 0", "result=22 errno=0"},  // no truncation to a valid class
    {"--as-nobody block 20 2 3 140 0", "result=1 errno=0"},
    {"call 19 0xC0001230", "result=0 errno=0"},
    {"--as-nobody call 19 0xC0004560", "result=1 errno=0"},
  };
  runCases(cases);
  EXPECT_EQ(hook("objtypes"), "ok types 2:2:0:100 7:2:1:300 lists 2:100/300 revoke 0xc0001230\n");
}

// The daemon's registrations reach the module: its tables and the module's
// agree, and a module whose copy disagrees refuses the type.
TEST_F(KxDaemonCommands, TheDaemonsRegistrationsReachTheModule)
{
  // A type the module already has at another position.
  ASSERT_NE(kx("block 20 3 9 72 0").find("result=0 errno=0"), std::string::npos);
  startMbTestd();
  node->writeVar("objtypes", "");
  ASSERT_TRUE(node->varShows("mbtestd.out", "\ntypes ")) << mbtestdOutput().out;
  std::string out = mbtestdOutput().out;
  size_t rc = out.find("objtypes rc ");
  ASSERT_NE(rc, std::string::npos) << out;
  // Every registration reached the module; only type 9 was refused, in
  // both passes.
  EXPECT_EQ(out.substr(rc, out.find('\n', rc) - rc), "objtypes rc 0,0,0,0,0,0,0,22,0,0,0,0,0,0,0,22");
  size_t t = out.find("\ntypes ") + 1;
  std::string daemonTypes = out.substr(t, out.find('\n', t) - t);
  EXPECT_EQ(daemonTypes,
            "types 2:2:0:100 3:2:0:140 4:2:0:180 5:2:0:220 6:2:0:260 7:2:1:300 8:2:1:316 9:3:0:68 "
            "lists 2:100,140,180,220,260/300,316 3:68/");
  EXPECT_EQ(moduleTypes(),
            "types 2:2:0:100 3:2:0:140 4:2:0:180 5:2:0:220 6:2:0:260 7:2:1:300 8:2:1:316 9:3:0:72 "
            "lists 2:100,140,180,220,260/300,316 3:72/");
  stopMbTestd();
}

TEST_F(KxDaemonCommands, TheNodeTableIsMadeOnceAndNeverBelowItsMinimum)
{
  EXPECT_EQ(hook("nodetable"), "ok buckets 0 lookups 0\n");
  EXPECT_EQ(kx("--as-nobody call 87 10"), "result=1 errno=0\n");
  EXPECT_EQ(kx("call 87 0x80000000"), "result=22 errno=0\n");
  EXPECT_EQ(kx("call 87 10"), "result=0 errno=0\n");
  EXPECT_EQ(hook("nodetable"), "ok buckets 1023 lookups 0\n");
  // A second table is never made.
  EXPECT_EQ(kx("call 87 5000"), "result=0 errno=0\n");
  EXPECT_EQ(hook("nodetable"), "ok buckets 1023 lookups 0\n");

  // The daemon's requests on an empty table: no node for any file id,
  // nothing to refresh or invalidate.
  const DaemonCmdCase cases[] = {
    {"block 69 0xC0001000 @3,1,0,0 0x30003", "result=2 errno=0"},
    {"block 69 0 @77,0xFFFFFFFF,-2,5 0x4030003", "result=2 errno=0"},
    {"block 100 0xC0001000 0x200000", "result=0 errno=0"},
    {"block 100 0xC0001000 0x3000000", "result=0 errno=0"},
    {"block 100 0xC0001000 0", "result=22 errno=0"},       // no reason
    {"block 100 0xC0001000 0x200001", "result=22 errno=0"},  // and something else
    {"--as-nobody block 100 0xC0001000 0x200000", "result=1 errno=0"},
  };
  runCases(cases);
  EXPECT_EQ(hook("nodetable"), "ok buckets 1023 lookups 2\n");

  // The dump of the empty table: its size and no node.
  ASSERT_EQ(node->admin("trace clear").rc, 0);
  EXPECT_EQ(kx("block 41 1"), "result=0 errno=0\n");
  EXPECT_EQ(kx("--as-nobody block 41 1"), "result=1 errno=0\n");
  std::string trace = node->admin("trace").out;
  for (char &c : trace)
    c = static_cast<char>(toupper(c));
  EXPECT_NE(trace.find(hexWordsLE({0x30240004}) + "02"), std::string::npos) << trace;
  EXPECT_NE(trace.find(hexWordsLE({1023, 0}) + "\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(hexWordsLE({0x30240005})), std::string::npos) << trace;
}

// The layer's callbacks on a node: the find actor tells apart the files
// that share an external inode number (the roots of snapshots 5 and
// 65541, an inode in two snapshots); a snapshot's root has the active
// file system as its parent's snapshot.
TEST_F(KxDaemonCommands, TheFindActorTellsFilesApartThatShareAnInodeNumber)
{
  struct
  {
    const char *args, *expect;
  } cases[] = {
      {"findactor 3 5 3 5", "ok match 1 rc 0 snap 5 parent 0\n"},
      {"findactor 3 5 3 65541", "ok match 0 rc 0 snap 5 parent 0\n"},
      {"findactor 40 2 40 3", "ok match 0 rc 0 snap 2 parent 2\n"},
      {"findactor 40 0 41 0", "ok match 0 rc 0 snap 0 parent 0\n"},
      {"findactor 40 -2 40 -2", "ok match 1 rc 0 snap -2 parent -2\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hook(c.args), c.expect) << c.args;
}

// A node's mmap lock: a waiter for a bit another holds waits until it is
// given back and then takes its own; a cancelled waiter takes nothing.
TEST_F(KxDaemonCommands, TheMmapLockWaitsForHeldBitsAndACancelTakesNothing)
{
  std::string holder = node->hookBg("mmap lock 0 0x1 g1");
  ASSERT_TRUE(eventually([&] { return hook("mmap show") == "ok bits 0x1 waiters 0\n"; }));
  // Another bit is free at once; the held one makes the pager wait.
  EXPECT_EQ(hook("mmap lock 0x4 0x4 0"), "ok rc 0 bits 0x5\n");
  std::string reader = node->hookBg("mmap lock 0x3 0x1 0");
  ASSERT_TRUE(eventually([&] { return hook("mmap show") == "ok bits 0x1 waiters 1\n"; }));
  EXPECT_NE(node->hookResult(reader).find("running"), std::string::npos);
  hook("gate 1 open");
  EXPECT_NE(node->waitHook(holder).find("done 0 rc 0 bits 0x1"), std::string::npos);
  EXPECT_NE(node->waitHook(reader).find("done 0 rc 0 bits 0x1"), std::string::npos);
  EXPECT_EQ(hook("mmap show"), "ok bits 0x0 waiters 0\n");

  // The pager's read is cancelled while it waits (seen asleep first): it
  // returns 1 once woken and the bits stay as the holder left them.
  hook("gate 2 close");
  holder = node->hookBg("mmap lock 0 0x2 g2");
  ASSERT_TRUE(eventually([&] { return hook("mmap show") == "ok bits 0x2 waiters 0\n"; }));
  reader = node->hookBg("mmap lock 0x3 0x1 0");
  ASSERT_TRUE(eventually([&] { return hook("mmap show") == "ok bits 0x2 waiters 1\n"; }));
  hook("mmap cancel 1");
  hook("gate 2 open");
  EXPECT_NE(node->waitHook(reader).find("done 0 rc 1 bits 0x0"), std::string::npos) << node->hookResult(reader);
  EXPECT_NE(node->waitHook(holder).find("done 0 rc 0 bits 0x2"), std::string::npos);
  EXPECT_EQ(hook("mmap show"), "ok bits 0x0 waiters 0\n");
  hook("mmap cancel 0");
}

// The NFS open cache is empty until NFS requests are served: the daemon's
// clean-up of stale opens and its close of one instance's open find
// nothing to close.
TEST_F(KxDaemonCommands, NFSCommandsOnAnEmptyCache)
{
  EXPECT_EQ(hook("nfscache"), "ok entries 0 listed 0 watch 1\n");
  const DaemonCmdCase cases[] = {
    {"call 93", "result=0 errno=0"},
    {"--as-nobody call 93", "result=1 errno=0"},
    {"block 97 0", "result=0 errno=0"},
    {"block 97 0xC0007000", "result=0 errno=0"},
    {"block 97 0x1C0007000", "result=0 errno=0"},  // no instance: nothing to close
    {"--as-nobody block 97 0xC0007000", "result=-1 errno=1"},
  };
  runCases(cases);
  EXPECT_EQ(hook("nfscache"), "ok entries 0 listed 0 watch 1\n");
}

// NFS borrowers of stand-in nodes (addresses no mount holds), with the
// watch process paused so that the test runs its passes itself.
TEST_F(KxDaemonCommands, TheNFSOpenCacheKeepsSharesAndClosesIdleOpens)
{
  ASSERT_EQ(hook("nfs pause 1"), "ok \n");
  // Two borrowers share one record; its mode is the union of theirs.
  const std::string first = hook("nfs get 1 0x1");
  ASSERT_EQ(first.rfind("ok rc 0 vinfo 0x", 0), 0u) << first;
  const std::string vinfo = first.substr(first.find("vinfo "), first.find(" flags") - first.find("vinfo "));
  EXPECT_EQ(hook("nfs get 1 0x2"), "ok rc 0 " + vinfo + " flags 0x3\n");
  EXPECT_EQ(hook("nfs show 1"), "ok entry 1 refs 2 flags 0x3 " + vinfo + "\n");
  EXPECT_EQ(hook("nfs release 1"), "ok rc 0\n");
  EXPECT_EQ(hook("nfs release 1"), "ok rc 0\n");
  EXPECT_EQ(hook("nfs show 1"), "ok entry 1 refs 0 flags 0x3 " + vinfo + "\n");
  // No node, and a node without an entry.
  EXPECT_EQ(hook("nfs release -1"), "ok rc 22\n");
  EXPECT_EQ(hook("nfs release 5"), "ok rc 2\n");
  EXPECT_EQ(hook("nfscache"), "ok entries 1 listed 1 watch 1\n");

  // 901 entries: the first release closes its entry at once, the next
  // (900 left) keeps it, and so do the rest.
  ASSERT_EQ(hook("nfs fill 100 900 0x1"), "ok ok 900\n");
  EXPECT_EQ(hook("nfscache"), "ok entries 901 listed 901 watch 1\n");
  EXPECT_EQ(hook("nfs release 100"), "ok rc 0\n");
  EXPECT_EQ(hook("nfs show 100"), "ok entry 0\n");
  EXPECT_EQ(hook("nfs release 101"), "ok rc 0\n");
  EXPECT_EQ(hook("nfs show 101").substr(0, 18), "ok entry 1 refs 0 ");
  ASSERT_EQ(hook("nfs drop 102 898"), "ok ok 898\n");
  EXPECT_EQ(hook("nfscache"), "ok entries 900 listed 900 watch 1\n");

  // 1,001 idle entries (kept by the layer's rights while released, then
  // let go), released in node order and all but the eleven oldest so
  // recently that no pass closes them for their age: the pass closes the
  // oldest for the limit, then the ten released over a second ago, and
  // stops at the first younger one; the next pass comes soon.
  ASSERT_EQ(hook("nfs fill 1000 101 0x1"), "ok ok 101\n");
  ASSERT_EQ(hook("nfs rights 1000 101 0x100"), "ok set 101\n");
  ASSERT_EQ(hook("nfs drop 1000 101"), "ok ok 101\n");
  ASSERT_EQ(hook("nfs rights 1000 101 0"), "ok set 101\n");
  EXPECT_EQ(hook("nfscache"), "ok entries 1001 listed 1001 watch 1\n");
  ASSERT_EQ(hook("nfs age 1 1 -3600"), "ok set 1\n");
  ASSERT_EQ(hook("nfs age 101 1947 -3600"), "ok set 1000\n");
  ASSERT_EQ(hook("nfs age 101 10 2"), "ok set 10\n");
  EXPECT_EQ(hook("nfs pass"), "ok counted 1001 overlimit 1 interval 10 entries 990\n");
  EXPECT_EQ(hook("nfs show 1"), "ok entry 0\n");
  EXPECT_EQ(hook("nfs show 101"), "ok entry 0\n");
  EXPECT_EQ(hook("nfs show 110"), "ok entry 0\n");
  EXPECT_EQ(hook("nfs show 111").substr(0, 18), "ok entry 1 refs 0 ");
  // Within the limit the next pass closes nothing young and sleeps long.
  EXPECT_EQ(hook("nfs pass"), "ok counted 990 overlimit 0 interval 1000 entries 990\n");

  // A busy entry at the old end survives a pass, moved to the other end;
  // the idle one behind it, released long ago, closes.  The busy one's
  // release then closes it at once (over 900 entries).
  EXPECT_EQ(hook("nfs get 111 0x1").substr(0, 8), "ok rc 0 ");
  ASSERT_EQ(hook("nfs age 111 2 10"), "ok set 2\n");
  EXPECT_EQ(hook("nfs pass"), "ok counted 990 overlimit 0 interval 1000 entries 989\n");
  EXPECT_EQ(hook("nfs show 111").substr(0, 18), "ok entry 1 refs 1 ");
  EXPECT_EQ(hook("nfs show 112"), "ok entry 0\n");
  EXPECT_EQ(hook("nfs release 111"), "ok rc 0\n");
  EXPECT_EQ(hook("nfs show 111"), "ok entry 0\n");

  // The daemon's close of one instance's idle open (97) closes exactly
  // that entry: not the other instance's, not a busy one, not one the
  // layer keeps.
  ASSERT_EQ(hook("nfs oi 120 4 0xC0007000"), "ok set 4\n");
  EXPECT_EQ(hook("nfs get 122 0x1").substr(0, 8), "ok rc 0 ");
  ASSERT_EQ(hook("nfs rights 123 1 0x200"), "ok set 1\n");
  for (const char *oi : {"0xC0007000", "0xC0007200", "0xC0007300", "0xC0009000"})
    EXPECT_EQ(kx(std::string("block 97 ") + oi), "result=0 errno=0\n") << oi;
  EXPECT_EQ(hook("nfs show 120"), "ok entry 0\n");
  EXPECT_EQ(hook("nfs show 121").substr(0, 10), "ok entry 1");
  EXPECT_EQ(hook("nfs show 122").substr(0, 18), "ok entry 1 refs 1 ");
  EXPECT_EQ(hook("nfs show 123").substr(0, 10), "ok entry 1");
  EXPECT_EQ(hook("nfscache"), "ok entries 987 listed 987 watch 1\n");

  // The watch process closes the rest once they are idle and old.
  EXPECT_EQ(hook("nfs release 122"), "ok rc 0\n");
  ASSERT_EQ(hook("nfs rights 123 1 0"), "ok set 1\n");
  ASSERT_EQ(hook("nfs age 0 2048 10"), "ok set 986\n");
  ASSERT_EQ(hook("nfs pause 0"), "ok \n");
  EXPECT_TRUE(eventually([&] { return hook("nfscache") == "ok entries 0 listed 0 watch 1\n"; })) << hook("nfscache");
}

// Memory for 1,024 heads only: the table shrinks by quarters from what was
// asked and then takes the minimum.
TEST_F(KxDaemonCommands, ATableThatDoesNotFitShrinksToTheMinimum)
{
  ASSERT_EQ(node->admin("fault bigMallocKB 16").rc, 0);
  EXPECT_EQ(kx("call 87 4096"), "result=0 errno=0\n");
  EXPECT_EQ(hook("nodetable"), "ok buckets 1023 lookups 0\n");
  std::string log = node->hostLog();
  size_t at = 0;
  for (int heads : {4097, 3073, 2305, 1729})
  {
    std::string line = "cxiBigMalloc: " + std::to_string(heads * 16) + " bytes refused";
    size_t p = log.find(line, at);
    EXPECT_NE(p, std::string::npos) << line << "\n" << log;
    at = p == std::string::npos ? at : p;
  }
  EXPECT_EQ(count(log, "cxiBigMalloc: "), 4) << log;
}

// Per-open records over open files and instances that the test lays out in
// the daemon's segment: stripe groups A and B; files of A in the active
// file system, in snapshot 5 and in fileset 7, and one of B.
class KxDaemonCommandsVinfo : public KxDaemonCommands
{
 protected:
  static const unsigned long kSgA = 0xC0ABC000, kSgB = 0xC0DEF000;
  unsigned long alloc(int bytes)
  {
    std::string r = hook("shalloc 2 " + std::to_string(bytes) + " 2");
    EXPECT_EQ(field(r, "rc"), "0") << r;
    return strtoul(field(r, "addr").c_str(), nullptr, 0);
  }
  void poke(unsigned long addr, unsigned long value)
  {
    ASSERT_EQ(hook("poke " + hex(addr) + " " + hex(value)), "ok \n");
  }
  unsigned long peek(unsigned long addr) { return strtoul(hook("peek " + hex(addr)).substr(3).c_str(), nullptr, 0); }
  static std::string hex(unsigned long v)
  {
    char b[24];
    snprintf(b, sizeof b, "0x%lx", v);
    return b;
  }
  // An open file: stripe group at 40, snapshot id in key word 3 (16),
  // fileset id after the cached object (68).
  unsigned long openFile(unsigned long sg, long snap, long fileset)
  {
    unsigned long f = alloc(72);
    poke(f + 40, sg);
    poke(f + 16, static_cast<unsigned long>(snap) & 0xFFFFFFFF);
    poke(f + 68, static_cast<unsigned long>(fileset) & 0xFFFFFFFF);
    return f;
  }
  // An instance of the file, paired by command 72: its record.
  unsigned long instance(unsigned long of)
  {
    unsigned long oi = alloc(8);
    poke(oi, of);
    poke(oi + 4, 0);
    EXPECT_EQ(kx("call 72 " + hex(oi)), "result=0 errno=0\n");
    unsigned long v = peek(oi + 4);
    EXPECT_NE(v, 0ul);
    // oiP->vinfoP->oiP == oiP
    EXPECT_EQ(hook("vinfo show " + hex(v)), "ok " + hex(v) + ":" + hex(oi) + ":0:0\n");
    return v;
  }
  std::string rec(unsigned long v) { return hook("vinfo show " + hex(v)).substr(3); }
  bool onList(unsigned long v) { return hook("vinfo list").find(" " + hex(v) + ":") != std::string::npos; }
};

TEST_F(KxDaemonCommandsVinfo, CleanUpDetachesTheRecordsOfAFileSystemSnapshotOrFileset)
{
  startMbTestd();
  EXPECT_EQ(hook("vinfo list"), "ok list\n");
  unsigned long fA = openFile(kSgA, 0, 0), fSnap = openFile(kSgA, 5, 0), fSet = openFile(kSgA, 0, 7),
                fB = openFile(kSgB, 0, 0);
  unsigned long vA = instance(fA), vSnap = instance(fSnap), vSet = instance(fSet), vB = instance(fB),
                vIdle = instance(fA);
  for (unsigned long v : {vA, vSnap, vSet, vB})
    hook("vinfo use " + hex(v));
  // An open file's node to refresh: none, with or without a node table;
  // an open file outside the segment is refused.
  EXPECT_EQ(kx("block 75 " + hex(fA) + " 0"), "result=0 errno=0\n");
  EXPECT_EQ(kx("call 87 100"), "result=0 errno=0\n");
  EXPECT_EQ(kx("block 75 " + hex(fA) + " 0"), "result=0 errno=0\n");
  EXPECT_EQ(kx("block 75 0x1000 0"), "result=22 errno=0\n");
  EXPECT_EQ(kx("--as-nobody block 75 " + hex(fA) + " 0"), "result=-1 errno=0\n");
  // Refused: not root, and words that are no address or id.
  EXPECT_EQ(kx("--as-nobody block 73 " + hex(kSgA) + " -1 -1"), "result=1 errno=0\n");
  EXPECT_EQ(kx("--as-nobody call 72 " + hex(fA)), "result=1 errno=0\n");
  EXPECT_EQ(kx("call 72 0x1000"), "result=22 errno=0\n");
  EXPECT_EQ(kx("block 73 0x1" + hex(kSgA).substr(2) + " -1 -1"), "result=22 errno=0\n");
  EXPECT_EQ(kx("block 73 " + hex(kSgA) + " 0x100000005 -1"), "result=22 errno=0\n");
  for (unsigned long v : {vA, vSnap, vSet, vB, vIdle})
    EXPECT_TRUE(onList(v));

  // One snapshot: only its file's record.
  EXPECT_EQ(kx("block 73 " + hex(kSgA) + " 5 -1"), "result=0 errno=0\n");
  EXPECT_FALSE(onList(vSnap));
  EXPECT_EQ(rec(vSnap), hex(vSnap) + ":0xffffffff:1:1\n");
  // One fileset.
  EXPECT_EQ(kx("block 73 " + hex(kSgA) + " -1 7"), "result=0 errno=0\n");
  EXPECT_FALSE(onList(vSet));
  EXPECT_TRUE(onList(vA));
  // The whole file system: its records in use; the unused one and B stay.
  EXPECT_EQ(kx("block 73 " + hex(kSgA) + " -1 -1"), "result=0 errno=0\n");
  EXPECT_FALSE(onList(vA));
  EXPECT_TRUE(onList(vIdle));
  EXPECT_TRUE(onList(vB));
  EXPECT_EQ(rec(vIdle), hex(vIdle) + ":" + rec(vIdle).substr(hex(vIdle).size() + 1, 10) + ":0:0\n");

  // A disconnected record goes at its close; a connected one stays for the
  // next open of its instance.
  EXPECT_EQ(hook("vinfo discard " + hex(vA)), "ok discarded\n");
  EXPECT_EQ(hook("vinfo discard " + hex(vB)), "ok discarded\n");
  EXPECT_TRUE(onList(vB));
  EXPECT_EQ(rec(vB).substr(rec(vB).size() - 5), ":0:0\n");
  hook("vinfo use " + hex(vB));

  // While the segment cannot be held, a file system's clean-up changes
  // nothing; the shut-down's empties the list.
  // (the daemon's clean-up takes its segment back first).
  EXPECT_EQ(kx("call 32 0"), "result=0 errno=0\n");
  std::string before = hook("vinfo list");
  EXPECT_EQ(kx("block 73 " + hex(kSgB) + " -1 -1"), "result=0 errno=0\n");
  EXPECT_EQ(hook("vinfo list"), before);
  EXPECT_EQ(kx("--as-nobody block 73 0 -1 -1"), "result=1 errno=0\n");
  EXPECT_EQ(kx("block 73 0 -1 -1"), "result=0 errno=0\n");
  EXPECT_EQ(hook("vinfo list"), "ok list\n");
  // The record still open waits for its close, which frees it.
  EXPECT_EQ(rec(vB), hex(vB) + ":0xffffffff:1:1\n");
  EXPECT_EQ(hook("vinfo discard " + hex(vB)), "ok discarded\n");
}

}  // namespace
