// Kernel calls and trace records end to end: a real host in its own
// namespaces, the library in a tool inside the node.  The host's test
// recorders show the exact words a call delivers; the host's trace ring
// gives back the records written to "/dev/trace0".
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestNode.h"

namespace {

class KxCallsTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    node = std::make_unique<TestNode>("kxc");
    ASSERT_TRUE(node->start());
    ASSERT_TRUE(node->startHost());
  }
  void TearDown() override { node.reset(); }

  RunResult kxtool(const std::string &args)
  {
    return node->exec("timeout 60 " + TestNode::bin("kxtool") + " " + args);
  }
  void record(int cmd, const std::string &answer = "")
  {
    ASSERT_EQ(node->admin("testslot " + std::to_string(cmd) + " record " + answer).rc, 0);
  }
  // "count C form F arg A w W0 .. W4" of the last request, without the pid.
  std::string recorded(int cmd)
  {
    std::string out = node->admin("testrecord " + std::to_string(cmd)).out;
    size_t nl = out.find('\n');
    size_t pid = out.find(" pid ");
    if (nl == std::string::npos || pid == std::string::npos)
      return out;
    return out.substr(nl + 1, pid - nl - 1);
  }
  // The hex of every record in the host's ring, oldest first.
  std::vector<std::string> traceRecords()
  {
    std::vector<std::string> v;
    std::istringstream in(node->admin("trace").out);
    std::string line;
    std::getline(in, line);  // "ok trace"
    std::getline(in, line);  // "first .. next .."
    while (std::getline(in, line))
      v.push_back(line.substr(line.find(' ') + 1));
    return v;
  }

  std::unique_ptr<TestNode> node;
};

TEST_F(KxCallsTest, WordsReachTheHostAsTheModuleReadsThem)
{
  const struct
  {
    int cmd;
    const char *call;
    const char *expect;
  } cases[] = {
    // The module joins w1 (low) and w2 (high) into the start sector.
    {27, "kxStartIO 0xC0001000 0x11111111 0x22222222",
     "count 1 form block arg ADDR w 0xc0001000 0x11111111 0x22222222 0x0 0x0"},
    {16, "kxAcquireMutex 0xC0002000 0x55",
     "count 1 form block arg ADDR w 0xc0002000 0x55 0x0 0x0 0x0"},
    {20, "kxRegisterObjType 0x12345 0xFFFFFFFF 7 8",
     "count 1 form block arg ADDR w 0x2345 0xffff 0x7 0x8 0x0"},
    {109, "kxStopDMS 5", "count 1 form block arg ADDR w 0x5 0x0 0x0 0x0 0x0"},
    {21, "kxSetTraceLevel 12 127", "count 1 form block arg ADDR w 0xc 0x7f 0x0 0x0 0x0"},
    {8, "kxEnableIO 1", "count 1 form direct arg 0x1 w 0x0 0x0 0x0 0x0 0x0"},
    {1, "kxRegisterBRIXDaemon -2",
     "count 1 form direct arg 0xfffffffffffffffe w 0x0 0x0 0x0 0x0 0x0"},
    {35, "kxGetMapCount", "count 1 form direct arg 0x0 w 0x0 0x0 0x0 0x0 0x0"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.call);
    record(c.cmd);
    RunResult r = kxtool(std::string("open call ") + c.call);
    EXPECT_TRUE(r.contains("result=0 errno=0")) << r.out;
    std::string got = recorded(c.cmd);
    // The block's address is the caller's stack: mask it.
    size_t a = got.find(" arg 0x7");
    if (std::string(c.expect).find("ADDR") != std::string::npos && a != std::string::npos)
      got.replace(a + 5, got.find(' ', a + 5) - (a + 5), "ADDR");
    EXPECT_EQ(got, c.expect);
    ASSERT_EQ(node->admin("testslot " + std::to_string(c.cmd) + " clear").rc, 0);
  }
}

TEST_F(KxCallsTest, ResultsAndErrnoComeBackUnchanged)
{
  record(16, "307");
  EXPECT_TRUE(kxtool("open call kxAcquireMutex 0xC0002000 1").contains("result=307 errno=0"));
  record(16, "-1 22");
  EXPECT_TRUE(kxtool("open call kxAcquireMutex 0xC0002000 1").contains("result=-1 errno=22"));
  // Without a recorder the module answers: there is no class 9.
  EXPECT_TRUE(kxtool("open call kxRegisterObjType 9 2 3 4").contains("result=22 errno=0"));
}

