// The stand-alone repository server in a node: its start and the status
// of its launching command, the PID file, a repository read by the
// protocol's own client, the handshake's refusals, its command line's
// refusals, and its stop on SIGTERM.  The test's clients are sockets of
// the node's network, made by a thread of this process that joins it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qx/admin/sdrProto.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestNode.h"

namespace {

const char kHeader[] = "%%9999%%:00_VERSION_LINE::::7:cfg::localhost::";
const int kPort = 1192;

class BxsdrservTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(node.start());
    node.writeVar("gen/bxsdrfs", std::string(kHeader) + "\nline two\n");
    node.writeVar("gen/brixNodeData", "a:b:c:d:e:f:g:localhost:i\n");
    sdrIoTimeoutMs = 20000;
  }
  void TearDown() override
  {
    int pid = serverPid();
    if (pid > 0)
      node.signalProcess(pid, SIGKILL);
  }
  RunResult start(const std::string &args = "1192 5 4 /var/brix/sdr.log")
  {
    return node.exec(TestNode::bin("bxsdrserv") + " " + args);
  }
  int serverPid() { return atoi(node.readVar("gen/bxsdrservPid").c_str()); }
  // A TCP socket of the node's network.
  int nodeSocket()
  {
    int sock = -1;
    std::string net = "/proc/" + std::to_string(node.holderPid()) + "/ns/net";
    std::thread t([&] {
      int fd = open(net.c_str(), O_RDONLY);
      if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0)
        sock = socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0)
        close(fd);
    });
    t.join();
    return sock;
  }
  // A socket of the node connected to the server, -1 when it is not.
  int connectToServer()
  {
    int sock = nodeSocket();
    EXPECT_GE(sock, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(kPort);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock >= 0 && connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0)
    {
      close(sock);
      return -1;
    }
    return sock;
  }
  static bool sendWords(int sock, const std::vector<uint32_t> &words)
  {
    std::string bytes;
    for (uint32_t w : words)
    {
      char b[4];
      StoreBe32(b, w);
      bytes.append(b, 4);
    }
    return fullSend(sock, bytes.data(), bytes.size()) == 0;
  }
  // The answer word of a handshake reply on sock, -1 when none came.
  static int replyAnswer(int sock)
  {
    unsigned char reply[20];
    if (fullRecv(sock, reply, sizeof reply) != 0 || LoadBe32(reply) != CONN_MAGIC || LoadBe32(reply + 8) != 902)
      return -1;
    return static_cast<int>(LoadBe32(reply + 4));
  }
  // The server's answer to a connect message of raw bytes: the answer
  // word of its reply, -1 when none came.
  int handshakeAnswer(const std::vector<uint32_t> &words)
  {
    int sock = connectToServer();
    int answer = sock >= 0 && sendWords(sock, words) ? replyAnswer(sock) : -1;
    if (sock >= 0)
      close(sock);
    return answer;
  }

  TestNode node{"bxsdrserv"};
};

TEST_F(BxsdrservTest, ServesARepositoryReadAndStopsOnSigterm)
{
  RunResult r = start();
  ASSERT_EQ(r.rc, 128) << r.out;
  int pid = serverPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(node.exec("kill -0 " + std::to_string(pid)).rc, 0);

  // The node's client: the handshake of a repository client, then the
  // object, then object and file for a generation it does not have.
  int sock = nodeSocket();
  ASSERT_GE(sock, 0);
  ASSERT_EQ(connectServer(sock, "127.0.0.1", kPort, 20000), 0) << errno << node.readVar("sdr.log");
  uint16_t type = 0;
  char *data = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(sendRpc(sock, SDR_GET_OBJ_SDR, "\0\0\0\0", 4, &type, &data, &len), 0);
  EXPECT_EQ(type, SDR_REPLY_GET_OBJ_SDR);
  std::string reply(data != nullptr ? data : "", len);
  free(data);
  close(sock);
  EXPECT_EQ(reply, std::string("0:7:cfg:::") + '\0' + kHeader + "\nline two\n" + '\0');

  // A second server on the port fails with "address in use", and leaves
  // the first one's PID file alone.
  r = start("1192 5 4 /var/brix/sdr2.log");
  EXPECT_EQ(r.rc, 145) << r.out;
  EXPECT_NE(node.readVar("sdr2.log").find("bxsdrserv: Fatal error: socket bind failed"), std::string::npos);
  EXPECT_EQ(serverPid(), pid);

  ASSERT_TRUE(node.signalProcess(pid, SIGTERM));
  EXPECT_TRUE(eventually([&] { return node.readVar("gen/bxsdrservPid").empty() && kill(pid, 0) != 0; }));
  EXPECT_EQ(access(node.varPath("gen/bxsdrservPid").c_str(), F_OK), -1);
  EXPECT_EQ(handshakeAnswer({CONN_MAGIC, 0, 0, 902, 901, 12, 0, 7, 0, 1}), -1);
}

