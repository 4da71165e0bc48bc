// The performance monitor across three nodes that share fs1: a monitor
// connection's node list on node 1 sends each request for many nodes to
// every listed node at once, and the answers come back one per listed
// node, in list order, each as that node counted what it did itself; a
// node that is down answers with a failure line in its place.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <sstream>

#include <string>
#include <vector>

#include "tests/support/MonClient.h"
#include "tests/support/MultiMountTest.h"

namespace {

const long long kRecord = 65536;

long long field(const std::string &line, const std::string &key)
{
  size_t at = line.find(" " + key + " ");
  return at == std::string::npos ? -1 : atoll(line.c_str() + at + key.size() + 2);
}

std::string word(const std::string &line, const std::string &key)
{
  size_t at = line.find(" " + key + " ");
  if (at == std::string::npos)
    return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// A response split into its sub-responses; a line after the last
// sub-response end makes a last part of its own.
std::vector<std::vector<std::string>> parts(const std::vector<std::string> &lines)
{
  std::vector<std::vector<std::string>> out(1);
  for (const std::string &l : lines)
    if (l == "_subresponse_ end")
      out.emplace_back();
    else
      out.back().push_back(l);
  if (out.back().empty())
    out.pop_back();
  return out;
}

std::string show(const std::vector<std::string> &lines)
{
  std::string s;
  for (const std::string &l : lines)
    s += l + "\n";
  return s;
}

class BxpmonClusterTest : public MultiMountTest
{
 protected:
  std::string socketOf(int i) { return nodes[i - 1]->varPath("bxpmon/bxpmonSocket"); }
  static std::string nameOf(int i) { return "m" + std::to_string(i); }
  static std::string addrOf(int i) { return "10.202.7." + std::to_string(i); }
  // Node i writes its own file of 256 * i records of 64 KiB.
  // The watchdog of every node scans every 10 s for waits over 10 s.
  void watchEveryTenSeconds()
  {
    for (int i = 1; i <= kNodes; i++)
      for (const char *key : {"eewatchdoginterval", "eewatchdoghungthreadcutoff"})
      {
        RunResult r = run(i, "timeout 60 " + TestNode::bin("qxctl") + " setCfgValue " + key + " 10 2>&1");
        ASSERT_EQ(r.rc, 0) << r.out;
      }
    ASSERT_TRUE(eventually([&] { return has(dump(2), "scans for anomalies is 10 seconds"); })) << dump(2);
  }
  std::string dump(int i)
  {
    return run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump eventsExporter 2>&1").out;
  }
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  // The monitor program on node i with `requests` (printf's text) on its
  // input: its output lines, the last one "rc=" and its status.
  std::vector<std::string> program(int i, const std::string &requests, bool parseable)
  {
    RunResult r = run(i, "printf '" + requests + "' | timeout 60 " + TestNode::bin("bxpmon") + " 0 " +
                           (parseable ? "1" : "0") + " 1 0 0 5 /var/brix/bxpmon/bxpmonSocket 2>&1; echo rc=$?");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }
  static std::vector<std::string> starting(const std::vector<std::string> &lines, const std::string &prefix)
  {
    std::vector<std::string> out;
    for (const std::string &l : lines)
      if (l.rfind(prefix, 0) == 0)
        out.push_back(l);
    return out;
  }

  void writeOwnFile(int i)
  {
    RunResult r = run(i, "dd if=/dev/urandom of=/brix/fs1/f" + std::to_string(i) +
                           " bs=64k count=" + std::to_string(256 * i) + " conv=fsync 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  // The list of nodes 1 to 3 on connection c: its count line, one line
  // per name accepted, the final line.
  void listAll(MonClient &c)
  {
    std::vector<std::string> l =
      c.ask("bxpmon n + " + nameOf(1) + " " + nameOf(2) + " " + nameOf(3));
    ASSERT_EQ(l.size(), 5u) << show(l);
    EXPECT_EQ(field(l[0], "_rc_"), 0) << l[0];
    EXPECT_EQ(field(l[0], "_c_"), 3) << l[0];
    for (int i = 1; i <= 3; i++)
    {
      EXPECT_EQ(field(l[i], "_rc_"), 0) << l[i];
      EXPECT_EQ(word(l[i], "_nxip_"), addrOf(i)) << l[i];
    }
    EXPECT_EQ(field(l[4], "_did_"), 3) << l[4];
    EXPECT_EQ(field(l[4], "_nlc_"), 3) << l[4];
  }
};

TEST_F(BxpmonClusterTest, EveryListedNodeAnswersWithItsOwnCountsInListOrder)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  for (int i = 1; i <= kNodes; i++)
    ASSERT_NO_FATAL_FAILURE(writeOwnFile(i));
  MonClient c(socketOf(1));
  ASSERT_TRUE(c.ok());
  ASSERT_NO_FATAL_FAILURE(listAll(c));

  std::vector<std::vector<std::string>> got;
  auto written = [&] {
    got = parts(c.ask("bxpmon is"));
    if (got.size() != 3)
      return false;
    for (int i = 1; i <= 3; i++)
      if (got[i - 1].size() != 1 || field(got[i - 1][0], "_wc_") != 256 * i)
        return false;
    return true;
  };
  ASSERT_TRUE(eventually(written)) << (got.empty() ? "" : show(got[0]) + (got.size() > 1 ? show(got[1]) : ""));
  long long sum = 0;
  for (int i = 1; i <= 3; i++)
  {
    const std::string &l = got[i - 1][0];
    EXPECT_EQ(l.rfind("_bxpmon::is_ _n_ " + addrOf(i) + " ", 0), 0u) << l;
    EXPECT_EQ(field(l, "_bw_"), 256 * i * kRecord) << l;
    EXPECT_EQ(field(l, "_rc_"), 0) << l;
    sum += field(l, "_bw_");
  }
  EXPECT_EQ(sum, 100663296);
  // The monitor program asks the same: one keyword line per node, in list
  // order, after the list's own lines.
  std::vector<std::string> out = program(1, "nlist add m1 m2 m3\\nio_s\\n", true);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "rc=0") << show(out);
  std::vector<std::string> io = starting(out, "_io_s_ ");
  ASSERT_EQ(io.size(), 3u) << show(out);
  sum = 0;
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_EQ(io[i - 1].rfind("_io_s_ _n_ " + addrOf(i) + " _nn_ ", 0), 0u) << io[i - 1];
    EXPECT_EQ(field(io[i - 1], "_bw_"), 256 * i * kRecord) << io[i - 1];
    EXPECT_EQ(field(io[i - 1], "_wc_"), 256 * i) << io[i - 1];
    sum += field(io[i - 1], "_bw_");
  }
  EXPECT_EQ(sum, 100663296);
  EXPECT_EQ(starting(out, "_nlist_ ").size(), 5u) << show(out);
  EXPECT_NE(field(out[4], "_nlc_"), -1) << show(out);

  // Every node reads the next node's file; each counts only its own reads.
  for (int i = 1; i <= kNodes; i++)
  {
    RunResult r = run(i, "dd if=/brix/fs1/f" + std::to_string(i % 3 + 1) + " of=/dev/null bs=64k 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  auto read = [&] {
    got = parts(c.ask("bxpmon fis"));
    if (got.size() != 3)
      return false;
    for (int i = 1; i <= 3; i++)
      if (got[i - 1].size() != 1 || field(got[i - 1][0], "_br_") != 256 * (i % 3 + 1) * kRecord)
        return false;
    return true;
  };
  EXPECT_TRUE(eventually(read)) << (got.empty() ? "" : show(got[0]));
  for (int i = 1; i <= 3 && got.size() == 3; i++)
  {
    const std::string &l = got[i - 1][0];
    EXPECT_EQ(l.rfind("_bxpmon::fis_ _n_ " + addrOf(i) + " ", 0), 0u) << l;
    EXPECT_EQ(word(l, "_fs_"), "fs1") << l;
    // One more read call than records: the one that meets the end.
    EXPECT_EQ(field(l, "_rdc_"), 256 * (i % 3 + 1) + 1) << l;
    EXPECT_EQ(field(l, "_bw_"), 256 * i * kRecord) << l;
  }

  // Node-list requests are answered here alone, and show the list.
  std::vector<std::string> q = c.ask("bxpmon n ?");
  ASSERT_EQ(q.size(), 4u) << show(q);
  EXPECT_EQ(field(q[0], "_c_"), 3) << q[0];
  for (int i = 1; i <= 3; i++)
    EXPECT_EQ(word(q[i], "_ip_"), addrOf(i)) << q[i];

  // A node listed twice is asked twice.
  std::vector<std::string> p = c.ask("bxpmon n populate 1");
  ASSERT_EQ(p.size(), 1u) << show(p);
  EXPECT_EQ(field(p[0], "_nlc_"), 4) << p[0];
  got = parts(c.ask("bxpmon is"));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(field(got[3][0], "_bw_"), field(got[0][0], "_bw_")) << show(got[3]);
  EXPECT_EQ(word(got[3][0], "_n_"), addrOf(1)) << show(got[3]);
}

TEST_F(BxpmonClusterTest, NamesTheListRefusesAndAListOfThisNodeAlone)
{
  MonClient c(socketOf(1));
  ASSERT_TRUE(c.ok());
  // An unknown name has its own line; the others are still taken.
  std::vector<std::string> l = c.ask("bxpmon n + nosuchnode " + nameOf(2) + " " + nameOf(2));
  ASSERT_EQ(l.size(), 5u) << show(l);
  EXPECT_NE(field(l[1], "_rc_"), 0) << l[1];
  EXPECT_EQ(word(l[1], "_nx_"), "?") << l[1];
  EXPECT_EQ(word(l[1], "_nxip_"), "?") << l[1];
  EXPECT_EQ(field(l[2], "_rc_"), 0) << l[2];
  EXPECT_EQ(field(l[3], "_rc_"), 17) << l[3];
  EXPECT_EQ(field(l[4], "_did_"), 1) << l[4];
  l = c.ask("bxpmon n - " + nameOf(3));
  ASSERT_EQ(l.size(), 3u) << show(l);
  EXPECT_EQ(field(l[1], "_rc_"), 2) << l[1];
  // Blanks alone name no node.
  l = c.ask("bxpmon n +   ");
  ASSERT_EQ(l.size(), 1u) << show(l);
  EXPECT_EQ(field(l[0], "_rc_"), 22) << l[0];

  // The program's "nlist add": this node by "." (which the daemon names)
  // and by its name, which is then listed already.
  std::vector<std::string> out = program(1, "nlist add . " + nameOf(1) + "\\n", false);
  const std::string text = show(out);
  const std::string used = " (name used: " + nameOf(1) + ", IP address " + addrOf(1) + ")\n";
  EXPECT_TRUE(has(text, "\nname count 2\n")) << text;
  EXPECT_TRUE(has(text, "\nnode name " + nameOf(1) + ", OK" + used + "node name " + nameOf(1) + ", status 17" + used))
    << text;
  EXPECT_TRUE(has(text, "\n    node name is already in the node list (ignored)\n")) << text;
  EXPECT_TRUE(has(text, "\nfinal status 0\nnode names processed 1\ncurrent node list count 1\nrc=0\n")) << text;

  // Histogram listings of two listed nodes, each closed by its own end.
  out = program(1, "nlist add " + nameOf(2) + " " + nameOf(3) + "\\nrhist on\\nrhist p\\nrhist off\\n", true);
  EXPECT_EQ(out.back(), "rc=0") << show(out);
  EXPECT_EQ(starting(out, "_end_").size(), 2u) << show(out);
  for (int i = 2; i <= 3; i++)
    EXPECT_EQ(starting(out, "_rhist_ _n_ " + addrOf(i) + " _nn_ " + nameOf(i) + " _req_ p _rc_ 0 ").size(), 2u)
      << show(out);

  // "!" replaces the list: this node alone answers here, framed like an
  // answer from another node.
  l = c.ask("bxpmon n ! .");
  ASSERT_EQ(l.size(), 3u) << show(l);
  EXPECT_EQ(field(l[2], "_nlc_"), 1) << l[2];
  l = c.ask("bxpmon is");
  ASSERT_EQ(l.size(), 2u) << show(l);
  EXPECT_EQ(word(l[0], "_n_"), addrOf(1)) << l[0];
  EXPECT_EQ(l[1], "_subresponse_ end");
  // Words a request does not take are refused here, before any node is
  // asked.
  EXPECT_EQ(c.ask("bxpmon n ! " + nameOf(2) + " " + nameOf(3)).size(), 4u);
  l = c.ask("bxpmon tis nonsense");
  EXPECT_EQ(l, std::vector<std::string>{"_error_ 'bad-command'"}) << show(l);
  std::vector<std::vector<std::string>> v = parts(c.ask("bxpmon v"));
  ASSERT_EQ(v.size(), 2u);
  for (int i = 2; i <= 3; i++)
  {
    ASSERT_EQ(v[i - 2].size(), 1u) << show(v[i - 2]);
    EXPECT_EQ(v[i - 2][0].rfind("_bxpmon::v_ _n_ " + addrOf(i) + " ", 0), 0u) << v[i - 2][0];
  }
  EXPECT_EQ(c.ask("bxpmon n ~").size(), 1u);
  EXPECT_EQ(parts(c.ask("bxpmon is")).size(), 1u);
}

TEST_F(BxpmonClusterTest, ADownNodeAnswersWithAFailureLineInItsPlace)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  for (int i = 1; i <= kNodes; i++)
    ASSERT_NO_FATAL_FAILURE(writeOwnFile(i));
  MonClient c(socketOf(1));
  ASSERT_TRUE(c.ok());
  ASSERT_NO_FATAL_FAILURE(listAll(c));
  ASSERT_NO_FATAL_FAILURE(killNode(2));
  std::vector<std::vector<std::string>> got = parts(c.ask("bxpmon is"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(word(got[0][0], "_n_"), addrOf(1)) << show(got[0]);
  ASSERT_EQ(got[1].size(), 1u) << show(got[1]);
  const std::string &f = got[1][0];
  EXPECT_EQ(f.rfind("_bxpmon::rpc-failure_ _n_ " + addrOf(1) + " ", 0), 0u) << f;
  EXPECT_EQ(word(f, "_fn_"), addrOf(2)) << f;
  EXPECT_NE(f.find(" _req_ bxpmon is _rc_ "), std::string::npos) << f;
  EXPECT_NE(field(f, "_rc_"), 0) << f;
  EXPECT_EQ(word(got[2][0], "_n_"), addrOf(3)) << show(got[2]);
  EXPECT_EQ(field(got[2][0], "_bw_"), 768 * kRecord) << show(got[2]);
  // The program prints the failure in node 2's place, and goes on.
  std::vector<std::string> said = program(1, "nlist add m1 m2 m3\\nio_s\\n", true);
  std::vector<std::string> answers;
  for (const std::string &l : said)
    if (l.rfind("_io_s_ ", 0) == 0 || l.rfind("_failed_ ", 0) == 0)
      answers.push_back(l);
  ASSERT_EQ(answers.size(), 3u) << show(said);
  EXPECT_EQ(answers[0].rfind("_io_s_ _n_ " + addrOf(1) + " ", 0), 0u) << answers[0];
  EXPECT_EQ(answers[1].rfind("_failed_ _n_ " + addrOf(1) + " _nn_ " + nameOf(1) + " _fn_ " + addrOf(2) + " _fnn_ ", 0),
            0u)
    << answers[1];
  EXPECT_NE(field(answers[1], "_rc_"), 0) << answers[1];
  EXPECT_EQ(answers[2].rfind("_io_s_ _n_ " + addrOf(3) + " ", 0), 0u) << answers[2];
  EXPECT_EQ(said.back(), "rc=0") << show(said);
  const std::string readable = show(program(1, "nlist add m1 m2 m3\\nio_s\\n", false));
  EXPECT_TRUE(has(readable, "\nbxpmon node " + addrOf(1) + " name " + nameOf(1) + ":\n  from node " + addrOf(2) +
                              " from name "))
    << readable;

  // Back again, node 2 counts from 0.
  ASSERT_TRUE(eventually([&] { return out(1).find("Recovered 1 nodes.\n") != std::string::npos; })) << logs(1);
  ASSERT_TRUE(nodes[1]->startHost());
  ASSERT_NO_FATAL_FAILURE(startDaemon(2));
  ASSERT_TRUE(ready(2)) << logs(2);
  run(2, "umount -l /brix/fs1; true");
  RunResult r = mount(2);
  ASSERT_EQ(r.rc, 0) << r.out << logs(2);
  ASSERT_TRUE(eventually([&] {
    got = parts(c.ask("bxpmon is"));
    return got.size() == 3 && got[1].size() == 1 && got[1][0].rfind("_bxpmon::is_ ", 0) == 0;
  })) << (got.size() > 1 ? show(got[1]) : "");
  EXPECT_EQ(field(got[1][0], "_bw_"), 0) << got[1][0];
  EXPECT_EQ(field(got[1][0], "_wc_"), 0) << got[1][0];
  EXPECT_EQ(field(got[0][0], "_bw_"), 256 * kRecord) << got[0][0];
}

// The NSD server's disks answer on node 1 alone, which serves both; the
// resets clear every listed node's counters.
TEST_F(BxpmonClusterTest, NsdCountersAndResetsOnEveryListedNode)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_NO_FATAL_FAILURE(writeOwnFile(2));
  MonClient c(socketOf(1));
  ASSERT_TRUE(c.ok());
  ASSERT_NO_FATAL_FAILURE(listAll(c));

  std::vector<std::vector<std::string>> got = parts(c.ask("bxpmon nsd_ds"));
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[0].size(), 6u) << show(got[0]);  // two disks, three lines each
  long long written = 0;
  for (int d = 0; d < 2; d++)
  {
    const std::string &head = got[0][3 * d];
    EXPECT_EQ(head.rfind("_bxpmon::nsd_ds_ _n_ " + addrOf(1) + " ", 0), 0u) << head;
    EXPECT_EQ(word(head, "_d_"), "nsd" + std::to_string(d + 1)) << head;
    EXPECT_NE(word(head, "_dev_"), "") << head;
    EXPECT_EQ(got[0][3 * d + 2].rfind("_w_ _ops_ ", 0), 0u) << got[0][3 * d + 2];
    written += field(got[0][3 * d + 2], "_b_");
  }
  // Node 2's data reached the disks through node 1's server.
  EXPECT_GE(written, 256 * kRecord) << show(got[0]);
  for (int i = 2; i <= 3; i++)
  {
    ASSERT_EQ(got[i - 1].size(), 1u) << show(got[i - 1]);
    EXPECT_EQ(field(got[i - 1][0], "_rc_"), 1) << got[i - 1][0];
    EXPECT_EQ(word(got[i - 1][0], "_dev_"), "-") << got[i - 1][0];
  }
  got = parts(c.ask("bxpmon nsd_ns"));
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[0].size(), 3u) << show(got[0]);
  EXPECT_EQ(field(got[0][0], "_dev_"), 2) << got[0][0];
  EXPECT_EQ(field(got[0][0], "_d_"), 2) << got[0][0];
  EXPECT_GT(field(got[0][0], "_trq_"), 0) << got[0][0];
  EXPECT_GT(field(got[0][0], "_nth_"), 0) << got[0][0];

