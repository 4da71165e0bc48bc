// The ACL conversion commands (codes 46 and 47) on a running daemon, with
// fake bxgetacl and bxputacl programs and the requester's side of
// qx/cfgmgr/tests/aclcmdtool.C: what the programs are given, what comes
// back, and the errors of each step.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/ClusterTest.h"

namespace {

class AclConvertTest : public ClusterTest
{
 protected:
  void SetUp() override
  {
    namePrefix = "ac";
    ASSERT_NO_FATAL_FAILURE(makeNodes(1, 1));
    ASSERT_NO_FATAL_FAILURE(startDaemon(1));
    ASSERT_TRUE(ready(1)) << out(1) << err(1);
  }
  TestNode &n() { return *nodes[0]; }
  void program(const char *name, const std::string &body)
  {
    n().writeVar("prog.tmp", "#!/bin/sh\n" + body, true);
    n().exec(std::string("mv /var/brix/prog.tmp /opt/brix/bin/") + name);
  }
  RunResult tool(const std::string &args) { return n().exec("timeout 60 " + TestNode::bin("aclcmdtool") + " " + args); }
};

// get: the program is told the piece's length and given the piece as it
// came (a requester of this byte order: no conversion); its lines come
// back; its exit status is the command's.
TEST_F(AclConvertTest, GetRelaysTheProgramsTextAndStatus)
{
  program("bxgetacl", "[ \"$1\" = -r ] || exit 9\nhead -c \"$2\" >/var/brix/acl.in\n"
                      "echo \"#owner:alice\"\necho \"user::rw- ($2 bytes)\"\nexit ${ACL_RC:-0}\n");
  n().writeVar("piece.bin", std::string("\x0c\x00\x00\x00" "ACLBODY!", 12) + std::string(28, '\x01'));
  RunResult r = tool("get /var/brix/piece.bin");
  EXPECT_EQ(r.rc, 0) << r.out << out(1);
  EXPECT_EQ(r.out, "#owner:alice\nuser::rw- (40 bytes)\n");
  EXPECT_EQ(n().readVar("acl.in"), n().readVar("piece.bin"));

  program("bxgetacl", "cat >/dev/null\necho broken\nexit 5\n");
  r = tool("get /var/brix/piece.bin");
  EXPECT_EQ(r.rc, 5) << r.out << out(1);
  EXPECT_EQ(r.out, "broken\n");
}

// put: the program gets the description and then the text; "success."
// brings back the binary ACL, an error line brings every line and the
// program's status, silence the command's own text.
TEST_F(AclConvertTest, PutRelaysSuccessErrorsAndSilence)
{
  n().writeVar("stat.bin", std::string(28, '\x02'));
  n().writeVar("acl.txt", std::string(3000, 'u') + "\n");
  program("bxputacl", "[ \"$1\" = -r ] || exit 9\ncat >/var/brix/put.in\n"
                      "printf 'success.\\n\\014\\000\\000\\000\\014\\000\\000\\000ACL!BODY'\n");
  RunResult r = tool("put /var/brix/stat.bin /var/brix/acl.txt");
  EXPECT_EQ(r.rc, 0) << r.out << out(1);
  EXPECT_EQ(r.out, "success.\nacl 12 bytes\n");
  EXPECT_EQ(n().readVar("put.in"), n().readVar("stat.bin") + n().readVar("acl.txt"));

  // A length of 0: "success." and one empty block.
  program("bxputacl", "cat >/dev/null\nprintf 'success.\\n\\000\\000\\000\\000'\n");
  r = tool("put /var/brix/stat.bin /var/brix/acl.txt");
  EXPECT_EQ(r.rc, 0) << r.out << out(1);
  EXPECT_EQ(r.out, "success.\nacl 0 bytes\n");

  program("bxputacl", "cat >/dev/null\necho 'bad entry: usr::rw-'\necho 'second line'\nexit 3\n");
  r = tool("put /var/brix/stat.bin /var/brix/acl.txt");
  EXPECT_EQ(r.rc, 3) << r.out << out(1);
  EXPECT_EQ(r.out, "bad entry: usr::rw-\nsecond line\n");

  program("bxputacl", "cat >/dev/null\nexit 0\n");
  r = tool("put /var/brix/stat.bin /var/brix/acl.txt");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "Error running qxputacl on the remote node\n");
  EXPECT_EQ(kill(pids[0], 0), 0);
}

// Data that does not hold what it claims fails, and the requester's
// stream still ends (an empty piece) before the status: a description of
// another size (22), an ACL whose length word disagrees with the length
// the program gave (22), an ACL shorter than that length (a read error).
TEST_F(AclConvertTest, PutRefusesWrongSizes)
{
  program("bxputacl", "cat >/dev/null\nprintf 'success.\\n\\014\\000\\000\\000\\020\\000\\000\\000ACL!BODY'\n");
  n().writeVar("acl.txt", "user::rw-\n");
  n().writeVar("short.bin", std::string(27, '\x02'));
  RunResult r = tool("put /var/brix/short.bin /var/brix/acl.txt");
  EXPECT_EQ(r.rc, 22) << r.out << out(1);
  EXPECT_EQ(r.out, "");
  n().writeVar("stat.bin", std::string(28, '\x02'));
  r = tool("put /var/brix/stat.bin /var/brix/acl.txt");
  EXPECT_EQ(r.rc, 22) << r.out << out(1);
  EXPECT_EQ(r.out, "success.\nacl 0 bytes\n");
  program("bxputacl", "cat >/dev/null\nprintf 'success.\\n\\014\\000\\000\\000\\014\\000\\000\\000ACL!'\n");
  r = tool("put /var/brix/stat.bin /var/brix/acl.txt");
  EXPECT_EQ(r.rc, 5) << r.out << out(1);
  EXPECT_EQ(r.out, "success.\nacl 0 bytes\n");
  EXPECT_EQ(kill(pids[0], 0), 0);
}

}  // namespace
