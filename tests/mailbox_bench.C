// Benchmark, not a test: how fast daemon and kernel threads sleep and wake
// on each other.  One run prints, on this machine:
// - the floor: a plain two-process futex ping-pong over a shared memory
//   file (round trip, median and 99th percentile), and as many such pairs
//   at once as there are senders below (round trips per second against
//   one pair's: how far independent pairs scale here);
// - the kernel-to-daemon mailbox round trip (take a record, send, the
//   daemon's worker runs the handler, reply, free) from kernel threads of a
//   real host to mbtestd inside a node, with 1 sender and with several at
//   once: median, 99th percentile and round trips per second;
// - one shared mutex taken and released by a kernel thread alone
//   (uncontended), and while a daemon thread takes and releases it too
//   (contended hand-off).
//
// A figure is printed only for work that was done: a run whose round trips
// or mutex loops did not all complete makes the bench say so and exit 1.
//
//   mailbox_bench [ROUND_TRIPS [SENDERS]]
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "qx/classes/basic/MonotonicClock.h"
#include "tests/support/TestNode.h"

namespace {

long long nowNs() { return monotonicNs(); }

void futexWait(std::atomic<uint32_t> *w, uint32_t val)
{
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAIT, val, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t> *w)
{
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Two processes pass a turn word back and forth over a memory file; the
// parent times each round trip.
bool futexFloor(int n, long long &median, long long &p99, long long *elapsedNsP = nullptr)
{
  const long long start = nowNs();
  int fd = memfd_create("kova-bench", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 4096) != 0)
    return false;
  void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED)
    return false;
  auto *turn = new (p) std::atomic<uint32_t>(0);  // even: parent's, odd: child's
  pid_t child = fork();
  if (child == 0)
  {
    for (uint32_t i = 0; i < static_cast<uint32_t>(n); i++)
    {
      uint32_t want = 2 * i + 1;
      uint32_t v;
      while ((v = turn->load()) != want)
        futexWait(turn, v);
      turn->store(want + 1);
      futexWake(turn);
    }
    _exit(0);
  }
  std::vector<long long> rt(n);
  for (uint32_t i = 0; i < static_cast<uint32_t>(n); i++)
  {
    long long t0 = nowNs();
    turn->store(2 * i + 1);
    futexWake(turn);
    uint32_t v;
    while ((v = turn->load()) != 2 * i + 2)
      futexWait(turn, v);
    rt[i] = nowNs() - t0;
  }
  waitpid(child, nullptr, 0);
  munmap(p, 4096);
  if (elapsedNsP != nullptr)
    *elapsedNsP = nowNs() - start;
  std::sort(rt.begin(), rt.end());
  median = rt[(n - 1) / 2];
  p99 = rt[(n * 99 + 99) / 100 - 1];
  return true;
}

// `pairs` futex ping-pongs at once, each in processes of its own: what
// independent sleep-and-wake pairs reach together on this machine, the
// scale the mailbox's senders are measured against.  Round trips per
// second of all pairs, or -1 when a pair did not finish.
double futexPairsRate(int n, int pairs)
{
  const long long start = nowNs();
  std::vector<pid_t> kids;
  for (int k = 0; k < pairs; k++)
  {
    pid_t pid = fork();
    if (pid == 0)
    {
      long long m = 0, q = 0;
      _exit(futexFloor(n, m, q) ? 0 : 1);
    }
    if (pid < 0)
      break;
    kids.push_back(pid);
  }
  bool allDone = static_cast<int>(kids.size()) == pairs;
  for (pid_t pid : kids)
  {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      allDone = false;
  }
  if (!allDone)
    return -1;
  return static_cast<double>(n) * pairs / ((nowNs() - start) / 1e9);
}

long num(const std::string &out, const std::string &key)
{
  return atol(field(out, key).c_str());
}

TestNode *benchNode;

[[noreturn]] void fail(const std::string &why)
{
  fprintf(stderr, "mailbox_bench: %s\n", why.c_str());
  if (benchNode != nullptr)
  {
    benchNode->exec("rm -f /var/brix/mxloop");
    benchNode->writeVar("stop", "");
    benchNode->varShows("mbtestd.out", "done\n");
  }
  exit(1);
}

// A hook's answer with "rc 0" (and, for a round-trip run, all n done).
std::string checked(const std::string &out, const std::string &what, long n = 0)
{
  if (field(out, "rc") != "0" || (n > 0 && num(out, "n") != n))
    fail(what + " did not complete: \"" + out + "\"");
  return out;
}

}  // namespace

