#include "tests/support/TestNode.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

RunResult runCommand(const std::string &cmd)
{
  RunResult r;
  // Errors into the same pipe for the whole line, without a subshell.
  std::string full = "exec 2>&1\n" + cmd;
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

int count(const std::string &s, const std::string &what)
{
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
    n++;
  return n;
}

std::string hexWords(std::initializer_list<uint32_t> words)
{
  std::string s;
  char b[9];
  for (uint32_t w : words)
  {
    snprintf(b, sizeof b, "%08X", w);
    s += b;
  }
  return s;
}

std::string hexWordsLE(std::initializer_list<uint32_t> words)
{
  std::string s;
  char b[9];
  for (uint32_t w : words)
  {
    snprintf(b, sizeof b, "%02X%02X%02X%02X", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, w >> 24);
    s += b;
  }
  return s;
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

std::string TestNode::runDir()
{
  const char *run = getenv("KOVA_RUN");
  return run != nullptr && run[0] != '\0' ? run : "/tmp/kova-nodes";
}

void TestNode::sweep()
{
  runCommand(launcher() + " sweep");
}

TestNode::TestNode(const std::string &tag) : TestNode(tag, getpid()) {}

TestNode::TestNode(const std::string &tag, int owner) : name_(tag + "-" + std::to_string(owner)), owner_(owner) {}

TestNode::~TestNode()
{
  if (owner_ != getpid())
    return;
  bool wasStarted = started_;
  stop();
  if (wasStarted && testNodeKeepsState != nullptr && !testNodeKeepsState())
    runCommand("rm -rf '" + runDir() + "/" + name_ + "'");
}

bool TestNode::start(const std::string &options)
{
  owner_ = getpid();
  return startOwned(options);
}

bool TestNode::startOwned(const std::string &options)
{
  static std::once_flag swept;
  std::call_once(swept, sweep);
  RunResult r = runCommand(launcher() + " start " + name_ + " --owner " + std::to_string(owner_) + " " +
                           options);
  started_ = true;
  holder_ = -1;
  if (r.rc != 0)
    fprintf(stderr, "%s", r.out.c_str());
  return r.rc == 0;
}

TestNode *TestNode::shared(const std::string &tag, const std::string &hostOptions)
{
  static std::map<std::string, std::unique_ptr<TestNode>> nodes;
  std::unique_ptr<TestNode> &n = nodes[tag];
  if (n)
    return n.get();
  // CTest says so (KOVA_SHARED_NODES): the node belongs to the CTest run,
  // this process's parent.
  int owner = getenv("KOVA_SHARED_NODES") != nullptr ? getppid() : getpid();
  std::unique_ptr<TestNode> node(new TestNode(tag, owner));
  // One process starts it; the others wait and use it.
  std::string lock = runDir() + "/." + node->name_ + ".lock";
  mkdir(runDir().c_str(), 0755);
  int fd = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0)
  {
    if (fd >= 0)
      close(fd);
    return nullptr;
  }
  node->started_ = true;
  // A running node may be slow to answer on a loaded machine, and other
  // test processes are using its host: it is restarted only when it is
  // not running or its host never answers.
  bool ok = node->holderPid() > 0 && eventually([&] { return node->hostAnswers(); });
  if (!ok)
  {
    if (node->holderPid() > 0)
      fprintf(stderr, "shared node %s: the host does not answer (%s); restarting it\n", node->name_.c_str(),
              node->admin("status").out.c_str());
    node->stop();
    ok = node->startOwned("") && node->startHost(hostOptions);
  }
  close(fd);
  if (!ok)
    return nullptr;
  n = std::move(node);
  return n.get();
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
  holder_ = -1;
}

namespace
{
// Whether the shell would take `cmdline` as plain words split at spaces:
// no quotes, expansions, redirections, globs or other operators.
bool testNodePlainWords(const std::string &cmdline)
{
  bool word = false;
  for (char c : cmdline)
  {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       strchr("_-./:,@%+=", c) != nullptr;
    if (!plain && c != ' ')
      return false;
    word = word || plain;
  }
  return word;
}

std::vector<std::string> testNodeWords(const std::string &cmdline)
{
  std::vector<std::string> words;
  std::istringstream in(cmdline);
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}
}  // namespace

RunResult TestNode::exec(const std::string &cmdline)
{
  // Straight into the holder's namespaces, as the launcher's exec does;
  // without a shell when the line has nothing for one to do.
  int p = holderPid();
  if (p <= 0)
    return runCommand(launcher() + " exec " + name_ + " " + cmdline);
  if (testNodePlainWords(cmdline))
    return execArgv(testNodeWords(cmdline));
  return runCommand("nsenter -t " + std::to_string(p) + " -m -i -u -n -- " + cmdline);
}

RunResult TestNode::execArgv(const std::vector<std::string> &argv)
{
  // What nsenter -m -i -u -n does, in a child of this process: it joins
  // the holder's namespaces (the mount namespace last: it sets the root
  // and the working directory to the node's) and runs the program, its
  // output and errors into one pipe.
  RunResult r;
  const int p = holderPid();
  if (argv.empty())
    return r;
  if (p <= 0)
  {
    r.out = "no node " + name_ + "\n";
    return r;
  }
  static const char *const kinds[] = {"ipc", "uts", "net", "mnt"};
  int ns[4] = {-1, -1, -1, -1};
  bool opened = true;
  for (int i = 0; i < 4; i++)
    opened = opened && (ns[i] = open(("/proc/" + std::to_string(p) + "/ns/" + kinds[i]).c_str(),
                                     O_RDONLY | O_CLOEXEC)) >= 0;
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  pid_t child = -1;
  if (opened && pipe2(pipeFds, O_CLOEXEC) == 0)
    child = fork();
  if (child == 0)
  {
    // Only system calls from here: the child of a process with threads.
    int out = pipeFds[1];
    if (dup2(out, 1) < 0 || dup2(out, 2) < 0)
      _exit(126);
    for (int i = 0; i < 4; i++)
      if (setns(ns[i], 0) != 0)
      {
        static const char msg[] = "cannot enter the node's namespaces\n";
        (void)!write(2, msg, sizeof(msg) - 1);
        _exit(126);
      }
    execvp(args[0], args.data());
    const int err = errno;
    static const char msg[] = "cannot run the program in the node\n";
    (void)!write(2, msg, sizeof(msg) - 1);
    _exit(err == ENOENT ? 127 : 126);
  }
  for (int fd : ns)
    if (fd >= 0)
      close(fd);
  if (pipeFds[1] >= 0)
    close(pipeFds[1]);
  if (child < 0)
  {
    if (pipeFds[0] >= 0)
      close(pipeFds[0]);
    r.out = "cannot start a program in node " + name_ + "\n";
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof(buf))) != 0)
  {
    if (n > 0)
      r.out.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  close(pipeFds[0]);
  int st = 0;
  while (waitpid(child, &st, 0) < 0 && errno == EINTR)
  {
  }
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

bool TestNode::statfsIn(const std::string &path, struct statvfs *out)
{
  // /proc/PID/root resolves the rest of the path in the holder's mount
  // namespace, mounts inside the node included.
  int p = holderPid();
  if (p <= 0 || path.empty() || path[0] != '/')
    return false;
  return statvfs(("/proc/" + std::to_string(p) + "/root" + path).c_str(), out) == 0;
}

// Pages through the ring: "trace FROM" answers "first F next N" and one
// "SEQ HEX" line per record.
std::vector<std::string> TestNode::traceTexts(const std::vector<std::string> &markers)
{
  std::vector<std::string> steps;
  for (unsigned long from = 0;;)
  {
    std::istringstream in(admin("trace " + std::to_string(from)).out);
    std::string line;
    unsigned long next = from;
    bool any = false;
    while (std::getline(in, line))
    {
      if (line.rfind("first ", 0) == 0)
      {
        next = strtoul(field(line, "next").c_str(), nullptr, 10);
        continue;
      }
      size_t sp = line.find(' ');
      if (sp == std::string::npos || line.rfind("ok ", 0) == 0)
        continue;
      any = true;
      from = strtoul(line.substr(0, sp).c_str(), nullptr, 10) + 1;
      std::string hex = line.substr(sp + 1), bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
      for (const std::string &m : markers)
      {
        size_t at = bytes.find(m);
        if (at == std::string::npos)
          continue;
        steps.push_back(bytes.substr(at, bytes.find('\0', at) - at));
        break;
      }
    }
    if (!any || from >= next)
      return steps;
  }
}

RunResult TestNode::admin(const std::string &request)
{
  // What cxiadm does inside the node, from here: the host's admin socket
  // through the holder's root.
  RunResult r;
  int p = holderPid();
  std::string path = "/proc/" + std::to_string(p) + "/root/dev/cxiadm";
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
  int fd = p > 0 ? socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0) : -1;
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0)
  {
    if (fd >= 0)
      close(fd);
    r.rc = 2;
    r.out = "cxiadm: cannot reach the host of " + name_ + "\n";
    return r;
  }
  std::vector<char> buf(1 << 17);
  ssize_t n = -1;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    n = recv(fd, buf.data(), buf.size(), 0);
  close(fd);
  if (n <= 0)
  {
    r.rc = 2;
    r.out = "cxiadm: no reply\n";
    return r;
  }
  r.out.assign(buf.data(), static_cast<size_t>(n));
  r.rc = r.out.rfind("ok", 0) == 0 ? 0 : 1;
  return r;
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
  std::ifstream f(runDir() + "/" + name_ + "/host.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool TestNode::signalProcess(int pid, int sig)
{
  const int holder = holderPid();
  if (pid <= 0 || holder <= 0)
    return false;
  char mine[64] = "", its[64] = "";
  ssize_t n = readlink(("/proc/" + std::to_string(holder) + "/ns/mnt").c_str(), mine, sizeof(mine) - 1);
  ssize_t m = readlink(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), its, sizeof(its) - 1);
  if (n <= 0 || m != n || memcmp(mine, its, static_cast<size_t>(n)) != 0)
    return false;
  return kill(pid, sig) == 0;
}

