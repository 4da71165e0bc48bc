// Benchmark, not a test: a node that reaches the disks through another
// node.  Two nodes; the two disk files are attached to node 1 only, hold
// NSD descriptors and are served by node 1, which makes fs1 on them and
// manages it; both nodes mount it.  On each node in turn: a file of MIB
// MiB (1024 unless given) written in 1 MiB pieces with an fsync at the
// end, read back in 1 MiB pieces with the node's page cache dropped (and
// removed), and FILES empty files (10,000 unless given) created in a
// directory of their own.  The nodes take turns in KOVA_BENCH_ROUNDS
// rounds (3 unless set), each round starting with the node that went
// second in the one before, so that a change of the machine's load
// between two measurements weighs on both nodes alike.  Prints the median
// of node 2's figures beside that of node 1's and the ratios against
// their goals (0.7x for the transfers, 0.5x for the creates).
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
#include <regex>
#include <string>
#include <vector>

#include "qx/stripe/diskdescr.h"
#include "tests/support/BenchCluster.h"

namespace {

std::string dir;
long mib = 1024;
long files = 10000;
int rounds = 3;
BenchCluster cluster("multimount_bench", [] { (void)system(("rm -rf " + dir).c_str()); });

[[noreturn]] void fail(const std::string &why) { cluster.fail(why); }

RunResult run(int i, const std::string &line) { return cluster.node(i).execArgv({"sh", "-c", line}); }

// MB/s of a dd on node i (its own count of bytes and seconds).
double ddRate(int i, const std::string &args)
{
  RunResult r = run(i, "dd " + args + " bs=1M 2>&1");
  std::smatch m;
  static const std::regex copied("([0-9]+) bytes .* copied, ([0-9.e+-]+) s");
  if (r.rc != 0 || !std::regex_search(r.out, m, copied) ||
      std::stoll(m[1].str()) != (static_cast<long long>(mib) << 20) || std::stod(m[2].str()) <= 0)
    fail("dd " + args + " on node " + std::to_string(i) + " failed: " + r.out);
  return std::stoll(m[1].str()) / 1e6 / std::stod(m[2].str());
}

// Files created per second on node i, in a directory of the round's.
double createRate(int i, int round)
{
  const std::string d = "/brix/fs1/c" + std::to_string(i) + "-" + std::to_string(round);
  RunResult r = run(i, "mkdir " + d + " && python3 -c 'import os, sys, time\n"
                       "t = time.monotonic()\n"
                       "for k in range(int(sys.argv[2])):\n"
                       "    os.close(os.open(\"%s/f%d\" % (sys.argv[1], k), os.O_CREAT | os.O_WRONLY, 0o644))\n"
                       "print(time.monotonic() - t)' " +
                       d + " " + std::to_string(files) + " 2>&1");
  const double secs = r.rc == 0 ? atof(r.out.c_str()) : 0;
  if (secs <= 0)
    fail("the creates on node " + std::to_string(i) + " failed: " + r.out);
  return static_cast<double>(files) / secs;
}

// The middle figure (the mean of the two middle ones for an even count).
double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void makeDisks()
{
  dir = TestNode::runDir() + "/mmbench-" + std::to_string(getpid());
  // Room for a file of each node and the frees of the files before them,
  // which may still be on their way to the regions' owners.
  const long long bytes = std::max(512LL << 20, (2 * static_cast<long long>(mib) << 20) + (256LL << 20));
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
  cluster.start({"h123amb", "10.210.23.",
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
                 }});
  cluster.waitJoined();
  // Room for every round's creates on both nodes: the default inode
  // limit of disks this size is near 10,000.
  RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d 'nsd1;nsd2' -N " +
                           std::to_string(2 * rounds * files + 10000) + " 2>&1");
  if (r.rc != 0)
    fail("fs1 was not made: " + r.out);
  const std::string mount = "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1";
  for (int i = 1; i <= 2; i++)
    if ((r = run(i, mount)).rc != 0)
      fail("node " + std::to_string(i) + " did not mount fs1: " + r.out);
  std::vector<double> wr[3], rd[3], cr[3];
  for (int round = 0; round < rounds; round++)
    for (int k = 0; k < 2; k++)
    {
      const int i = (round + k) % 2 + 1;
      const std::string f = "/brix/fs1/big" + std::to_string(i);
      wr[i].push_back(ddRate(i, "if=/dev/zero of=" + f + " count=" + std::to_string(mib) + " conv=fsync"));
      run(i, "sync; echo 3 > /proc/sys/vm/drop_caches");
      rd[i].push_back(ddRate(i, "if=" + f + " of=/dev/null"));
      if ((r = run(i, "rm " + f + " 2>&1")).rc != 0)
        fail("rm " + f + " on node " + std::to_string(i) + " failed: " + r.out);
      cr[i].push_back(createRate(i, round));
      printf("round %d, node %d: write %.0f MB/s, read %.0f MB/s, %.0f creates/s\n", round + 1, i, wr[i].back(),
             rd[i].back(), cr[i].back());
      fflush(stdout);
    }
  const double w1 = median(wr[1]), w2 = median(wr[2]), r1 = median(rd[1]), r2 = median(rd[2]);
  const double c1 = median(cr[1]), c2 = median(cr[2]);
  printf("through another node's NSD server, %ld MiB in 1 MiB pieces, median of %d rounds: write (fsync at the end) "
         "node 2 %.0f MB/s, node 1 %.0f MB/s, ratio %.2fx (goal at least 0.7x)\n",
         mib, rounds, w2, w1, w2 / w1);
  printf("through another node's NSD server, %ld MiB in 1 MiB pieces, median of %d rounds: read node 2 %.0f MB/s, "
         "node 1 %.0f MB/s, ratio %.2fx (goal at least 0.7x)\n",
         mib, rounds, r2, r1, r2 / r1);
  printf("median of %d rounds, %ld creates: node 2 %.0f/s, node 1 %.0f/s, ratio %.2fx (goal at least 0.5x)\n", rounds,
         files, c2, c1, c2 / c1);
  run(2, "umount /brix/fs1");
  run(1, "umount /brix/fs1");
  cluster.stop();
  (void)system(("rm -rf " + dir).c_str());
  return 0;
}
