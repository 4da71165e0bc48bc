// The shared segment and kernel memory, end to end: a real host with the
// module, a root client creating and registering the segment as the daemon
// does, and module code run on kernel threads through the host's test hooks.
#include <gtest/gtest.h>

#include "tests/support/TestNode.h"

namespace {

class SegmentTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("seg");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost(hostOptions()));
  }
  virtual std::string hostOptions() { return ""; }

  std::string hook(const std::string &args) { return node->hook(args); }
  std::string hookResult(const std::string &id) { return node->hookResult(id); }
  bool pagesShow(const std::string &key, const std::string &value)
  {
    return eventually([&] { return field(hook("pages"), key) == value; });
  }

  std::unique_ptr<TestNode> node;
};

TEST_F(SegmentTest, DaemonStyleCreationAndAttach)
{
  RunResult r = node->kxclient("mkseg");
  ASSERT_TRUE(r.contains("define=0 register=0")) << r.out;
  EXPECT_EQ(field(r.out, "vindex"), "0");
  std::string seg = hook("seg");
  EXPECT_EQ(field(seg, "magic"), "0x62f30b4c");
  EXPECT_EQ(field(seg, "version"), "7");
  EXPECT_EQ(field(seg, "mappings"), "1");
  EXPECT_EQ(field(seg, "kbase"), "0xc0000000");
  EXPECT_EQ(field(seg, "window"), "0x10000000");
  EXPECT_EQ(field(seg, "ubase"), "0x90000000");
  EXPECT_EQ(field(seg, "canmap"), "1");

  // A tool attaching with KB 0 gets slot 0's record, its daemon address and
  // the segment's descriptor.
  r = node->kxclient("attach 0 -1 1");
  EXPECT_EQ(field(r.out, "result"), "0");
  EXPECT_EQ(field(r.out, "kvaddr"), "0xc0000000");
  EXPECT_EQ(field(r.out, "vaddr"), "0x90000000");
  EXPECT_TRUE(r.contains("fd received"));
  // KB 0 without the shared-segment flag names nothing.
  EXPECT_EQ(field(node->kxclient("attach 0 -1 0").out, "result"), "2");
}

TEST_F(SegmentTest, KernelSlotRules)
{
  ASSERT_TRUE(node->kxclient("mkseg").contains("register=0"));
  std::vector<std::string> kv;
  for (int i = 1; i <= 3; i++)
  {
    RunResult r = node->kxclient("alloc 64 0 1");
    EXPECT_EQ(field(r.out, "vindex"), std::to_string(i)) << r.out;
    kv.push_back(field(r.out, "kvaddr"));
  }
  EXPECT_EQ(field(node->kxclient("free " + kv[1] + " 64 2 0").out, "result"), "0");
  EXPECT_EQ(field(node->kxclient("free " + kv[1] + " 64 2 0").out, "result"), "56");
  EXPECT_EQ(field(node->kxclient("alloc 64 0 1").out, "vindex"), "2");
  EXPECT_EQ(field(hook("seg"), "mappings"), "4");
  // Freeing the highest slot lowers the count to that slot.
  EXPECT_EQ(field(node->kxclient("free " + kv[2] + " 64 3 0").out, "result"), "0");
  EXPECT_EQ(field(hook("seg"), "mappings"), "3");
  // Nothing to free or detach.
  EXPECT_EQ(field(node->kxclient("free 0 0 2 0").out, "result"), "2");
  EXPECT_EQ(field(node->kxclient("detach 0 -1 0").out, "result"), "2");
  // Misuse from root answers an error instead of halting the node.
  EXPECT_EQ(field(node->kxclient("free " + kv[0] + " 64 9 0").out, "result"), "22");
  EXPECT_EQ(field(node->kxclient("attach 64 0 0").out, "result"), "22");
  for (int i = 0; i < 5; i++)
    node->kxclient("alloc 64 0 1");
  EXPECT_EQ(field(node->kxclient("alloc 64 0 1").out, "result"), "28");
  // The whole table goes with 85, which still answers -1.
  EXPECT_TRUE(node->kxclient("call 85").contains("result=-1"));
  EXPECT_EQ(field(hook("seg"), "mappings"), "0");
}

TEST_F(SegmentTest, WrongHeaderVersionIsRefused)
{
  RunResult r = node->kxclient("mkseg 6");
  EXPECT_TRUE(r.contains("register=-1 errno=22")) << r.out;
  EXPECT_EQ(field(hook("seg"), "canmap"), "0");
  EXPECT_EQ(field(hook("hold 0"), "hold"), "307");
}

