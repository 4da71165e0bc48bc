// A node for whole-system tests: its own namespaces through the project's
// launcher, a host, and helpers to run programs inside it.
//
// A node belongs to the test process that started it: it is stopped when
// the TestNode goes (also when an assertion ends the test early), and the
// launcher stops it as soon as that process ends in any other way (a crash,
// or the time-out's kill).  The first node a test process starts sweeps
// away the nodes that earlier, ended test processes left in the same run
// directory.
//
// Tests that only read, or use objects of their own, may share one node
// (TestNode::shared): under CTest it belongs to the CTest run (it ends
// with it), and every test process of the run uses the same one; run by
// hand, a test binary starts its own and stops it when it exits.
#ifndef TESTS_SUPPORT_TESTNODE_H
#define TESTS_SUPPORT_TESTNODE_H

#include <sys/statvfs.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"

struct RunResult
{
  int rc = -1;
  std::string out;
  bool contains(const std::string &s) const { return out.find(s) != std::string::npos; }
};

// Runs a shell command line, capturing stdout and stderr.
RunResult runCommand(const std::string &cmd);

// The value after the first `key` in "key=value" or "key value" text, or "".
std::string field(const std::string &out, const std::string &key);

// How often `what` occurs in `s` (overlapping occurrences counted).
int count(const std::string &s, const std::string &what);
// Hex of 32-bit words, big-endian, as the raw peer tool takes them.
std::string hexWords(std::initializer_list<uint32_t> words);
// Hex of 32-bit words as this (little-endian) machine lays them out.
std::string hexWordsLE(std::initializer_list<uint32_t> words);

// Whether a node's state directory stays after the node is gone: defined
// by the test programs (kept when the test failed, for its logs); a
// program that does not define it keeps them all.
bool testNodeKeepsState() __attribute__((weak));

class TestNode
{
 public:
  // `tag` names the node; the process id is added so parallel tests differ.
  explicit TestNode(const std::string &tag);
  ~TestNode();
  TestNode(const TestNode &) = delete;
  TestNode &operator=(const TestNode &) = delete;

  bool start(const std::string &options = "");
  bool startHost(const std::string &options = "");
  void stop();

  RunResult exec(const std::string &cmdline);  // inside the node
  // The program argv[0] with its arguments inside the node, as they are:
  // no shell between.
  RunResult execArgv(const std::vector<std::string> &argv);
  // statvfs of `path` as the node sees it (through the holder's root),
  // without starting a program; false when it fails.
  bool statfsIn(const std::string &path, struct statvfs *out);
  RunResult admin(const std::string &request);  // host admin request
  // The texts of the records in the host's trace ring that hold one of
  // `markers`, from the marker on, oldest first.
  std::vector<std::string> traceTexts(const std::vector<std::string> &markers);
  RunResult kxclient(const std::string &args);  // the control-device test client
  // One "key: value" line of the host's status.
  std::string status(const std::string &key);
  std::string hostLog() const;
  int holderPid();
  // Sends sig to pid only when it lives in this node (its mount namespace):
  // a pid of a process of the node that has ended may name another's by
  // now.  False when it was not sent.
  bool signalProcess(int pid, int sig);
  const std::string &name() const { return name_; }

  // The module's test hooks: one run to its end, and one in the
  // background, whose id hookResult and waitHook take.
  std::string hook(const std::string &args);
  std::string hookBg(const std::string &args);
  std::string hookResult(const std::string &id);
  // The background hook's answer once it is done ("" if it never ends).
  std::string waitHook(const std::string &id);
  // Whether the host answers at all.
  bool hostAnswers();
  // Waits until the allocation manager on this node has made fs1's pool's
  // summary file, at its first sync period a minute after the file
  // system's first mount: from then on the file's block is not free.
  // Tests that compare free space across more than that minute take their
  // first figure afterwards.  A test build's daemon is asked to end its
  // periods (endAllocPeriod), so the wait is for the period's work, not
  // for the minute.  The test program depends on debugcmdtool and msgtool.
  bool summaryFileMade();
  // A test build's daemon ends the allocation sync period of FS's maps on
  // this node, with `manager` the allocation manager's too where this
  // node manages FS, and runs its periodic sync, as a minute's wait would
  // (debug command "test allocperiod FS [maps]"); waits for its answer.
  // The manager's new period may make the summary file, which takes a
  // block: a test comparing free space asks for it only once the file is
  // there (summaryFileMade).  1 once it answered (with `manager`: as FS's
  // manager), 0 when it answered as another node, -1 when the daemon has
  // no such command (then never asked again) or did not answer.  The test
  // program depends on msgtool.
  int endAllocPeriod(bool manager, const std::string &fs = "fs1");
  // Arms trigger point NAME of the node's daemon, whose console is
  // /var/brix/brixd.out, to go off in COUNT passes (a negative count
  // disarms it; none arms it for the next pass), given as "NAME COUNT",
  // and waits for the daemon's answer: msgtool only queues the debug
  // command, which a thread of the daemon's own runs later, so the step
  // after it could otherwise come first.  The output is msgtool's and
  // then the daemon's console from the command on; rc 0 once the daemon
  // armed or disarmed the point, 1 when it knows no such point or command,
  // or never answered.  The test program depends on msgtool.
  RunResult armTrigger(const std::string &pointAndCount);

  // The node's /var/brix as the test sees it from outside, and its files.
  std::string varPath(const std::string &rel = "") const;
  std::string readVar(const std::string &rel) const;
  bool writeVar(const std::string &rel, const std::string &text, bool executable = false) const;
  // True once the file holds `text` (waits as eventually does).
  bool varShows(const std::string &rel, const std::string &text,
                std::chrono::milliseconds limit = kEventuallyLimit) const;

  static std::string bin(const std::string &prog);  // path of a built program
  static std::string lib(const std::string &so);
  static std::string launcher();
  // $KOVA_RUN: where the launcher keeps the state of this run's nodes.
  static std::string runDir();
  // Stops the nodes of runDir() whose owning test process has ended.
  static void sweep();

  // The node `tag` with a host shared by the tests that ask for it; null
  // when it cannot be started.  Its users never stop it.
  static TestNode *shared(const std::string &tag, const std::string &hostOptions = "");

 private:
  TestNode(const std::string &tag, int owner);
  bool startOwned(const std::string &options);

  std::string name_;
  int owner_;
  bool started_ = false;
  bool noAllocPeriods_ = false;  // the daemon refused "test allocperiod"
  int holder_ = -1;
};

#endif
