// kill -9 of the daemon at a random moment under four workloads at once on
// fs1 of one node, and the daemon started again, over and over: appends
// with fsync, blocks rewritten in place with fsync, files replaced by a
// temporary renamed over them with the directory's fsync, and small trees
// of directories and files made, renamed and removed with each directory
// fsync'd (tests/support/crashload.py, run inside the node).  After each
// restart the mount comes back by itself, everything a workload's fsync
// acknowledged is there whole, every name of the mount looks up, every
// file reads and every directory's link count agrees with its entries; at
// the end every entry is removed and the file system mounts again, and
// (the disabled test, below) its emptied space used is that of a fresh one.
//
// The disabled test is the crash stress target (make crash-stress), set by
// the environment:
//   KOVA_CRASH_CYCLES   kills (default 3)
//   KOVA_CRASH_SEED     seed of the kill moments and of all content (default 1)
//   KOVA_CRASH_DISK_MB  size of each of the two disk files (default 128)
//   KOVA_CRASH_KEEP     where failing cycles keep their evidence
//                       (default /tmp/kova-crash-keep-PID)
//   KOVA_CRASH_IMAGES   0: no copy of the disks after each kill, so no
//                       images in the evidence (default 1)
// A file system that a replay cannot bring back is counted, its disks as
// the kill left them kept, and a new one made for the cycles after.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

const char *const kKinds[] = {"appends", "overwrites", "replace", "trees"};
// The fault categories of the checker, and what the summary calls them.
const std::pair<const char *, const char *> kCategories[] = {
    {"acked", "acknowledged records missing"}, {"torn", "torn or foreign content"},
    {"unreadable", "unreadable or unreachable entries"}, {"unremovable", "unremovable entries"},
    {"nlink", "directories with a wrong link count"}, {"fault", "workload faults"}};
// Failing cycles that keep copies of the disks beside their logs (every
// lost file system keeps its own).
const int kImagesKept = 5;

long long envNumber(const char *name, long long otherwise)
{
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? atoll(v) : otherwise;
}

std::string envText(const char *name, const std::string &otherwise)
{
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? v : otherwise;
}

// What the cycles found: distinct fault texts per category (a fault that
// stays shows at every check after it), the file systems lost.
struct Tally
{
  int kills = 0;
  int lost = 0;
  std::map<std::string, std::set<std::string>> faults;

  size_t total() const
  {
    size_t n = static_cast<size_t>(lost);
    for (const auto &f : faults)
      n += f.second.size();
    return n;
  }
  std::string summary() const
  {
    std::ostringstream s;
    s << "kills " << kills << ", file systems lost " << lost;
    for (const auto &[key, name] : kCategories)
    {
      const auto it = faults.find(key);
      s << ", " << name << " " << (it == faults.end() ? 0 : it->second.size());
    }
    return s.str();
  }
};

class CrashTest : public FuseMountedTest
{
 protected:
  CrashTest() : FuseMountedTest("crash", envNumber("KOVA_CRASH_DISK_MB", 128) << 20) {}

  void TearDown() override
  {
    stopWorkloads();
    FuseMountedTest::TearDown();
  }

  std::string script() const { return std::string(KOVA_SOURCE_DIR) + "/tests/support/crashload.py"; }
  std::string python(const std::string &args)
  {
    return run("cd / && /usr/bin/python3 " + script() + " " + args + " 2>&1").out;
  }

  // The lines of one workload's log since its run of `cycle` started.
  std::vector<std::string> runLines(const char *kind, int cycle)
  {
    std::istringstream in(node->readVar(std::string("crash/") + kind + ".log"));
    std::vector<std::string> lines;
    const std::string start = "start " + std::to_string(cycle) + " ";
    for (std::string line; std::getline(in, line);)
    {
      if (line.rfind(start, 0) == 0)
        lines.clear();
      lines.push_back(line);
    }
    return !lines.empty() && lines[0].rfind(start, 0) == 0 ? lines : std::vector<std::string>();
  }
  // How the workload's run of `cycle` stands: "" not started, "run"
  // working, or the line it ended on.
  std::string runState(const char *kind, int cycle)
  {
    std::string state;
    for (const std::string &line : runLines(kind, cycle))
      if (line.rfind("run ", 0) == 0)
        state = "run";
      else if (line.rfind("end ", 0) == 0 || line.rfind("fault ", 0) == 0)
        return line;
    return state;
  }
  bool ended(const std::string &state) { return !state.empty() && state != "run"; }