TEST_F(SegmentTest, PageAdmissionIsFirstComeFirstServed)
{
  ASSERT_TRUE(node->kxclient("mkseg").contains("register=0"));
  // 539 of 544 pages declared and held (until gate 1 opens); then 10 (held
  // until gate 2 opens) and 2 wait in that order, although 2 would fit.
  std::string first = node->hookBg("pud 539 g1");
  ASSERT_TRUE(pagesShow("declared", "539"));
  std::string a = node->hookBg("pud 10 g2");
  ASSERT_TRUE(pagesShow("holds", "2"));
  std::string b = node->hookBg("pud 2 0");
  ASSERT_TRUE(pagesShow("holds", "3"));
  EXPECT_NE(hookResult(a).find("running"), std::string::npos);
  EXPECT_NE(hookResult(b).find("running"), std::string::npos) << "2 pages overtook 10";
  EXPECT_EQ(field(hook("pages"), "declared"), "539") << "2 pages overtook 10";

  // A request that could never fit is admitted at once, even now.
  EXPECT_NE(hook("pud 600 0").find("admitted"), std::string::npos);
  // Below the floor: 544 stays; only the daemon or root may set it.
  EXPECT_TRUE(node->kxclient("call 42 100").contains("result=0"));
  EXPECT_EQ(field(hook("pages"), "available"), "544");
  EXPECT_TRUE(node->kxclient("--as-nobody call 42 2000").contains("result=1"));
  // Room for exactly the head waiter: it goes, the one behind it waits.
  EXPECT_TRUE(node->kxclient("call 42 549").contains("result=0"));
  EXPECT_TRUE(pagesShow("declared", "549"));
  EXPECT_NE(hookResult(b).find("running"), std::string::npos);
  // When the head waiter lets its pages go, the next one is admitted.
  hook("gate 2 open");
  EXPECT_NE(node->waitHook(b).find("done 0 admitted"), std::string::npos);
  EXPECT_NE(node->waitHook(a).find("done 0 admitted"), std::string::npos);
  hook("gate 1 open");
  EXPECT_NE(node->waitHook(first).find("done 0 admitted"), std::string::npos);
}

TEST_F(SegmentTest, UnregisterWithHoldsRefusesNewHolds)
{
  ASSERT_TRUE(node->kxclient("mkseg").contains("register=0"));
  // A hold kept until gate 1 opens.
  std::string id = node->hookBg("hold g1");
  ASSERT_TRUE(eventually([&] { return field(hook("seg"), "holds") == "1"; }));
  EXPECT_TRUE(node->kxclient("call 32 0").contains("result=0"));
  std::string seg = hook("seg");
  EXPECT_EQ(field(seg, "needunmap"), "1");
  EXPECT_EQ(field(hook("hold 0"), "hold"), "307");
  EXPECT_TRUE(node->kxclient("call 35").contains("result=1 "));
  // The existing hold ends normally, and as the last holder it lets the
  // segment go.
  hook("gate 1 open");
  EXPECT_NE(node->waitHook(id).find("done 0 hold 0"), std::string::npos);
  seg = hook("seg");
  EXPECT_EQ(field(seg, "holds"), "0");
  EXPECT_EQ(field(seg, "needunmap"), "0");
  EXPECT_EQ(field(seg, "canmap"), "0");
  EXPECT_EQ(field(hook("hold 0"), "hold"), "307");
}

TEST_F(SegmentTest, ModuleMemoryPool)
{
  EXPECT_EQ(hook("mempool buckets"), "ok 0\n");
  std::string a = field(hook("mempool alloc 100"), "ok");
  EXPECT_EQ(hook("mempool buckets"), "ok 43\n");
  EXPECT_EQ(hook("mempool free " + a), "ok 0\n");
  // A freed block comes back before anything is carved.
  EXPECT_EQ(field(hook("mempool alloc 100"), "ok"), a);
  // Four sizes in one bucket, then a fifth: the table doubles.
  for (int s : {8, 352, 696, 1040})
    hook("mempool alloc " + std::to_string(s));
  EXPECT_EQ(hook("mempool buckets"), "ok 43\n");
  hook("mempool alloc 1384");
  EXPECT_EQ(hook("mempool buckets"), "ok 86\n");
  EXPECT_EQ(hook("mempool check"), "ok 0\n");
  // Too large for a region: no block, no overrun.
  EXPECT_EQ(hook("mempool alloc 131057"), "ok 0x0\n");
  EXPECT_NE(field(hook("mempool alloc 131056"), "ok"), "0x0");
}

