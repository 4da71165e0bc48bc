// Benchmark, not a test: nodes that reach the disks through another node,
// and three nodes at once.  Three nodes; the two disk files are attached
// to node 1 only, hold NSD descriptors and are served by node 1, which
// makes fs1 on them and manages it; all three mount it.  In each of
// KOVA_BENCH_ROUNDS rounds (3 unless set): on nodes 1 and 2 in turn, a
// file of MIB MiB (1024 unless given) written in 1 MiB pieces with an
// fsync at the end, read back in 1 MiB pieces with the page cache
// dropped, and FILES empty files (10,000 unless given) created in a
// directory of their own; then node 2 reads node 1's file; and the three
// nodes at once: each writes and reads a file of its own as above and
// creates FILES files in a directory of its own.  Each round starts with
// the node and with the measurement (one node or three) that went second
// in the one before, so that a change of the machine's load between two
// measurements weighs on both sides alike: a single round on a loaded
// machine says more about the load than about the code.  Prints each
// round's figures, then the medians: node 2's beside node 1's, the three
// nodes' aggregate beside node 1's alone, and the ratios against their
// goals (0.7x for the transfers through the NSD server, 0.5x for the
// creates and the read of another node's file, 1.5x for the three nodes'
// transfers; three nodes' creates in their own directories are reported).
// Last, once, the three nodes create FILES files each in one directory
// they share; those that have not ended within five times what node 1
// took alone (a minute at least) are reported as not finished, and the
// nodes are stopped.
//
// A figure is printed only for work that was done: a mount, a transfer or
// a create that fails ends the bench without one.
//
//   [KOVA_BENCH_ROUNDS=N] multimount_bench [MIB [FILES]]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qx/disk/diskdescr.h"
#include "tests/support/BenchCluster.h"
#include "tests/support/Median.h"

