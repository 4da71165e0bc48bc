// Who may list what with qxlsquota, decided before any file system is
// asked: the caller's words the tool appends must be the tool process's
// own, and a caller other than root lists only its own user and groups;
// the proof of the tool process through the host's tables (a socket it
// listens on, its ids) on this test process as the tool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/fs/quota/ListQuotaCmd.h"
#include "qx/fs/quota/ToolCredentials.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

// The words of a tool run: the program and its arguments, then the
// caller's uid, groups and their count as the tool appends them.
struct Words
{
  std::vector<std::string> w;
  std::vector<char *> v;
  Words(const std::string &args, const std::string &caller)
  {
    w.push_back("qxlsquota");
    for (const std::string *s : {&args, &caller})
      for (size_t at = 0; at < s->size();)
      {
        size_t end = s->find(' ', at);
        end = end == std::string::npos ? s->size() : end;
        if (end > at)
          w.push_back(s->substr(at, end - at));
        at = end + 1;
      }
    for (std::string &s : w)
      v.push_back(s.data());
  }
  int argc() const { return static_cast<int>(v.size()); }
};

// The command's messages go to this process's own error output (2): a
// tool connection would be asked for the texts of errors.
class ListQuotaFixture : public ::testing::Test
{
 protected:
  Errno list(const std::string &args, const std::string &caller, const ToolCredentials *credP)
  {
    Words w(args, caller);
    return runQXListQuota(2, w.argc(), w.v.data(), credP);
  }
};

TEST_F(ListQuotaFixture, AUserListsOnlyItsOwnIdsAndTheWordsMustBeItsOwn)
{
  ToolCredentials user;
  user.uid = 1000;
  user.gid = 1000;
  user.groups = {1000, 2000};
  struct Case
  {
    const char *args;
    const char *caller;  // uid, groups, count
    Errno expected;
  } cases[] = {
      // Claims the process does not make: refused before anything else.
      {"-u 1000", "0 0 1", 1},
      {"-u 1000", "1000 3000 1", 1},
      {"-u 1000", "1000 1000", 1},
      {"-u 1000", "1000 1000 7", 1},
      {"-u 1000", "", 1},
      {"-u 1000", "1000 x 1", 1},
      // Another user, a group it is not in, the defaults.
      {"-u 1001", "1000 1000 1", 1},
      {"-u 0", "1000 1000 1", 1},
      {"-g 3000", "1000 1000 2000 2", 1},
      {"-d -u", "1000 1000 1", 1},
      // Option errors come first for anybody.
      {"-v -q", "1000 1000 1", E_INVAL},
      {"-d -q -u", "1000 1000 1", E_INVAL},
      {"-j", "1000 1000 1", E_INVAL},
  };
  for (const Case &c : cases)
    EXPECT_EQ(list(c.args, c.caller, &user), c.expected) << c.args << " / " << c.caller;
  EXPECT_EQ(list("-u 1000", "1000 1000 1", nullptr), 1) << "a tool that could not be proven";
  ToolCredentials root;
  EXPECT_EQ(list("-u 1000", "0 1000 1", &root), 1) << "root's process, not in group 1000";
}

TEST(ToolCredentials, TheTablesAreReadAsTheHostWritesThem)
{
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0\n"
      "   1: 00000000:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1 0\n"
      "   2: 0100007F:9C41 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 333 1 0\n";
  struct Case
  {
    const char *addr;
    uint16_t port;
    uint64_t inode;
  } cases[] = {{"127.0.0.1", 8080, 111}, {"0.0.0.0", 8080, 111}, {"10.0.0.1", 8080, 0},
               {"127.0.0.1", 40000, 222}, {"127.0.0.1", 40001, 0}, {"0.0.0.0", 1, 0}};
  for (const Case &c : cases)
  {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, c.addr, &a), 1);
    EXPECT_EQ(listeningSocketInode(tcp, a.s_addr, htons(c.port)), c.inode) << c.addr << ":" << c.port;
  }
  ToolCredentials cred;
  EXPECT_TRUE(parseProcessIds("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t100\t100\t100\t100\nGroups:\t4 24 \n", &cred));
  EXPECT_EQ(cred.uid, 1000u) << "the real user, not the effective";
  EXPECT_EQ(cred.gid, 100u);
  EXPECT_EQ(cred.groups, (std::vector<gid_t>{4, 24}));
  EXPECT_TRUE(cred.hasGroup(100) && cred.hasGroup(24) && !cred.hasGroup(0));
  EXPECT_TRUE(parseProcessIds("Uid:\t5\t5\t5\t5\nGid:\t6\t6\t6\t6\nGroups:\n", &cred));
  EXPECT_TRUE(cred.groups.empty());
  for (const char *bad : {"Uid:\t5\nGid:\t6\n", "Uid:\t-5\nGid:\t6\nGroups:\n", "Gid:\t6\nGroups:\n",
                          "Uid:\nGid:\t6\nGroups:\n"})
    EXPECT_FALSE(parseProcessIds(bad, &cred)) << bad;
}

// This process listens as a tool does and is proven; another process, or
// an address nobody listens at, is not.
TEST(ToolCredentials, TheToolProcessIsProvenByItsListeningSocket)
{
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  ASSERT_EQ(listen(s, 1), 0);
  ToolCredentials cred;
  ASSERT_EQ(toolCredentialsOf(getpid(), addr, &cred), E_OK);
  EXPECT_EQ(cred.uid, getuid());
  EXPECT_EQ(cred.gid, getgid());
  EXPECT_EQ(toolCredentialsOf(getppid(), addr, &cred), 1) << "the parent does not hold the socket";
  EXPECT_EQ(toolCredentialsOf(0, addr, &cred), 1);
  close(s);
  EXPECT_EQ(toolCredentialsOf(getpid(), addr, &cred), 1) << "nobody listens there any more";
}

}  // namespace
