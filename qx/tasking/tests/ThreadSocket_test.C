// Socket I/O of daemon threads over loopback connections (127.0.0.1 only),
// and through the socket seam where a test needs a send result the host
// would not give on demand.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/tasking/Thread.h"
#include "qx/tasking/ThreadSocket.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

sockaddr_in loopback(uint16_t port)
{
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t boundPort(int fd)
{
  sockaddr_in a = {};
  socklen_t len = sizeof(a);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
  return ntohs(a.sin_port);
}

bool nonBlockingAndCloseOnExec(int fd)
{
  return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// A TCP connection over 127.0.0.1, both ends made by the operations under
// test: the client by Thread::socket and Thread::connect, the server end by
// Thread::coAccept.  A small receive buffer makes a peer that stops reading
// fill up quickly.
class LoopbackConnection : public testing::Test
{
 protected:
  void SetUp() override
  {
    listenFd = Thread::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listenFd, 0);
    EXPECT_TRUE(nonBlockingAndCloseOnExec(listenFd));
    int small = 4096;
    ASSERT_EQ(setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listenFd, 1), 0);

    client = Thread::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    sockaddr_in to = loopback(boundPort(listenFd));
    ASSERT_EQ(Thread::connect(client, reinterpret_cast<sockaddr *>(&to), sizeof(to), 1, nullptr),
              E_OK);

    sockaddr_in from = {};
    socklen_t fromLen = sizeof(from);
    server = Thread::coAccept(listenFd, reinterpret_cast<sockaddr *>(&from), &fromLen);
    ASSERT_GE(server, 0);
    EXPECT_TRUE(nonBlockingAndCloseOnExec(server));
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  }

  void TearDown() override
  {
    for (int fd : {client, server, listenFd})
      if (fd >= 0)
        close(fd);
    TriggerPoint::arm("resetOnSocketWrite", -1);
  }

  // Everything the server end has received so far.
  std::string drainServer()
  {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(server, buf, sizeof(buf), 0)) > 0)
      got.append(buf, size_t(n));
    return got;
  }

  int listenFd = -1;
  int client = -1;
  int server = -1;
};

TEST_F(LoopbackConnection, ReadReturnsWhatArrivedWhenThePeerCloses)
{
  std::string sent(40, 'x');
  ASSERT_EQ(send(server, sent.data(), sent.size(), 0), 40);
  close(server);
  server = -1;

  char buf[100];
  Errno err = -1;
  EXPECT_EQ(Thread::read(client, buf, sizeof(buf), nullptr, &err), 40);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(std::string(buf, 40), sent);
}

TEST_F(LoopbackConnection, ReadFromASilentPeerTimesOut)
{
  char buf[100];
  Errno err = 0;
  HiResTime timeout(1, 0);
  EXPECT_EQ(Thread::read(client, buf, sizeof(buf), &timeout, &err), -1);
  EXPECT_EQ(err, E_TIMEDOUT);
}

TEST_F(LoopbackConnection, WriteToAPeerThatStopsReadingTimesOut)
{
  // Far more than both small buffers hold.
  std::vector<char> data(8 << 20, 'y');
  HiResTime timeout(1, 0);
  Errno err = 0;
  EXPECT_EQ(Thread::write(client, data.data(), int(data.size()), nullptr, &timeout, &err), -1);
  EXPECT_EQ(err, E_TIMEDOUT);
}

TEST_F(LoopbackConnection, ArmedResetTriggerFailsTheNextWriteAfterItsDataWentOut)
{
  TriggerPoint::arm("resetOnSocketWrite", 1);
  Errno err = 0;
  EXPECT_EQ(Thread::write(client, "0123456789", 10, nullptr, nullptr, &err), -1);
  EXPECT_EQ(err, E_CONNRESET);
  // The point went off once: the next write goes through.
  EXPECT_EQ(Thread::write(client, "abc", 3, nullptr, nullptr, &err), 3);
  EXPECT_EQ(err, E_OK);

  TriggerPoint::arm("resetOnSocketWrite", 1);
  char piece[] = "def";
  iovec iov[1] = {{piece, 3}};
  EXPECT_EQ(Thread::writev(client, iov, 1, nullptr, nullptr), E_CONNRESET);
  EXPECT_EQ(Thread::writev(client, iov, 1, nullptr, nullptr), E_OK);

  // Every byte reached the peer, the "reset" ones included.
  close(client);
  client = -1;
  HiResTime timeout(5, 0);
  char buf[32];
  Errno rerr = -1;
  EXPECT_EQ(Thread::read(server, buf, sizeof(buf), &timeout, &rerr), 19);
  EXPECT_EQ(rerr, E_OK);
  EXPECT_EQ(std::string(buf, 19), "0123456789abcdefdef");
}

