// The monitor client program run as it is installed, against the daemon's
// end of a monitor socket played by the test: what it sends for each user
// request, how it prints the answers, and the status it ends with.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"

namespace {

std::string readFile(const std::string &path)
{
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The daemon's end: it answers each request line it knows with the text
// given for it, and the hello with its own path unless told another.
class FakeMonDaemon
{
 public:
  explicit FakeMonDaemon(const std::string &pathA) : path(pathA)
  {
    unlink(path.c_str());
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(listenFd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0) << strerror(errno);
    EXPECT_EQ(listen(listenFd, 8), 0);
    EXPECT_EQ(pipe2(stopPipe, O_CLOEXEC), 0);
    hello(path);
    worker = std::thread([this] { serve(); });
  }
  ~FakeMonDaemon()
  {
    (void)!write(stopPipe[1], "x", 1);
    worker.join();
    for (int fd : conns)
      close(fd);
    close(listenFd);
    close(stopPipe[0]);
    close(stopPipe[1]);
    unlink(path.c_str());
  }
  void hello(const std::string &ns)
  {
    answer("bxpmon w", "_bxpmon::w_ _n_ 10.0.0.1 _nn_ alpha _p_ 1191 _ns_ " + ns + "\n");
  }
  // The response to `request`: its framing around `body`.
  void answer(const std::string &request, const std::string &body)
  {
    raw(request, "_response_ begin " + request + "\n" + body + "_response_ end\n");
  }
  void raw(const std::string &request, const std::string &bytes)
  {
    std::lock_guard<std::mutex> g(mutex);
    replies[request] = bytes;
  }
  std::vector<std::string> requests()
  {
    std::lock_guard<std::mutex> g(mutex);
    return got;
  }
  int connections()
  {
    std::lock_guard<std::mutex> g(mutex);
    return accepted;
  }

 private:
  void serve()
  {
    std::map<int, std::string> pending;
    for (;;)
    {
      std::vector<struct pollfd> p = {{stopPipe[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
      for (int fd : conns)
        p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), -1) < 0)
        continue;
      if (p[0].revents != 0)
        return;
      if (p[1].revents & POLLIN)
      {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
        {
          conns.push_back(fd);
          std::lock_guard<std::mutex> g(mutex);
          accepted++;
          // Every connection hears of itself first, as from the daemon.
          const char *hi = "_event_ newconnection _node_ local_node\n";
          (void)!write(fd, hi, strlen(hi));
        }
      }
      for (size_t i = 2; i < p.size(); i++)
        if (p[i].revents != 0)
          take(p[i].fd, &pending[p[i].fd]);
    }
  }
  void take(int fd, std::string *bufP)
  {
    char b[4096];
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0)
    {
      for (size_t i = 0; i < conns.size(); i++)
        if (conns[i] == fd)
          conns.erase(conns.begin() + long(i));
      close(fd);
      return;
    }
    bufP->append(b, size_t(n));
    for (size_t nl; (nl = bufP->find('\n')) != std::string::npos; bufP->erase(0, nl + 1))
    {
      std::string line = bufP->substr(0, nl);
      std::string reply;
      {
        std::lock_guard<std::mutex> g(mutex);
        got.push_back(line);
        auto it = replies.find(line);
        if (it != replies.end())
          reply = it->second;
      }
      for (size_t at = 0; at < reply.size();)
      {
        ssize_t w = write(fd, reply.data() + at, reply.size() - at);
        if (w <= 0)
          break;
        at += size_t(w);
      }
    }
  }
  std::string path;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  std::vector<int> conns;
  std::thread worker;
  std::mutex mutex;
  std::map<std::string, std::string> replies;
  std::vector<std::string> got;
  int accepted = 0;
};

struct Outcome
{
  int status = -1;
  std::string out;
  std::string err;
};

class BxpmonClientTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/bxpmonclient.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    daemon = std::make_unique<FakeMonDaemon>(sock());
  }
  void TearDown() override
  {
    daemon.reset();
    (void)!system(("rm -rf " + dir).c_str());
  }
  std::string sock() const { return dir + "/s"; }
  // The program with `args` (the seven by default, parseable as given),
  // `input` on its standard input, as user `uid`.
  Outcome run(const std::string &input, std::vector<std::string> args, uid_t uid = 0)
  {
    const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
    std::ofstream(in) << input;
    std::vector<char *> argv;
    std::string prog = BXPMON_PROGRAM;
    argv.push_back(prog.data());
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
      int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
          e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
        _exit(120);
      if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
        _exit(121);
      execv(argv[0], argv.data());
      _exit(122);
    }
    Outcome r;
    int st = 0;
    bool done = eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; });
    if (!done)
    {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
  }
  // Readable (0) or parseable (1) output, one pass, a time-out of 60 s:
  // a busy machine never makes the daemon's end seem silent.
  Outcome run(const std::string &input, int parseable = 0, int repeat = 1)
  {
    return run(input, {"0", std::to_string(parseable), std::to_string(repeat), "0", "0", "60", sock()});
  }
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  std::string dir;
  std::unique_ptr<FakeMonDaemon> daemon;
};