  void startWorkloads(int cycle)
  {
    std::string line = "cd / && for k in";
    for (const char *k : kKinds)
      line += std::string(" ") + k;
    run(line + "; do setsid /usr/bin/python3 " + script() + " run $k /brix/fs1 /var/brix/crash " +
        std::to_string(seed) + " " + std::to_string(cycle) + " </dev/null >>/var/brix/crash/$k.err 2>&1 & done");
  }
  // Ends what is left of the workloads' runs (none should be left once
  // the daemon died).
  void stopWorkloads()
  {
    for (const char *kind : kKinds)
      for (const std::string &line : runLines(kind, cycle))
        if (line.rfind("start ", 0) == 0 && !ended(runState(kind, cycle)))
          node->signalProcess(atoi(line.c_str() + line.rfind(' ') + 1), SIGKILL);
  }

  void fault(const std::string &category, const std::string &text, const std::string &cycleTag)
  {
    if (tally.faults[category].insert(text).second)
    {
      newFaults << "FAIL " << category << " " << text << "\n";
      std::cout << "crash: cycle " << cycleTag << ": FAIL " << category << " " << text << std::endl;
    }
  }
  // The checker's "FAIL CATEGORY TEXT" lines into the tally; its other
  // lines back.
  std::string countFaults(const std::string &out, const std::string &cycleTag)
  {
    std::istringstream in(out);
    std::string rest;
    for (std::string line; std::getline(in, line);)
    {
      if (line.rfind("FAIL ", 0) != 0)
      {
        rest += line + "\n";
        continue;
      }
      const size_t sp = line.find(' ', 5);
      fault(line.substr(5, sp - 5), sp == std::string::npos ? "" : line.substr(sp + 1), cycleTag);
    }
    return rest;
  }

  // A copy of the two disks as the kill left them, before a daemon
  // replays their log.
  void copyDisks()
  {
    if (!images)
      return;
    runCommand("mkdir -p " + keep + "/last-kill && for d in " + diskList() + "; do cp --sparse=always " + dir +
               "/$d " + keep + "/last-kill/$d; done");
  }
  std::string diskList() const
  {
    std::string s;
    for (const std::string &d : diskFiles)
      s += (s.empty() ? "" : " ") + d;
    return s;
  }
  // The logs of the node and the workloads in KEEP/cycle-N, with the disks
  // as the kill left them when they were copied (and this is one of the
  // first failing cycles, or the file system was lost).
  void keepEvidence(int n, bool lostFs, const std::string &checkOut)
  {
    const std::string to = keep + "/cycle-" + std::to_string(n);
    runCommand("mkdir -p " + to + " && cp -r " + node->varPath("crash") + " " + to + "/logs && cp " +
               node->varPath("brixd.out") + " " + node->varPath("brixd.err") + " " + to + "/");
    FILE *f = fopen((to + "/findings.txt").c_str(), "w");
    if (f != nullptr)
    {
      fprintf(f, "seed %lld cycle %d disks %lld MiB\n%s%s\nhost log:\n%s\n", seed, n, diskBytes >> 20,
              newFaults.str().c_str(), checkOut.c_str(), node->hostLog().c_str());
      fclose(f);
    }
    if (images && (lostFs || imagesKept < kImagesKept))
    {
      imagesKept += lostFs ? 0 : 1;
      RunResult r = runCommand("cd " + keep + "/last-kill && tar --sparse -c " + diskList() +
                               " | zstd -q -T2 -o " + to + "/disks-after-kill.tar.zst");
      if (r.rc != 0)
        runCommand("mv " + keep + "/last-kill " + to + "/disks-after-kill");
    }
    std::cout << "crash: cycle " << n << " kept in " << to << std::endl;
  }

  // The disks of the emptied file system, unmounted, beside the evidence
  // of the last cycle: what holds the space the emptied figure lacks.
  void keepEmptiedDisks(int n)
  {
    if (!images)
      return;
    const std::string to = keep + "/cycle-" + std::to_string(n);
    EXPECT_EQ(unmount(), "") << console();
    RunResult r = runCommand("mkdir -p " + to + " && cd " + dir + " && tar --sparse -c " + diskList() +
                             " | zstd -q -T2 -o " + to + "/disks-emptied.tar.zst");
    EXPECT_EQ(r.rc, 0) << r.out;
  }

