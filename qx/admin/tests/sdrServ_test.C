// The repository server's core over socket pairs: the start's checks of the
// repository file, every request type, stale commits, the error texts and
// the client's handshake; and the daemon's server object.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qx/admin/SdrServer.h"
#include "qx/admin/sdrServ.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

std::string gPrinted;
int capturePrint(const char *format, ...)
{
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  gPrinted += buf;
  return 0;
}

struct Reply
{
  int rc = -1;
  uint16_t type = 0;
  std::string data;
  uint32_t code() const { return data.size() >= 4 ? LoadBe32(data.data()) : 0xFFFFFFFFu; }
};

class SdrServTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/sdrservXXXXXX";
    dir = mkdtemp(tmpl);
    sdrfs = dir + "/bxsdrfs";
    nodeData = dir + "/brixNodeData";
    sdrfsPath = sdrfs.c_str();
    nodeDataPath = nodeData.c_str();
    writeFile(nodeData, "a:b:c:d:e:f:g:localhost:i\n");
    gPrinted.clear();
    sdrIoTimeoutMs = 5000;
  }
  void TearDown() override
  {
    termSdrServ();
    system(("rm -rf " + dir).c_str());
  }
  static void writeFile(const std::string &path, const std::string &text)
  {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  int start(const std::string &header, const std::string &body = "line two\n")
  {
    writeFile(sdrfs, header + "\n" + body);
    return initSdrServ(nullptr, nullptr, capturePrint, 1191, 1000);
  }
  // One request through handleRpcReq on a socket pair.
  static Reply request(uint16_t type, const std::string &data, bool sendData = true)
  {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread server([&] { handleRpcReq(sv[1]); close(sv[1]); });
    Reply r;
    char *replyData = nullptr;
    uint32_t len = 0;
    if (sendData)
      r.rc = sendRpc(sv[0], type, data.data(), static_cast<uint32_t>(data.size()), &r.type, &replyData, &len);
    else
    {
      rpchdr h = {static_cast<uint32_t>(data.size()), type, 0};
      sendRpcHdr(sv[0], &h);
      shutdown(sv[0], SHUT_WR);
      rpchdr rh;
      r.rc = recvRpcHdr(sv[0], &rh);
      r.type = rh.type;
      if (r.rc == 0 && rh.len > 0)
      {
        replyData = static_cast<char *>(malloc(rh.len));
        fullRecv(sv[0], replyData, rh.len);
        len = rh.len;
      }
    }
    if (replyData != nullptr)
      r.data.assign(replyData, len);
    free(replyData);
    server.join();
    close(sv[0]);
    return r;
  }
  static std::string genWord(uint32_t gen)
  {
    char w[4];
    StoreBe32(w, gen);
    return std::string(w, 4);
  }

  std::string dir, sdrfs, nodeData;
};

const char kHeader[] = "%%9999%%:00_VERSION_LINE::::7:cfg::localhost::";
const std::string kObj = std::string("0:7:cfg:::") + '\0';

TEST_F(SdrServTest, PrimaryServesObjectAndFile)
{
  ASSERT_EQ(start(kHeader), 0) << gPrinted;
  ASSERT_NE(globStateP, nullptr);
  EXPECT_EQ(globStateP->role, SDR_ROLE_PRIMARY);

  Reply r = request(SDR_GET_OBJ, "");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.type, SDR_REPLY_GET_OBJ);
  EXPECT_EQ(r.data, kObj);

  // The client's generation equal to the server's: the object alone;
  // any other (0 here): object and file, each with its NUL.
  r = request(SDR_GET_OBJ_SDR, genWord(7));
  EXPECT_EQ(r.type, SDR_REPLY_GET_OBJ_SDR);
  EXPECT_EQ(r.data, kObj);
  r = request(SDR_GET_OBJ_SDR, genWord(0));
  EXPECT_EQ(r.data, kObj + kHeader + "\nline two\n" + '\0');

  // Without its generation the request is refused, not read past.
  r = request(SDR_GET_OBJ_SDR, "");
  EXPECT_EQ(r.type, SDR_REPLY_ERROR);
  EXPECT_EQ(r.code(), 146u);

  r = request(9, "");
  EXPECT_EQ(r.type, SDR_REPLY_ERROR);
  EXPECT_EQ(r.code(), 131u);
  EXPECT_NE(gPrinted.find("sdrServ: Unsupported message type: 9\n"), std::string::npos) << gPrinted;
}

