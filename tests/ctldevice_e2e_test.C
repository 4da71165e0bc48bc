// The control device under attack, end to end: what a hostile local user
// (nobody) or a careless root sends to a real host with the module, with
// and without a ready daemon.  The host stays up, every request is
// answered, nothing leaks and the daemon keeps its device.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TestNode.h"

namespace {

int entries(const std::string &dir)
{
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A little-endian request frame as hex: kind 1, seq 1, cmd, flags, arg, the
// five block words.
std::string frame(uint32_t cmd, uint32_t flags, uint64_t arg, std::initializer_list<uint64_t> words)
{
  std::string hex;
  auto put = [&](uint64_t v, int bytes) {
    char b[3];
    for (int i = 0; i < bytes; i++, v >>= 8)
    {
      snprintf(b, sizeof b, "%02x", static_cast<unsigned>(v & 0xFF));
      hex += b;
    }
  };
  put(1, 4);
  put(1, 4);
  put(cmd, 4);
  put(flags, 4);
  put(arg, 8);
  put(0, 8);  // thread id, reserved
  int n = 0;
  for (uint64_t w : words)
  {
    put(w, 8);
    n++;
  }
  for (; n < 5; n++)
    put(0, 8);
  return hex;
}

const uint32_t kPrefetchedBlock = 0x3;  // the block travels with the frame, arg names it

class CtlDeviceTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("ctldev");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
    hostPid = atoi(readFile(TestNode::runDir() + "/" + node->name() + "/host.pid").c_str());
    ASSERT_GT(hostPid, 0);
    node->exec("sh -c 'mkdir -p /var/brix/etc && printf \"clustertype single\\npagepool 16M\\n\" "
               "> /var/brix/etc/brix.cfg'");
  }
  void TearDown() override
  {
    for (int pid : {daemonPid, floodPid})
      if (pid > 0)
        node->signalProcess(pid, SIGKILL);
    node.reset();
  }

  static std::string readFile(const std::string &path)
  {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool hostAlive() { return kill(hostPid, 0) == 0 && node->hostAnswers(); }
  int hostDescriptors() { return entries("/proc/" + std::to_string(hostPid) + "/fd"); }
  int hostThreads() { return entries("/proc/" + std::to_string(hostPid) + "/task"); }
  // The state letter of each of the host's threads ('R' running, 'S' and
  // 'D' asleep).
  std::string hostThreadStates()
  {
    std::string dir = "/proc/" + std::to_string(hostPid) + "/task";
    std::string states;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
      return states;
    while (struct dirent *e = readdir(d))
    {
      if (e->d_name[0] == '.')
        continue;
      std::string stat = readFile(dir + "/" + e->d_name + "/stat");
      size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size())
        states += stat[close + 2];
    }
    closedir(d);
    return states;
  }

  // The daemon in the background; true once it is ready.
  bool startDaemon()
  {
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/d.out 2>/var/brix/d.err & echo $!'");
    daemonPid = atoi(r.out.c_str());
    return daemonPid > 0 && eventually([&] { return daemonReady() || kill(daemonPid, 0) != 0; }) &&
           daemonReady();
  }
  bool daemonReady() { return node->readVar("d.out").find("brixd ready") != std::string::npos; }
  // The segment as a tool sees it: this daemon's and ready.
  bool daemonServes()
  {
    RunResult a = node->exec("timeout 60 " + TestNode::bin("segtool") + " open attach");
    return field(a.out, "pid") == std::to_string(daemonPid) && field(a.out, "ready") == "1";
  }

  // `count` connections from nobody (or root), held in the background
  // until killFlood; the flood's own count of accepted and refused ones.
  std::string flood(int count, bool asNobody = true)
  {
    RunResult r = node->exec("sh -c '" + TestNode::bin("kxclient") + (asNobody ? " --as-nobody" : "") +
                             " flood " + std::to_string(count) + " >/var/brix/flood.out 2>&1 & echo $!'");
    floodPid = atoi(r.out.c_str());
    node->varShows("flood.out", "accepted=");
    return node->readVar("flood.out");
  }
  void killFlood()
  {
    node->signalProcess(floodPid, SIGKILL);
    eventually([&] { return kill(floodPid, 0) != 0; });
    floodPid = -1;
  }

  std::unique_ptr<TestNode> node;
  int hostPid = -1;
  int daemonPid = -1;
  int floodPid = -1;
};