TEST_F(BxsdrservTest, HandshakesThatAreNotARepositoryClientsAreRefused)
{
  ASSERT_EQ(start().rc, 128);
  struct Case
  {
    const char *what;
    std::vector<uint32_t> words;
    int answer;
  };
  const Case cases[] = {
      {"a repository client", {CONN_MAGIC, 0, 0, 902, 901, 12, 0, 7, 0, 1}, 0},
      {"another kind of client", {CONN_MAGIC, 0, 0, 902, 901, 12, 0, 7, 0, 2}, 18},
      {"no attachment", {CONN_MAGIC, 0, 0, 902, 901, 0, 0}, 18},
      {"another attachment, then the kind", {CONN_MAGIC, 0, 0, 902, 901, 12, 0, 5, 12, 9, 7, 0, 1}, 0},
      {"a bad magic", {0x12345678, 0, 0, 902, 901, 12, 0, 7, 0, 1}, 1},
      {"a block over 16 MiB", {CONN_MAGIC, 0, 0, 902, 901, 0x1000001, 0}, 1},
      {"a block too short for its head", {CONN_MAGIC, 0, 0, 902, 901, 4, 0, 7}, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(handshakeAnswer(c.words), c.answer) << c.what;
  // The refusals were logged and the server goes on.
  std::string log = node.readVar("sdr.log");
  EXPECT_NE(log.find("bxsdrserv: Invalid message format"), std::string::npos) << log;
  EXPECT_EQ(handshakeAnswer(cases[0].words), 0);
}

TEST_F(BxsdrservTest, BadCommandLinesAndRepositoriesAreRefused)
{
  struct Case
  {
    std::string args;
    int rc;
    const char *message;
  };
  const Case cases[] = {
      {"65536 5 4 /var/brix/l", 22, "bxsdrserv: Invalid port number: 65536"},
      {"1192x 5 4 /var/brix/l", 22, "bxsdrserv: Invalid port number: 1192x"},
      {"0 5 4 /var/brix/l", 22, "bxsdrserv: Invalid port number: 0"},
      {"1192 0 4 /var/brix/l", 22, "bxsdrserv: Invalid timeout: 0"},
      {"1192 5 0 /var/brix/l", 22, "bxsdrserv: Invalid worker thread limit: 0"},
      {"1192 5 4", 22, "Usage: bxsdrserv <serverPort> <connTimeout> <maxThreads> <logFile>"},
  };
  for (const Case &c : cases)
  {
    RunResult r = start(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find("Usage: bxsdrserv"), std::string::npos) << r.out;
  }
  // A repository file it cannot read: the core's code (138) is the
  // launching command's status, and no PID file is left.
  node.exec("rm /var/brix/gen/bxsdrfs");
  RunResult r = start();
  EXPECT_EQ(r.rc, 138) << r.out;
  // It fails before its log is open: the message is the launcher's.
  EXPECT_NE(r.out.find("bxsdrserv: Fatal error: initialization failed"), std::string::npos) << r.out;
  EXPECT_EQ(access(node.varPath("gen/bxsdrservPid").c_str(), F_OK), -1);
}

// A server that ends before it reports: the launching command ends with
// 147.  The repository "file" is a FIFO, whose open holds the server
// until it is killed.
TEST_F(BxsdrservTest, ALauncherWhoseServerEndsUnreportedEndsWith147)
{
  node.exec("rm /var/brix/gen/bxsdrfs");
  ASSERT_EQ(node.exec("mkfifo /var/brix/gen/bxsdrfs").rc, 0);
  node.execArgv({"sh", "-c",
                 "(" + TestNode::bin("bxsdrserv") + " 1192 5 4 /var/brix/sdr.log; echo $? > /var/brix/rc) >/dev/null 2>&1 &"});
  // The server: the one in a session of its own.
  int server = 0;
  ASSERT_TRUE(eventually([&] {
    std::string ps = node.exec("ps -e -o pid=,sid=,comm=").out;
    std::istringstream in(ps);
    int pid, sid;
    std::string comm;
    while (in >> pid >> sid >> comm)
      if (comm == "bxsdrserv" && pid == sid)
        server = pid;
    return server > 0;
  }));
  EXPECT_TRUE(node.readVar("rc").empty());
  ASSERT_TRUE(node.signalProcess(server, SIGKILL));
  EXPECT_TRUE(eventually([&] { return node.readVar("rc") == "147\n"; })) << node.readVar("rc");
  EXPECT_EQ(access(node.varPath("gen/bxsdrservPid").c_str(), F_OK), -1);
}

// With a worker limit of 1, a second connection waits in the queue while
// the worker serves the first, and is served once that one is done.
TEST_F(BxsdrservTest, ASecondConnectionWaitsForTheOnlyWorker)
{
  ASSERT_EQ(start("1192 60 1 /var/brix/sdr.log").rc, 128);
  const std::vector<uint32_t> client = {CONN_MAGIC, 0, 0, 902, 901, 12, 0, 7, 0, 1};
  const std::vector<uint32_t> getObj = {0, uint32_t(SDR_GET_OBJ) << 16};
  int a = connectToServer();
  ASSERT_GE(a, 0);
  ASSERT_TRUE(sendWords(a, client));
  ASSERT_EQ(replyAnswer(a), 0);
  // The worker now waits for a's request; b's handshake and request wait
  // with it: no reply comes while a holds the worker.
  int b = connectToServer();
  ASSERT_GE(b, 0);
  ASSERT_TRUE(sendWords(b, client));
  ASSERT_TRUE(sendWords(b, getObj));
  struct pollfd p = {b, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 500), 0);
  ASSERT_TRUE(sendWords(a, getObj));
  for (int sock : {a, b})
  {
    if (sock == b)
    {
      EXPECT_EQ(replyAnswer(b), 0);
    }
    rpchdr h;
    ASSERT_EQ(recvRpcHdr(sock, &h), 0);
    EXPECT_EQ(h.type, SDR_REPLY_GET_OBJ);
    std::string obj(h.len, '\0');
    ASSERT_EQ(fullRecv(sock, obj.data(), obj.size()), 0);
    EXPECT_EQ(obj, std::string("0:7:cfg:::") + '\0');
    close(sock);
  }
}

}  // namespace
