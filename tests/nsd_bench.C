// Benchmark, not a test: 1 MiB sequential writes and reads of an NSD from
// a node without access to its disk (through node 1's NSD server), next to
// the same transfers on node 1, which reaches the disk file itself, and to
// node messaging's 1 MiB throughput between the two daemons, in one run.
// Prints the figures and the server path's ratio to 0.8 × the lower of the
// local and messaging rates (the goal is at least 1).  A figure is printed
// only for work that was done: a failed run prints why and exits with 1.
//
//   nsd_bench [MB]
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qx/disk/diskdescr.h"
#include "tests/support/BenchCluster.h"

namespace {

std::string disk;
BenchCluster cluster("nsd_bench", [] { unlink(disk.c_str()); });

[[noreturn]] void fail(const std::string &why) { cluster.fail(why); }

// "test nsd bench nsd1 MB" on node i: the write and read rates.
void bench(int i, int mb, double *writeP, double *readP)
{
  size_t before = cluster.out(i).size();
  cluster.node(i).exec(TestNode::bin("msgtool") + " debug test nsd bench nsd1 " + std::to_string(mb));
  std::regex done("nsd bench write MB/s=([0-9.]+) read MB/s=([0-9.]+)");
  std::smatch m;
  std::string o;
  bool ended = eventually([&] {
    o = cluster.out(i).substr(before);
    return std::regex_search(o, m, done) || o.find("nsd bench rc=") != std::string::npos;
  }, std::chrono::milliseconds(600000));
  if (!ended || !std::regex_search(o, m, done))
    fail("the NSD bench on node " + std::to_string(i) + " did not complete:\n" + o);
  *writeP = atof(m[1].str().c_str());
  *readP = atof(m[2].str().c_str());
}

}  // namespace

int main(int argc, char **argv)
{
  int mb = argc > 1 ? atoi(argv[1]) : 64;
  if (mb <= 0 || mb > 200)
  {
    fprintf(stderr, "usage: nsd_bench [MB 1..200]\n");
    return 2;
  }
  disk = "/tmp/kova-nsdbench-" + std::to_string(getpid());
  int fd = open(disk.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, 256 << 20) != 0)
    fail("no disk file " + disk);
  nsd_disk_desc_t d = {};
  d.magic.set(NsdDescMagic);
  d.version.set(1);
  d.descLength.set(512);
  const uint8_t id[8] = {0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x22, 0x33, 0x44};
  memcpy(d.nsdId, id, 8);
  if (pwrite(fd, &d, sizeof d, 1024) != 512)
    fail("cannot write the NSD descriptor");
  close(fd);
  std::string dev = "/dev/" + disk.substr(disk.rfind('/') + 1);
  cluster.start({"nsb", "10.203.7.",
                 "clustertype lc\npagepool 128M\nmaxblocksize 1M\nclustername bench.cluster\nclusterid 4662\n"
                 "listenonallinterfaces no\n",
                 "#!/bin/sh\n[ \"$1\" = getNsdData ] && { echo nsd1:0A0B0C0D11223344:file::10.203.7.1; exit 0; }\n"
                 "[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\nexit 0\n",
                 [](int i) { return i == 1 ? " --disk " + disk : std::string(); },
                 [&](int i, TestNode &node) {
                   if (i != 1)
                     return;
                   node.writeVar("disc", "#!/bin/sh\necho " + dev + " file\n", true);
                   node.exec("cp /var/brix/disc /opt/brix/bin/bxdevdiscover");
                 }});
  double rw = 0, rr = 0, lw = 0, lr = 0;
  bench(2, 4, &rw, &rr);  // connect and warm up
  bench(2, mb, &rw, &rr);
  bench(1, mb, &lw, &lr);
  // Node messaging's 1 MiB messages from node 2 to node 1 (one thread).
  double msg = mb * 1.048576 / cluster.qxcperf(2, cluster.ip(1), 1, mb, 1 << 20);
  double lower = std::min(std::min(lw, lr), msg);
  printf("1 MiB sequential, %d MB:  through the NSD server write %.0f MB/s read %.0f MB/s   local device write "
         "%.0f MB/s read %.0f MB/s   node messaging %.0f MB/s\n",
         mb, rw, rr, lw, lr, msg);
  printf("server path against 0.8 x the lower of local and messaging (%.0f MB/s): write %.2f read %.2f\n",
         0.8 * lower, rw / (0.8 * lower), rr / (0.8 * lower));
  cluster.stop();
  unlink(disk.c_str());
  return 0;
}