  // Starts the daemon again after the kill; true once its remount pass
  // has mounted fs1 again and the mount answers, false when the file
  // system did not come back (the console says why).
  bool restartAndRemount(std::string *whyP)
  {
    const size_t remounted = countOf(console(), "Remounted /brix/fs1"), failed = countOf(console(), "Remount failed");
    if (!startDaemon())
    {
      *whyP = "the daemon did not start";
      return false;
    }
    if (!eventually([&] {
          const std::string c = console();
          return countOf(c, "Remounted /brix/fs1") > remounted || countOf(c, "Remount failed") > failed;
        }))
    {
      *whyP = "no remount";
      return false;
    }
    if (countOf(console(), "Remount failed") > failed)
    {
      *whyP = "the remount failed";
      return false;
    }
    struct statvfs s = {};
    if (!eventually([&] { return node->statfsIn("/brix/fs1", &s); }))
    {
      *whyP = "the mount does not answer";
      return false;
    }
    return true;
  }

  // A new fs1 on the same disks after one was lost; the workloads start
  // from nothing.
  void makeNewFileSystem()
  {
    node->signalProcess(daemon, SIGKILL);
    ASSERT_TRUE(daemonCleanedUp()) << node->hostLog();
    run("umount -l /brix/fs1");
    ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
    for (const std::string &d : diskFiles)
    {
      ASSERT_EQ(truncate((dir + "/" + d).c_str(), 0), 0) << d;
      ASSERT_EQ(truncate((dir + "/" + d).c_str(), diskBytes), 0) << d;
    }
    run("rm -rf /var/brix/crash && mkdir /var/brix/crash");
    ASSERT_TRUE(startDaemon()) << console();
    RunResult r = run("timeout 120 " + TestNode::bin("qxcrfs") + " fs1 -d \"" + diskDescs + "\"");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
    r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  }

  // One cycle: the workloads started, the daemon killed at a random moment
  // 0.1-3 s after they all work, started again, the mount back, checked.
  void oneCycle(int n)
  {
    cycle = n;
    const std::string tag = std::to_string(n);
    newFaults.str("");
    startWorkloads(n);
    std::string states;
    const bool started = eventually([&] {
      states.clear();
      bool all = true;
      for (const char *k : kKinds)
      {
        const std::string s = runState(k, n);
        all = all && !s.empty();
        states += std::string(k) + ": " + (s.empty() ? "not started" : s) + "\n";
      }
      return all;
    });
    ASSERT_TRUE(started) << states;
    // The moment of the kill is the point of the test: a pace, drawn from
    // the seed, not a wait for something.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 3000)(rng)));
    // The workloads' logs tell what ended before the kill from what the
    // daemon's death ended.
    for (const char *k : kKinds)
    {
      std::ofstream(node->varPath(std::string("crash/") + k + ".log"), std::ios::app) << "kill " << n << "\n";
    }
    ASSERT_TRUE(node->signalProcess(daemon, SIGKILL)) << console() << node->readVar("brixd.err");
    tally.kills++;
    ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
    if (!eventually([&] {
          bool all = true;
          for (const char *k : kKinds)
            all = all && ended(runState(k, n));
          return all;
        }))
    {
      for (const char *k : kKinds)
        if (!ended(runState(k, n)))
          fault("fault", std::string(k) + " hangs after the daemon's death", tag);
      stopWorkloads();
    }
    copyDisks();
    std::string why;
    if (!restartAndRemount(&why))
    {
      tally.lost++;
      std::cout << "crash: cycle " << n << ": file system lost: " << why << std::endl;
      newFaults << "file system lost: " << why << "\n";
      keepEvidence(n, true, "");
      ASSERT_NO_FATAL_FAILURE(makeNewFileSystem());
      return;
    }
    const std::string out = python("check /brix/fs1 /var/brix/crash " + std::to_string(seed));
    const std::string rest = countFaults(out, tag);
    if (!has(rest, "checked "))
      fault("fault", "the check did not finish: " + rest, tag);
    if (!newFaults.str().empty())
      keepEvidence(n, false, out);
  }