int main(int argc, char **argv)
{
  int n = argc > 1 ? atoi(argv[1]) : 20000;
  int senders = argc > 2 ? atoi(argv[2]) : 8;
  if (n <= 0 || senders <= 0)
  {
    fprintf(stderr, "usage: mailbox_bench [ROUND_TRIPS>0 [SENDERS>0]]\n");
    return 2;
  }

  long long floorMedian = 0, floorP99 = 0, floorNs = 0;
  if (!futexFloor(n, floorMedian, floorP99, &floorNs))
  {
    fprintf(stderr, "no shared memory for the floor\n");
    return 1;
  }
  printf("futex ping-pong floor: median %.1f us  p99 %.1f us\n", floorMedian / 1e3, floorP99 / 1e3);
  const double pairRate = n / (floorNs / 1e9);
  const double pairsRate = futexPairsRate(n, senders);
  if (pairsRate < 0)
  {
    fprintf(stderr, "mailbox_bench: a futex pair of the %d at once did not finish\n", senders);
    return 1;
  }
  printf("futex ping-pong, %d pairs at once: %.0f round trips/s  (%.1fx one pair's %.0f)\n", senders, pairsRate,
         pairsRate / pairRate, pairRate);

  TestNode node("mbbench");
  if (!node.start() || !node.startHost())
  {
    fprintf(stderr, "no node\n");
    return 1;
  }
  node.exec("sh -c '" + TestNode::bin("mbtestd") + " /var/brix/stop 900 >/var/brix/mbtestd.out 2>&1 &'");
  if (!node.varShows("mbtestd.out", "ready\n"))
  {
    fprintf(stderr, "mbtestd did not start\n");
    return 1;
  }
  benchNode = &node;

  checked(node.hook("mbbench 1000"), "the warm-up", 1000);
  std::string one = checked(node.hook("mbbench " + std::to_string(n)), "one sender's run", n);
  double oneMedian = num(one, "median_ns") / 1e3;
  double oneRate = n / (num(one, "elapsed_us") / 1e6);
  printf("mailbox, 1 sender:  median %.1f us  p99 %.1f us  %.0f round trips/s  (median %.1fx the floor)\n",
         oneMedian, num(one, "p99_ns") / 1e3, oneRate, oneMedian * 1e3 / floorMedian);

  std::vector<std::string> ids, outs;
  for (int s = 0; s < senders; s++)
    ids.push_back(node.hookBg("mbbench " + std::to_string(n)));
  for (int s = 0; s < senders; s++)
    outs.push_back(checked(node.waitHook(ids[s]), "sender " + std::to_string(s + 1) + "'s run", n));
  std::vector<long> medians, p99s;
  long slowest = 1;
  for (auto &o : outs)
  {
    medians.push_back(num(o, "median_ns"));
    p99s.push_back(num(o, "p99_ns"));
    slowest = std::max(slowest, num(o, "elapsed_us"));
  }
  std::sort(medians.begin(), medians.end());
  double rate = static_cast<double>(n) * senders / (slowest / 1e6);
  printf("mailbox, %d senders: median %.1f us (senders' medians %.1f..%.1f)  worst p99 %.1f us  "
         "%.0f round trips/s  (%.1fx one sender)\n",
         senders, medians[(senders - 1) / 2] / 1e3, medians.front() / 1e3, medians.back() / 1e3,
         *std::max_element(p99s.begin(), p99s.end()) / 1e3, rate, rate / oneRate);

  const long kLoops = 1000000;
  std::string alone = checked(node.hook("mxloop " + std::to_string(kLoops)), "the uncontended mutex loop");
  printf("shared mutex, kernel thread alone: %.1f ns per acquire+release\n",
         static_cast<double>(num(alone, "ns")) / kLoops);

  const long kContended = 200000;
  node.writeVar("mxloop", "");
  if (!node.varShows("mbtestd.out", "mxloop started\n"))
    fail("the daemon thread's mutex loop did not start");
  {
    std::string both = checked(node.hook("mxloop " + std::to_string(kContended)), "the contended mutex loop");
    node.exec("rm -f /var/brix/mxloop");
    if (!node.varShows("mbtestd.out", "mxloop n="))
      fail("the daemon thread's mutex loop did not end");
    long daemonLoops = num(node.readVar("mbtestd.out"), "mxloop n");
    if (daemonLoops <= 0)
      fail("the daemon thread took the mutex " + std::to_string(daemonLoops) + " times");
    printf("shared mutex, kernel and daemon thread at once: %.2f us per kernel acquire+release "
           "(daemon thread meanwhile: %ld)\n",
           num(both, "ns") / 1e3 / kContended, daemonLoops);
  }

  node.writeVar("stop", "");
  node.varShows("mbtestd.out", "done\n");
  return 0;
}