const std::string kIs =
  "_bxpmon::is_ _n_ 10.0.0.1 _nn_ alpha _rc_ 0 _t_ 1700000000 _tu_ 5 _br_ 100 _bw_ 200 _oc_ 3 _cc_ 4 _rdc_ 5 "
  "_wc_ 6 _dir_ 7 _iu_ 8\n";

const std::string kIsReadable =
  "bxpmon node 10.0.0.1 name alpha io_s OK\ntimestamp:      1700000000/5\nbytes read:            100\n"
  "bytes written:         200\nopens:                   3\ncloses:                  4\n"
  "reads:                   5\nwrites:                  6\nreaddir:                 7\n"
  "inode updates:           8\n";

TEST_F(BxpmonClientTest, TranslatesEachRequestAndPrintsItsAnswer)
{
  daemon->answer("bxpmon is", kIs);
  Outcome r = run("io_s\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kIsReadable);
  r = run("io_s\n", 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "_io_s_ _n_ 10.0.0.1 _nn_ alpha _rc_ 0 _t_ 1700000000 _tu_ 5 _br_ 100 _bw_ 200 _oc_ 3 _cc_ 4 "
                   "_rdc_ 5 _wc_ 6 _dir_ 7 _iu_ 8\n");

  struct Case
  {
    const char *input;
    const char *wire;
    std::string body;
    const char *readable;
    const char *parseable;
  };
  const Case cases[] = {
    {"ver", "bxpmon v", "_bxpmon::v_ _n_ 10.0.0.1 _nn_ alpha _p_ x _f_ 0x0 _v_ 3 _lv_ 2 _vt_ 1\n",
     "bxpmon node 10.0.0.1 name alpha version 3.2.1\n", "_ver_ _n_ 10.0.0.1 _nn_ alpha _v_ 3 _lv_ 2 _vt_ 1\n"},
    {"  reset", "bxpmon reset", "_bxpmon::reset_ _n_ 10.0.0.1 _nn_ alpha _rc_ 0 _t_ 1 _tu_ 2\n",
     "bxpmon node 10.0.0.1 name alpha reset OK\n", "_reset_ _n_ 10.0.0.1 _nn_ alpha _rc_ 0 _t_ 1 _tu_ 2\n"},
    {"fs_io_s", "bxpmon fis", "_bxpmon::fis_ _n_ 10.0.0.1 _nn_ alpha _rc_ 0 _t_ 1 _tu_ 2 _cl_ c1 _fs_ -\n",
     "bxpmon node 10.0.0.1 name alpha fs_io_s status 0\nno file systems mounted\n",
     "_fs_io_s_ _n_ 10.0.0.1 _nn_ alpha _rc_ 0 _t_ 1 _tu_ 2 _cl_ c1 _fs_ - \n"},
    {"fs_io_s", "bxpmon fis",
     "_bxpmon::fis_ _n_ a _nn_ b _rc_ 0 _t_ 1 _tu_ 2 _cl_ c1 _fs_ fs1 _d_ 2 _br_ 3 _bw_ 4 _oc_ 5 _cc_ 6 _rdc_ 7 "
     "_wc_ 8 _dir_ 9 _iu_ 10\n"
     "_bxpmon::fis_ _n_ a _nn_ b _rc_ 0 _t_ 1 _tu_ 2 _cl_ c1 _fs_ fs2 _d_ 1 _br_ 0 _bw_ 0 _oc_ 0 _cc_ 0 _rdc_ 0 "
     "_wc_ 0 _dir_ 0 _iu_ 0\n",
     "bxpmon node a name b fs_io_s OK\ncluster:        c1\nfilesystem:     fs1\ndisks:                   2\n"
     "timestamp:               1/2\nbytes read:              3\nbytes written:           4\n"
     "opens:                   5\ncloses:                  6\nreads:                   7\n"
     "writes:                  8\nreaddir:                 9\ninode updates:          10\n\n"
     "bxpmon node a name b fs_io_s OK\ncluster:        c1\nfilesystem:     fs2\ndisks:                   1\n"
     "timestamp:               1/2\nbytes read:              0\nbytes written:           0\n"
     "opens:                   0\ncloses:                  0\nreads:                   0\n"
     "writes:                  0\nreaddir:                 0\ninode updates:           0\n",
     "_fs_io_s_ _n_ a _nn_ b _rc_ 0 _t_ 1 _tu_ 2 _cl_ c1 _fs_ fs1 _d_ 2 _br_ 3 _bw_ 4 _oc_ 5 _cc_ 6 _rdc_ 7 _wc_ 8 "
     "_dir_ 9 _iu_ 10\n"
     "_fs_io_s_ _n_ a _nn_ b _rc_ 0 _t_ 1 _tu_ 2 _cl_ c1 _fs_ fs2 _d_ 1 _br_ 0 _bw_ 0 _oc_ 0 _cc_ 0 _rdc_ 0 _wc_ 0 "
     "_dir_ 0 _iu_ 0\n"},
    {"rhist on", "bxpmon rh on", "_bxpmon::rh_ _n_ a _nn_ b _req_ on _rc_ 0 _t_ 1 _tu_ 2\n",
     "bxpmon node a name b rhist on OK\n", "_rhist_ _n_ a _nn_ b _req_ on _rc_ 0 _t_ 1 _tu_ 2\n"},
    {"rhist off", "bxpmon rh off", "_bxpmon::rh_ _n_ a _nn_ b _req_ off _rc_ 1 _t_ 1 _tu_ 2\n",
     "bxpmon node a name b rhist off status 1\nrhist has not been turned on yet\n",
     "_rhist_ _n_ a _nn_ b _req_ off _rc_ 1 _t_ 1 _tu_ 2\n"},
    {"rhist nr 512;1m 1.0;10.0", "bxpmon rh nr 512;1m 1.0;10.0",
     "_bxpmon::rh_ _n_ a _nn_ b _req_ nr 512;1m 1.0;10.0 _rc_ 22 _t_ 1 _tu_ 2\n",
     "bxpmon node a name b rhist nr 512;1m 1.0;10.0 status 22\nrange error\n",
     "_rhist_ _n_ a _nn_ b _req_ nr 512;1m 1.0;10.0 _rc_ 22 _t_ 1 _tu_ 2\n"},
    {"rhist s", "bxpmon rh s",
     "_bxpmon::rh_ _n_ a _nn_ b _req_ s _rc_ 0 _t_ 1 _tu_ 2 _k_ r\n_R_ 0 255 _NR_ 4\n_L_ 0.0 1.0 _NL_ 4\n"
     "_bxpmon::rh_ _n_ a _nn_ b _req_ s _rc_ 0 _t_ 1 _tu_ 2 _k_ w\n_R_ 256 511 _NR_ 1\n",
     "bxpmon node a name b rhist s OK read timestamp          1/2\n"
     "size range               0 to        255 count          4\n"
     "  latency range        0.0 to        1.0 count          4\n"
     "bxpmon node a name b rhist s OK write timestamp          1/2\n"
     "size range             256 to        511 count          1\n",
     "_rhist_ _n_ a _nn_ b _req_ s _rc_ 0 _t_ 1 _tu_ 2 _k_ r\n_R_ 0 255 _NR_ 4\n_L_ 0.0 1.0 _NL_ 4\n"
     "_rhist_ _n_ a _nn_ b _req_ s _rc_ 0 _t_ 1 _tu_ 2 _k_ w\n_R_ 256 511 _NR_ 1\n_end_\n"},
    {"nlist s", "bxpmon n ?",
     "_bxpmon::n_ _n_ a _nn_ b _req_ ? _rc_ 0 _t_ 1 _tu_ 2 _c_ 0\n",
     "bxpmon node a name b nlist s\nstatus 0\nname count 0\ntimestamp          1/2\n  the node list is empty\n",
     "_nlist_ _n_ a _nn_ b _req_ s _rc_ 0 _t_ 1 _tu_ 2 _c_ 0\n"},
    {"nlist del", "bxpmon n ~", "_bxpmon::n_ _n_ a _nn_ b _req_ ~ _rc_ 0 _t_ 1 _tu_ 2\n",
     "bxpmon node a name b nlist del status OK timestamp          1/2\n",
     "_nlist_ _n_ a _nn_ b _req_ del _rc_ 0 _t_ 1 _tu_ 2\n"},
    // "_event_ " lines between the answer's lines are passed over.
    {"# a comment\n\nver", "bxpmon v",
     "_event_ mount _fs_ fs1\n_bxpmon::v_ _n_ a _nn_ b _v_ 1 _lv_ 0 _vt_ 0\n_event_ unmount _fs_ fs1\n",
     "bxpmon node a name b version 1.0.0\n", "_ver_ _n_ a _nn_ b _v_ 1 _lv_ 0 _vt_ 0\n"},
  };
  for (const Case &k : cases)
  {
    daemon->answer(k.wire, k.body);
    for (int p = 0; p <= 1; p++)
    {
      size_t before = daemon->requests().size();
      r = run(std::string(k.input) + "\n", p);
      EXPECT_EQ(r.status, 0) << k.input << "\n" << r.err;
      EXPECT_EQ(r.out, p ? k.parseable : k.readable) << k.input;
      std::vector<std::string> seen = daemon->requests();
      ASSERT_EQ(seen.size(), before + 2) << k.input;
      EXPECT_EQ(seen[before], "bxpmon w");
      EXPECT_EQ(seen[before + 1], k.wire) << k.input;
    }
  }
  // A last line without its newline is still a request.
  r = run("ver");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(daemon->requests().back(), "bxpmon v");
}

// Names added to the list make every per-node answer come once per name,
// each closed by its own end line; the list's own requests are answered
// once.
TEST_F(BxpmonClientTest, ANodeListMakesOneAnswerPerListedNode)
{
  daemon->answer("bxpmon n + n1 nx n1",
                 "_bxpmon::n_ _n_ a _nn_ b _req_ + _rc_ 0 _t_ 1 _tu_ 2 _c_ 3\n"
                 "_bxpmon::n_ _n_ a _nn_ b _req_ + _rc_ 0 _t_ 1 _tu_ 2 _ni_ n1 _nx_ n1 _nxip_ 10.0.0.1\n"
                 "_bxpmon::n_ _n_ a _nn_ b _req_ + _rc_ 2 _t_ 1 _tu_ 2 _ni_ nx _nx_ ? _nxip_ ?\n"
                 "_bxpmon::n_ _n_ a _nn_ b _req_ + _rc_ 17 _t_ 1 _tu_ 2 _ni_ n1 _nx_ n1 _nxip_ 10.0.0.1\n"
                 "_bxpmon::n_ _n_ a _nn_ b _req_ + _rc_ 0 _t_ 1 _tu_ 2 _did_ 1 _nlc_ 1\n");
  daemon->answer("bxpmon n + n2",
                 "_bxpmon::n_ _n_ a _nn_ b _req_ + _rc_ 0 _t_ 1 _tu_ 2 _c_ 1\n"
                 "_bxpmon::n_ _n_ a _nn_ b _req_ + _rc_ 0 _t_ 1 _tu_ 2 _ni_ n2 _nx_ n2 _nxip_ 10.0.0.2\n"
                 "_bxpmon::n_ _n_ a _nn_ b _req_ + _rc_ 0 _t_ 1 _tu_ 2 _did_ 1 _nlc_ 2\n");
  daemon->answer("bxpmon is",
                 kIs + "_subresponse_ end\n" +
                   "_bxpmon::rpc-failure_ _n_ 10.0.0.1 _nn_ alpha _fn_ 10.0.0.2 _fnn_ n2 _req_ bxpmon is _rc_ 233 "
                   "_t_ 1 _tu_ 2\n_subresponse_ end\n");
  daemon->answer("bxpmon v", "_bxpmon::rpc-failure_ _n_ 10.0.0.1 _nn_ alpha _req_ bxpmon v _rc_ 668 _t_ 1 _tu_ 2\n");
  Outcome r = run("nlist add n1 nx n1\nnlist add n2\nio_s\nver\n");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.out,
            "bxpmon node a name b nlist add\ninitial status 0\nname count 3\ntimestamp          1/2\n"
            "node name n1, OK (name used: n1, IP address 10.0.0.1)\n"
            "node name nx, status 2\n    unrecognized node name (ignored)\n"
            "node name n1, status 17 (name used: n1, IP address 10.0.0.1)\n"
            "    node name is already in the node list (ignored)\n"
            "final status 0\nnode names processed 1\ncurrent node list count 1\n"
            "bxpmon node a name b nlist add\ninitial status 0\nname count 1\ntimestamp          1/2\n"
            "node name n2, OK (name used: n2, IP address 10.0.0.2)\n"
            "final status 0\nnode names processed 1\ncurrent node list count 2\n" +
              kIsReadable +
              "\nbxpmon node 10.0.0.1 name alpha:\n  from node 10.0.0.2 from name n2: failure status 233 timestamp 1/2\n"
            "  node failed (or never started)\n"
            "bxpmon node 10.0.0.1 name alpha: failure status 668 timestamp 1/2\n  lost quorum\n");
  r = run("nlist add n1 nx n1\nnlist add n2\nio_s\nver\n", 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "_nlist_ _n_ a _nn_ b _req_ add _rc_ 2 _t_ 1 _tu_ 2 _ni_ nx _nx_ ? _nxip_ ?\n")) << r.out;
  EXPECT_TRUE(has(r.out, "_nlist_ _n_ a _nn_ b _req_ add _rc_ 0 _t_ 1 _tu_ 2 _did_ 1 _nlc_ 2\n")) << r.out;
  EXPECT_TRUE(has(r.out, "_wc_ 6 _dir_ 7 _iu_ 8\n_failed_ _n_ 10.0.0.1 _nn_ alpha _fn_ 10.0.0.2 _fnn_ n2 _rc_ 233 "
                         "_t_ 1 _tu_ 2\n_failed_ _n_ 10.0.0.1 _nn_ alpha _rc_ 668 _t_ 1 _tu_ 2\n"))
    << r.out;

  // Without a list, one answer and no end line per node: a sub-response
  // end where the answer should end is refused.
  r = run("io_s\n");
  EXPECT_EQ(r.status, 111) << r.out;
  EXPECT_TRUE(has(r.err, "Unexpected bxpmon response from file system daemon.\n")) << r.err;
  // A failure report while the list is empty ends the run (32767 % 256).
  daemon->answer("bxpmon reset",
                 "_bxpmon::rpc-failure_ _n_ a _nn_ b _fn_ c _fnn_ d _req_ bxpmon reset _rc_ 78 _t_ 1 _tu_ 2\n");
  r = run("reset\nver\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(daemon->requests().back(), "bxpmon reset");
  // Lost quorum is not an error.
  r = run("ver\nreset\n");
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(has(r.out, "  lost quorum\n")) << r.out;
}