  // The used space of fs1 once its figures settled, in KB; -1 when they
  // do not.
  long long settledUsedKB(std::string *textP)
  {
    if (!summaryFileMade())
    {
      *textP = "no summary file";
      return -1;
    }
    Figures f;
    const std::string err = settle(&f);
    *textP = err.empty() ? f.text() : err;
    return err.empty() ? (space("%b") - f.statfsFree) * (space("%S") / 1024) : -1;
  }

  void killsThenEmpty(bool checkSpace);

  long long seed = envNumber("KOVA_CRASH_SEED", 1);
  const bool images = envNumber("KOVA_CRASH_IMAGES", 1) != 0;
  const std::string keep = envText("KOVA_CRASH_KEEP", "/tmp/kova-crash-keep-" + std::to_string(getpid()));
  std::mt19937_64 rng{static_cast<uint64_t>(seed)};
  Tally tally;
  std::ostringstream newFaults;
  int cycle = 0;
  int imagesKept = 0;
};

// The kills, the checks after each restart, then everything removed, the
// file system mounted again and its figures settled; with checkSpace the
// space used is that of the fresh one.
void CrashTest::killsThenEmpty(bool checkSpace)
{
  const long long cycles = envNumber("KOVA_CRASH_CYCLES", 3);
  std::cout << "crash: seed " << seed << ", " << cycles << " cycles, disks of " << (diskBytes >> 20)
            << " MiB, evidence of failing cycles in " << keep << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KOVA_CRASH_SEED)");
  ASSERT_EQ(run("mkdir -p /var/brix/crash && echo ok").out, "ok\n");
  std::string text;
  const long long freshKB = settledUsedKB(&text);
  ASSERT_GT(freshKB, 0) << text;
  std::cout << "crash: fresh file system: used " << freshKB << " KB (" << text << ")" << std::endl;

  for (int n = 1; n <= cycles; n++)
  {
    ASSERT_NO_FATAL_FAILURE(oneCycle(n)) << "cycle " << n << "; " << tally.summary();
    if (n % 10 == 0 || n == cycles)
      std::cout << "crash: after cycle " << n << ": " << tally.summary() << std::endl;
  }

  newFaults.str("");
  const std::string emptied = countFaults(python("empty /brix/fs1"), "end");
  EXPECT_TRUE(has(emptied, "emptied ")) << emptied;
  ASSERT_EQ(remount(), "") << node->hostLog() << console() << node->readVar("brixd.err");
  const long long endKB = settledUsedKB(&text);
  // One block's rounding, or 1% of the fresh figure.
  const long long slackKB = std::max(space("%S") / 1024, freshKB / 100);
  const std::string used = "used " + std::to_string(endKB) + " KB emptied against " + std::to_string(freshKB) +
                           " KB fresh (" + std::to_string(endKB - freshKB) + " KB more; " + text + ")";
  std::cout << "crash: " << tally.summary() << "; " << used << std::endl;
  EXPECT_GE(endKB, 0) << text;
  const bool spaceLost = llabs(endKB - freshKB) > slackKB;
  if (checkSpace)
  {
    EXPECT_FALSE(spaceLost) << used;
  }
  if (!newFaults.str().empty() || (checkSpace && spaceLost))
  {
    keepEvidence(static_cast<int>(cycles) + 1, false, emptied + used + "\n");
    if (checkSpace && spaceLost)
      keepEmptiedDisks(static_cast<int>(cycles) + 1);
  }
  EXPECT_EQ(tally.total(), 0u) << tally.summary() << "; the faults above, evidence in " << keep;
  // The copy of the last kill's disks is evidence only once a cycle kept
  // it; a run that kept nothing leaves nothing behind.
  runCommand("rm -rf " + keep + "/last-kill; rmdir " + keep + " 2>/dev/null");
}

// Nothing acknowledged is lost, every entry stays reachable, readable and
// removable, and no space is left owned by no file: once emptied, the
// file system uses what a fresh one does (within one block's rounding).
// `make crash-stress` runs it long.
TEST_F(CrashTest, KillsOfTheDaemonLoseNothingAcknowledgedAndLeaveNoSpaceOwnedByNoFile)
{
  killsThenEmpty(true);
}

}  // namespace