  // "reset": every node's file I/O counters start again from 0.
  got = parts(c.ask("bxpmon reset"));
  ASSERT_EQ(got.size(), 3u);
  for (int i = 1; i <= 3; i++)
    EXPECT_EQ(field(got[i - 1].at(0), "_rc_"), 0) << show(got[i - 1]);
  got = parts(c.ask("bxpmon is"));
  ASSERT_EQ(got.size(), 3u);
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_EQ(field(got[i - 1].at(0), "_bw_"), 0) << got[i - 1][0];
    EXPECT_EQ(field(got[i - 1].at(0), "_wc_"), 0) << got[i - 1][0];
  }
  // The program's "reset" and "io_s" on every listed node.
  ASSERT_NO_FATAL_FAILURE(writeOwnFile(3));
  std::vector<std::string> out = program(1, "nlist add m1 m2 m3\\nreset\\nio_s\\n", true);
  EXPECT_EQ(starting(out, "_reset_ ").size(), 3u) << show(out);
  std::vector<std::string> io = starting(out, "_io_s_ ");
  ASSERT_EQ(io.size(), 3u) << show(out);
  for (int i = 1; i <= 3; i++)
  {
    EXPECT_EQ(field(io[i - 1], "_bw_"), 0) << io[i - 1];
    EXPECT_EQ(field(io[i - 1], "_wc_"), 0) << io[i - 1];
  }
  EXPECT_EQ(out.back(), "rc=0") << show(out);
  // "nsd_reset lp" keeps the operations; "nsd_reset" clears them.
  got = parts(c.ask("bxpmon nsd_reset lp"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(field(got[0].at(0), "_rc_"), 0) << got[0][0];
  EXPECT_EQ(got[0][0].rfind("_bxpmon::nsd_reset lp_ ", 0), 0u) << got[0][0];
  EXPECT_EQ(field(got[1].at(0), "_rc_"), 19) << got[1][0];
  got = parts(c.ask("bxpmon nsd_ds"));
  ASSERT_EQ(got.at(0).size(), 6u);
  EXPECT_GT(field(got[0][2], "_ops_"), 0) << got[0][2];
  EXPECT_EQ(field(got[0][2], "_ltw_"), 0) << got[0][2];
  ASSERT_EQ(parts(c.ask("bxpmon nsd_reset")).size(), 3u);
  got = parts(c.ask("bxpmon nsd_ds"));
  ASSERT_EQ(got.at(0).size(), 6u);
  for (int d = 0; d < 2; d++)
    EXPECT_EQ(field(got[0][3 * d + 2], "_b_"), 0) << got[0][3 * d + 2];
  // "reset all" ends with 19 where no NSD disk is served.
  got = parts(c.ask("bxpmon reset all"));
  ASSERT_EQ(got.size(), 3u);
  for (int i = 2; i <= 3; i++)
  {
    const std::string &last = got[i - 1].back();
    EXPECT_EQ(last.rfind("_bxpmon::reset_ _n_ " + addrOf(i) + " ", 0), 0u) << last;
    EXPECT_NE(last.find(" _req_ all _rc_ 19 "), std::string::npos) << last;
  }
  // The administration's dump: the node's and disks' statistics, and the
  // served disks' on node 1 alone; or the one request line it is given.
  for (int i = 1; i <= 2; i++)
  {
    std::string d = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump bxpmon 2>&1").out;
    EXPECT_NE(d.find("\n===== dump bxpmon =====\n\n_response_ begin bxpmon ns\n\n_bxpmon::ns_ "), std::string::npos)
      << d;
    EXPECT_NE(d.find("_response_ begin bxpmon ds\n\n"), std::string::npos) << d;
    EXPECT_EQ(d.find("_bxpmon::nsd_ns_ _n_ " + addrOf(1) + " "), i == 1 ? d.find("_bxpmon::nsd_ns_ ") : std::string::npos)
      << d;
    EXPECT_EQ(d.find("_response_ begin bxpmon nsd_ds\n") != std::string::npos, i == 1) << d;
    EXPECT_NE(d.find("===== dump complete =====\n"), std::string::npos) << d;
  }
  std::string one = run(2, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump bxpmon bxpmon v 2>&1").out;
  EXPECT_NE(one.find("_response_ begin bxpmon v\n\n_bxpmon::v_ _n_ " + addrOf(2) + " "), std::string::npos) << one;

  // "moreRanges" is every node's; "clientLimit" this node's alone.
  got = parts(c.ask("bxpmon moreRanges 20"));
  EXPECT_EQ(got.size(), 3u);
  std::vector<std::string> l = c.ask("bxpmon clientLimit 29");
  ASSERT_EQ(l.size(), 1u) << show(l);
  EXPECT_NE(l[0].find(" _was_ 5 _now_ 29 _rc_ 0"), std::string::npos) << l[0];
}

// The hung-thread watchdog: node 2's test thread that waits forever on a
// condition variable is reported to the cluster manager, node 1, whose
// dump shows it; a node without hung threads has no entry there.
TEST_F(BxpmonClusterTest, AHungThreadIsReportedToTheClusterManager)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_NO_FATAL_FAILURE(writeOwnFile(2));
  ASSERT_NO_FATAL_FAILURE(watchEveryTenSeconds());
  RunResult r = run(2, "timeout 60 " + TestNode::bin("msgtool") + " debug test hungThread condVar 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::string d;
  // The thread hangs for 10 s before it counts, and the scans are 10 s
  // apart: the report is due within half a minute.
  EXPECT_TRUE(eventually([&] {
    d = dump(1);
    return d.find("    At node " + addrOf(2) + ", 1 hung thread(s).\n") != std::string::npos;
  }, std::chrono::milliseconds(120000))) << d;
  EXPECT_NE(d.find("  EE Hung Threads(if cfgmgr):\n    -----Hung-Thread-Info-----\n"), std::string::npos) << d;
  EXPECT_NE(d.find("      Hang type is waitCond\n"), std::string::npos) << d;
  EXPECT_NE(d.find("      Detail data is CondVar at 0x"), std::string::npos) << d;
  // Nodes 1 and 3, whose idle threads wait for work, have no entry.
  const std::string kept = d.substr(d.find("  EE Hung Threads(if cfgmgr):\n"));
  EXPECT_EQ(kept.find("At node " + addrOf(1) + ","), std::string::npos) << d;
  EXPECT_EQ(kept.find("At node " + addrOf(3) + ","), std::string::npos) << d;
  EXPECT_NE(d.find("    At node " + addrOf(1) + ", 0 hung thread(s).\n"), std::string::npos) << d;
  // Node 2 itself shows what it handed on.
  std::string d2 = dump(2);
  EXPECT_NE(d2.find("  EE Hung Thread Info found and forwarded most recently to cfgmgr:\n    "), std::string::npos)
    << d2;
  EXPECT_NE(d2.find("updates forwarded so far\n"), std::string::npos) << d2;
}

// A real operation stuck in the daemon: node 2's stat of a file node 1
// made, whose inode lock node 2 has never held, is held where the daemon
// serves the lock.  Node 1 reports the hung thread until it is let go, and the entry
// goes with node 2's next scan after that.
TEST_F(BxpmonClusterTest, AStatHeldInTheDaemonIsReportedUntilItIsLetGo)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test build's trigger point holdInodeFetch";
#endif
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_NO_FATAL_FAILURE(watchEveryTenSeconds());
  ASSERT_EQ(run(1, "timeout 60 touch /brix/fs1/taken").rc, 0);
  const std::string trigger = "timeout 60 " + TestNode::bin("msgtool") + " debug test trigger holdInodeFetch ";
  RunResult r = run(2, trigger + "0 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  // msgtool only queues the command: the stat must come after it ran.
  ASSERT_TRUE(eventually([&] {
    return has(nodes[1]->readVar("brixd.out"), "Enabling trigger point holdInodeFetch");
  })) << nodes[1]->readVar("brixd.out");
  ASSERT_EQ(run(2, "(timeout 600 stat /brix/fs1/taken >/dev/null 2>&1; echo $? >/var/brix/tmp/held-stat) "
                   ">/dev/null 2>&1 </dev/null &").rc, 0);
  const std::string at2 = "    At node " + addrOf(2) + ", 1 hung thread(s).\n";
  std::string d;
  const bool seen = eventually([&] {
    d = dump(1);
    return has(d, at2);
  }, std::chrono::milliseconds(120000));
  const std::string before = d;
  // Let it go whatever was seen: the stat must end.
  r = run(2, trigger + "-1 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(seen) << before << "\nnode 2:\n" << dump(2) << "\n" << r.out;
  const size_t entry = before.find(at2);
  EXPECT_TRUE(entry != std::string::npos &&
              before.substr(entry, before.find("-----", entry) - entry).find("      Hang type is waitCond\n") !=
                std::string::npos)
    << before;
  EXPECT_TRUE(eventually([&] { return run(2, "cat /var/brix/tmp/held-stat 2>/dev/null").out == "0\n"; },
                         std::chrono::milliseconds(120000)))
    << run(2, "cat /var/brix/tmp/held-stat 2>&1").out;
  EXPECT_TRUE(eventually([&] {
    d = dump(1);
    return !has(d.substr(d.find("  EE Hung Threads(if cfgmgr):\n")), "At node " + addrOf(2) + ",");
  }, std::chrono::milliseconds(120000))) << d;
}

}  // namespace