TEST_F(SdrServTest, CommitsAndStaleCommits)
{
  ASSERT_EQ(start(kHeader), 0);
  // A commit of the current generation: installed as sent.
  std::string obj = std::string("1:7:cfg:x::") + '\0';
  Reply r = request(SDR_SET_OBJ, obj);
  EXPECT_EQ(r.type, SDR_REPLY_SET_OBJ);
  EXPECT_EQ(request(SDR_GET_OBJ, "").data, obj);

  // A generation below the file's: done but stale; the server then
  // answers 148 until a commit that is not stale.
  r = request(SDR_SET_OBJ, std::string("1:6:cfg:::") + '\0');
  EXPECT_EQ(r.type, SDR_REPLY_SET_OBJ_STALE);
  r = request(SDR_GET_OBJ, "");
  EXPECT_EQ(r.type, SDR_REPLY_ERROR);
  EXPECT_EQ(r.code(), 148u);
  r = request(SDR_SET_OBJ, obj);
  EXPECT_EQ(r.type, SDR_REPLY_SET_OBJ);
  EXPECT_EQ(request(SDR_GET_OBJ, "").type, SDR_REPLY_GET_OBJ);

  // An object without a generation, or without its NUL: 141.
  for (const std::string &bad : {std::string("abc") + '\0', std::string("1:x:") + '\0', std::string("1:7:cfg")})
  {
    r = request(SDR_SET_OBJ, bad);
    EXPECT_EQ(r.type, SDR_REPLY_ERROR) << bad;
    EXPECT_EQ(r.code(), 141u) << bad;
  }
  // The backup commit on the primary is accepted too.
  r = request(SDR_SET_OBJ_SINGLE, obj);
  EXPECT_EQ(r.type, SDR_REPLY_SET_SINGLE);
}

TEST_F(SdrServTest, BackupAndOtherNodes)
{
  // This node named as the backup: a setObj is for the primary (133).
  ASSERT_EQ(start("%%9999%%:00_VERSION_LINE::::7:cfg::127.0.0.2:localhost:"), 0) << gPrinted;
  EXPECT_EQ(globStateP->role, SDR_ROLE_BACKUP);
  Reply r = request(SDR_SET_OBJ, kObj);
  EXPECT_EQ(r.code(), 133u);
  // A server name that does not resolve fails the start.
  termSdrServ();
  gPrinted.clear();
  EXPECT_EQ(start("%%9999%%:00_VERSION_LINE::::7:cfg::other.invalid::"), 136);
  EXPECT_NE(gPrinted.find("sdrServ: Error resolving hostname other.invalid"), std::string::npos) << gPrinted;
}

TEST_F(SdrServTest, NotAServerAnswers132ToEveryType)
{
  writeFile(nodeData, "a:b:c:d:e:f:g:127.0.0.2:i\n");
  ASSERT_EQ(start(kHeader), 0) << gPrinted;
  EXPECT_EQ(globStateP->role, SDR_ROLE_NONE);
  for (uint16_t type = 0; type <= 3; type++)
  {
    Reply r = request(type, type == 1 ? genWord(7) : kObj);
    EXPECT_EQ(r.type, SDR_REPLY_ERROR);
    EXPECT_EQ(r.code(), 132u) << type;
  }
}

TEST_F(SdrServTest, StartRefusesBadFiles)
{
  struct Case
  {
    const char *header;
    int err;
  } cases[] = {
    {"%%9998%%:00_VERSION_LINE::::7:cfg::localhost::", 140},
    {"%%9999%%:00_VERSION_LINE::::0:cfg::localhost::", 140},
    {"%%9999%%:00_VERSION_LINE::::7x:cfg::localhost::", 140},
    {"%%9999%%:01_VERSION_LINE::::7:cfg::localhost::", 140},
    {"%%9999%%:00_VERSION_LINE::::7:cfg::localhost", 140},  // no field 9
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(start(c.header), c.err) << c.header;
    EXPECT_EQ(globStateP, nullptr);
  }
  // A header line without its newline, or beyond 1,023 characters.
  writeFile(sdrfs, kHeader);
  EXPECT_EQ(initSdrServ(nullptr, nullptr, capturePrint, 1191, 1000), 140);
  std::string longHeader = std::string(kHeader) + std::string(1023 - strlen(kHeader), 'x');
  EXPECT_EQ(start(longHeader), 0);
  EXPECT_EQ(start(longHeader + "y"), 140);
  // No repository file; no node file; a node name longer than 79.
  unlink(sdrfs.c_str());
  EXPECT_EQ(initSdrServ(nullptr, nullptr, capturePrint, 1191, 1000), 138);
  EXPECT_NE(gPrinted.find("sdrServ: Initialization failed: Error reading bxsdrfs from disk\n"), std::string::npos);
  unlink(nodeData.c_str());
  EXPECT_EQ(start(kHeader), 137);
  writeFile(nodeData, "a:b:c:d:e:f:g:" + std::string(80, 'n') + ":i\n");
  EXPECT_EQ(start(kHeader), 140);
}

