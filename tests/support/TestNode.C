#include "tests/support/TestNode.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

RunResult runCommand(const std::string &cmd)
{
  RunResult r;
  std::string full = "(" + cmd + ") 2>&1";
  FILE *p = popen(full.c_str(), "r");
  if (p == nullptr)
    return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    r.out.append(buf, n);
  int st = pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string field(const std::string &out, const std::string &key)
{
  std::smatch m;
  std::regex re("\\b" + key + "[ =]([^ \\n]+)");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

std::string TestNode::bin(const std::string &prog)
{
  return std::string(KOVA_BUILD_DIR) + "/bin/" + prog;
}

std::string TestNode::lib(const std::string &so)
{
  return std::string(KOVA_BUILD_DIR) + "/lib/" + so;
}

std::string TestNode::launcher()
{
  return "KOVA_BUILD=" KOVA_BUILD_DIR " " KOVA_SOURCE_DIR "/tools/kovanode";
}

TestNode::TestNode(const std::string &tag) : name_(tag + "-" + std::to_string(getpid())) {}

TestNode::~TestNode()
{
  stop();
}

bool TestNode::start(const std::string &options)
{
  RunResult r = runCommand(launcher() + " start " + name_ + " " + options);
  started_ = true;
  if (r.rc != 0)
    fprintf(stderr, "%s", r.out.c_str());
  return r.rc == 0;
}

bool TestNode::startHost(const std::string &options)
{
  RunResult r = runCommand(launcher() + " host " + name_ + " " + options);
  if (r.rc != 0)
    fprintf(stderr, "%s", r.out.c_str());
  return r.rc == 0;
}

void TestNode::stop()
{
  if (started_)
    runCommand(launcher() + " stop " + name_);
  started_ = false;
}

RunResult TestNode::exec(const std::string &cmdline)
{
  return runCommand(launcher() + " exec " + name_ + " " + cmdline);
}

RunResult TestNode::admin(const std::string &request)
{
  return exec(bin("cxiadm") + " " + request);
}

RunResult TestNode::kxclient(const std::string &args)
{
  return exec("timeout 60 " + bin("kxclient") + " " + args);
}

std::string TestNode::status(const std::string &key)
{
  std::istringstream in(admin("status").out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ": ", 0) == 0)
      return line.substr(key.size() + 2);
  return "";
}

std::string TestNode::hostLog() const
{
  const char *run = getenv("KOVA_RUN");
  std::ifstream f(std::string(run ? run : "/tmp/kova-nodes") + "/" + name_ + "/host.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int TestNode::holderPid()
{
  return atoi(runCommand(launcher() + " pid " + name_).out.c_str());
}