TEST_F(KxCallsTest, NothingIsSentWhileTheDeviceIsNotOpen)
{
  record(27);
  record(35);
  RunResult r = kxtool("call kxStartIO 1 2 3 call kxGetMapCount open close call kxStartIO 1 2 3 "
                       "call kxSetMaxspin 4 open call kxSetMaxspin 4");
  EXPECT_EQ(r.out,
            "kxStartIO result=0 errno=0\nkxGetMapCount result=0 errno=0\nopen=1\n"
            "kxStartIO result=0 errno=0\nkxSetMaxspin result=0 errno=0\nopen=1\n"
            "kxSetMaxspin result=-1 errno=0\n");
  EXPECT_EQ(recorded(27).substr(0, 7), "count 0");
  EXPECT_EQ(recorded(35).substr(0, 7), "count 0");
}

TEST_F(KxCallsTest, OnDemandCallsOpenTheDeviceForOneCall)
{
  record(61);
  RunResult r = kxtool("call kxVFSStatCtl 8 0 788");
  EXPECT_TRUE(r.contains("kxVFSStatCtl result=0 errno=0")) << r.out;
  EXPECT_EQ(recorded(61).substr(0, 20), "count 1 form block a");
  // The module itself answers the build-stamp check.
  r = kxtool("checkbuildtime 'Jan  1 1970' '00:00:00'");
  EXPECT_TRUE(r.contains("kxCheckBuildTime result=22 errno=0")) << r.out;
  // Neither opened the library's descriptor.
  record(27);
  EXPECT_TRUE(kxtool("call kxVFSStatCtl 8 0 788 call kxStartIO 1 2 3").contains("kxStartIO result=0"));
  EXPECT_EQ(recorded(27).substr(0, 7), "count 0");
}

TEST(KxCallsNoHost, OnDemandCallWithoutTheDeviceFails)
{
  TestNode node("kxn");
  ASSERT_TRUE(node.start());
  RunResult r = node.exec(TestNode::bin("kxtool") + " checkbuildtime a b open");
  EXPECT_EQ(r.out, "kxCheckBuildTime result=-1 errno=38\nopen=0\n");
}

TEST_F(KxCallsTest, SegmentThroughTheWindow)
{
  // The daemon's way: the first piece maps the window, the header is
  // written through it, the module accepts the segment.
  RunResult r = kxtool("open mkseg");
  EXPECT_TRUE(r.contains("mkseg vaddr=0x90000000 kvaddr=0xc0000000 vindex=0 define=0 register=0"))
    << r.out;
  std::string seg = node->admin("hook seg").out;
  EXPECT_NE(seg.find("magic 0x62f30b4c"), std::string::npos) << seg;
  // A tool attaches in another process and sees the same memory.
  r = kxtool("open attachseg");
  EXPECT_TRUE(r.contains("attachseg vaddr=0x90000000 magic=0x62f30b4c version=7\ndetach=0")) << r.out;
}

TEST_F(KxCallsTest, KtraceTextGoesToTheModuleOrIsPrinted)
{
  RunResult r = kxtool("ktrace hello");
  EXPECT_TRUE(r.contains("dp ")) << r.out;
  EXPECT_TRUE(r.contains(":hello\nktrace result=0 errno=0")) << r.out;
  // The module has no handler for the text: printed, its result returned.
  r = kxtool("open ktrace hello");
  EXPECT_TRUE(r.contains(":hello\nktrace result=-1 errno=0")) << r.out;
  record(22);
  r = kxtool("open ktrace hello ktrace again");
  EXPECT_EQ(r.out, "open=1\n\nktrace result=0 errno=0\n\nktrace result=0 errno=0\n");
  std::string got = recorded(22);
  EXPECT_EQ(got.substr(0, 27), "count 2 form block arg 0x7f") << got;
  EXPECT_NE(got.find(" w 0x6 0x"), std::string::npos) << got;  // "again" and its NUL
  EXPECT_NE(got.find(" 0x2 0x0 0x0"), std::string::npos) << got;  // the second call
}

std::string hex32(uint32_t v)
{
  char b[9];
  unsigned char t[4];
  memcpy(t, &v, 4);
  snprintf(b, sizeof(b), "%02x%02x%02x%02x", t[0], t[1], t[2], t[3]);
  return b;
}