// Each wrong request ends the run before anything is sent for it, with
// its message and status.
TEST_F(BxpmonClientTest, WrongRequestsEndTheRunWithTheirStatus)
{
  struct Case
  {
    const char *input;
    int status;
    const char *message;
  };
  const Case cases[] = {
    {"", 3, "The bxpmon command file is empty.\n"},
    {"# only a comment\n   \n", 3, "The bxpmon command file is empty.\n"},
    {"bogus 1\n", 4, "Unknown bxpmon command 'bogus 1'.\n"},
    {"rhist on extra\n", 4, "Wrong number of operands for bxpmon command 'rhist on extra'.\n"},
    {"rhist\n", 4, "Wrong number of operands for bxpmon command 'rhist'.\n"},
    {"rhist maybe\n", 4, "Malformed bxpmon command 'rhist maybe'.\n"},
    {"rhist nr 1_2\n", 4, "Malformed bxpmon command 'rhist nr 1_2'.\n"},
    {"rhist nr 1 2 3\n", 4, "Wrong number of operands"},
    {"reset all\n", 4, "Wrong number of operands for bxpmon command 'reset all'.\n"},
    {"nlist add\n", 4, "Wrong number of operands for bxpmon command 'nlist add'.\n"},
    {"nlist s n1\n", 4, "Wrong number of operands for bxpmon command 'nlist s n1'.\n"},
    {"test_test maxBuffer 2\n", 4, "Wrong number of operands"},
    {"once\n", 6, "'once' directive requires a command to follow.\n"},
    {"once   \n", 6, "'once' directive requires a command to follow.\n"},
    {"onceio_s\n", 6, "'once' directive requires a command to follow.\n"},
    {"source\n", 6, "'source' command requires a file name.\n"},
    {"sourcex\n", 6, "'source' command requires a file name.\n"},
    {"source /nonexistent/file\n", 6, "Cannot open 'source' file '/nonexistent/file' for reading.\n"},
    {"source /etc/passwd extra\n", 6, "Cannot open 'source' file '/etc/passwd extra' for reading.\n"},
  };
  for (const Case &k : cases)
  {
    Outcome r = run(k.input);
    EXPECT_EQ(r.status, k.status) << k.input << r.err;
    EXPECT_TRUE(has(r.err, k.message)) << k.input << r.err;
    EXPECT_EQ(r.out, "") << k.input;
  }
  EXPECT_EQ(daemon->requests(), std::vector<std::string>(sizeof cases / sizeof cases[0], "bxpmon w"));

  // Not root: refused before anything else, even with the wrong number of
  // arguments.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"0", "0", "1", "0", "0", "5", sock()}, std::vector<std::string>{"x"}})
  {
    Outcome r = run("io_s\n", args, 65534);
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.err, "Permission failure.  The command requires root authority to execute.\n");
  }
  Outcome r = run("io_s\n", {"0", "0", "1"});
  EXPECT_EQ(r.status, 111);
  EXPECT_EQ(r.err, "");
  r = run("io_s\n", {"0", "0", "1", "0", "0", "-5", sock()});
  EXPECT_EQ(r.status, 111);
  EXPECT_TRUE(has(r.err, "argument 6 ('-5')")) << r.err;
  EXPECT_EQ(daemon->connections(), int(sizeof cases / sizeof cases[0]));
}

