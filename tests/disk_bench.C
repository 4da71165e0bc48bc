// Benchmark, not a test: disk transfers through the disk layer (the
// scheduler, the module's disk commands in the real host) next to the raw
// device, in the same run, on a loop device in direct-I/O mode (as a real
// disk behaves) and then on one over the page cache (where the device
// costs little and the layer's own cost per transfer shows).  Prints 1 MiB
// sequential writes and reads and 4 KiB random reads, both ways, for each:
// the medians of three rounds in which the layer and the raw device take
// turns, and the median of the rounds' ratios.
// A figure is printed only for work that was done: when disktool does not
// finish every transfer, the bench prints why and exits with 1.
//
//   disk_bench [SEQUENTIAL_MB [RANDOM_READS]]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Median.h"
#include "tests/support/TestNode.h"

namespace {

std::string image;
std::string loop;

void cleanUp()
{
  if (!loop.empty())
    runCommand("losetup -d " + loop);
  if (!image.empty())
    unlink(image.c_str());
}

[[noreturn]] void fail(const std::string &why)
{
  fprintf(stderr, "disk_bench: %s\n", why.c_str());
  cleanUp();
  exit(1);
}

// The two numbers of each "<what> <a>=X [read ]<b>=Y" line of out, in
// order; lines of a longer name that ends in `what` do not count.
std::vector<std::pair<double, double>> pairs(const std::string &out, const std::string &what)
{
  std::vector<std::pair<double, double>> got;
  std::regex re("(^|\n)" + what + " \\S+=([0-9.]+) (?:read )?\\S+=([0-9.]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
  {
    double x = atof((*it)[2].str().c_str());
    double y = atof((*it)[3].str().c_str());
    if (x <= 0 || y <= 0)
      fail("\"" + what + "\" figures not positive:\n" + out);
    got.emplace_back(x, y);
  }
  return got;
}

// Medians of the rounds: each ratio is the median of the rounds' ratios,
// each taken between two runs that followed each other.
struct Figures
{
  double w, rd, rw, rr, kr, kus, rawr, rawus;
  double xw, xrd, xk;
};

// The layer and the raw device take turns, kRounds times each, so that a
// change in the machine's load (or in the device's) falls on both alike;
// the k-th figures of each kind belong to round k whatever the order.
constexpr int kRounds = 3;

// One node on a fresh loop device over the image, direct I/O on or off.
Figures measure(bool directIO, int mb, int reads, long long bytes)
{
  RunResult r = runCommand(std::string("losetup -f --show --direct-io=") + (directIO ? "on " : "off ") + image);
  if (r.rc != 0 || r.out.rfind("/dev/loop", 0) != 0)
    fail("no loop device: " + r.out);
  loop = r.out.substr(0, r.out.find('\n'));
  std::string dev = "/dev/" + loop.substr(loop.rfind('/') + 1);
  std::string out;
  {
    TestNode node("dkb");
    if (!node.start("--disk " + loop) || !node.startHost())
      fail("the node did not start");
    // Warm-up passes first (opens, first touches), then the measured ones.
    std::string n = " " + std::to_string(reads);
    std::string m = " " + std::to_string(mb);
    std::string ops = "open " + dev + " disk 512 6 0 size " + std::to_string(bytes / 512) + " bench 8 randbench" + n;
    for (int k = 0; k < kRounds; k++)
    {
      std::string layer = " bench" + m + " randbench" + n;
      std::string raw = " rawbench " + dev + m + " rawrand " + dev + n;
      // Every other round the raw device goes first.
      ops += k % 2 ? raw + layer : layer + raw;
    }
    r = node.exec("timeout 600 " + TestNode::bin("disktool") + " 64 " + ops);
    out = r.out;
    if (r.rc != 0 || out.find("done") == std::string::npos)
      fail("disktool did not finish (exit " + std::to_string(r.rc) + "):\n" + out);
  }
  runCommand("losetup -d " + loop);
  loop.clear();
  auto layerSeq = pairs(out, "bench write");
  auto rawSeq = pairs(out, "rawbench write");
  auto layerRand = pairs(out, "randbench");
  auto rawRand = pairs(out, "rawrand");
  if (layerSeq.size() != kRounds + 1 || rawSeq.size() != kRounds || layerRand.size() != kRounds + 1 ||
      rawRand.size() != kRounds)
    fail("not every pass printed its figures; disktool printed:\n" + out);
  std::vector<double> v[11];
  for (int k = 0; k < kRounds; k++)
  {
    const auto &ls = layerSeq[k + 1], &rs = rawSeq[k], &lr = layerRand[k + 1], &rr = rawRand[k];
    double row[11] = {ls.first, ls.second, rs.first, rs.second, lr.first, lr.second, rr.first, rr.second,
                      ls.first / rs.first, ls.second / rs.second, lr.first / rr.first};
    for (int i = 0; i < 11; i++)
      v[i].push_back(row[i]);
  }
  return {median(v[0]), median(v[1]), median(v[2]), median(v[3]), median(v[4]), median(v[5]),
          median(v[6]), median(v[7]), median(v[8]), median(v[9]), median(v[10])};
}

void print(const char *what, const Figures &f)
{
  printf("disk%s, 1 MiB sequential:  disk layer write %.0f MB/s read %.0f MB/s   raw O_DIRECT write %.0f MB/s "
         "read %.0f MB/s   ratio write %.2f read %.2f\n",
         what, f.w, f.rd, f.rw, f.rr, f.xw, f.xrd);
  printf("disk%s, 4 KiB random read: disk layer %.0f reads/s (%.1f us)   raw O_DIRECT %.0f reads/s (%.1f us)   "
         "ratio %.2f\n",
         what, f.kr, f.kus, f.rawr, f.rawus, f.xk);
}

}  // namespace

int main(int argc, char **argv)
{
  int mb = argc > 1 ? atoi(argv[1]) : 128;
  int reads = argc > 2 ? atoi(argv[2]) : 5000;
  if (mb <= 0 || mb > 200 || reads <= 0)
  {
    fprintf(stderr, "usage: disk_bench [SEQUENTIAL_MB 1..200 [RANDOM_READS>0]]\n");
    return 2;
  }
  // 256 MiB, written in full so that the random reads find blocks, not holes.
  const long long bytes = 256LL << 20;
  image = "/var/tmp/kova-disk-bench-" + std::to_string(getpid());
  if (runCommand("dd if=/dev/zero of=" + image + " bs=1M count=256 status=none").rc != 0)
    fail("cannot write the image " + image);
  Figures direct = measure(true, mb, reads, bytes);
  Figures cached = measure(false, mb, reads, bytes);
  cleanUp();
  // The direct-I/O lines first and without a qualifier: they are the
  // table's rows.
  print("", direct);
  print(" over the page cache", cached);
  return 0;
}