std::string hdr(uint32_t hook, int n, int pos, int strLen)
{
  char b[9];
  snprintf(b, sizeof(b), "%02x%02x%02x%02x", n, pos, strLen & 0xFF, strLen >> 8);
  return hex32(hook) + b;
}

std::string hexText(const std::string &s, size_t area)
{
  std::string out;
  char b[3];
  for (size_t i = 0; i < area; i++)
  {
    snprintf(b, sizeof(b), "%02x", i < s.size() ? static_cast<unsigned char>(s[i]) : 0);
    out += b;
  }
  return out;
}

TEST_F(KxCallsTest, TraceRecordsReachTheHostByteExact)
{
  ASSERT_EQ(node->admin("trace clear").rc, 0);
  const uint32_t h = 0x30804012;
  RunResult r = kxtool("tracedev strace-mixed 0x30804012 0xA1 xyz 0xB2 strace-long 0x30804012 600 "
                       "xtrace-long 0x30804012 600 strace-double 0x30804012 7 2.5 "
                       "strace-words 0x30804012 20 strace-words 0x30804012 21");
  EXPECT_EQ(r.out, "tracedev=1\n_STrace: too many arguments (hook 30804012)\n");

  std::string twenty;
  for (uint32_t i = 1; i <= 20; i++)
    twenty += hex32(i);
  double d = 2.5;
  uint64_t bits;
  memcpy(&bits, &d, 8);
  std::vector<std::string> expect = {
    hdr(h, 2, 1, 4) + hex32(0xA1) + hexText("xyz", 4) + hex32(0xB2),
    hdr(h, 5, 2, 484) + hex32(1) + hex32(2) + hexText(std::string(480, 's'), 484) + hex32(3) +
      hex32(4) + hex32(5),
    hdr(h, 0, 252, 504) + hexText(std::string(503, 'x'), 504),
    hdr(h, 1, 251, 0) + hex32(7) + hex32(static_cast<uint32_t>(bits)) + hex32(static_cast<uint32_t>(bits >> 32)),
    hdr(h, 20, 250, 0) + twenty,
  };
  std::vector<std::string> got;
  eventually([&] { return (got = traceRecords()).size() >= expect.size(); });
  EXPECT_EQ(got, expect);
  EXPECT_EQ(got.size() > 2 ? got[1].size() : 0, 1024u);  // exactly 512 bytes
}

TEST_F(KxCallsTest, TraceCommandSetsClassesAndTellsTheModule)
{
  ASSERT_EQ(node->admin("trace clear").rc, 0);
  record(21);
  // Points of class fs (12) at level 4 are recorded after "fs 4", those at
  // 5 are not and do not evaluate their arguments.
  RunResult r = kxtool("open tracedev point 12 4 0x30700001 tracecmd 'fs 4 io 300' "
                       "point 12 4 0x30700002 point 12 5 0x30700003");
  EXPECT_EQ(r.out, "open=1\ntracedev=1\nevaluated=0\ntracecmd=0\nevaluated=1\nevaluated=1\n");
  EXPECT_TRUE(recorded(21).find("count 2 ") == 0);
  EXPECT_NE(recorded(21).find(" w 0xf 0x7f 0x0"), std::string::npos) << recorded(21);
  std::vector<std::string> got;
  eventually([&] { return !(got = traceRecords()).empty(); });
  EXPECT_EQ(got, std::vector<std::string>{hdr(0x30700002, 1, 250, 0) + hex32(1)});

  const struct
  {
    const char *text, *message;
  } bad[] = {
    {"'fs x'", "Non-numeric trace value 'x' after class 'fs'."},
    {"'FS 4'", "Unknown trace class 'FS'."},
    {"''", "Unknown trace class ''."},
  };
  for (const auto &b : bad)
  {
    r = kxtool(std::string("tracecmd ") + b.text);
    EXPECT_TRUE(r.contains(b.message)) << r.out;
    EXPECT_TRUE(r.contains("tracecmd=-1")) << r.out;
  }
  // "nfs" switches the module's NFS tracing and ends the command.
  record(11);
  EXPECT_TRUE(kxtool("open tracecmd 'nfs 0 fs 9'").contains("tracecmd=0"));
  EXPECT_NE(recorded(11).find(" w 0x1 0x0 0x0 0x0 0x0"), std::string::npos) << recorded(11);
}

}  // namespace
