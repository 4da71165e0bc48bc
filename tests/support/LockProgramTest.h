// Lock programs (tests/support/lockprog.C) driven in the nodes of a
// cluster fixture: each reads commands from a FIFO in /var/brix and writes
// numbered answers to a file there; the fixture kills them at tear-down.
#ifndef TESTS_SUPPORT_LOCKPROGRAMTEST_H
#define TESTS_SUPPORT_LOCKPROGRAMTEST_H

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/TestNode.h"

template <class Base>
class LockProgramTest : public Base
{
 protected:
  void TearDown() override
  {
    for (auto &[name, node] : programs)
      this->run(node, "kill -9 $(head -1 /var/brix/" + name + ".out | cut -d' ' -f2) 2>/dev/null");
    Base::TearDown();
  }

  // Starts lock program `name` on node i with `file` open.
  void startWith(int i, const std::string &name, const std::string &file)
  {
    programs[name] = i;
    const std::string in = "/var/brix/" + name + ".in", outFile = "/var/brix/" + name + ".out";
    ASSERT_EQ(this->run(i, "rm -f " + in + " " + outFile + " && mkfifo " + in).rc, 0);
    this->run(i, "setsid " + TestNode::bin("lockprog") + " " + in + " " + outFile + " </dev/null >/dev/null 2>&1 &");
    ASSERT_TRUE(eventually([&] { return !this->nodes[i - 1]->readVar(name + ".out").empty(); }));
    sent[name] = 0;
    ASSERT_EQ(ask(name, "open " + file), "ok");
  }
  // Sends a command; its answer is read with answer() once it came.
  void send(const std::string &name, const std::string &cmd)
  {
    this->run(programs[name], "echo '" + cmd + "' > /var/brix/" + name + ".in");
    sent[name]++;
  }
  // The answer to the n-th command ("" when none came yet).
  std::string answer(const std::string &name, int n)
  {
    const std::string text = this->nodes[programs[name] - 1]->readVar(name + ".out");
    const std::string key = "\n" + std::to_string(n) + " ";
    size_t at = text.find(key);
    if (at == std::string::npos)
      return "";
    at += key.size();
    return text.substr(at, text.find('\n', at) - at);
  }
  std::string ask(const std::string &name, const std::string &cmd)
  {
    send(name, cmd);
    const int n = sent[name];
    std::string a;
    EXPECT_TRUE(eventually([&] { return !(a = answer(name, n)).empty(); }))
        << name << ": no answer to " << cmd << "\n" << this->logs(programs[name]);
    return a;
  }
  std::string pid(const std::string &name)
  {
    const std::string text = this->nodes[programs[name] - 1]->readVar(name + ".out");
    return text.substr(4, text.find('\n') - 4);
  }
  std::string reclockDump(int i)
  {
    return this->run(i, "timeout 60 " + TestNode::bin("debugcmdtool") + " dump reclock 2>&1").out;
  }

  std::map<std::string, int> programs;
  std::map<std::string, int> sent;
};

#endif