namespace {

std::string dir;
long mib = 1024;
long files = 10000;
int rounds = 3;
BenchCluster cluster("multimount_bench", [] { (void)system(("rm -rf " + dir).c_str()); });

[[noreturn]] void fail(const std::string &why) { cluster.fail(why); }

RunResult run(int i, const std::string &line) { return cluster.node(i).execArgv({"sh", "-c", line}); }

// The seconds of a dd of MIB MiB on node i (its own count).
double ddSecs(int i, const std::string &args)
{
  RunResult r = run(i, "dd " + args + " bs=1M 2>&1");
  std::smatch m;
  static const std::regex copied("([0-9]+) bytes .* copied, ([0-9.e+-]+) s");
  if (r.rc != 0 || !std::regex_search(r.out, m, copied) ||
      std::stoll(m[1].str()) != (static_cast<long long>(mib) << 20) || std::stod(m[2].str()) <= 0)
    fail("dd " + args + " on node " + std::to_string(i) + " failed: " + r.out);
  return std::stod(m[2].str());
}
double ddRate(int i, const std::string &args) { return (static_cast<double>(mib) * 1048576 / 1e6) / ddSecs(i, args); }

// FILES creates on node i in directory d (made unless it is there), the
// names starting with `prefix`: the output of a run that prints their
// seconds.
RunResult creates(int i, const std::string &d, const std::string &prefix)
{
  return run(i, "mkdir -p " + d + " && python3 -c 'import os, sys, time\n"
                "t = time.monotonic()\n"
                "for k in range(int(sys.argv[2])):\n"
                "    os.close(os.open(\"%s/%s%d\" % (sys.argv[1], sys.argv[3], k), os.O_CREAT | os.O_WRONLY, "
                "0o644))\n"
                "print(time.monotonic() - t)' " +
                d + " " + std::to_string(files) + " " + prefix + " 2>&1");
}
double secondsOf(const RunResult &r) { return r.rc == 0 ? atof(r.out.c_str()) : 0; }
double createSecs(int i, const std::string &d, const std::string &prefix)
{
  RunResult r = creates(i, d, prefix);
  const double secs = secondsOf(r);
  if (secs <= 0)
    fail("the creates on node " + std::to_string(i) + " failed: " + r.out);
  return secs;
}
// Files created per second on node i in a directory of its own, one a
// round.
double createRate(int i, int round)
{
  return static_cast<double>(files) /
         createSecs(i, "/brix/fs1/c" + std::to_string(i) + "-" + std::to_string(round), "f");
}

void dropCaches() { run(1, "sync; echo 3 > /proc/sys/vm/drop_caches"); }

// The creates of the three nodes at once in one shared directory: the
// longest of their seconds, or 0 when they have not all ended within
// `limit` (creates from several nodes in one directory can wait for each
// other's tokens for good).  Then the nodes' hosts are killed, which ends
// the calls that wait on their mounts, and the bench ends after its
// report.
double sharedCreates(std::chrono::seconds limit)
{
  std::atomic<int> done{0};
  double secs[4] = {};
  std::string outs[4];
  std::vector<std::thread> threads;
  for (int i = 1; i <= 3; i++)
    threads.emplace_back([&, i] {
      RunResult r = creates(i, "/brix/fs1/shared", "n" + std::to_string(i) + "-");
      secs[i] = secondsOf(r);
      outs[i] = r.out;
      done++;
    });
  const bool ended = eventually([&] { return done.load() == 3; }, limit);
  if (!ended)
    for (int i = 1; i <= 3; i++)
      (void)system(("kill -KILL $(cat " + TestNode::runDir() + "/" + cluster.node(i).name() + "/host.pid)").c_str());
  for (std::thread &t : threads)
    t.join();
  if (!ended)
    return 0;
  for (int i = 1; i <= 3; i++)
    if (secs[i] <= 0)
      fail("the creates on node " + std::to_string(i) + " failed: " + outs[i]);
  return std::max({secs[1], secs[2], secs[3]});
}

// What the three nodes do at once, work(i) on node i: the longest of their
// seconds.
double together(const std::function<double(int)> &work)
{
  double secs[4] = {};
  std::vector<std::thread> threads;
  for (int i = 1; i <= 3; i++)
    threads.emplace_back([&, i] { secs[i] = work(i); });
  for (std::thread &t : threads)
    t.join();
  return std::max({secs[1], secs[2], secs[3]});
}

// A run on node i that must succeed.
void must(int i, const std::string &line, const std::string &what)
{
  RunResult r = run(i, line + " 2>&1");
  if (r.rc != 0)
    fail("node " + std::to_string(i) + " did not " + what + ": " + r.out);
}

// Each round's figures.
struct Figures
{
  std::vector<double> wr[3], rd[3], cr[3];  // nodes 1 and 2 alone
  std::vector<double> elsewhere;            // node 1's file read on node 2
  std::vector<double> wr3, rd3, own3;       // the three nodes at once, in all
};

// Nodes 1 and 2 in turn, `first` before the other, then node 1's file read
// on node 2; their files removed after.
void alone(Figures &f, int round, int first)
{
  for (int i : {first, 3 - first})
  {
    const std::string file = "/brix/fs1/big" + std::to_string(i);
    f.wr[i].push_back(ddRate(i, "if=/dev/zero of=" + file + " count=" + std::to_string(mib) + " conv=fsync"));
    dropCaches();
    f.rd[i].push_back(ddRate(i, "if=" + file + " of=/dev/null"));
    f.cr[i].push_back(createRate(i, round));
  }
  dropCaches();
  f.elsewhere.push_back(ddRate(2, "if=/brix/fs1/big1 of=/dev/null"));
  must(1, "rm /brix/fs1/big1 /brix/fs1/big2", "remove the files of one node");
  for (int i : {first, 3 - first})
    printf("round %d, node %d alone: write %.0f MB/s, read %.0f MB/s, %.0f creates/s\n", round + 1, i,
           f.wr[i].back(), f.rd[i].back(), f.cr[i].back());
  printf("round %d, node 2 reading node 1's file: %.0f MB/s\n", round + 1, f.elsewhere.back());
  fflush(stdout);
}

// The three nodes at once, each on a file of its own (made before the
// rounds) and in a directory of its own (made here, one node after the
// other: creates from two nodes at once in one directory can wait for
// each other's tokens for good, see the closing note of the bench); the
// files emptied after, each by its own node.
void together3(Figures &f, int round)
{
  const std::string r = std::to_string(round);
  for (int i = 1; i <= 3; i++)
    must(i, "mkdir /brix/fs1/o" + std::to_string(i) + "-" + r, "make its directory");
  const double bytes3 = 3.0 * static_cast<double>(mib) * 1048576 / 1e6;
  const std::string count = std::to_string(mib);
  f.wr3.push_back(bytes3 / together([&](int i) {
    return ddSecs(i, "if=/dev/zero of=/brix/fs1/par" + std::to_string(i) + " count=" + count + " conv=notrunc,fsync");
  }));
  dropCaches();
  f.rd3.push_back(
      bytes3 / together([&](int i) { return ddSecs(i, "if=/brix/fs1/par" + std::to_string(i) + " of=/dev/null"); }));
  f.own3.push_back(3.0 * static_cast<double>(files) / together([&](int i) {
    return createSecs(i, "/brix/fs1/o" + std::to_string(i) + "-" + r, "f");
  }));
  for (int i = 1; i <= 3; i++)
    must(i, ": > /brix/fs1/par" + std::to_string(i), "empty its file");
  printf("round %d, the three nodes at once: write %.0f MB/s, read %.0f MB/s, %.0f creates/s, each figure in all\n",
         round + 1, f.wr3.back(), f.rd3.back(), f.own3.back());
  fflush(stdout);
}

void makeDisks()
{
  dir = TestNode::runDir() + "/mmbench-" + std::to_string(getpid());
  // Room for the three nodes' files at once beside node 1's.
  const long long bytes = std::max(512LL << 20, 2 * (static_cast<long long>(mib) << 20) + (256LL << 20));
  if (system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()) != 0)
    fail("no folder " + dir);
  for (int d = 1; d <= 2; d++)
  {
    const std::string path = dir + "/nsd" + std::to_string(d);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    nsd_disk_desc_t desc = {};
    desc.magic.set(NsdDescMagic);
    desc.version.set(1);
    desc.descLength.set(512);
    const uint8_t id[8] = {0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, static_cast<uint8_t>(0x40 + d)};
    memcpy(desc.nsdId, id, 8);
    if (fd < 0 || ftruncate(fd, bytes) != 0 || pwrite(fd, &desc, sizeof desc, 1024) != 512)
      fail("no disk file " + path);
    close(fd);
  }
}