int TestNode::holderPid()
{
  if (holder_ <= 0 && started_)
  {
    std::string dir = runDir() + "/" + name_;
    int pid = -1;
    std::ifstream(dir + "/holder.pid") >> pid;
    std::string ns;
    std::getline(std::ifstream(dir + "/mntns"), ns);
    // Only while that pid is still the node's holder.
    char link[64] = "";
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), link, sizeof(link) - 1);
    if (pid > 0 && n > 0 && std::string(link, static_cast<size_t>(n)) == ns)
      holder_ = pid;
  }
  return holder_;
}

std::string TestNode::hook(const std::string &args)
{
  return admin("hook " + args).out;
}

std::string TestNode::hookBg(const std::string &args)
{
  std::string out = admin("hookbg " + args).out;
  if (out.rfind("ok ", 0) != 0)
    return "";
  return out.substr(3, out.find('\n') - 3);
}

std::string TestNode::hookResult(const std::string &id)
{
  return admin("hookresult " + id).out;
}

std::string TestNode::waitHook(const std::string &id)
{
  std::string r;
  if (!eventually([&] {
        r = hookResult(id);
        return r.find("done") != std::string::npos;
      }))
    return "";
  return r;
}

bool TestNode::hostAnswers()
{
  return admin("status").rc == 0;
}

