// Membership at scale (label "scale", not part of the default test run):
// many nodes with small page pools, started at once, form one cluster
// under one manager and every node reports itself joined.  Prints what
// forming cost: the time until every daemon was ready, the node messages
// sent (the link layer's per-connection counters) and the memory of each
// node's daemon and host.
//
//   KOVA_SCALE_NODES   number of nodes (default 32)
//   KOVA_SCALE_QUORUM  number of quorum nodes among them (default 5)
//   KOVA_SCALE_REVERSE set: the daemons start from the last node down, the
//                      quorum nodes last
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/ClusterTest.h"

namespace {

int envInt(const char *name, int dflt)
{
  const char *v = getenv(name);
  return v != nullptr && atoi(v) > 0 ? atoi(v) : dflt;
}

// VmRSS of a process in KiB, 0 when it is gone.
long rssKiB(int pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return atol(line.c_str() + 6);
  return 0;
}

std::string readLink(const std::string &path)
{
  char buf[128];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

std::string readFile(const std::string &path)
{
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The sum of the "sent" column of the connection table in a dump.
long messagesSent(const std::string &dump)
{
  std::istringstream in(dump.substr(dump.rfind("destination     status")));
  std::string line;
  std::getline(in, line);
  long sum = 0;
  while (std::getline(in, line) && line.rfind("  ", 0) == 0 && line.find("(none)") == std::string::npos)
  {
    std::istringstream w(line);
    std::string f[9];
    for (std::string &x : f)
      w >> x;
    sum += atol(f[7].c_str());
  }
  return sum;
}

// The "Groupleader" line of a configuration dump.
std::string leaderLine(const std::string &dump)
{
  size_t p = dump.find("Groupleader ");
  return p == std::string::npos ? "" : dump.substr(p, dump.find('\n', p) - p);
}

class MembershipScaleTest : public ClusterTest
{
 protected:
  // The host of node i: the cxihost process in the node's mount namespace.
  int hostPid(int i)
  {
    std::string ns = readLink("/proc/" + std::to_string(nodes[i - 1]->holderPid()) + "/ns/mnt");
    DIR *d = opendir("/proc");
    int found = 0;
    for (struct dirent *e; found == 0 && d != nullptr && (e = readdir(d)) != nullptr;)
    {
      int pid = atoi(e->d_name);
      if (pid > 0 && readFile("/proc/" + std::string(e->d_name) + "/comm") == "cxihost\n" &&
          readLink("/proc/" + std::string(e->d_name) + "/ns/mnt") == ns)
        found = pid;
    }
    if (d != nullptr)
      closedir(d);
    return found;
  }
  bool allReady(int n, int *readyP)
  {
    int k = 0;
    for (int i = 1; i <= n; i++)
      if (out(i).find("brixd ready") != std::string::npos)
        k++;
    *readyP = k;
    return k == n;
  }
};

TEST_F(MembershipScaleTest, ManyNodesFormOneClusterUnderOneManager)
{
  const int n = envInt("KOVA_SCALE_NODES", 32);
  const int quorum = envInt("KOVA_SCALE_QUORUM", 5);
  pagePool = "4M";
  makeNodes(n, quorum);
  auto t0 = std::chrono::steady_clock::now();
  bool reverse = getenv("KOVA_SCALE_REVERSE") != nullptr;
  for (int k = 1; k <= n; k++)
    launchDaemon(reverse ? n + 1 - k : k);
  auto launched = std::chrono::steady_clock::now();
  int nReady = 0;
  ASSERT_TRUE(eventually([&] { return allReady(n, &nReady); }, std::chrono::milliseconds(60000 + 5000 * n)))
      << nReady << " of " << n << " ready\n" << dumpNow(1) << out(n) << err(n);
  auto formed = std::chrono::steady_clock::now();

  // One manager: every node names the same group leader, which is itself
  // only on that node (node 1 when the nodes start in order: the
  // lowest-numbered quorum node among the first quorum), and every node is
  // joined in its group.
  int leader = 0;
  std::string named;
  for (int i = 1; i <= n; i++)
  {
    std::string d = dumpCfg(i);
    std::string l = leaderLine(d);
    bool self = l.find(" (this node)") != std::string::npos;
    std::string who = l.substr(0, l.rfind(" ("));
    if (named.empty())
      named = who;
    EXPECT_EQ(who, named) << i << "\n" << d;
    EXPECT_NE(d.find(", gpdIdle phase 0, joined"), std::string::npos) << i << "\n" << d;
    if (self)
    {
      EXPECT_EQ(leader, 0) << "two leaders: " << leader << " and " << i;
      leader = i;
      EXPECT_EQ(count(d, " J     up "), n) << d;
    }
  }
  ASSERT_GT(leader, 0) << named;
  if (!reverse)
  {
    EXPECT_EQ(leader, 1) << named;
  }
  std::string info = debug(leader, "test clusternodeinfo", "clusternodeinfo rc");
  char active[80];
  snprintf(active, sizeof active, "Number of local nodes active in the cluster:   %5d", n);
  EXPECT_NE(info.find(active), std::string::npos) << info;

  long sent = 0, daemonRss = 0, hostRss = 0, maxDaemonRss = 0;
  for (int i = 1; i <= n; i++)
  {
    sent += messagesSent(debug(i, "dump", "tcp-write:"));
    long r = rssKiB(pids[i - 1]);
    daemonRss += r;
    maxDaemonRss = std::max(maxDaemonRss, r);
    hostRss += rssKiB(hostPid(i));
  }
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  printf("scale: %d nodes (%d quorum), daemons launched in %.1f s, all ready %.1f s after the first launch\n", n,
         quorum, duration_cast<milliseconds>(launched - t0).count() / 1000.0,
         duration_cast<milliseconds>(formed - t0).count() / 1000.0);
  printf("scale: node messages sent by all daemons: %ld, %.1f per node\n", sent,
         double(sent) / n);
  printf("scale: RSS per node: daemon %ld KiB average (%ld max), host %ld KiB average\n", daemonRss / n,
         maxDaemonRss, hostRss / n);
  std::string dl = dumpCfg(leader);
  size_t at = dl.find(" seq ");
  printf("scale: leader node %d, group sequence %s\n", leader, dl.substr(at + 5, dl.find(' ', at + 5) - at - 5).c_str());
}

}  // namespace
