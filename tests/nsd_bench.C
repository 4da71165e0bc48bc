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

#include "qx/stripe/diskdescr.h"
#include "tests/support/TestNode.h"

namespace {

std::vector<std::unique_ptr<TestNode>> nodes;
std::vector<int> pids;
std::string disk;

[[noreturn]] void fail(const std::string &why)
{
  fprintf(stderr, "nsd_bench: %s\n", why.c_str());
  for (int pid : pids)
    kill(pid, SIGKILL);
  nodes.clear();
  unlink(disk.c_str());
  exit(1);
}

std::string out(int i) { return nodes[i - 1]->readVar("brixd.out"); }

// "test nsd bench nsd1 MB" on node i: the write and read rates.
void bench(int i, int mb, double *writeP, double *readP)
{
  size_t before = out(i).size();
  nodes[i - 1]->exec(TestNode::bin("msgtool") + " debug test nsd bench nsd1 " + std::to_string(mb));
  std::regex done("nsd bench write MB/s=([0-9.]+) read MB/s=([0-9.]+)");
  std::smatch m;
  std::string o;
  bool ended = eventually([&] {
    o = out(i).substr(before);
    return std::regex_search(o, m, done) || o.find("nsd bench rc=") != std::string::npos;
  }, std::chrono::milliseconds(600000));
  if (!ended || !std::regex_search(o, m, done))
    fail("the NSD bench on node " + std::to_string(i) + " did not complete:\n" + o);
  *writeP = atof(m[1].str().c_str());
  *readP = atof(m[2].str().c_str());
}

// node messaging's 1 MiB messages from node 2 to node 1 (one thread): MB/s.
double messaging(int msgs)
{
  size_t before = out(2).size();
  nodes[1]->exec(TestNode::bin("msgtool") + " debug test qxcperf 10.203.7.1 1 " + std::to_string(msgs) + " " +
                 std::to_string(1 << 20));
  std::regex done("Sent (\\d+) messages of (\\d+) bytes using (\\d+) threads in ([0-9.]+) sec");
  std::smatch m;
  std::string o;
  bool ended = eventually([&] {
    o = out(2).substr(before);
    return std::regex_search(o, m, done) || o.find("qxcperf failed") != std::string::npos;
  }, std::chrono::milliseconds(600000));
  if (!ended || !std::regex_search(o, m, done) || atoi(m[1].str().c_str()) != msgs)
    fail("qxcperf did not complete:\n" + o);
  double secs = atof(m[4].str().c_str());
  if (secs <= 0)
    fail("qxcperf reported " + m[4].str() + " seconds");
  return msgs * 1.048576 / secs;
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
  std::string sw = "nsb" + std::to_string(getpid());
  for (int i = 1; i <= 2; i++)
  {
    auto node = std::make_unique<TestNode>("nsb" + std::to_string(i));
    if (!node->start("--net " + sw + " --addr 10.203.7." + std::to_string(i) + "/24" +
                     (i == 1 ? " --disk " + disk : "")) ||
        !node->startHost())
      fail("node " + std::to_string(i) + " did not start");
    node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
    node->writeVar("etc/brix.cfg", "clustertype lc\npagepool 128M\nmaxblocksize 1M\nclustername bench.cluster\n"
                                  "clusterid 4662\nlistenonallinterfaces no\n");
    node->writeVar("nodelist", "1 10.203.7.1 n1 quorum,manager\n2 10.203.7.2 n2 quorum\n");
    node->writeVar("bxcommon", "#!/bin/sh\n[ \"$1\" = getNsdData ] && { echo nsd1:0A0B0C0D11223344:file::10.203.7.1; "
                               "exit 0; }\n[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\nexit 0\n",
                   true);
    node->exec("cp /var/brix/bxcommon /opt/brix/bin/bxcommon");
    if (i == 1)
    {
      node->writeVar("disc", "#!/bin/sh\necho " + dev + " file\n", true);
      node->exec("cp /var/brix/disc /opt/brix/bin/bxdevdiscover");
    }
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    pids.push_back(atoi(r.out.c_str()));
    nodes.push_back(std::move(node));
  }
  for (int i = 1; i <= 2; i++)
    if (!eventually([&] { return out(i).find("brixd ready") != std::string::npos; }))
      fail("daemon " + std::to_string(i) + " did not start:\n" + out(i) + nodes[i - 1]->readVar("brixd.err"));
  double rw = 0, rr = 0, lw = 0, lr = 0;
  bench(2, 4, &rw, &rr);  // connect and warm up
  bench(2, mb, &rw, &rr);
  bench(1, mb, &lw, &lr);
  double msg = messaging(mb);
  double lower = std::min(std::min(lw, lr), msg);
  printf("1 MiB sequential, %d MB:  through the NSD server write %.0f MB/s read %.0f MB/s   local device write "
         "%.0f MB/s read %.0f MB/s   node messaging %.0f MB/s\n",
         mb, rw, rr, lw, lr, msg);
  printf("server path against 0.8 x the lower of local and messaging (%.0f MB/s): write %.2f read %.2f\n",
         0.8 * lower, rw / (0.8 * lower), rr / (0.8 * lower));
  for (int pid : pids)
    kill(pid, SIGKILL);
  nodes.clear();
  unlink(disk.c_str());
  return 0;
}
