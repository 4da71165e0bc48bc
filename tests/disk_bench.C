// Benchmark, not a test: disk transfers through the disk layer (the
// scheduler, the module's disk commands in the real host) next to the raw
// device, on one loop device in direct-I/O mode (as a real disk behaves),
// in the same run.  Prints 1 MiB sequential writes and reads and 4 KiB
// random reads, both ways.  A figure is printed only for work that was
// done: when disktool does not finish every transfer, the bench prints
// why and exits with 1.
//
//   disk_bench [SEQUENTIAL_MB [RANDOM_READS]]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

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

// The two numbers of "<what> <a>=X [read ]<b>=Y" in out.
void pair(const std::string &out, const std::string &what, double *x, double *y)
{
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(what + " \\S+=([0-9.]+) (?:read )?\\S+=([0-9.]+)")))
    fail("no \"" + what + "\" figures; disktool printed:\n" + out);
  *x = atof(m[1].str().c_str());
  *y = atof(m[2].str().c_str());
  if (*x <= 0 || *y <= 0)
    fail("\"" + what + "\" figures not positive:\n" + out);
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
  RunResult r = runCommand("losetup -f --show --direct-io=on " + image);
  if (r.rc != 0 || r.out.rfind("/dev/loop", 0) != 0)
    fail("no loop device: " + r.out);
  loop = r.out.substr(0, r.out.find('\n'));
  std::string base = loop.substr(loop.rfind('/') + 1);
  std::string out;
  {
    TestNode node("dkb");
    if (!node.start("--disk " + loop) || !node.startHost())
      fail("the node did not start");
    // Warm-up pass first (opens, first touches), then the measured ones.
    std::string ops = "open /dev/" + base + " disk 512 6 0 size " + std::to_string(bytes / 512) + " bench 8 ";
    ops += "bench " + std::to_string(mb) + " rawbench /dev/" + base + " " + std::to_string(mb) + " randbench " +
           std::to_string(reads) + " rawrand /dev/" + base + " " + std::to_string(reads) + " randbench " +
           std::to_string(reads);
    r = node.exec("timeout 600 " + TestNode::bin("disktool") + " 64 " + ops);
    out = r.out;
    if (r.rc != 0 || out.find("done") == std::string::npos)
      fail("disktool did not finish (exit " + std::to_string(r.rc) + "):\n" + out);
  }
  cleanUp();
  double w, rd, rw, rr, kr, kus, rawr, rawus;
  // The second "bench" line is the measured one.
  size_t second = out.find("bench write", out.find("bench write") + 1);
  pair(out.substr(second), "bench write", &w, &rd);
  pair(out, "rawbench write", &rw, &rr);
  // The last randbench line: the first one warms the path.
  pair(out.substr(out.rfind("randbench")), "randbench", &kr, &kus);
  pair(out, "rawrand", &rawr, &rawus);
  printf("disk, 1 MiB sequential:  disk layer write %.0f MB/s read %.0f MB/s   raw O_DIRECT write %.0f MB/s "
         "read %.0f MB/s   ratio write %.2f read %.2f\n",
         w, rd, rw, rr, w / rw, rd / rr);
  printf("disk, 4 KiB random read: disk layer %.0f reads/s (%.1f us)   raw O_DIRECT %.0f reads/s (%.1f us)   "
         "ratio %.2f\n",
         kr, kus, rawr, rawus, kr / rawr);
  return 0;
}
