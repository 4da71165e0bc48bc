// The relay tools' own checks and rewriting, against the fake daemon.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/RelayTools.h"
#include "qx/cfgmgr/tests/FakeCmdDaemon.h"

namespace {

using namespace fakecmd;
using RelayToolsTest = FakeCmdDaemonTest;

// The argument vector the tool sends on kind 8.
std::vector<std::string> askArgs(int fd, const InitMessage &req)
{
  put(fd, control(CMD_GETPARAMS, 0, req.toolPid));
  CmdArgsHead h;
  std::string head = get(fd, 16);
  EXPECT_EQ(head.size(), 16u);
  memcpy(&h, head.data(), 16);
  std::string bytes = get(fd, static_cast<int>(h.length.get()));
  std::vector<std::string> v;
  for (size_t at = 0; at < bytes.size(); at = bytes.find('\0', at) + 1)
    v.push_back(bytes.c_str() + at);
  EXPECT_EQ(v.size(), h.argc.get());
  return v;
}

int tool(int argc, char **argv)
{
  return relayToolMain(argc, argv);
}

TEST_F(RelayToolsTest, ManagersAreListedOneExchangePerCluster)
{
  std::vector<std::vector<std::string>> vectors;
  Outcome o = runTool(tool, {"qxlsmgr", "-C", "c1", "fs1", "c2:fs2", "c1:fs3"},
                      [&](int fd, const InitMessage &req) {
                        vectors.push_back(askArgs(fd, req));
                        put(fd, print(CMD_STDOUT, "cluster %s\n", req.routing));
                        put(fd, control(CMD_STATUS, 0, req.toolPid));
                      },
                      true, "", 2);
  EXPECT_EQ(o.rc, 0);
  ASSERT_EQ(o.all.size(), 2u);
  EXPECT_STREQ(o.all[0].routing, "c1");
  EXPECT_STREQ(o.all[1].routing, "c2");
  EXPECT_EQ(o.all[0].hdr.code, 30);
  EXPECT_EQ(vectors, (std::vector<std::vector<std::string>>{{"qxlsmgr", "fs1", "fs3"}, {"qxlsmgr", "fs2"}}));
  EXPECT_EQ(o.out, "cluster c1\n\ncluster c2\n");

  vectors.clear();
  o = runTool(tool, {"qxlsmgr", "c2:"}, [&](int fd, const InitMessage &req) {
    vectors.push_back(askArgs(fd, req));
    put(fd, control(CMD_STATUS, 0, req.toolPid));
  });
  EXPECT_STREQ(o.req.routing, "c2");
  EXPECT_EQ(vectors, (std::vector<std::vector<std::string>>{{"qxlsmgr"}}));
}

TEST_F(RelayToolsTest, StatusRoutingAndUnreachableMapping)
{
  Outcome o = runTool(tool, {"qxstatus", "-m", "fs0"}, [&](int fd, const InitMessage &req) {
    put(fd, control(CMD_STATUS, 218, req.toolPid));
  });
  EXPECT_STREQ(o.req.routing, "fs0");
  EXPECT_EQ(o.req.hdr.code, 24);
  EXPECT_EQ(o.rc, 2);
  o = runTool(tool, {"qxstatus"}, [&](int fd, const InitMessage &req) { put(fd, control(CMD_STATUS, 218, req.toolPid)); });
  EXPECT_STREQ(o.req.routing, "");
  EXPECT_EQ(o.rc, KovaToSystemErrno(218));

  // The operand checks that need no daemon.
  o = runTool(tool, {"qxunmount", "a", "b"}, [](int, const InitMessage &) {}, true, "", 0);
  EXPECT_EQ(o.rc, EINVAL);
  EXPECT_EQ(o.out, "argc = 3\n");
  o = runTool(tool, {"qxlsfs", std::string(229, 'd')}, [](int, const InitMessage &) {}, true, "", 0);
  EXPECT_EQ(o.rc, EINVAL);
  EXPECT_EQ(o.err, "Value '" + std::string(229, 'd') + "' for option 'Device' is incorrect.\n");
  EXPECT_TRUE(requests.empty());
}

TEST_F(RelayToolsTest, APolicyFileTravelsAsInputData)
{
  char dir[] = "/tmp/kovapolXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string pol = std::string(dir) + "/p.pol";
  FILE *f = fopen(pol.c_str(), "w");
  fputs("RULE 'r' SET POOL 'system'\n", f);
  fclose(f);
  std::vector<std::string> args;
  std::string input;
  Outcome o = runTool(tool, {"qxchpolicy", "fs0", pol}, [&](int fd, const InitMessage &req) {
    args = askArgs(fd, req);
    int len = atoi(args.size() > 3 ? args[3].c_str() : "0");
    CmdReadRequest r = {};
    r.head = cmdControlRecord(CMD_READ, 0, 0);
    r.want.set(len);
    put(fd, std::string(reinterpret_cast<char *>(&r), sizeof r));
    std::string answer = get(fd, 8);
    input = get(fd, len);
    put(fd, control(CMD_STATUS, 0, req.toolPid));
  });
  unlink(pol.c_str());
  rmdir(dir);
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_STREQ(o.req.routing, "fs0");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[1], "fs0");
  EXPECT_EQ(args[2], "p.pol");
  EXPECT_EQ(args[4], "1");
  EXPECT_EQ(input.size(), static_cast<size_t>(atoi(args[3].c_str())));
  EXPECT_EQ(input.rfind("/* Policy file for file system 'fs0': */\n", 0), 0u) << input;
  EXPECT_NE(input.find("*/\n\nRULE 'r' SET POOL 'system'\n"), std::string::npos) << input;
  EXPECT_EQ(input.back(), '\0');
}

// A caller who is not root may only look at snapshots.
TEST_F(RelayToolsTest, SnapshotToolsCheckTheCaller)
{
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  pid_t child = fork();
  if (child == 0)
  {
    dup2(pipeFd[1], 2);
    if (setuid(65534) != 0)
      _exit(99);
    char *argv[] = {const_cast<char *>("qxsnaplatest"), const_cast<char *>("fs0"), const_cast<char *>("snap1"), nullptr};
    _exit(relayToolMain(3, argv));
  }
  close(pipeFd[1]);
  char buf[256] = {};
  ssize_t n = read(pipeFd[0], buf, sizeof buf - 1);
  close(pipeFd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), std::string("qxsnaplatest: ") + strerror(EPERM) + "\n");
}

}  // namespace