// Copies from caller addresses that run past the top of the address space
// fail as copies (14), from any user, before or after a privilege check.
TEST_F(CtlDeviceTest, WrappingAddressesFromAnyUserAreFailedCopies)
{
  ASSERT_TRUE(startDaemon()) << node->readVar("d.err");
  const struct
  {
    const char *what;
    std::string frame;
  } cases[] = {
    // The cluster id of command 24 is copied in before the privilege check.
    {"cluster id 8 bytes below 2^64", frame(24, kPrefetchedBlock, 0, {0, 0xFFFFFFFFFFFFFFF8ull})},
    {"cluster id at the last byte", frame(24, kPrefetchedBlock, 0, {0, 0xFFFFFFFFFFFFFFFFull})},
    // The argument block itself where its end wraps.
    {"block 16 bytes below 2^64", frame(91, kPrefetchedBlock, 0xFFFFFFFFFFFFFFF0ull, {})},
    // A string copied in page by page up to the top.
    {"build stamp at the top", frame(122, kPrefetchedBlock, 0, {0xFFFFFFFFFFFFFFC0ull, 0})},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    for (const char *who : {"--as-nobody ", ""})
    {
      RunResult r = node->kxclient(std::string(who) + "raw " + c.frame);
      EXPECT_TRUE(r.contains("kind=3 result=14 errno=0")) << who << r.out;
    }
  }
  EXPECT_TRUE(hostAlive()) << node->hostLog();
  EXPECT_TRUE(daemonServes());
  EXPECT_EQ(node->hostLog().find("fatal"), std::string::npos) << node->hostLog();
}

// One user's flood takes a limited share of the device: the rest is
// refused and closed at once, nothing stays behind once it leaves, and
// meanwhile the daemon starts and root gets through.
TEST_F(CtlDeviceTest, AFloodFromOneUserIsRefusedAndLeavesNothingBehind)
{
  // More connections than the host has proxy stacks for.
  const int kFlood = 1200;
  int fds = hostDescriptors(), threads = hostThreads();
  std::string out = flood(kFlood);
  int accepted = atoi(field(out, "accepted").c_str()), refused = atoi(field(out, "refused").c_str());
  EXPECT_GT(accepted, 0) << out;
  EXPECT_LT(accepted, 100) << out;
  EXPECT_EQ(accepted + refused, kFlood) << out;
  // The host counts a refusal after it closed the connection, so the
  // client may see the close first.
  EXPECT_TRUE(eventually([&] { return atoi(node->status("refused").c_str()) >= refused; }))
      << node->status("refused") << " of " << refused;
  killFlood();
  EXPECT_TRUE(eventually([&] { return hostDescriptors() == fds && hostThreads() == threads; }))
    << "descriptors " << hostDescriptors() << " (" << fds << "), threads " << hostThreads() << " ("
    << threads << ")";

  // Under a flood the daemon still starts, and a root tool is served.
  out = flood(kFlood);
  ASSERT_TRUE(out.find("accepted=") != std::string::npos) << out;
  ASSERT_TRUE(startDaemon()) << node->readVar("d.err");
  EXPECT_TRUE(daemonServes());
  EXPECT_TRUE(node->kxclient("call 91").contains("result=0 errno=0"));
  EXPECT_TRUE(hostAlive());
}

// Not even root takes the stacks that the host's kernel threads run on: a
// module hook (a kernel thread) still runs under root's flood.
TEST_F(CtlDeviceTest, ARootFloodLeavesStacksForKernelThreads)
{
  std::string out = flood(1000, false);
  int accepted = atoi(field(out, "accepted").c_str()), refused = atoi(field(out, "refused").c_str());
  EXPECT_GT(accepted, 256) << out;
  EXPECT_GT(refused, 0) << out;
  EXPECT_EQ(accepted + refused, 1000) << out;
  RunResult hook = node->admin("hook seg");
  EXPECT_EQ(hook.rc, 0) << hook.out;
  EXPECT_TRUE(hook.contains("mappings ")) << hook.out;
}

