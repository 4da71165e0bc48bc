// Benchmark, not a test: a file read by a node that is not its metanode.
// Two nodes share two file disks; node 1 makes and mounts fs1, writes a
// file of MIB MiB (256 unless given) in 1 MiB pieces with an fsync at the
// end, mounts again so that nothing of it is cached, and holds it open, so
// that it stays the file's metanode.  Node 2 mounts fs1 and reads the file
// in 1 MiB pieces (its block addresses come from node 1), then node 1
// reads it with its caches as cold.  Prints MB/s of both and the ratio
// of node 2's to the metanode's (the goal is at least 0.5x).
//
// A figure is printed only for work that was done: while a second node
// cannot mount fs1, the bench says so and fails without one; a transfer
// that fails or moves fewer bytes also fails it.
//
//   mnread_bench [MIB]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include "tests/support/BenchCluster.h"

namespace {

std::string dir;
long mib = 256;
BenchCluster cluster("mnread_bench", [] { (void)system(("rm -rf " + dir).c_str()); });

[[noreturn]] void fail(const std::string &why) { cluster.fail(why); }

RunResult run(int i, const std::string &line) { return cluster.node(i).execArgv({"sh", "-c", line}); }

// MB/s of a dd of the file on node i (its own count of bytes and
// seconds), after the node's page cache was dropped.
double readRate(int i)
{
  run(i, "sync; echo 3 > /proc/sys/vm/drop_caches");
  RunResult r = run(i, "dd if=/brix/fs1/big of=/dev/null bs=1M 2>&1");
  std::smatch m;
  static const std::regex copied("([0-9]+) bytes .* copied, ([0-9.e+-]+) s");
  if (r.rc != 0 || !std::regex_search(r.out, m, copied) ||
      std::stoll(m[1].str()) != (static_cast<long long>(mib) << 20) || std::stod(m[2].str()) <= 0)
    fail("the read on node " + std::to_string(i) + " failed: " + r.out);
  return std::stoll(m[1].str()) / 1e6 / std::stod(m[2].str());
}

// fs1 on the two shared disks, in every node's administration program.
const char *const Script = "#!/bin/sh\ncase \"$1\" in\n"
                           "getNodeList) cat /var/brix/nodelist ;;\n"
                           "getNsdData) ;;\n"
                           "getFSNames) echo /dev/fs1 ;;\n"
                           "getEFOptions) [ \"$2\" = fs1 ] || exit 19; "
                           "printf 'rw,disks=d1:file;d2:file\\n/brix/fs1\\n' ;;\n"
                           "esac\nexit 0\n";

void makeDisks()
{
  // Room for the file and its metadata on the two disks.
  const long long bytes = std::max(256LL << 20, (static_cast<long long>(mib) << 20) / 2 + (128LL << 20));
  dir = TestNode::runDir() + "/mnread-" + std::to_string(getpid());
  if (system(("rm -rf " + dir + " && mkdir -p " + dir + " && truncate -s " + std::to_string(bytes) + " " + dir +
              "/d1 " + dir + "/d2")
                 .c_str()) != 0)
    fail("no disk files in " + dir);
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc > 2 || (argc == 2 && (atol(argv[1]) <= 0 || atol(argv[1]) > 4096)))
  {
    fprintf(stderr, "usage: mnread_bench [MIB 1..4096]\n");
    return 2;
  }
  if (argc == 2)
    mib = atol(argv[1]);
  makeDisks();
  cluster.start({"mnread", "10.209.21.",
                 "clustertype lc\npagepool 256M\nmaxblocksize 1M\nclustername mnread.cluster\nclusterid 4663\n"
                 "listenonallinterfaces no\n",
                 Script, [](int) { return " --disk " + dir + "/d1 --disk " + dir + "/d2"; },
                 [](int, TestNode &node) { node.exec("sh -c 'mkdir -p /brix/fs1 && mknod /dev/fs1 c 239 1'"); }});
  cluster.waitJoined();

  RunResult r = run(1, "timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d 'd1:file;d2:file' 2>&1");
  if (r.rc != 0)
    fail("fs1 was not made: " + r.out);
  const std::string mount = "timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 2>&1";
  if ((r = run(1, mount)).rc != 0)
    fail("node 1 did not mount fs1: " + r.out);
  if ((r = run(1, "dd if=/dev/zero of=/brix/fs1/big bs=1M count=" + std::to_string(mib) + " conv=fsync 2>&1")).rc != 0)
    fail("the write on node 1 failed: " + r.out);
  // Nothing of the file cached on node 1, which holds it open from now on
  // and so stays its metanode.
  if ((r = run(1, "umount /brix/fs1 && " + mount)).rc != 0)
    fail("node 1 did not mount fs1 again: " + r.out);
  r = run(1, "setsid sh -c 'exec sleep 3600 < /brix/fs1/big' >/dev/null 2>&1 & echo $!");
  const int holder = atoi(r.out.c_str());
  if (holder <= 0)
    fail("node 1 did not open the file: " + r.out);

  if ((r = run(2, mount)).rc != 0)
    fail("node 2 cannot mount fs1 (a second node cannot join the file system yet), so there is no figure: " +
         r.out);
  const double other = readRate(2);
  const double metanode = readRate(1);
  printf("a file's read off its metanode, %ld MiB in 1 MiB pieces: node 2 %.0f MB/s, node 1 (the metanode, cold) "
         "%.0f MB/s, ratio %.2fx (goal at least 0.5x)\n",
         mib, other, metanode, other / metanode);
  run(1, "kill " + std::to_string(holder));
  run(2, "umount /brix/fs1");
  run(1, "umount /brix/fs1");
  cluster.stop();
  (void)system(("rm -rf " + dir).c_str());
  return 0;
}