TEST(ThreadSocket, ConnectToARefusedPortGives233AndPrintsNothing)
{
  // A bound socket that does not listen reserves a port nobody accepts on.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  sockaddr_in to = loopback(boundPort(holder));

  for (HiResTime *timeoutP : {static_cast<HiResTime *>(nullptr), const_cast<HiResTime *>(HiResTime::neverP)})
  {
    int fd = Thread::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Thread::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to), 1, timeoutP),
              E_POLL_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    close(fd);
  }
  close(holder);
}

// ---- Through the seam

// Send results in order: n > 0 takes up to n bytes, a negative value fails
// with that host errno; past the end every send takes everything.
std::vector<long> sendScript;
size_t sendCalls;
std::string wire;
std::vector<std::vector<iovec>> sendmsgPieces;

long nextResult(size_t len)
{
  long r = sendCalls < sendScript.size() ? sendScript[sendCalls] : long(len);
  sendCalls++;
  if (r < 0)
  {
    errno = int(-r);
    return -1;
  }
  return r < long(len) ? r : long(len);
}

ssize_t scriptedSend(int, const void *buf, size_t len, int)
{
  long r = nextResult(len);
  if (r > 0)
    wire.append(static_cast<const char *>(buf), size_t(r));
  return r;
}

ssize_t scriptedSendmsg(int, const msghdr *msgP, int)
{
  sendmsgPieces.emplace_back(msgP->msg_iov, msgP->msg_iov + msgP->msg_iovlen);
  size_t total = 0;
  for (size_t i = 0; i < msgP->msg_iovlen; i++)
    total += msgP->msg_iov[i].iov_len;
  long r = nextResult(total);
  size_t left = r > 0 ? size_t(r) : 0;
  for (size_t i = 0; i < msgP->msg_iovlen && left > 0; i++)
  {
    size_t n = std::min(left, msgP->msg_iov[i].iov_len);
    wire.append(static_cast<const char *>(msgP->msg_iov[i].iov_base), n);
    left -= n;
  }
  return r;
}

int unreachableConnect(int, const sockaddr *, socklen_t)
{
  errno = ENETUNREACH;
  return -1;
}

class ThreadSocketSeam : public testing::Test
{
 protected:
  void SetUp() override
  {
    saved = threadSocketPlatform;
    savedMax = maxSockWriteRetries;
    threadSocketPlatform.send = scriptedSend;
    threadSocketPlatform.sendmsg = scriptedSendmsg;
    sendScript.clear();
    sendCalls = 0;
    wire.clear();
    sendmsgPieces.clear();
  }
  void TearDown() override
  {
    threadSocketPlatform = saved;
    maxSockWriteRetries = savedMax;
  }

  ThreadSocketPlatform saved;
  int32_t savedMax;
};

TEST_F(ThreadSocketSeam, WritevResumesMidPieceWithoutChangingTheCallersArray)
{
  char a[] = "aaaa", b[] = "bbbbbb", c[] = "cccccccc";
  iovec iov[3] = {{a, 4}, {b, 6}, {c, 8}};
  iovec copy[3];
  memcpy(copy, iov, sizeof(iov));

  // The first send takes the first two pieces and half of the third.
  sendScript = {14};
  EXPECT_EQ(Thread::writev(3, iov, 3, nullptr, nullptr), E_OK);
  EXPECT_EQ(wire, "aaaabbbbbbcccccccc");
  EXPECT_EQ(memcmp(copy, iov, sizeof(iov)), 0);
  ASSERT_EQ(sendmsgPieces.size(), 2u);
  ASSERT_EQ(sendmsgPieces[1].size(), 1u);
  EXPECT_EQ(sendmsgPieces[1][0].iov_base, c + 4);
  EXPECT_EQ(sendmsgPieces[1][0].iov_len, 4u);
}

