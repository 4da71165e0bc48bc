// The tools of the data-shipping tests on three nodes mounting fs1
// (MultiMountTest.h): clients of a run started through the control
// device's test client (kxclient fattr ... dsrun), what a node's dump
// shows of the run, its agents and its shipped prefetch, the test-build
// command "dsrun" (a run's state set by hand), service-4 records as a raw
// peer sends them.
#ifndef TESTS_SUPPORT_DATASHIPTEST_H
#define TESTS_SUPPORT_DATASHIPTEST_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/MultiMountTest.h"

class DataShipTest : public MultiMountTest
{
 protected:
  // Node i's client: a start for n instances of /brix/fs1/f, held until
  // the node's go file exists, then the stop; its output in the node's
  // out file.
  // With io ("write PATH" or "read PATH") the client moves the bytes
  // inside its run once the node's io file exists.
  void startClient(int i, int n, const std::string &file = "f", const std::string &io = "")
  {
    startClientAs(i, "", std::to_string(n), file, io);
  }
  // The same with a map record after the count ("N+REC") and files of
  // their own (tag), for a second client on one node; with user, a uid,
  // the client runs as that user (and its group, with no other groups).
  void startClientAs(int i, const std::string &tag, const std::string &count, const std::string &file,
                     const std::string &io = "", const std::string &mode = "rw", const std::string &user = "")
  {
    const std::string as =
        user.empty() ? "" : "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
    const std::string p = "/var/brix/dsclient" + tag;
    const std::string ioArgs = io.empty() ? "" : " " + p + "-io " + io;
    ASSERT_EQ(run(i, "rm -f " + p + "-go " + p + "-io " + p + "-out " + p + "-pid && cd /brix/fs1 && "
                     "(timeout -k 5 300 sh -c 'echo $$ > " + p + "-pid && exec " + as + TestNode::bin("kxclient") +
                         " fattr " + file + " " + mode + " 24 dsrun " + count + " " + p + "-go" + ioArgs + "' > " + p +
                         "-out 2>&1 &) > /dev/null 2>&1 < /dev/null")
                  .rc,
              0);
  }
  // The shipped pieces node i's agent served: reads and writes.
  std::pair<unsigned long long, unsigned long long> served(int i)
  {
    const std::string d = fileState(i);
    const size_t at = d.find("DS pieces served here:");
    unsigned long long r = 0, rb = 0, w = 0, wb = 0;
    if (at == std::string::npos ||
        sscanf(d.c_str() + at, "DS pieces served here: reads %llu (%llu bytes) writes %llu (%llu bytes)", &r, &rb, &w,
               &wb) != 4)
      return {0, 0};
    return {r, w};
  }
  // The pieces node i's module sent to an agent through its daemon.
  unsigned long long piecesSent(int i)
  {
    const std::string d = fileState(i);
    const size_t at = d.find("DS pieces served here:");
    unsigned long long r = 0, rb = 0, w = 0, wb = 0, sent = 0;
    if (at == std::string::npos ||
        sscanf(d.c_str() + at, "DS pieces served here: reads %llu (%llu bytes) writes %llu (%llu bytes); sent %llu",
               &r, &rb, &w, &wb, &sent) != 5)
      return ~0ull;
    return sent;
  }
  // The blocks node i's agent instance was told of (its window's refnum);
  // -1 without an agent instance.
  long agentRefnum(int i)
  {
    const std::string d = fileState(i);
    const size_t at = d.find("dsInstanceType dsAgent");
    const size_t r = at == std::string::npos ? at : d.find("refnum ", at);
    return r == std::string::npos ? -1 : atol(d.c_str() + r + 7);
  }
  // The words of block changes of node i's instances, as dumped.
  std::vector<unsigned long> accessHistories(int i)
  {
    const std::string d = fileState(i);
    std::vector<unsigned long> v;
    const std::string key = "dsAccessHistory 0x";
    for (size_t at = d.find(key); at != std::string::npos; at = d.find(key, at + 1))
      v.push_back(strtoul(d.c_str() + at + key.size(), nullptr, 16));
    return v;
  }
  // The buffers node i holds of the file with inode ino (its buffer
  // keys name the inode in their second word, printed swapped or not).
  int buffersOf(int i, unsigned ino)
  {
    const std::string d = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump buffers 2>&1").out;
    int n = 0;
    for (size_t at = d.find("BufferDesc:"); at != std::string::npos; at = d.find("BufferDesc:", at + 1))
    {
      unsigned w[4] = {0, 0, 0, 0};
      const size_t k = d.find(" key ", at);
      if (k != std::string::npos && sscanf(d.c_str() + k, " key %x:%x:%x:%x", &w[0], &w[1], &w[2], &w[3]) == 4 &&
          (w[1] == ino || __builtin_bswap32(w[1]) == ino))
        n++;
    }
    return n;
  }
  // kill -9 of node i's client, by the pid it wrote.
  void killClient(int i)
  {
    ASSERT_TRUE(eventually([&] { return run(i, "test -s /var/brix/dsclient-pid").rc == 0; }));
    ASSERT_EQ(run(i, "kill -9 $(cat /var/brix/dsclient-pid) && echo killed").out, "killed\n");
  }
  // Lets node i's client (tag) go on to its stop.
  void go(int i, const std::string &tag = "") { ASSERT_EQ(run(i, "touch /var/brix/dsclient" + tag + "-go").rc, 0); }
  // Nodes a and b let their clients of a begun run go: both stops end it.
  void bothStop(int a, int b)
  {
    ASSERT_NO_FATAL_FAILURE(go(a));
    ASSERT_NO_FATAL_FAILURE(go(b));
    EXPECT_TRUE(shows(a, "stop=0")) << out(a) << logs(a);
    EXPECT_TRUE(shows(b, "stop=0")) << out(b) << logs(b);
  }
  // A run of a client on node a and one on node b over file begins and
  // ends.
  void aRunBeginsAndEnds(int a, int b, const std::string &file)
  {
    ASSERT_NO_FATAL_FAILURE(startClient(a, 2, file));
    ASSERT_NO_FATAL_FAILURE(startClient(b, 2, file));
    EXPECT_TRUE(shows(a, "start=0")) << out(a) << logs(a);
    EXPECT_TRUE(shows(b, "start=0")) << out(b) << logs(b);
    ASSERT_NO_FATAL_FAILURE(bothStop(a, b));
  }
  std::string out(int i, const std::string &tag = "")
  {
    return run(i, "cat /var/brix/dsclient" + tag + "-out 2>/dev/null").out;
  }
  // Node i's waiting threads, for a transfer that does not finish.
  std::string waiters(int i)
  {
    const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
    return "node " + std::to_string(i) + ":\n" + run(i, tool + " dump waiters 2>&1").out;
  }
  bool shows(int i, const std::string &text, const std::string &tag = "")
  {
    return eventually([&] { return out(i, tag).find(text) != std::string::npos; });
  }
  // Node i's shipped prefetch counters: blocks queued to its agent
  // instance, requests sent to and received from other agents, requests
  // dropped.
  struct Prefetches
  {
    unsigned long long queued = 0, sent = 0, received = 0, dropped = 0;
  };
  Prefetches prefetches(int i)
  {
    const std::string d = fileState(i);
    const size_t at = d.find("DS prefetches queued here");
    Prefetches p;
    if (at != std::string::npos)
      (void)sscanf(d.c_str() + at, "DS prefetches queued here %llu; requests sent %llu received %llu dropped %llu",
                   &p.queued, &p.sent, &p.received, &p.dropped);
    return p;
  }
  // Node i's dump of its cached files and their open instances.
  std::string fileState(int i)
  {
    const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
    return run(i, tool + " dump files 2>&1; " + tool + " dump instances 2>&1").out;
  }
  // The test-build command "dsrun fs1 INO WHAT" on node i, its outcome
  // from the daemon's output.
  std::string dsrun(int i, const std::string &ino, const std::string &what)
  {
    const std::string line = "dsrun: fs1 ino " + ino + " " + what + ": err ";
    const size_t before = ClusterTest::out(i).size();
    run(i, "timeout 60 " + TestNode::bin("msgtool") + " debug test dsrun fs1 " + ino + " " + what + " 2>&1");
    std::string got;
    eventually([&] {
      const std::string o = ClusterTest::out(i);
      const size_t at = o.find(line, before);
      got = at == std::string::npos ? "" : o.substr(at + line.size(), o.find('\n', at) - at - line.size());
      return !got.empty();
    });
    return got;
  }
  // The part of node i's dump of its cached files that is the file with
  // inode ino's (its key names the inode in its third word); "" when the
  // node does not cache it.
  std::string fileOf(int i, const std::string &ino)
  {
    const std::string d = run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump files 2>&1").out;
    char word[16];
    snprintf(word, sizeof word, ":%08lX:", std::stoul(ino));
    for (size_t at = d.find("OpenFile:"); at != std::string::npos; at = d.find("OpenFile:", at + 1))
    {
      const size_t end = d.find("\nOpenFile:", at);
      const std::string part = d.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (part.substr(0, part.find('\n')).find(word) != std::string::npos)
        return part;
    }
    return "";
  }
  std::string inodeOf(int i, const std::string &path)
  {
    const std::string s = run(i, "stat -c %i " + path).out;
    return s.substr(0, s.find('\n'));
  }
  // n bytes of zeros but for the little-endian words given, as hex.
  static std::string body(size_t n, std::initializer_list<std::pair<size_t, uint32_t>> words = {})
  {
    std::string b(n, '\0');
    for (const auto &w : words)
      for (size_t k = 0; k < 4 && w.first + k < n; k++)
        b[w.first + k] = static_cast<char>((w.second >> (8 * k)) & 0xFF);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : b)
    {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return hex;
  }
};

#endif
