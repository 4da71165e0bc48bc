// Several processes at once on fs1 of one node, mixing namespace and data
// operations as stress tools and ordinary programs do
// (tests/support/loadmix.py, run inside the node): the daemon stays up
// with no assertion, no call fails with an error the races between the
// processes or a full file system do not explain, and after an unmount
// and a mount every directory empties with rm -rf.
//
// The mix of eight processes is also the load stress target (make
// load-stress), set by the environment:
//   KOVA_LOADMIX_SECONDS  how long a test's processes run (default: 1,500
//                         operations each instead)
//   KOVA_LOADMIX_SEED     seed of every process's choices (default 1)
//   KOVA_LOADMIX_DISK_MB  size of each of the two disk files (default 1024)
//   KOVA_LOADMIX_KEEP     where a failing run keeps the daemon's output
//                         (default /tmp/kova-loadmix-keep-PID)
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

long long envNumber(const char *name, long long otherwise)
{
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? atoll(v) : otherwise;
}

class LoadMixTest : public FuseMountedTest
{
 protected:
  LoadMixTest() : FuseMountedTest("loadmix", envNumber("KOVA_LOADMIX_DISK_MB", 1024) << 20) {}

  std::string script() const { return std::string(KOVA_SOURCE_DIR) + "/tests/support/loadmix.py"; }
  std::string python(const std::string &args)
  {
    return run("cd / && /usr/bin/python3 " + script() + " " + args + " 2>&1").out;
  }
  // The daemon's assertions so far, one line each.
  std::string assertions()
  {
    std::string lines;
    std::istringstream in(node->readVar("brixd.err"));
    for (std::string line; std::getline(in, line);)
      if (has(line, "Assert"))
        lines += line + "\n";
    return lines;
  }
  // A run's "FAIL" lines.
  static std::string failures(const std::string &out)
  {
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("FAIL ", 0) == 0)
        lines += line + "\n";
    return lines;
  }
  // The daemon's output of a failing run, where the environment says.
  void keepEvidence(const std::string &findings)
  {
    const std::string keep = getenv("KOVA_LOADMIX_KEEP") != nullptr && *getenv("KOVA_LOADMIX_KEEP") != '\0'
                               ? getenv("KOVA_LOADMIX_KEEP")
                               : "/tmp/kova-loadmix-keep-" + std::to_string(getpid());
    runCommand("mkdir -p " + keep + " && cp " + node->varPath("brixd.out") + " " + node->varPath("brixd.err") +
               " " + keep + "/");
    FILE *f = fopen((keep + "/findings.txt").c_str(), "w");
    if (f != nullptr)
    {
      fprintf(f, "%s\nhost log:\n%s\n", findings.c_str(), node->hostLog().c_str());
      fclose(f);
    }
    std::cout << "loadmix: evidence kept in " << keep << std::endl;
  }

  // Runs one kind of load, then unmounts, mounts and empties fs1,
  // checking the daemon after each step.
  void loadThenEmpty(const std::string &kind, int procs)
  {
    const long long seconds = envNumber("KOVA_LOADMIX_SECONDS", 0);
    const std::string limit = seconds > 0 ? std::to_string(seconds) + "s" : "1500";
    const std::string seed = std::to_string(envNumber("KOVA_LOADMIX_SEED", 1));
    std::cout << "loadmix: " << kind << " of " << procs << " processes, " << limit << ", seed " << seed << std::endl;
    const std::string out = python(kind + " /brix/fs1 " + seed + " " + std::to_string(procs) + " " + limit);
    std::cout << "loadmix: " << out;
    std::string findings = failures(out) + assertions();
    EXPECT_TRUE(has(out, "\nops ") || out.rfind("ops ", 0) == 0) << out;
    EXPECT_EQ(failures(out), "") << node->readVar("brixd.err").substr(0, 4000);
    EXPECT_EQ(assertions(), "");
    EXPECT_EQ(kill(daemon, 0), 0) << console();
    if (findings.empty())
    {
      const std::string down = remount();
      EXPECT_EQ(down, "") << console() << node->readVar("brixd.err").substr(0, 4000);
      const std::string emptied = python("empty /brix/fs1");
      std::cout << "loadmix: " << emptied;
      EXPECT_TRUE(has(emptied, "emptied ")) << emptied;
      EXPECT_EQ(failures(emptied), "");
      EXPECT_EQ(assertions(), "");
      findings = down + failures(emptied) + assertions();
    }
    if (!findings.empty())
      keepEvidence("seed " + seed + ", " + kind + " " + limit + "\n" + out + findings);
  }
};

// Four processes over six files each, of their own directory: 64 KiB
// writes at random offsets below 1 GiB through a new open, truncates,
// renames over one another, hard links into the neighbour's directory,
// unlinks.  The file a rename or unlink deletes may still have written
// blocks whose addresses are being committed while its last release
// discards them.
TEST_F(LoadMixTest, FourProcessesWritingDeletingAndLinkingSixFilesEach)
{
  loadThenEmpty("files", 4);
}