TEST_F(ThreadSocketSeam, WritevCopiesAtMostElevenPiecesToResumeMidPiece)
{
  char data[] = "abcdefghijklmnopqrstuvwxyz";
  iovec iov[13];
  for (int i = 0; i < 13; i++)
    iov[i] = {data + 2 * i, 2};
  // Half of the first piece: thirteen pieces would be left.
  sendScript = {1};
  EXPECT_DEATH((void)Thread::writev(3, iov, 13, nullptr, nullptr), "msg.msg_iovlen <= MAX_QXC_IOVCOUNT");
  // Half of the third: eleven are left, which fit.
  sendScript = {5};
  EXPECT_EQ(Thread::writev(3, iov, 13, nullptr, nullptr), E_OK);
  EXPECT_EQ(wire, data);
}

TEST_F(ThreadSocketSeam, WritevSkipsEmptyPiecesAndSendsNothingForAnEmptyMessage)
{
  char a[] = "aa", b[] = "bb";
  iovec iov[4] = {{a, 0}, {a, 2}, {b, 0}, {b, 2}};
  sendScript = {2};
  EXPECT_EQ(Thread::writev(3, iov, 4, nullptr, nullptr), E_OK);
  EXPECT_EQ(wire, "aabb");

  sendmsgPieces.clear();
  iovec empty[2] = {{a, 0}, {b, 0}};
  EXPECT_EQ(Thread::writev(3, empty, 2, nullptr, nullptr), E_OK);
  EXPECT_TRUE(sendmsgPieces.empty());
}

TEST_F(ThreadSocketSeam, BufferShortageRetriesAreBoundedAndCountedSinceTheLastProgress)
{
  maxSockWriteRetries = 3;
  struct Case
  {
    std::vector<long> script;
    int result;      // of write
    Errno err;
    int retries;     // the caller's counter
    std::string sent;
  } cases[] = {
    // Three pauses are allowed in a row; progress starts the count anew.
    {{-ENOBUFS, -ENOMEM, -ENOBUFS, 4, -ENOBUFS, -ENOBUFS, -ENOBUFS}, 10, E_OK, 6, "0123456789"},
    {{-ENOBUFS, -ENOBUFS, -ENOBUFS, -ENOBUFS}, -1, E_NOBUFS, 3, ""},
    {{-ENOMEM, -ENOMEM, -ENOMEM, -ENOMEM}, -1, E_NOMEM, 3, ""},
    // Interruptions repeat the send; another error ends the write.
    {{-EINTR, 2, -EINTR}, 10, E_OK, 0, "0123456789"},
    {{3, -EPIPE}, -1, KovaErrno(EPIPE), 0, "012"},
    // A send of nothing is a reset connection.
    {{5, 0}, -1, E_CONNRESET, 0, "01234"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "case with " << c.script.size() << " sends, result " << c.result);
    sendScript = c.script;
    sendCalls = 0;
    wire.clear();
    int retries = 0;
    Errno err = -1;
    EXPECT_EQ(Thread::write(3, "0123456789", 10, &retries, nullptr, &err), c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(retries, c.retries);
    EXPECT_EQ(wire, c.sent);
  }

  // writev pauses the same way.
  sendScript = {-ENOBUFS, -ENOBUFS, -ENOBUFS, -ENOBUFS};
  sendCalls = 0;
  char p[] = "pp";
  iovec iov[1] = {{p, 2}};
  int retries = 0;
  EXPECT_EQ(Thread::writev(3, iov, 1, &retries, nullptr), E_NOBUFS);
  EXPECT_EQ(retries, 3);
}

TEST_F(ThreadSocketSeam, ConnectFailureIsPrintedWithTheHostsErrorText)
{
  threadSocketPlatform.connect = unreachableConnect;
  sockaddr_in to = loopback(1);
  testing::internal::CaptureStderr();
  Errno err = Thread::connect(3, reinterpret_cast<sockaddr *>(&to), sizeof(to), 1, nullptr);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, KovaErrno(ENETUNREACH));
  // The internal number differs from the host's: the text must be the
  // host's text for the host's number.
  ASSERT_NE(err, ENETUNREACH);
  std::string expected = std::string("Connect failed to 127.0.0.1: ") + strerror(ENETUNREACH) + "\n";
  EXPECT_NE(printed.find(expected), std::string::npos) << printed;

  testing::internal::CaptureStderr();
  EXPECT_EQ(Thread::connect(3, reinterpret_cast<sockaddr *>(&to), sizeof(to), 0, nullptr), err);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ThreadSocket, Swap64ReversesTheBytes)
{
  EXPECT_EQ(_asm_swap64(0x0102030405060708ull), 0x0807060504030201ull);
}

}  // namespace
