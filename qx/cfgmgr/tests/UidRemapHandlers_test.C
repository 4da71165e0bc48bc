// The owning cluster's answers to other clusters' user-id remapping
// requests (service 1 types 28 and 29), with fake mapping programs: the
// numbers and names they give come back, a failing program or bad output
// fails the request, and each kind of remapping answers 109 while it is
// off.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "qx/cfgmgr/UidMapPrograms.h"
#include "qx/cfgmgr/UidRemapMsgs.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/tests/childTestSupport.h"

namespace {

class UidRemapHandlerTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(registerClusterService(cc));
    if (SCN.scnTableP == nullptr)
      initChildren();
    installUidRemapHandlers();
    char tmpl[] = "/tmp/uidhandlerXXXXXX";
    dir = mkdtemp(tmpl);
    savedDir = uidMapProgramDir;
    uidMapProgramDir = dir.c_str();
    memset(segSpace, 0, sizeof segSpace);
    seg = reinterpret_cast<SharedSeg *>(segSpace);
    savedBase = SharedSegmentBase;
    SharedSegmentBase = reinterpret_cast<char *>(seg);
  }
  void TearDown() override
  {
    SharedSegmentBase = savedBase;
    uidMapProgramDir = savedDir;
    (void)system(("rm -rf " + dir).c_str());
    QxcTest::TearDown();
  }
  void program(const char *name, const std::string &body)
  {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"$3 $4\" >" << dir << "/" << name << ".args\ncat >" << dir << "/"
                        << name << ".in\n"
                        << body;
    chmod(path.c_str(), 0755);
  }
  std::string input(const char *name)
  {
    std::ifstream f(dir + "/" + name + ".in");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  SentMsg ask(int type, const std::string &data)
  {
    link.request(A, 1, 1, type, data);
    std::vector<SentMsg> v = link.sentTo(A);
    EXPECT_FALSE(v.empty());
    return v.empty() ? SentMsg{} : v.back();
  }
  static Errno errorOf(const SentMsg &m)
  {
    int32_t code = 0;
    if (m.hdr.msg_type != MSGT_HANDLER_ERROR || m.data.size() < 4)
      return E_OK;
    memcpy(&code, m.data.data(), 4);
    return static_cast<Errno>(code);
  }

  std::string dir;
  const char *savedDir = nullptr;
  char *savedBase = nullptr;
  // The root record the handlers read the settings from.
  alignas(SharedSeg) static inline unsigned char segSpace[sizeof(SharedSeg)];
  SharedSeg *seg = nullptr;
};

TEST_F(UidRemapHandlerTest, NamesBecomeThisClustersNumbers)
{
  program("bxname2uid", "printf '2000\\n100\\n101\\n'\n");
  const std::string request = buildUidRemap(2, "alice\nstaff\nwheel\n");
  // Off: 109, and no program runs.
  EXPECT_EQ(errorOf(ask(28, request)), 109);
  EXPECT_EQ(input("bxname2uid"), "");

  seg->enableUIDremap = 1;
  SentMsg m = ask(28, request);
  ASSERT_EQ(errorOf(m), E_OK) << m.data.size();
  std::vector<uint32_t> numbers;
  ASSERT_EQ(readUidRemapReply(m.data.data(), static_cast<uint32_t>(m.data.size()), false, &numbers), E_OK);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{2000, 100, 101}));
  EXPECT_EQ(input("bxname2uid"), "alice\nstaff\nwheel\n");
  // Told one user name and two group names.
  std::ifstream args(dir + "/bxname2uid.args");
  std::string counts;
  std::getline(args, counts);
  EXPECT_EQ(counts, "1 2");

  // A program that fails or prints anything but numbers, fewer than two
  // numbers, a short message: the request fails, never answered.
  struct Case
  {
    const char *body;
    std::string data;
  } cases[] = {
    {"echo 2000; echo 1x\n", request},
    {"exit 3\n", request},
    {"echo 2000\n", request},
    {"printf '1\\n2\\n'\n", request.substr(0, 12)},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.body);
    program("bxname2uid", c.body);
    EXPECT_EQ(errorOf(ask(28, c.data)), E_INVAL);
  }
}

TEST_F(UidRemapHandlerTest, NumbersBecomeThisClustersNames)
{
  program("bxuid2name", "echo alice\necho staff\n");
  const std::string both = buildUidReverseMap({2000}, {100});
  EXPECT_EQ(errorOf(ask(29, both)), 109);
  seg->enableStatUIDremap = 1;
  SentMsg m = ask(29, both);
  ASSERT_EQ(errorOf(m), E_OK);
  EXPECT_EQ(m.data, std::string("alice\nstaff\n") + '\0');
  EXPECT_EQ(input("bxuid2name"), "2000\n100\n");

  // Nothing printed, a failed program, two user numbers: refused.
  program("bxuid2name", "true\n");
  EXPECT_EQ(errorOf(ask(29, both)), E_INVAL);
  program("bxuid2name", "echo alice; exit 1\n");
  EXPECT_EQ(errorOf(ask(29, both)), E_INVAL);
  EXPECT_EQ(errorOf(ask(29, buildUidReverseMap({1, 2}, {}))), E_INVAL);
}

}  // namespace
