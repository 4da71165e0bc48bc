// A node for whole-system tests: its own namespaces through the project's
// launcher, a host, and helpers to run programs inside it.
#ifndef TESTS_SUPPORT_TESTNODE_H
#define TESTS_SUPPORT_TESTNODE_H

#include <string>
#include <vector>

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
  RunResult admin(const std::string &request);  // host admin request
  RunResult kxclient(const std::string &args);  // the control-device test client
  // One "key: value" line of the host's status.
  std::string status(const std::string &key);
  std::string hostLog() const;
  int holderPid();
  const std::string &name() const { return name_; }

  static std::string bin(const std::string &prog);  // path of a built program
  static std::string lib(const std::string &so);
  static std::string launcher();

 private:
  std::string name_;
  bool started_ = false;
};

#endif