// A host without descriptors closes waiting clients instead of spinning on
// its listening socket, and serves again once descriptors are free.
TEST_F(CtlDeviceTest, RunningOutOfDescriptorsNeitherSpinsNorLeaks)
{
  int fds = hostDescriptors(), threads = hostThreads();
  // Room for a few dozen clients; root has no per-user limit.
  std::string limit = std::to_string(fds + 40);
  std::string prlimit = "prlimit --pid " + std::to_string(hostPid) + " --nofile=" + limit + ":" + limit;
  ASSERT_EQ(runCommand(prlimit).rc, 0);
  std::string out = flood(300, false);
  int accepted = atoi(field(out, "accepted").c_str()), refused = atoi(field(out, "refused").c_str());
  EXPECT_GT(accepted, 0) << out;
  EXPECT_GT(refused, 0) << out;
  EXPECT_EQ(accepted + refused, 300) << out;

  // While the flood holds every descriptor, the host idles: every one of
  // its threads is seen asleep at once.  A thread that spins on a refused
  // accept or a poll that never waits is never seen asleep.
  std::string states;
  EXPECT_TRUE(eventually([&] {
    states = hostThreadStates();
    return !states.empty() && states.find_first_not_of("SD") == std::string::npos;
  })) << "the host spins: thread states " << states;

  // A client beyond the limit is answered by the end of its connection.
  EXPECT_FALSE(node->kxclient("call 91").contains("result=0"));
  killFlood();
  EXPECT_TRUE(eventually([&] { return hostDescriptors() == fds && hostThreads() == threads; }))
    << "descriptors " << hostDescriptors() << " (" << fds << "), threads " << hostThreads();
  EXPECT_TRUE(eventually([&] { return node->kxclient("call 91").contains("result=0 errno=0"); }));
}

// Random frames with a fixed seed, from nobody against a ready daemon and
// from root against a host of its own: every frame that is answered is
// answered, the host stays up and nobody's frames leave the daemon alone.
TEST_F(CtlDeviceTest, FuzzedFramesAreAllAnswered)
{
  ASSERT_TRUE(startDaemon()) << node->readVar("d.err");
  for (const char *seed : {"1", "2"})
  {
    RunResult r = node->kxclient(std::string("--as-nobody fuzz ") + seed + " 4000");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(r.contains("sent=4000 ")) << r.out;
  }
  EXPECT_TRUE(hostAlive());
  EXPECT_TRUE(daemonServes());

  TestNode rootNode("ctlfuzz");
  ASSERT_TRUE(rootNode.start());
  ASSERT_TRUE(rootNode.startHost());
  for (const char *seed : {"1", "2"})
  {
    RunResult r = rootNode.kxclient(std::string("fuzz ") + seed + " 4000");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(r.contains("sent=4000 ")) << r.out;
  }
  EXPECT_EQ(rootNode.admin("status").rc, 0);
  EXPECT_EQ(rootNode.hostLog().find("fatal"), std::string::npos) << rootNode.hostLog();
}

// A segment base the module cannot read its header at is refused and
// changes nothing; the commands that read the header go on working.
TEST_F(CtlDeviceTest, ASegmentBaseOutsideTheFirstPieceIsRefused)
{
  EXPECT_TRUE(node->kxclient("block 36 0x1000 3 0x34").contains("result=22 errno=0"));
  EXPECT_EQ(field(node->admin("hook seg").out, "base"), "0x0");
  EXPECT_TRUE(node->kxclient("call 15 0").contains("result=0 errno=0"));

  RunResult seg = node->kxclient("mkseg");
  ASSERT_TRUE(seg.contains("define=0 register=0")) << seg.out;
  std::string kvaddr = field(seg.out, "kvaddr");
  unsigned long base = strtoul(kvaddr.c_str(), nullptr, 16);
  const struct
  {
    unsigned long base;
    const char *expect;
  } cases[] = {
    {base + 8, "result=22 errno=0"},          // the header would end past the piece
    {base - 4096, "result=22 errno=0"},       // before the piece
    {0xFFFFFFFFFFFFF000ul, "result=22 errno=0"},
    {base, "result=14 errno=0"},              // fits, but the answer cannot be copied out
  };
  for (const auto &c : cases)
  {
    RunResult r = node->kxclient("block 36 " + std::to_string(c.base) + " 3");
    EXPECT_TRUE(r.contains(c.expect)) << c.base << ": " << r.out;
    EXPECT_EQ(field(node->admin("hook seg").out, "base"), kvaddr);
  }
  EXPECT_TRUE(node->kxclient("call 15 0").contains("result=0 errno=0"));
  EXPECT_TRUE(node->admin("hook seg").contains("magic 0x62f30b4c"));
  EXPECT_TRUE(hostAlive());
}

}  // namespace