// Passes: a repeat count replays the list; "once" requests go in the first
// pass only, and a list of nothing else ends after it.
TEST_F(BxpmonClientTest, PassesReplayTheRequestsButOnceRequestsGoOnce)
{
  daemon->answer("bxpmon is", kIs);
  daemon->answer("bxpmon v", "_bxpmon::v_ _n_ a _nn_ b _v_ 1 _lv_ 0 _vt_ 0\n");
  std::ofstream(dir + "/cmds") << "once io_s\n";
  auto count = [&](const std::string &what) {
    int n = 0;
    for (const std::string &l : daemon->requests())
      n += l == what;
    return n;
  };
  Outcome r = run("source " + dir + "/cmds\n", 0, 3);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count("bxpmon is"), 1);
  EXPECT_TRUE(has(r.err, "All commands were prefixed by 'once'. Nothing left to do. Exiting.\n")) << r.err;

  // A sourced file under "once" makes each of its requests a once request;
  // the others are sent in every pass.
  std::ofstream(dir + "/cmds") << "io_s\nio_s\n";
  r = run("once source " + dir + "/cmds\nver\n", 0, 3);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count("bxpmon is"), 3);
  EXPECT_EQ(count("bxpmon v"), 3);

  // One pass of three requests; a negative count runs none.
  r = run("ver\nio_s\nver\n", 0, 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count("bxpmon v"), 5);
  EXPECT_EQ(count("bxpmon is"), 4);
  r = run("ver\n", 0, -1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count("bxpmon v"), 5);

  // Prompt mode shows the prompt and what each file gave.
  std::ofstream(dir + "/cmds") << "ver\n";
  r = run("source " + dir + "/cmds\n", {"0", "0", "1", "0", "1", "60", sock()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "\nbxpmon> (" + dir + "/cmds): ver\n")) << r.err;
  EXPECT_TRUE(has(r.err, "(leaving " + dir + "/cmds)\n")) << r.err;
}