TEST_F(SegmentTest, DoubleFreeOfAPoolBlockHaltsTheNode)
{
  std::string a = field(hook("mempool alloc 64"), "ok");
  hook("mempool free " + a);
  hook("mempool free " + a);
  EXPECT_TRUE(eventually([&] { return !node->hostAnswers(); }));
  EXPECT_NE(node->hostLog().find("!lnk->isfree"), std::string::npos);
}

TEST_F(SegmentTest, KernelProcessesRunWhileConfigured)
{
  std::string k = node->status("kprocs");
  EXPECT_NE(k.find("kovaSwapdKproc"), std::string::npos) << k;
  EXPECT_NE(k.find("nfsWatchKproc"), std::string::npos) << k;
  ASSERT_EQ(node->admin("unload").rc, 0);
  EXPECT_EQ(node->status("kprocs"), "");
}

TEST_F(SegmentTest, KernelServicesAroundTheSegment)
{
  EXPECT_TRUE(node->kxclient("boundary").contains("result=0 boundary=0xc0000000"));
  EXPECT_TRUE(node->kxclient("mstats 383").contains("result=7"));
  RunResult r = node->kxclient("mkseg");
  r = node->kxclient("mstats 384");
  EXPECT_TRUE(r.contains("result=0")) << r.out;
  // The segment lock (id 9) has been taken.
  EXPECT_EQ(r.out.find(" 9:0/"), std::string::npos) << r.out;
  EXPECT_TRUE(node->kxclient("block 96 2").contains("result=22"));
  r = node->kxclient("pin 0x44000000 4096");
  EXPECT_TRUE(r.contains("result=0 handle=")) << r.out;
  EXPECT_TRUE(node->kxclient("call 45 " + field(r.out, "handle")).contains("result=0"));
  EXPECT_TRUE(node->kxclient("call 48").contains("result=0"));
  EXPECT_TRUE(node->kxclient("seq 51 52").contains("result=0 errno=0\nresult=0"));
}

TEST_F(SegmentTest, PagePoolChunksAreSharedWithTheHost)
{
  // No place for the answer: nothing is made.
  EXPECT_TRUE(node->kxclient("block 29 0x44000000 0x100000 3 0").contains("result=14"));
  RunResult r = node->kxclient("chunk 0x44000000 0x100000 0x5eed1234");
  EXPECT_TRUE(r.contains("got=0x44000000 mapped=1")) << r.out;
  // The host sees what the daemon wrote, at the same address.
  EXPECT_EQ(hook("peek 0x44000000"), "ok 0x5eed1234\n");
  // Advice 4 gives the pages back.
  EXPECT_TRUE(node->kxclient("block 74 0x44000000 0x100000 4").contains("result=0"));
  EXPECT_EQ(hook("peek 0x44000000"), "ok 0x0\n");
  // Outside the page-pool range, or not a multiple of 1 KB.
  EXPECT_TRUE(node->kxclient("chunk 0x30000000 0x100000 1").contains("result=22"));
  EXPECT_TRUE(node->kxclient("chunk 0x48000000 1000 1").contains("result=22"));
  EXPECT_TRUE(node->kxclient("block 74 0x50000000 4096 4").contains("result=22"));
}

TEST_F(SegmentTest, PagePoolChunksAreForRootAndANewCutReplacesAnOldOne)
{
  // Only root (the daemon) gets page-pool memory.
  RunResult r = node->exec("timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups " +
                           TestNode::bin("kxclient") + " chunk 0x44000000 0x100000 0x1");
  EXPECT_TRUE(r.contains("result=1 got=0x0 mapped=0")) << r.out;
  // A chunk of the same place and length is the same memory; another
  // length (a later daemon with another pool size) gets fresh memory.
  EXPECT_TRUE(node->kxclient("chunk 0x44000000 0x100000 0x11").contains("result=0 got=0x44000000"));
  r = node->kxclient("chunk 0x44000000 0x200000 0x22");
  EXPECT_TRUE(r.contains("result=0 got=0x44000000 mapped=1")) << r.out;
  EXPECT_EQ(hook("peek 0x44000000"), "ok 0x22\n");
  EXPECT_EQ(hook("peek 0x44100000"), "ok 0x0\n");
}

class WideRangeTest : public SegmentTest
{
  std::string hostOptions() override { return "--host-args '--kernel-range-mb 512'"; }
};

TEST_F(WideRangeTest, WindowIsCutTo256MB)
{
  RunResult r = node->kxclient("mkseg");
  EXPECT_TRUE(r.contains("end=0xe0000000")) << r.out;
  EXPECT_EQ(field(hook("seg"), "window"), "0x10000000");
}

}  // namespace