const char *const Script = "#!/bin/sh\ncase \"$1\" in\n"
                           "getNodeList) cat /var/brix/nodelist ;;\n"
                           "getNsdData) echo nsd1:0A0B0C0D11223341:file::10.210.23.1; "
                           "echo nsd2:0A0B0C0D11223342:file::10.210.23.1 ;;\n"
                           "getFSNames) echo /dev/fs1 ;;\n"
                           "getEFOptions) [ \"$2\" = fs1 ] || exit 19; printf 'rw,disks=nsd1;nsd2\\n/brix/fs1\\n' ;;\n"
                           "esac\nexit 0\n";

}  // namespace

int main(int argc, char **argv)
{
  if (argc > 3 || (argc >= 2 && (atol(argv[1]) <= 0 || atol(argv[1]) > 4096)) ||
      (argc == 3 && (atol(argv[2]) <= 0 || atol(argv[2]) > 1000000)))
  {
    fprintf(stderr, "usage: multimount_bench [MIB 1..4096 [FILES 1..1000000]]\n");
    return 2;
  }
  if (const char *e = getenv("KOVA_BENCH_ROUNDS"); e != nullptr)
  {
    char *end = nullptr;
    const long n = strtol(e, &end, 10);
    if (end == e || *end != '\0' || n < 1 || n > 99)
    {
      fprintf(stderr, "multimount_bench: KOVA_BENCH_ROUNDS must be a count from 1 to 99, not \"%s\"\n", e);
      return 2;
    }
    rounds = static_cast<int>(n);
  }
  if (argc >= 2)
    mib = atol(argv[1]);
  if (argc == 3)
    files = atol(argv[2]);
  makeDisks();
  cluster.start({"mmbench", "10.210.23.",
                 "clustertype lc\npagepool 256M\nmaxblocksize 1M\nclustername mm.cluster\nclusterid 4664\n"
                 "listenonallinterfaces no\n",
                 Script, [](int i) { return i == 1 ? " --disk " + dir + "/nsd1 --disk " + dir + "/nsd2" : ""; },
                 [](int i, TestNode &node) {
                   node.exec("sh -c 'mkdir -p /brix/fs1 && mknod /dev/fs1 c 239 1'");
                   if (i == 1)
                   {
                     node.writeVar("disc", "#!/bin/sh\necho /dev/nsd1 file\necho /dev/nsd2 file\n", true);
                     node.exec("cp /var/brix/disc /opt/brix/bin/bxdevdiscover");
                   }
                 },
                 3});
  cluster.waitJoined();
  // Room for every round's creates (two nodes alone, three at once) and
  // the shared directory's.
  const long long inodes = std::max(400000LL, (5LL * rounds + 3) * files + 10000);
  RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d 'nsd1;nsd2' -N " + std::to_string(inodes) +
                           " 2>&1");
  if (r.rc != 0)
    fail("fs1 was not made: " + r.out);
  const std::string mount = "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1";
  for (int i = 1; i <= 3; i++)
    if ((r = run(i, mount)).rc != 0)
      fail("node " + std::to_string(i) + " did not mount fs1: " + r.out);
  // The files the three nodes write at once, made one node after the other.
  for (int i = 1; i <= 3; i++)
    must(i, "touch /brix/fs1/par" + std::to_string(i) + (i == 1 ? " && mkdir /brix/fs1/shared" : ""),
         "make its names");
  Figures f;
  for (int round = 0; round < rounds; round++)
    if (round % 2 == 0)
    {
      alone(f, round, 1);
      together3(f, round);
    }
    else
    {
      together3(f, round);
      alone(f, round, 2);
    }
  const double wr1 = median(f.wr[1]), wr2 = median(f.wr[2]), rd1 = median(f.rd[1]), rd2 = median(f.rd[2]);
  const double cr1 = median(f.cr[1]), cr2 = median(f.cr[2]), elsewhere = median(f.elsewhere);
  const double wr3 = median(f.wr3), rd3 = median(f.rd3), own3 = median(f.own3);
  // Five times what one node alone took, a minute at least.
  const auto limit = std::chrono::seconds(std::max(60L, static_cast<long>(5.0 * static_cast<double>(files) / cr1)));
  const double sharedSecs = sharedCreates(limit);
  printf("through another node's NSD server, %ld MiB in 1 MiB pieces, median of %d rounds: write (fsync at the end) "
         "node 2 %.0f MB/s, node 1 %.0f MB/s, ratio %.2fx (goal at least 0.7x)\n",
         mib, rounds, wr2, wr1, wr2 / wr1);
  printf("through another node's NSD server, %ld MiB in 1 MiB pieces, median of %d rounds: read node 2 %.0f MB/s, "
         "node 1 %.0f MB/s, ratio %.2fx (goal at least 0.7x)\n",
         mib, rounds, rd2, rd1, rd2 / rd1);
  printf("median of %d rounds, %ld creates: node 2 %.0f/s, node 1 %.0f/s, ratio %.2fx (goal at least 0.5x)\n", rounds,
         files, cr2, cr1, cr2 / cr1);
  printf("three nodes at once, %ld MiB each in 1 MiB pieces, median of %d rounds: write (fsync at the end) %.0f MB/s "
         "in all, node 1 alone %.0f MB/s, ratio %.2fx (goal at least 1.5x)\n",
         mib, rounds, wr3, wr1, wr3 / wr1);
  printf("three nodes at once, %ld MiB each in 1 MiB pieces, median of %d rounds: read %.0f MB/s in all, node 1 alone "
         "%.0f MB/s, ratio %.2fx (goal at least 1.5x)\n",
         mib, rounds, rd3, rd1, rd3 / rd1);
  printf("three nodes at once, %ld creates each, median of %d rounds: own directories %.0f/s in all, node 1 alone "
         "%.0f/s, ratio %.2fx (reported)\n",
         files, rounds, own3, cr1, own3 / cr1);
  if (sharedSecs > 0)
    printf("three nodes at once, %ld creates each, once: one shared directory %.0f/s in all, node 1 alone %.0f/s, "
           "ratio %.2fx (goal at least 0.5x)\n",
           files, 3.0 * static_cast<double>(files) / sharedSecs, cr1,
           3.0 * static_cast<double>(files) / sharedSecs / cr1);
  else
    printf("three nodes at once, %ld creates each, once: one shared directory did not finish within %ld s, node 1 "
           "alone %.0f/s (goal at least 0.5x)\n",
           files, static_cast<long>(limit.count()), cr1);
  printf("a file written on node 1, %ld MiB, median of %d rounds: read on node 2 %.0f MB/s, on node 1 %.0f MB/s, "
         "ratio %.2fx (goal at least 0.5x)\n",
         mib, rounds, elsewhere, rd1, elsewhere / rd1);
  for (int i = 3; i >= 1 && sharedSecs > 0; i--)
    run(i, "umount /brix/fs1");
  cluster.stop();
  (void)system(("rm -rf " + dir).c_str());
  return 0;
}
