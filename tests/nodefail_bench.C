// Benchmark, not a test: how long the survivors wait after a node dies.
// Three quorum nodes with leaseduration 5 (the whole-system tests' fast
// lease and ping settings); two file disks attached to every node, so
// that any node may die; nodes 1 and 3 are manager nodes, node 1 manages
// fs1 at the start and every node mounts it.  In each of
// KOVA_BENCH_ROUNDS rounds (3 unless set):
//   - a node that is not the manager (node 2) writes a file in 1 MiB
//     pieces with an fsync after each; once three are done its daemon and
//     its host are killed with SIGKILL, and the manager node writes a
//     piece of that file at once (it needs the tokens the dead node held
//     for change).  The figure is the time from the kill to the end of
//     that write's fsync.  Node 2 is then started again and mounts again;
//   - the same with the manager's node as the one killed and node 2 as
//     the survivor that writes; the other manager node takes over, and
//     the killed node mounts again (so the role alternates between nodes
//     1 and 3 from round to round).
// Prints each round's figures, then the medians in seconds and their
// ratio to the lease period (goal under 3x, i.e. under three lease
// periods).  A figure is printed only for work that was done: a mount or
// a write that fails, or a recovery that does not end, ends the bench
// without one.
//
//   [KOVA_BENCH_ROUNDS=N] nodefail_bench
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/BenchCluster.h"
#include "tests/support/Median.h"

namespace {

const int LeaseSeconds = 5;
const char *const Subnet = "10.210.27.";
std::string dir;
int rounds = 3;
BenchCluster cluster("nodefail_bench", [] { (void)system(("rm -rf " + dir).c_str()); });

[[noreturn]] void fail(const std::string &why) { cluster.fail(why); }

RunResult run(int i, const std::string &line) { return cluster.node(i).execArgv({"sh", "-c", line}); }

void must(int i, const std::string &line, const std::string &what)
{
  RunResult r = run(i, line + " 2>&1");
  if (r.rc != 0)
    fail("node " + std::to_string(i) + " did not " + what + ": " + r.out);
}

void mountFs1(int i)
{
  RunResult r = run(i, "umount -l /brix/fs1 2>/dev/null; timeout 120 " + TestNode::bin("mount.brix") +
                           " fs1 /brix/fs1 2>&1");
  if (r.rc != 0)
    fail("node " + std::to_string(i) + " did not mount fs1: " + r.out + cluster.out(i));
}

// The node that manages fs1, as node i's qxlsmgr names it (0: none yet).
int managerAsSeenBy(int i)
{
  RunResult r = run(i, "timeout -k 5 60 " + TestNode::bin("qxlsmgr") + " fs1 2>&1");
  std::smatch m;
  static const std::regex line("fs1 +10\\.210\\.27\\.([0-9]+) ");
  return r.rc == 0 && std::regex_search(r.out, m, line) ? atoi(m[1].str().c_str()) : 0;
}

// A writer on node i in the background: 1 MiB pieces of `file`, each
// fsynced before its number goes to /var/brix/pieces; it stops at 64
// pieces or when its node dies.
void startWriter(int i, const std::string &file)
{
  (void)run(i, "rm -f /var/brix/pieces");
  const std::string loop = "k=0; while [ $k -lt 64 ]; do yes $k | head -c 1048576 | dd of=" + file +
                           " bs=1M seek=$k conv=notrunc,fsync iflag=fullblock 2>/dev/null || exit 1; "
                           "echo $k >>/var/brix/pieces; k=$((k+1)); done";
  (void)run(i, "setsid sh -c '" + loop + "' >/dev/null 2>&1 &");
}

int piecesDone(int i)
{
  const std::string p = cluster.node(i).readVar("pieces");
  int n = 0;
  for (char c : p)
    n += c == '\n';
  return n;
}

// How often node i's console says `text`.
int countOf(int i, const std::string &text)
{
  const std::string o = cluster.out(i);
  int n = 0;
  for (size_t at = o.find(text); at != std::string::npos; at = o.find(text, at + 1))
    n++;
  return n;
}

// The seconds from the kill -9 of node `victim`, mid-write, to the end of
// a 1 MiB write with fsync by node `survivor` into the file it was
// writing.  The write must end after a survivor's console said once more
// than before the kill that the cluster recovers a node (the failure's
// handling had begun), else it needed none of the dead node's tokens and
// measured nothing.
double killAndWrite(int victim, int survivor, const std::string &file)
{
  const std::string sign = "Recovering nodes: ";
  auto signs = [&] {
    int n = 0;
    for (int i = 1; i <= 3; i++)
      n += i != victim ? countOf(i, sign) : 0;
    return n;
  };
  startWriter(victim, file);
  if (!eventually([&] { return piecesDone(victim) >= 3; }, std::chrono::seconds(120)))
    fail("node " + std::to_string(victim) + "'s writer did not write three pieces of " + file);
  const int before = signs();
  const auto t0 = std::chrono::steady_clock::now();
  cluster.killNode(victim);
  RunResult r = run(survivor, "timeout -k 5 300 dd if=/dev/zero of=" + file +
                                  " bs=1M seek=100 count=1 conv=notrunc,fsync 2>&1");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r.rc != 0)
    fail("node " + std::to_string(survivor) + "'s write after the kill of node " + std::to_string(victim) +
         " failed: " + r.out + cluster.out(survivor));
  if (signs() <= before)
    fail("node " + std::to_string(survivor) + "'s write ended before any survivor printed \"" + sign +
         "\": it did not wait for node " + std::to_string(victim) + "'s tokens\n" + cluster.out(survivor));
  return secs;
}

