#include "tests/support/BenchCluster.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>

void BenchCluster::fail(const std::string &why)
{
  fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
  stop();
  if (cleanUp)
    cleanUp();
  exit(1);
}

void BenchCluster::stop()
{
  for (int pid : pids)
    if (pid > 0)
      kill(pid, SIGKILL);
  pids.clear();
  nodes.clear();
}

void BenchCluster::start(const Setup &s)
{
  subnet = s.subnet;
  std::string sw = s.tag + std::to_string(getpid());
  std::string list;
  for (int i = 1; i <= s.count; i++)
    list += std::to_string(i) + " " + ip(i) + " n" + std::to_string(i) + (i == 1 ? " quorum,manager\n" : " quorum\n");
  std::string script = !s.script.empty() ? s.script
                                         : "#!/bin/sh\n[ \"$1\" = getNsdData ] && exit 0\n"
                                           "[ \"$1\" = getNodeList ] && cat /var/brix/nodelist\n";
  for (int i = 1; i <= s.count; i++)
  {
    auto node = std::make_unique<TestNode>(s.tag + std::to_string(i));
    std::string extra = s.startArgs ? s.startArgs(i) : "";
    if (!node->start("--net " + sw + " --addr " + ip(i) + "/24" + extra) || !node->startHost())
      fail("node " + std::to_string(i) + " did not start");
    node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
    node->writeVar("etc/brix.cfg", s.config);
    node->writeVar("nodelist", list);
    node->writeVar("bxcommon", script, true);
    node->exec("cp /var/brix/bxcommon /opt/brix/bin/bxcommon");
    if (s.prepare)
      s.prepare(i, *node);
    nodes.push_back(std::move(node));
    pids.push_back(0);
    launch(i);
  }
  for (int i = 1; i <= s.count; i++)
    waitReady(i);
}

void BenchCluster::launch(int i)
{
  RunResult r = nodes[i - 1]->exec("sh -c 'rm -f /var/brix/brixd.out /var/brix/brixd.err; setsid " +
                                   TestNode::bin("brixd") + " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
  pids[i - 1] = atoi(r.out.c_str());
}

void BenchCluster::waitReady(int i)
{
  if (!eventually([&] { return out(i).find("brixd ready") != std::string::npos; }))
    fail("daemon " + std::to_string(i) + " did not start:\n" + out(i) + nodes[i - 1]->readVar("brixd.err"));
}

void BenchCluster::killNode(int i)
{
  TestNode &n = *nodes[i - 1];
  std::ifstream f(TestNode::runDir() + "/" + n.name() + "/host.pid");
  int host = 0;
  f >> host;
  const int daemon = pids[i - 1];
  if (host <= 0 || daemon <= 0 || !n.signalProcess(daemon, SIGKILL) || !n.signalProcess(host, SIGKILL))
    fail("node " + std::to_string(i) + "'s daemon or host could not be killed");
  pids[i - 1] = 0;
  if (!eventually([&] { return kill(daemon, 0) != 0 && kill(host, 0) != 0; }))
    fail("node " + std::to_string(i) + "'s daemon or host outlived kill -9");
}

void BenchCluster::restartNode(int i)
{
  if (!nodes[i - 1]->startHost())
    fail("node " + std::to_string(i) + "'s host did not start again");
  launch(i);
  waitReady(i);
}

void BenchCluster::waitJoined()
{
  // Node messaging talks to members: wait until every node has joined.
  for (int i = 1; i <= static_cast<int>(nodes.size()); i++)
    if (!eventually([&] {
          size_t before = out(i).size();
          nodes[i - 1]->exec("timeout 20 " + TestNode::bin("msgtool") + " debug dump cfgmgr");
          return eventually([&] { return out(i).find(", joined", before) != std::string::npos; },
                            std::chrono::milliseconds(2000));
        }))
      fail("node " + std::to_string(i) + " did not join:\n" + out(i) + nodes[i - 1]->readVar("brixd.err"));
}

double BenchCluster::qxcperf(int from, const std::string &dest, int threads, int msgs, int len)
{
  size_t before = out(from).size();
  nodes[from - 1]->exec(TestNode::bin("msgtool") + " debug test qxcperf " + dest + " " + std::to_string(threads) +
                        " " + std::to_string(msgs) + " " + std::to_string(len));
  std::smatch m;
  std::regex done("Sent (\\d+) messages of (\\d+) bytes using (\\d+) threads in ([0-9.]+) sec");
  std::regex failed("qxcperf failed: .*|Invalid data length .*|Not enough space .*");
  std::string o;
  bool ended = eventually([&] {
    o = out(from).substr(before);
    return std::regex_search(o, m, done) || std::regex_search(o, m, failed);
  }, std::chrono::milliseconds(600000));
  if (!ended)
    fail("no result from qxcperf within 10 minutes; node " + std::to_string(from) + " printed:\n" + o);
  if (!std::regex_search(o, m, done) || atoi(m[1].str().c_str()) != msgs || atoi(m[2].str().c_str()) != len ||
      atoi(m[3].str().c_str()) != threads)
    fail("qxcperf " + std::to_string(threads) + " threads, " + std::to_string(msgs) + " messages of " +
         std::to_string(len) + " bytes did not complete; node " + std::to_string(from) + " printed:\n" + o);
  double secs = atof(m[4].str().c_str());
  if (secs <= 0)
    fail("qxcperf reported " + m[4].str() + " seconds");
  return secs;
}
