// qxmigrate with a helper on another node: fs1 of two pools (nsd2 in pool
// data) mounted on nodes 1 and 2; the master on node 1 starts its helper
// on node 2 through the distributed shell (the nodes' bxdsh stand-in) and,
// with -d 0x400, executes nothing itself: node 2's helper migrates every
// chosen file.  A helper killed with kill -9 with a record in hand makes
// the master count it as failed and end non-zero; a new run finishes the
// work.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

bool has(const std::string &s, const std::string &what)
{
  return s.find(what) != std::string::npos;
}

size_t countOf(const std::string &s, const std::string &what)
{
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
    n++;
  return n;
}

const char kOldPolicy[] = "RULE 'old' MIGRATE FROM POOL 'system' TO POOL 'data' WHERE "
                          "DAYS(CURRENT_TIMESTAMP) - DAYS(MODIFICATION_TIME) > 30\n";

class QxMigrateNodesTest : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    diskDescs = "nsd1:::1:1:1;nsd2:::2:0:1:data";
    MultiMountTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_NO_FATAL_FAILURE(mountFirst(2));
    nodes[0]->writeVar("old.pol", kOldPolicy);
  }
  // qxmigrate on node 1 with its helper on node 2.
  RunResult master(const std::string &args, const std::string &helperCmd)
  {
    return run(1, "BX_DSH_CMD=\"/opt/brix/bin/bxdsh -N\" BX_QXMIGRATE_CMD=" + helperCmd + " timeout 300 " +
                      TestNode::bin("qxmigrate") + " /brix/fs1 -P /var/brix/old.pol -N " + addr(2) + " -X " +
                      addr(1) + " " + args + " 2>&1");
  }
  std::map<std::string, std::string> pools()
  {
    std::map<std::string, std::string> m;
    std::istringstream lines(run(1, TestNode::bin("qxmigrate") + " /brix/fs1 -d 0x80 -L 0").out);
    for (std::string line; std::getline(lines, line);)
    {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos)
        continue;
      std::istringstream f(line.substr(tab + 1));
      std::string mtime, uid, gid, size, pool;
      f >> mtime >> uid >> gid >> size >> pool;
      m[line.substr(0, tab)] = pool;
    }
    return m;
  }
  void makeFiles(int n)
  {
    ASSERT_EQ(run(1, "cd /brix/fs1 && for i in $(seq 1 " + std::to_string(n) +
                         "); do dd if=/dev/urandom of=f$i bs=64k count=4 2>/dev/null && touch -d \"40 days ago\" f$i "
                         "|| exit 1; done && sync && echo ok")
                  .out,
              "ok\n");
  }
};

TEST_F(QxMigrateNodesTest, TheHelperOnNode2ExecutesEveryRecord)
{
  makeFiles(6);
  if (HasFatalFailure())
    return;
  const std::string sums = run(1, "cd /brix/fs1 && sha256sum f*").out;
  // -d 0x020 keeps the work files: in the node's own folder.
  RunResult r = master("-I yes -L 2 -m 2 -d 0x424 -s /var/brix/tmp", TestNode::bin("qxmigrate"));
  ASSERT_EQ(r.rc, 0) << r.out << logs(1) << logs(2);
  EXPECT_EQ(countOf(r.out, "MIGRATED /brix/fs1/f"), 6u) << r.out;
  EXPECT_TRUE(has(r.out, "Served:6 Acked:6")) << r.out;
  EXPECT_TRUE(has(r.out, "A total of 6 files have been migrated and/or deleted; 0 'skipped' files and/or errors."))
      << r.out;
  const auto where = pools();
  for (int i = 1; i <= 6; i++)
    EXPECT_EQ(where.count("f" + std::to_string(i)) ? where.at("f" + std::to_string(i)) : "missing", "data") << i;
  EXPECT_EQ(run(2, "cd /brix/fs1 && sha256sum f*").out, sums);
}

TEST_F(QxMigrateNodesTest, AHelperKilledMidRunCountsAsFailed)
{
  makeFiles(8);
  if (HasFatalFailure())
    return;
  // A helper that takes one record and dies by kill -9 before it answers:
  // it speaks the helper's side of the protocol itself ("na -X host -x
  // port ...").
  nodes[1]->writeVar("dying", "#!/bin/bash\nexec 3<>/dev/tcp/$3/$5 || exit 1\nprintf \"qxmig-clnt:131\\nG:\\n\" >&3\n"
                              "read -r greeting <&3\nread -r record <&3\necho \"$record\" > /var/brix/taken\n"
                              "kill -9 $$\n");
  run(2, "chmod +x /var/brix/dying");
  RunResult r = master("-I yes -L 2 -d 0x400", "/var/brix/dying");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_NE(nodes[1]->readVar("taken"), "") << r.out;
  EXPECT_TRUE(has(r.out, "A total of 0 files have been migrated and/or deleted; 1 'skipped' files and/or errors."))
      << r.out;
  // A new run with the master's own threads finishes the work.
  r = run(1, "timeout 300 " + TestNode::bin("qxmigrate") + " /brix/fs1 -P /var/brix/old.pol -I yes -L 1 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  const auto where = pools();
  for (int i = 1; i <= 8; i++)
    EXPECT_EQ(where.count("f" + std::to_string(i)) ? where.at("f" + std::to_string(i)) : "missing", "data") << i;
}

}  // namespace