TEST(SdrProtoTest, ErrorTextsAndCodes)
{
  char buf[64];
  EXPECT_EQ(errcodeToString(141, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Format of the Kova Object is invalid");
  EXPECT_EQ(errcodeToString(2, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, strerror(2));
  EXPECT_EQ(errcodeToString(148, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Daemon disabled by request or inconsistency");
  EXPECT_EQ(errcodeToString(149, buf, sizeof buf), 22);
  EXPECT_EQ(errcodeToString(-1, buf, sizeof buf), 22);
  EXPECT_EQ(errcodeToString(141, buf, 10), 34);
  EXPECT_EQ(convertErrno(12), 142);
  EXPECT_EQ(convertErrno(98), 145);
  EXPECT_EQ(convertErrno(104), 144);
  EXPECT_EQ(convertErrno(111), 143);
  EXPECT_EQ(convertErrno(5), 5);
  int gen = -1;
  EXPECT_EQ(getGennumFromObj("0:12:a", &gen), 0);
  EXPECT_EQ(gen, 12);
  EXPECT_EQ(getGennumFromObj("0:12", &gen), 0);
  EXPECT_EQ(getGennumFromObj("0:12x:", &gen), 141);
  EXPECT_EQ(getGennumFromObj("0::", &gen), 141);
  EXPECT_EQ(getGennumFromObj("0", &gen), 141);
}

// The client's handshake against a server that answers from a thread.
TEST(SdrProtoTest, ClientHandshake)
{
  sdrIoTimeoutMs = 5000;
  struct Case
  {
    uint32_t answer;
    std::vector<uint32_t> attachSizes;  // announced chain
    int expect;
  } cases[] = {
    {0, {}, 0},
    {18, {}, 129},
    {0, {0x1000001}, 130},
    {0, {16, 0}, 0},
  };
  for (const Case &c : cases)
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread server([&] {
      unsigned char msg[SDR_HANDSHAKE_SIZE], expect[SDR_HANDSHAKE_SIZE];
      fullRecv(sv[1], msg, sizeof msg);
      buildHandshake(expect);
      EXPECT_EQ(memcmp(msg, expect, sizeof msg), 0);
      EXPECT_EQ(LoadBe32(msg + 36), 1u);
      unsigned char reply[SDR_HANDSHAKE_REPLY_SIZE] = {};
      StoreBe32(reply, 0xF3689038u);
      StoreBe32(reply + 4, c.answer);
      StoreBe32(reply + 8, 902);
      StoreBe32(reply + 12, c.attachSizes.empty() ? 0 : c.attachSizes[0]);
      fullSend(sv[1], reply, sizeof reply);
      if (c.attachSizes.size() > 1)
      {
        std::string attach(c.attachSizes[0], '\0');
        StoreBe32(attach.data() + 4, c.attachSizes[1]);
        fullSend(sv[1], attach.data(), attach.size());
      }
    });
    EXPECT_EQ(performHandshakeClient(sv[0]), c.expect) << c.answer;
    server.join();
    close(sv[0]);
    close(sv[1]);
  }
}

// The bytes a client sends: the connect message of a repository client and
// a request header, as peers of every release expect them.
TEST(SdrProtoTest, HandshakeAndHeaderBytes)
{
  const unsigned char wantMsg[SDR_HANDSHAKE_SIZE] = {
      0xF3, 0x68, 0x90, 0x38, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x86, 0, 0, 0x03, 0x85,
      0,    0,    0,    12,   0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0,    0,    0, 0, 0,    1};
  unsigned char msg[SDR_HANDSHAKE_SIZE];
  memset(msg, 0xEE, sizeof msg);
  buildHandshake(msg);
  EXPECT_EQ(memcmp(msg, wantMsg, sizeof msg), 0);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  rpchdr h = {0x01020304, SDR_REPLY_SET_SINGLE_STALE, 0x5555};
  ASSERT_EQ(sendRpcHdr(sv[1], &h), 0);
  unsigned char wire[RPCHDR_SIZE];
  ASSERT_EQ(fullRecv(sv[0], wire, sizeof wire), 0);
  const unsigned char wantHdr[RPCHDR_SIZE] = {1, 2, 3, 4, 0x11, 0x03, 0, 0};
  EXPECT_EQ(memcmp(wire, wantHdr, sizeof wire), 0);
  close(sv[0]);
  close(sv[1]);
}

// A peer that closes in the middle of a reply: 144.  A peer that stops
// sending: the transfer ends at its time limit.
TEST(SdrProtoTest, ShortAndStalledPeers)
{
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  rpchdr h = {10, SDR_REPLY_GET_OBJ, 0};
  ASSERT_EQ(sendRpcHdr(sv[1], &h), 0);
  ASSERT_EQ(fullSend(sv[1], "abc", 3), 0);
  close(sv[1]);
  rpchdr got;
  ASSERT_EQ(recvRpcHdr(sv[0], &got), 0);
  EXPECT_EQ(got.len, 10u);
  char part[10];
  EXPECT_EQ(fullRecv(sv[0], part, got.len), -1);
  EXPECT_EQ(errno, 144);
  close(sv[0]);

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  sdrIoTimeoutMs = 100;
  char buf[4];
  EXPECT_EQ(fullRecv(sv[0], buf, sizeof buf), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  sdrIoTimeoutMs = 5000;
  close(sv[0]);
  close(sv[1]);
}

}  // namespace

namespace {

// The daemon's server object: connections wait for at most the maximum of
// workers; with takeoversdrserv off every client gets 148.
class SdrServerTest : public SdrServTest
{
 protected:
  void SetUp() override
  {
    SdrServTest::SetUp();
    writeFile(sdrfs, std::string(kHeader) + "\n");
    bxsdrservWorkerPool = 3;
    bxsdrservTimeout = 5;
    Errno err = E_OK;
    theSdrServer = new SdrServer(&err);
    ASSERT_EQ(err, E_OK) << gPrinted;
  }
  void TearDown() override
  {
    delete theSdrServer;
    theSdrServer = nullptr;
    takeOverSdrServ = 0;
    bxsdrservWorkerPool = 10;
    bxsdrservTimeout = 10;
    SdrServTest::TearDown();
  }
  // Hands the server side of a socket pair to the server.
  int connect()
  {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(theSdrServer->serviceConnection(sv[1]), E_OK);
    return sv[0];
  }
  static Reply ask(int sock, uint16_t type)
  {
    Reply r;
    char *data = nullptr;
    uint32_t len = 0;
    r.rc = sendRpc(sock, type, nullptr, 0, &r.type, &data, &len);
    if (data != nullptr)
      r.data.assign(data, len);
    free(data);
    close(sock);
    return r;
  }
};

TEST_F(SdrServerTest, ManyClientsFewWorkers)
{
  takeOverSdrServ = 1;
  // Fifteen clients at once; each sends only after all are queued, so the
  // workers wait on them.
  std::vector<int> socks;
  for (int i = 0; i < 15; i++)
    socks.push_back(connect());
  EXPECT_LE(theSdrServer->workers(), 3);
  for (int s : socks)
  {
    Reply r = ask(s, SDR_GET_OBJ);
    EXPECT_EQ(r.type, SDR_REPLY_GET_OBJ);
    EXPECT_EQ(r.data, kObj);
  }
  EXPECT_LE(theSdrServer->workers(), 3);
}

// The disabled server answers without reading the request and closes.
// The request is in the socket before the server has it, as it is over
// TCP once sent: on a socket pair a request sent after the close would
// fail with EPIPE before the client reads the answer.
TEST_F(SdrServerTest, DisabledServerAnswers148)
{
  takeOverSdrServ = 0;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  rpchdr h = {0, SDR_GET_OBJ, 0};
  ASSERT_EQ(sendRpcHdr(sv[0], &h), 0);
  ASSERT_EQ(theSdrServer->serviceConnection(sv[1]), E_OK);
  rpchdr rh = {};
  ASSERT_EQ(recvRpcHdr(sv[0], &rh), 0) << errno;
  EXPECT_EQ(rh.type, SDR_REPLY_ERROR);
  ASSERT_EQ(rh.len, 4u);
  unsigned char word[4];
  ASSERT_EQ(fullRecv(sv[0], word, sizeof word), 0) << errno;
  EXPECT_EQ(LoadBe32(word), 148u);
  close(sv[0]);
}

}  // namespace
