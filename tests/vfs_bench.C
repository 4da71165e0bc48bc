// Benchmark, not a test: statfs calls per second on a mount served by the
// host (the layer's own statfs entry of a test build answers them, so the
// figure is the FUSE session's cost) next to the same on libfuse's
// low-level passthrough example mounted in the same node, in one run, with
// the ratio against 1x.
//
//   vfs_bench PASSTHROUGH_PROGRAM [CALLS]
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "qx/classes/basic/MonotonicClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestNode.h"

namespace {

double nowSec() { return monotonicNs() / 1e9; }

// Calls per second, or -1 when a call failed.
double statfsRate(const char *path, long calls)
{
  struct statfs sf;
  if (statfs(path, &sf) != 0)
    return -1;
  double t0 = nowSec();
  for (long i = 0; i < calls; i++)
    if (statfs(path, &sf) != 0)
      return -1;
  return calls / (nowSec() - t0);
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 2)
  {
    fprintf(stderr, "usage: vfs_bench PASSTHROUGH_PROGRAM [CALLS]\n");
    return 2;
  }
  std::string passthrough = argv[1];
  long calls = argc > 2 ? atol(argv[2]) : 100000;
  TestNode node("vfsbench");
  if (!node.start() || !node.startHost("--host-args '--mount-helper /bin/true'"))
    return 1;
  if (node.admin("vfstest on").rc != 0 ||
      node.exec("mkdir -p /var/brix/mnt /var/brix/pt /var/brix/src").rc != 0)
    return 1;
  RunResult r = node.exec(TestNode::bin("mount.brix") + " fs1 /var/brix/mnt");
  if (r.rc != 0)
  {
    fprintf(stderr, "mount: %s", r.out.c_str());
    return 1;
  }
  r = node.exec(passthrough + " -o source=/var/brix/src /var/brix/pt");
  bool ptUp = r.rc == 0 && eventually([&] {
    return node.exec("grep -c ' /var/brix/pt ' /proc/self/mountinfo").out == "1\n";
  });
  if (!ptUp)
  {
    fprintf(stderr, "passthrough: %s", r.out.c_str());
    node.exec("umount /var/brix/mnt");
    return 1;
  }
  // A child enters the node's mounts and measures; this process stays
  // outside, where stopping the node does not end it.
  fflush(stdout);
  pid_t child = fork();
  if (child == 0)
  {
    int ns = open(("/proc/" + std::to_string(node.holderPid()) + "/ns/mnt").c_str(), O_RDONLY);
    if (ns < 0 || setns(ns, CLONE_NEWNS) != 0)
    {
      perror("setns");
      _exit(1);
    }
    // In turns of a tenth each, so that a busy moment of the machine
    // weighs on both alike.
    const int kTurns = 10;
    double oursSec = 0, theirsSec = 0;
    for (int t = 0; t < kTurns; t++)
    {
      double a = statfsRate("/var/brix/mnt", calls / kTurns);
      double b = statfsRate("/var/brix/pt", calls / kTurns);
      if (a <= 0 || b <= 0)
      {
        fprintf(stderr, "a statfs call failed\n");
        _exit(1);
      }
      oursSec += (calls / kTurns) / a;
      theirsSec += (calls / kTurns) / b;
    }
    double ours = calls / oursSec, theirs = calls / theirsSec;
    printf("statfs, %ld calls: /var/brix/mnt %.0f/s, passthrough %.0f/s, ratio %.2fx (goal at least 1x)\n",
           calls, ours, theirs, ours / theirs);
    fflush(stdout);
    _exit(0);
  }
  int st = 1;
  waitpid(child, &st, 0);
  node.exec("umount /var/brix/pt");
  node.exec("umount /var/brix/mnt");
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return 1;
  return 0;
}