// Files whose last blocks were cut to fragments by their closes (the
// fragments side by side), then grown by ftruncate past that block (into
// the next block, far out, beyond the first indirect block's reach) and
// written in the old last block through a new open and synced: each old
// last block becomes a whole block of its own, and after a remount every
// file reads back its bytes, the hole after them and its size.
TEST_F(LoadMixTest, TruncateGrowingPastAFragmentMakesItAWholeBlock)
{
  const long long bs = space("%S");
  ASSERT_GE(bs, 4096);
  // The data blocks one indirect block maps: a grow past the last of them
  // passes indirect blocks that do not exist.
  ASSERT_EQ(run("echo x > /brix/fs1/probe && cat /brix/fs1/probe").out, "x\n");
  const std::string files = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump files").out;
  const size_t at = files.find("dataBlocksPerIndirectBlock ");
  ASSERT_NE(at, std::string::npos) << files.substr(0, 4000);
  const long long perInd = atoll(files.c_str() + at + strlen("dataBlocksPerIndirectBlock "));
  ASSERT_GT(perInd, 1) << files.substr(at, 200);
  const long long lastMapped = (perInd - 1) * bs;  // the last block the first indirect block maps
  struct Case
  {
    long long at, len, grownTo, second;  // len bytes written at at, the size grown to, the offset then written
  } cases[] = {
      {0, 4096, bs + 1, 8192},
      {0, 65536, 64LL << 20, 131072},
      {0, bs / 2 + 100, 3 * bs, bs / 2 + 200},
      {0, 1000, 900LL << 20, 0},
      {0, 3000, 2 * bs, 100},
      {lastMapped, 4096, lastMapped + 5 * bs, lastMapped + 8192},
      {lastMapped, bs / 2, 3 * lastMapped, lastMapped + bs / 2 + 4096},
  };
  std::string made = "import os\n", grown = "import os\n", check = "import os\nbad = []\n";
  int n = 0;
  for (const Case &c : cases)
  {
    const std::string f = "\"/brix/fs1/grow" + std::to_string(n++) + "\"", at = std::to_string(c.at),
                      a = std::to_string(c.len), t = std::to_string(c.grownTo), b = std::to_string(c.second);
    made += "fd = os.open(" + f + ", os.O_WRONLY | os.O_CREAT, 0o644)\nos.pwrite(fd, b\"a\" * " + a + ", " + at +
            ")\nos.close(fd)\n";
    grown += "fd = os.open(" + f + ", os.O_WRONLY)\nos.ftruncate(fd, " + t + ")\nos.close(fd)\n"
             "fd = os.open(" + f + ", os.O_RDWR)\nos.pwrite(fd, b\"b\" * 4096, " + b + ")\nos.fsync(fd)\n"
             "os.close(fd)\n";
    // From the first byte written to a block past the second write.
    check += "want = bytearray(b\"a\" * " + a + ")\nwant += bytes(" + b + " - " + at + " + 4096 + " +
             std::to_string(bs) + " - len(want))\nwant[" + b + " - " + at + ":" + b + " - " + at +
             " + 4096] = b\"b\" * 4096\nwant = want[:" + t + " - " + at + "]\n"
             "fd = os.open(" + f + ", os.O_RDONLY)\n"
             "if os.pread(fd, len(want), " + at + ") != bytes(want) or os.fstat(fd).st_size != " + t +
             ": bad.append(" + f + ")\nos.close(fd)\n";
  }
  check += "print(\"ok\" if not bad else bad)\n";
  node->writeVar("tmp/made.py", made);
  node->writeVar("tmp/grown.py", grown);
  node->writeVar("tmp/check.py", check);
  ASSERT_EQ(run("python3 /var/brix/tmp/made.py 2>&1").out, "");
  // The closes cut the last blocks to fragments once the kernel has
  // released the files (after close returned); their buffers stay cached.
  std::string blocks;
  ASSERT_TRUE(eventually([&] {
    blocks = run("stat -c %b /brix/fs1/grow0 /brix/fs1/grow1 /brix/fs1/grow2 /brix/fs1/grow3 /brix/fs1/grow4 "
                 "/brix/fs1/grow5 /brix/fs1/grow6").out;
    int cut = 0;
    for (const char *p = blocks.c_str(); *p != '\0'; p = strchr(p, '\n') + 1)
      cut += atoll(p) < bs / 512 ? 1 : 0;
    return cut == 7;
  })) << blocks;
  // The fragments reach the block map.
  ASSERT_EQ(run("python3 -c \"import os, glob\nfor f in glob.glob(\\\"/brix/fs1/grow*\\\"):\n    fd = os.open(f, "
                "os.O_RDONLY)\n    os.fsync(fd)\n    os.close(fd)\nprint(\\\"synced\\\")\"").out,
            "synced\n");
  EXPECT_EQ(run("python3 /var/brix/tmp/grown.py 2>&1 && python3 /var/brix/tmp/check.py 2>&1").out, "ok\n")
      << node->readVar("brixd.err").substr(0, 4000);
  EXPECT_EQ(assertions(), "");
  ASSERT_EQ(remount(), "") << console() << node->readVar("brixd.err").substr(0, 4000);
  EXPECT_EQ(run("python3 /var/brix/tmp/check.py 2>&1").out, "ok\n");
  EXPECT_EQ(assertions(), "");
}

// Eight processes creating, writing at random offsets, truncating,
// renaming, linking and unlinking files, making, renaming and removing
// directories and syncing, in their own directories and their
// neighbours'.
TEST_F(LoadMixTest, EightProcessesMixingNamespaceAndDataOperations)
{
  loadThenEmpty("mix", 8);
}

}  // namespace
