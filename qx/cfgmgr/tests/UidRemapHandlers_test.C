// The owning cluster's answers to other clusters' user-id remapping
// requests (service 1 types 28 and 29), with fake mapping programs: the
// numbers and names they give come back, a failing program or bad output
// fails the request, and each kind of remapping answers 109 while it is
// off.  Answers are kept in this cluster's UID domain: asked again while
// fresh, no program runs; a failed answer keeps nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "qx/cfgmgr/UIDDomain.h"
#include "qx/cfgmgr/UidMapPrograms.h"
#include "qx/cfgmgr/UidRemapMsgs.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/pagemgr/tests/FakeSegment.h"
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
    // The caches in the heap pools of a segment of the test's own; both
    // kinds off until a test turns them on.
    fake.create();
    seg = fake.seg();
    seg->uidExpiration = 36000;
    savedTable0 = ClusterConfiguration::ClusterTablePP[0];
    savedCount = ClusterConfiguration::nClusters;
    ClusterConfiguration::ClusterTablePP[0] = cc;
    ClusterConfiguration::nClusters = 1;
    savedDomain = cc->uidDomain.get();
    cc->uidDomain = nullptr;
    ASSERT_NO_FATAL_FAILURE(freshDomain());
  }
  // A new domain, whose caches hold nothing.  Its tables follow the
  // settings at its making: both made.
  void freshDomain()
  {
    UIDDomain::EndUse(cc->uidDomain.get());
    cc->uidDomain = nullptr;
    const int32_t cred = seg->enableUIDremap, stat = seg->enableStatUIDremap;
    seg->enableUIDremap = 1;
    seg->enableStatUIDremap = 1;
    ASSERT_EQ(cc->setupUidDomain("adom"), E_OK);
    seg->enableUIDremap = cred;
    seg->enableStatUIDremap = stat;
  }
  void TearDown() override
  {
    UIDDomain::EndUse(cc->uidDomain.get());
    cc->uidDomain = savedDomain;
    ClusterConfiguration::ClusterTablePP[0] = savedTable0;
    ClusterConfiguration::nClusters = savedCount;
    fake.destroy();
    uidMapProgramDir = savedDir;
    (void)system(("rm -rf " + dir).c_str());
    QxcTest::TearDown();
  }
  void program(const char *name, const std::string &body)
  {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nprintf x >>" << dir << "/" << name << ".runs\necho \"$3 $4\" >" << dir << "/"
                        << name << ".args\ncat >" << dir << "/" << name << ".in\n"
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

  // How many times the program ran since the last call.
  int runs(const char *name)
  {
    std::ifstream f(dir + "/" + name + ".runs");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    (void)system(("rm -f " + dir + "/" + name + ".runs").c_str());
    return static_cast<int>(all.size());
  }

  std::string dir;
  const char *savedDir = nullptr;
  FakeSegment fake;
  SharedSeg *seg = nullptr;
  ClusterConfiguration *savedTable0 = nullptr;
  int savedCount = 0;
  UIDDomain *savedDomain = nullptr;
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
    ASSERT_NO_FATAL_FAILURE(freshDomain());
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
  ASSERT_NO_FATAL_FAILURE(freshDomain());
  program("bxuid2name", "true\n");
  EXPECT_EQ(errorOf(ask(29, both)), E_INVAL);
  program("bxuid2name", "echo alice; exit 1\n");
  EXPECT_EQ(errorOf(ask(29, both)), E_INVAL);
  EXPECT_EQ(errorOf(ask(29, buildUidReverseMap({1, 2}, {}))), E_INVAL);
}

TEST_F(UidRemapHandlerTest, FreshAnswersAreGivenAgainWithoutTheProgram)
{
  seg->enableUIDremap = 1;
  seg->enableStatUIDremap = 1;
  const std::string names = buildUidRemap(1, "alice\nstaff\n");
  const std::string ids = buildUidReverseMap({2000}, {100});
  // A failed answer keeps nothing: the next request runs the program.
  program("bxname2uid", "echo 2000; echo 1x\n");
  program("bxuid2name", "echo alice\n");
  EXPECT_EQ(errorOf(ask(28, names)), E_INVAL);
  EXPECT_EQ(errorOf(ask(29, ids)), E_INVAL);  // one name for two numbers
  EXPECT_EQ(runs("bxname2uid"), 1);
  EXPECT_EQ(runs("bxuid2name"), 1);

  program("bxname2uid", "printf '2000\\n100\\n'\n");
  program("bxuid2name", "echo alice; echo staff\n");
  for (int pass = 0; pass < 2; pass++)
  {
    SCOPED_TRACE(pass);
    SentMsg m = ask(28, names);
    ASSERT_EQ(errorOf(m), E_OK);
    std::vector<uint32_t> numbers;
    ASSERT_EQ(readUidRemapReply(m.data.data(), static_cast<uint32_t>(m.data.size()), false, &numbers), E_OK);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{2000, 100}));
    SentMsg r = ask(29, ids);
    ASSERT_EQ(errorOf(r), E_OK);
    EXPECT_EQ(r.data, std::string("alice\nstaff\n") + '\0');
    // Only the first pass runs the programs.
    EXPECT_EQ(runs("bxname2uid"), pass == 0 ? 1 : 0);
    EXPECT_EQ(runs("bxuid2name"), pass == 0 ? 1 : 0);
  }
  // Other names, the user number alone: not the same question.
  program("bxuid2name", "echo alice\n");
  SentMsg one = ask(29, buildUidReverseMap({2000}, {}));
  ASSERT_EQ(errorOf(one), E_OK);
  EXPECT_EQ(one.data, std::string("alice\n") + '\0');
  EXPECT_EQ(runs("bxuid2name"), 0);  // alice's name is cached by itself
  EXPECT_EQ(errorOf(ask(28, buildUidRemap(1, "bob\nstaff\n"))), E_OK);
  EXPECT_EQ(runs("bxname2uid"), 1);

  // Stale: every entry made before this second is.
  seg->uidExpiration = 0;
  sleep(1);
  EXPECT_EQ(errorOf(ask(28, names)), E_OK);
  EXPECT_EQ(runs("bxname2uid"), 1);
}

}  // namespace