void makeDisks()
{
  dir = TestNode::runDir() + "/nfbench-" + std::to_string(getpid());
  if (system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()) != 0)
    fail("no folder " + dir);
  for (const char *d : {"d1", "d2"})
  {
    const std::string path = dir + "/" + d;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, 256LL << 20) != 0)
      fail("no disk file " + path);
    close(fd);
  }
}

const char *const Script = "#!/bin/sh\ncase \"$1\" in\n"
                           "getNodeList) cat /var/brix/nodelist ;;\n"
                           "getFSNames) echo /dev/fs1 ;;\n"
                           "getEFOptions) [ \"$2\" = fs1 ] || exit 19; "
                           "printf 'rw,disks=d1:file;d2:file\\n/brix/fs1\\n' ;;\n"
                           "esac\nexit 0\n";

}  // namespace

int main(int argc, char **)
{
  if (argc != 1)
  {
    fprintf(stderr, "usage: [KOVA_BENCH_ROUNDS=N] nodefail_bench\n");
    return 2;
  }
  if (const char *e = getenv("KOVA_BENCH_ROUNDS"); e != nullptr)
  {
    char *end = nullptr;
    const long n = strtol(e, &end, 10);
    if (end == e || *end != '\0' || n < 1 || n > 99)
    {
      fprintf(stderr, "nodefail_bench: KOVA_BENCH_ROUNDS must be a count from 1 to 99, not \"%s\"\n", e);
      return 2;
    }
    rounds = static_cast<int>(n);
  }
  makeDisks();
  const std::string nodeList = std::string("1 ") + Subnet + "1 n1 quorum,manager\n2 " + Subnet + "2 n2 quorum\n3 " +
                               Subnet + "3 n3 quorum,manager\n";
  cluster.start({"nfbench", Subnet,
                 "clustertype lc\npagepool 128M\nclustername nf.cluster\nclusterid 4665\n"
                 "listenonallinterfaces no\nsendtimeout 3\njointimeout 20\nleaseduration " +
                     std::to_string(LeaseSeconds) +
                     "\nleaserecoverywait 3\npingperiod 1\ntotalpingtimeout 4\n"
                     "minmissedpingtimeout 2\nmaxmissedpingtimeout 4\n",
                 Script, [](int) { return " --disk " + dir + "/d1 --disk " + dir + "/d2"; },
                 [&](int, TestNode &node) {
                   node.writeVar("nodelist", nodeList);
                   node.exec("sh -c 'mkdir -p /brix/fs1 && mknod /dev/fs1 c 239 1'");
                 },
                 3});
  cluster.waitJoined();
  RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d 'd1:file;d2:file' 2>&1");
  if (r.rc != 0)
    fail("fs1 was not made: " + r.out);
  for (int i = 1; i <= 3; i++)
    mountFs1(i);
  int mgr = 1;
  std::vector<double> node, manager;
  for (int round = 0; round < rounds; round++)
  {
    const int other = 4 - mgr;  // the manager node that does not manage
    // Node 2 killed; the manager writes its file.
    const std::string a = "/brix/fs1/a" + std::to_string(round);
    const int recovered = countOf(mgr, "Recovered 1 nodes.");
    node.push_back(killAndWrite(2, mgr, a));
    if (!eventually([&] { return countOf(mgr, "Recovered 1 nodes.") > recovered; }, std::chrono::seconds(120)))
      fail("node " + std::to_string(mgr) + " did not recover node 2:\n" + cluster.out(mgr));
    cluster.restartNode(2);
    mountFs1(2);

    // The manager's node killed; node 2 writes its file and the other
    // manager node takes over.
    const std::string b = "/brix/fs1/b" + std::to_string(round);
    manager.push_back(killAndWrite(mgr, 2, b));
    if (!eventually([&] { return managerAsSeenBy(2) == other; }, std::chrono::seconds(120)))
      fail("node " + std::to_string(other) + " did not take over fs1:\n" + cluster.out(other));
    cluster.restartNode(mgr);
    mountFs1(mgr);
    must(2, "rm -f " + a + " " + b, "remove the round's files");
    printf("round %d: node 2 killed, the manager's write %.2f s after; the manager's node %d killed, node 2's "
           "write %.2f s after\n",
           round + 1, node.back(), mgr, manager.back());
    fflush(stdout);
    mgr = other;
  }
  const double n = median(node), m = median(manager);
  printf("node killed mid-write, median of %d rounds: %.2f s from kill -9 to a survivor's write that needed its "
         "tokens, %.2fx the lease period of %d s (goal under 3x)\n",
         rounds, n, n / LeaseSeconds, LeaseSeconds);
  printf("manager's node killed mid-write, median of %d rounds: %.2f s from kill -9 to a survivor's write that "
         "needed its tokens, %.2fx the lease period of %d s (goal under 3x)\n",
         rounds, m, m / LeaseSeconds, LeaseSeconds);
  cluster.stop();
  (void)system(("rm -rf " + dir).c_str());
  return 0;
}
