// A FUSE mount of fs1 on one node with user and group quotas (answered by
// the node's fake "bxcommon"), a directory /brix/fs1/u of uid 1000, and
// the helpers of the quota commands' tests: the tools, an editor script,
// a line as another user and the figures of the manager's dump.
#ifndef TESTS_SUPPORT_QUOTAFUSETEST_H
#define TESTS_SUPPORT_QUOTAFUSETEST_H

#include <stdlib.h>

#include <string>

#include "tests/support/FuseFsTest.h"

class QuotaFuseTest : public FuseFsTest
{
 protected:
  // The daemon's periodic sync every second: the kernel passes no file
  // system sync to a FUSE mount.
  explicit QuotaFuseTest(const std::string &tag, const std::string &quotaTypes = "userquota;groupquota")
      : FuseFsTest(tag), types(quotaTypes)
  {
    moreConfig = "syncinterval 1\n";
  }

  void SetUp() override
  {
    FuseFsTest::SetUp();
    if (HasFatalFailure())
      return;
    node->writeVar("bxcommon.tmp",
                   "#!/bin/sh\n[ \"$1\" = getQuotaEnabledFS ] && echo fs1 && exit 0\n"
                   "[ \"$1\" = getEFOptions ] || exit 0\n[ \"$2\" = fs1 ] && "
                   "printf 'rw,quota=" + types + ",disks=" + diskDescs + "\\n/brix/fs1\\n' && exit 0\nexit 19\n");
    node->exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
    beforeMount();
    if (HasFatalFailure())
      return;
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(run("mkdir /brix/fs1/u && chown 1000:1000 /brix/fs1/u && mkdir -m 1777 /brix/fs1/v && echo ok").out,
              "ok\n");
  }

  // What a test needs before fs1 is mounted.
  virtual void beforeMount() {}

  // A tool of the node with its arguments, both outputs together.
  RunResult tool(const std::string &name, const std::string &args)
  {
    return run("timeout 120 " + TestNode::bin(name) + " " + args + " 2>&1");
  }
  // An editor script that runs `sedExpr` on the file it is given.
  void editor(const std::string &name, const std::string &sedExpr)
  {
    ASSERT_TRUE(node->writeVar(name, "#!/bin/sh\nsed -i '" + sedExpr + "' \"$1\"\n"));
    ASSERT_EQ(run("chmod +x /var/brix/" + name + " && echo ok").out, "ok\n");
  }
  RunResult edquota(const std::string &editorPath, const std::string &args)
  {
    return run("EDITOR=" + editorPath + " timeout 120 " + TestNode::bin("qxedquota") + " " + args + " 2>&1");
  }
  RunResult defedquota(const std::string &editorPath, const std::string &args)
  {
    return run("EDITOR=" + editorPath + " timeout 120 " + TestNode::bin("qxdefedquota") + " " + args + " 2>&1");
  }
  // uid 1000's hard block limit set to `hard` (a qxedquota value).
  void setHardBlocks(const std::string &who, const std::string &hard)
  {
    editor("sethard", "/^fs1: blocks/s/hard = [0-9]*K)/hard = " + hard + ")/");
    RunResult r = edquota("/var/brix/sethard", "-u " + who);
    ASSERT_EQ(r.rc, 0) << r.out << console();
  }
  // A line as `uid` (and its gid), without other groups.
  RunResult asUser(const std::string &line, int uid = 1000)
  {
    const std::string id = std::to_string(uid);
    return run("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups " + line + " 2>&1");
  }
  std::string dumpQuota() { return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump quota").out; }
  // The manager's part of the dump.
  std::string mgrDump()
  {
    const std::string d = dumpQuota();
    const size_t at = d.find("Dump Quota Manager for SG fs1");
    return at == std::string::npos ? "" : d.substr(at);
  }
  // The manager's block figure `field` ("HL", "U", "D", ...) of the user
  // id, or -1 when the dump has no such entry.
  long long mgrBlocks(unsigned id, const std::string &field)
  {
    const std::string d = mgrDump();
    const size_t at = d.find(" id " + std::to_string(id) + ":");
    if (at == std::string::npos)
      return -1;
    const size_t f = d.find(" " + field + " ", d.find("blocks", at));
    return f == std::string::npos ? -1 : atoll(d.c_str() + f + field.size() + 2);
  }
  // The manager's entry type text of the user id ("i", "d", "e", ...).
  std::string mgrEntryType(unsigned id)
  {
    const std::string d = mgrDump();
    const size_t at = d.find(" id " + std::to_string(id) + ":");
    const size_t t = at == std::string::npos ? at : d.find("entryType ", at);
    return t == std::string::npos ? "" : d.substr(t + 10, d.find('\n', t) - t - 10);
  }
  std::string show(const std::string &args = "-u 1000") { return edquota("/bin/cat", args).out; }

  std::string types;
};

#endif