// What the daemon sends is checked: a line too long, error lines, silence
// and a hello that is not one end the run; a hello naming another socket
// moves the client there.
TEST_F(BxpmonClientTest, TheDaemonsLinesAreChecked)
{
  const std::string head = "_bxpmon::is_ _n_ a _nn_ b _rc_ 0 _t_ 1 _tu_ 2 _br_ 3 _bw_ 4 _oc_ 5 _cc_ 6 _rdc_ 7 "
                           "_wc_ 8 _dir_ 9 _iu_ 10 ";
  // 51198 characters are a line; 51199 are not.
  daemon->answer("bxpmon is", head + std::string(51198 - head.size(), 'y') + "\n");
  Outcome r = run("io_s\n", 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "_iu_ 10\n")) << r.out.substr(0, 200);
  daemon->answer("bxpmon is", head + std::string(51199 - head.size(), 'y') + "\n");
  r = run("io_s\n", 1);
  EXPECT_EQ(r.status, 111);
  EXPECT_EQ(r.err, "Unexpected message from file system daemon.\n");

  struct Case
  {
    std::string bytes;
    int status;
    const char *message;
  };
  const Case cases[] = {
    {"_response_ begin bxpmon is\n_error_ 'bad-command'\n_response_ end\n", 111,
     "Unexpected bxpmon response from file system daemon.\n"},
    {"_response_ begin bxpmon is\n_event_ exception _x_ 1\n", 111,
     "Unexpected bxpmon response from file system daemon.\n"},
    {"_response_ begin bxpmon is\n_bxpmon::is_ _n_ a _nn_ b _rc_ 0\n_response_ end\n", 111,
     "Unexpected bxpmon response from file system daemon.\n"},
    {"_response_ begin bxpmon is\n_bxpmon::zz_ _n_ a\n_response_ end\n", 111,
     "Unexpected bxpmon response from file system daemon.\n"},
    {"_response_ begin get\n", 111, "Unexpected bxpmon response from file system daemon.\n"},
    {"_response_ begin bxpmon is\n", 255, "Lost connection to file system daemon.\n"},
    {"", 255, "Lost connection to file system daemon.\n"},
  };
  for (const Case &k : cases)
  {
    daemon->raw("bxpmon is", k.bytes);
    // A time-out of 1 s: some of them wait for an answer that never comes.
    r = run("io_s\nver\n", {"0", "0", "1", "0", "0", "1", sock()});
    EXPECT_EQ(r.status, k.status) << k.bytes;
    EXPECT_EQ(r.err, k.message) << k.bytes;
    EXPECT_NE(daemon->requests().back(), "bxpmon v");
  }

  // The hello's second line must be its answer (-111 % 256), the third
  // its end.
  daemon->raw("bxpmon w", "_response_ begin bxpmon w\n_bxpmon::v_ _n_ a\n_response_ end\n");
  r = run("io_s\n");
  EXPECT_EQ(r.status, 145);
  EXPECT_EQ(r.err, "Unexpected message from file system daemon.\n");
  daemon->raw("bxpmon w", "_response_ begin bxpmon w\n_bxpmon::w_ _n_ a _nn_ b\n_response_ end\n");
  EXPECT_EQ(run("io_s\n").status, 111);
  daemon->raw("bxpmon w", "");
  r = run("io_s\n", {"0", "0", "1", "0", "0", "1", sock()});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Could not establish connection to file system daemon.\n");

  // A hello that names another socket: the requests go there.
  FakeMonDaemon other(dir + "/other");
  other.answer("bxpmon is", kIs);
  daemon->hello(dir + "/other");
  r = run("io_s\n", 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "_io_s_ _n_ 10.0.0.1 ")) << r.out;
  EXPECT_EQ(other.requests(), std::vector<std::string>{"bxpmon is"});

  // No daemon at all.
  r = run("io_s\n", {"0", "0", "1", "1", "0", "1", dir + "/none"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "Could not connect to file system daemon\nError code 2 from 'connect'.\n")) << r.err;
}

}  // namespace