bool TestNode::summaryFileMade()
{
  // Once this node is known not to manage fs1, or its daemon has no test
  // commands, the manager makes the file at its own period.
  bool ask = true;
  return eventually(
      [&] {
        const std::string d = execArgv({"sh", "-c", "timeout 120 " + bin("debugcmdtool") + " dump allocmgr"}).out;
        const std::string key = "  status Idle inodeNum ";
        const size_t at = d.find(key);
        if (at != std::string::npos && atoll(d.c_str() + at + key.size()) > 0)
          return true;
        if (ask && endAllocPeriod(true) != 1)
          ask = false;
        return false;
      },
      std::chrono::milliseconds(kEventuallyLimit.count() + 90000));
}

int TestNode::endAllocPeriod(bool manager, const std::string &fs)
{
  if (noAllocPeriods_)
    return -1;
  const size_t before = readVar("brixd.out").size();
  const std::string words = manager ? fs : fs + " maps";
  if (exec("timeout 60 " + bin("msgtool") + " debug test allocperiod " + words).rc != 0)
    return -1;
  const std::string answer = "allocperiod " + words + ": err ";
  const std::string refused[] = {"Unrecognized command: test allocperiod", "stripe group \"" + fs + "\" not found."};
  int result = -1;
  eventually([&] {
    const std::string out = readVar("brixd.out");
    const std::string said = out.size() > before ? out.substr(before) : "";
    const size_t at = said.find(answer);
    if (at != std::string::npos)
    {
      const size_t end = said.find('\n', at);
      if (end == std::string::npos)
        return false;
      result = !manager || said.substr(at, end - at).find(", manager 1") != std::string::npos ? 1 : 0;
      return true;
    }
    for (const std::string &s : refused)
      if (said.find(s) != std::string::npos)
      {
        noAllocPeriods_ = s.rfind("Unrecognized", 0) == 0;
        return true;
      }
    return false;
  });
  return result;
}

RunResult TestNode::armTrigger(const std::string &pointAndCount)
{
  const std::string name = pointAndCount.substr(0, pointAndCount.find(' '));
  const size_t before = readVar("brixd.out").size();
  RunResult r = exec("timeout 60 " + bin("msgtool") + " debug test trigger " + pointAndCount + " 2>&1");
  if (r.rc != 0)
    return r;
  // Each answer ends its line; a longer name of the same start is another
  // point's.
  const std::string done[] = {"Enabling trigger point " + name + " to go off",
                               "Disabling trigger point " + name + "\n"};
  const std::string refused[] = {"No trigger point named '" + name + "'", "Unrecognized command: test trigger " + name};
  std::string said;
  r.rc = 1;
  eventually([&] {
    const std::string out = readVar("brixd.out");
    said = out.size() > before ? out.substr(before) : "";
    for (const std::string &s : done)
      if (said.find(s) != std::string::npos)
        r.rc = 0;
    for (const std::string &s : refused)
      if (said.find(s) != std::string::npos)
        return true;
    return r.rc == 0;
  });
  r.out += said;
  return r;
}

std::string TestNode::varPath(const std::string &rel) const
{
  return runDir() + "/" + name_ + "/var" + (rel.empty() ? "" : "/" + rel);
}

std::string TestNode::readVar(const std::string &rel) const
{
  std::ifstream f(varPath(rel));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool TestNode::writeVar(const std::string &rel, const std::string &text, bool executable) const
{
  std::string path = varPath(rel);
  {
    std::ofstream f(path);
    f << text;
    if (!f)
      return false;
  }
  return chmod(path.c_str(), executable ? 0755 : 0644) == 0;
}

bool TestNode::varShows(const std::string &rel, const std::string &text, std::chrono::milliseconds limit) const
{
  return eventually([&] { return readVar(rel).find(text) != std::string::npos; }, limit);
}
