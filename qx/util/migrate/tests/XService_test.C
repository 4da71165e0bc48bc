// The helper service over loopback: a helper takes every record and
// reports each outcome; a helper of another version gets nothing; a
// helper that dies with records outstanding makes them count as failed;
// a peer that is not one of the nodes is refused before a byte is read.
#include "qx/util/migrate/XService.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "qx/util/migrate/MigRuntime.h"

namespace {

PdrList records(int n)
{
  PdrList l;
  for (int i = 0; i < n; i++)
  {
    PdrRecord r;
    r.inode = static_cast<uint32_t>(100 + i);
    r.generation = 1;
    r.name = "f" + std::to_string(i);
    r.ruleType = kRuleDelete;
    r.weight = 1;
    r.currentPool = "system";
    l.push_back(r);
  }
  return l;
}

int connectTo(uint16_t port)
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  return fd;
}

std::string readAll(int fd)
{
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    s.append(buf, static_cast<size_t>(n));
  return s;
}

class XServiceTest : public testing::Test
{
 protected:
  void SetUp() override
  {
    migOptions() = MigOptions{};
    migOptions().verbosity = 0;
    migOptions().threads = 2;
    service.allowAddress(htonl(INADDR_LOOPBACK));
    ASSERT_EQ(service.startListening(0), 0);
    ASSERT_NE(service.boundPort(), 0);
  }
  XService service{"/brix/fs1", true};
};

TEST_F(XServiceTest, AHelperTakesEveryRecordAndReportsEachOutcome)
{
  PdrList list = records(5);
  PDRReaderVM reader(list);
  ExecutionContext ctx(reader);
  service.attach(&ctx);
  testing::internal::CaptureStdout();
  // Display only: each record is shown and acknowledged.
  EXPECT_EQ(XService::runClient("127.0.0.1", service.boundPort(), false), 0);
  EXPECT_TRUE(service.waitUntilDrained());
  EXPECT_EQ(ctx.recordsRead(), 5u);
  EXPECT_EQ(ctx.recordsFailed(), 0u);
  (void)testing::internal::GetCapturedStdout();
  service.detach();
}

TEST_F(XServiceTest, FailedRecordsAndADeadHelperCountAsFailed)
{
  PdrList list = records(4);
  PDRReaderVM reader(list);
  ExecutionContext ctx(reader);
  service.attach(&ctx);
  // A helper that takes one record and dies without an answer.
  const int fd = connectTo(service.boundPort());
  const std::string hello = "qxmig-clnt:131\nG:\n";
  ASSERT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  std::string got;
  char c;
  int newlines = 0;
  while (newlines < 2 && read(fd, &c, 1) == 1)
  {
    got += c;
    newlines += c == '\n';
  }
  EXPECT_EQ(got.substr(0, got.find('\n') + 1), "qxmig-serv:131:1:9!/brix/fs1\n");
  EXPECT_NE(got.find(":2!f0:0!\n"), std::string::npos) << got;
  close(fd);
  // A helper whose files do not exist: every record fails.
  testing::internal::CaptureStderr();
  EXPECT_EQ(XService::runClient("127.0.0.1", service.boundPort(), true), 0);
  EXPECT_TRUE(service.waitUntilDrained());
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx.recordsRead(), 4u);
  EXPECT_EQ(ctx.recordsFailed(), 4u);
  service.detach();
}

TEST_F(XServiceTest, WrongVersionAndUnknownPeersGetNothing)
{
  PdrList list = records(2);
  PDRReaderVM reader(list);
  ExecutionContext ctx(reader);
  service.attach(&ctx);
  testing::internal::CaptureStderr();
  int fd = connectTo(service.boundPort());
  const std::string old = "qxmig-clnt:130\nG:\n";
  ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  EXPECT_EQ(readAll(fd), "");
  close(fd);
  // Not one of the nodes: closed at once.
  XService other("/brix/fs1", false);
  ASSERT_EQ(other.startListening(0), 0);
  other.attach(&ctx);
  fd = connectTo(other.boundPort());
  (void)write(fd, "qxmig-clnt:131\nG:\n", 18);
  EXPECT_EQ(readAll(fd), "");
  close(fd);
  // An answer of no meaning ends the helper's connection.
  fd = connectTo(service.boundPort());
  const std::string junk = "qxmig-clnt:131\nX:\n";
  ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  EXPECT_EQ(readAll(fd), "qxmig-serv:131:1:9!/brix/fs1\n");
  close(fd);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error - command client has a wrong version: 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("Error - unrecognized client response from 127.0.0.1:"), std::string::npos) << err;
  EXPECT_EQ(ctx.recordsRead(), 0u);
  other.detach();
  service.detach();
}

// A service that cannot listen says so and returns the error at once.
TEST_F(XServiceTest, AServiceThatCannotListenFailsAtOnce)
{
  XService second("/brix/fs1", true);
  testing::internal::CaptureStderr();
  EXPECT_EQ(second.startListening(service.boundPort()), EADDRINUSE);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error on socket bind(): Address already in use"),
            std::string::npos);
  EXPECT_EQ(second.allowNodes("localhost, 127.0.0.1"), 0);
}

TEST_F(XServiceTest, HelperCommandQuotesItsOperands)
{
  migOptions().threads = 3;
  migOptions().verbosityLevel = 2;
  migOptions().debugFlags = 0x420;
  const std::string port = std::to_string(service.boundPort());
  EXPECT_EQ(service.helperCommand("bxdsh -N", "node2", "qxmigrate", "`hostname`"),
            "bxdsh -N 'node2' qxmigrate na -X `hostname` -x " + port + " -m 3 -L 2 -d 02040");
  EXPECT_EQ(service.helperCommand("bxdsh -N", "n;rm x", "qxmigrate", "h$(x)"),
            "bxdsh -N 'n;rm x' qxmigrate na -X 'h$(x)' -x " + port + " -m 3 -L 2 -d 02040");
}

// A master whose greeting does not parse: the helper ends with 71 after
// message 183 with the step that failed.
TEST(XServiceClient, GreetingsThatDoNotParse)
{
  migOptions() = MigOptions{};
  const struct
  {
    std::string greeting;
    const char *code;
  } cases[] = {
      {"nonsense\n", "code 3111"},
      {"qxmig-serv:131:1:-4!/brix\n", "code 3111"},
      {"qxmig-serv:131:1:9!/brix", "code 3115"},
      {"qxmig-serv:131:1:5!/brix/fs1\n", "code 3119"},
  };
  for (const auto &c : cases)
  {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len), 0);
    std::thread master([ls, &c] {
      const int fd = accept(ls, nullptr, nullptr);
      char hello[15];
      EXPECT_EQ(read(fd, hello, sizeof hello), static_cast<ssize_t>(sizeof hello));
      EXPECT_EQ(write(fd, c.greeting.data(), c.greeting.size()), static_cast<ssize_t>(c.greeting.size()));
      shutdown(fd, SHUT_WR);
      (void)readAll(fd);
      close(fd);
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(XService::runClient("127.0.0.1", ntohs(a.sin_port), false), 71) << c.greeting;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.code), std::string::npos) << c.greeting << err;
    master.join();
    close(ls);
  }
}

}  // namespace
