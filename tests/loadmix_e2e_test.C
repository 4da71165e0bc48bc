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

// Eight processes creating, writing at random offsets, truncating,
// renaming, linking and unlinking files, making, renaming and removing
// directories and syncing, in their own directories and their
// neighbours'.
TEST_F(LoadMixTest, EightProcessesMixingNamespaceAndDataOperations)
{
  loadThenEmpty("mix", 8);
}

}  // namespace
