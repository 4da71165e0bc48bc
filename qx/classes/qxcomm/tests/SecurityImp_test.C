// The TLS layer against the real library, with keys made by tools/kovakeys
// in directories of the test's own, and sessions over socket pairs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qx/classes/qxcomm/SecurityImp.h"
#include "qx/classes/qxcomm/TlsSession.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

// A daemon thread running fn (the layer's mutex is a daemon mutex).
struct DaemonThread
{
  Job job;
  explicit DaemonThread(std::function<void()> fn) : job(std::move(fn)) { job.start(); }
  void join() { job.done.wait(); }
};

std::string run(const std::string &cmd)
{
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr)
    return "popen failed";
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0)
    out += "\n(exit " + std::to_string(rc) + ")";
  return out;
}

// Two clusters' key directories, made once: A with generations 5
// (committed) and 6 (new), B with generation 7, and a short key.
class SecurityTest : public ::testing::Test
{
 protected:
  static std::string root;
  static void SetUpTestSuite()
  {
    char tmpl[] = "/tmp/sectestXXXXXX";
    root = mkdtemp(tmpl);
    const std::string tool = std::string(KOVA_SOURCE_DIR) + "/tools/kovakeys";
    run(tool + " -d " + root + "/a -g 5 A 100 > " + root + "/a.rec");
    run(tool + " -d " + root + "/a -g 6 -n A 100 > " + root + "/a.newrec");
    run(tool + " -d " + root + "/b -g 7 B 200 > " + root + "/b.rec");
    run(tool + " -d " + root + "/short -g 1 -b 1024 S 300");
  }
  static void TearDownTestSuite() { run("rm -rf " + root); }

  void SetUp() override
  {
    ASSERT_TRUE(access((root + "/a/id_rsa_committed.cert").c_str(), R_OK) == 0) << "keys were not made";
  }
  std::string dir(const char *d) { return root + "/" + d; }

  // A loaded layer with its keys.
  std::unique_ptr<SecurityImp> layer(const char *d)
  {
    auto s = std::make_unique<SecurityImp>(dir(d).c_str());
    EXPECT_EQ(s->loadLibrary("libssl.so.3"), E_OK);
    EXPECT_EQ(s->loadKeys(), E_OK);
    return s;
  }
};
std::string SecurityTest::root;

// A pair of non-blocking stream sockets.
struct SockPair
{
  int fd[2] = {-1, -1};
  SockPair()
  {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0)
      for (int s : fd)
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  }
  ~SockPair()
  {
    for (int s : fd)
      if (s >= 0)
        close(s);
  }
};

// Waits for the socket in the direction a 723 or 724 asks for.
void waitFor(int fd, Errno want)
{
  pollfd p = {fd, static_cast<short>(want == E_SEC_WANT_WRITE ? POLLOUT : POLLIN), 0};
  poll(&p, 1, 10000);
}

// Copies bytes both ways between left.fd[1] and right.fd[0] in a thread of
// its own until stopped (at the latest when the test ends); `look` sees
// each piece first, from the client when `fromClient`, and may change it.
// A piece for an end that is shut is dropped.
class Relay
{
 public:
  using Look = std::function<void(bool fromClient, char *buf, size_t n)>;
  Relay(SockPair &left, SockPair &right, Look look)
      : l(left.fd[1]), r(right.fd[0]), look_(std::move(look)), thread([this] { copy(); })
  {
  }
  ~Relay() { stop(); }
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;
  void stop()
  {
    __atomic_store_n(&stopped, true, __ATOMIC_RELEASE);
    if (thread.joinable())
      thread.join();
  }

 private:
  void copy()
  {
    char buf[65536];
    while (!__atomic_load_n(&stopped, __ATOMIC_ACQUIRE))
    {
      pollfd p[2] = {{l, POLLIN, 0}, {r, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0)
        continue;
      for (int i = 0; i < 2; i++)
        if (p[i].revents & POLLIN)
        {
          ssize_t n = read(p[i].fd, buf, sizeof(buf));
          if (n <= 0)
            continue;
          look_(i == 0, buf, size_t(n));
          int to = i == 0 ? r : l;
          for (ssize_t off = 0; off < n;)
          {
            ssize_t w = send(to, buf + off, size_t(n - off), MSG_NOSIGNAL);
            if (w > 0)
              off += w;
            else if (errno == EAGAIN)
              waitFor(to, E_SEC_WANT_WRITE);
            else
              break;  // the reader's end is shut: the rest is dropped
          }
        }
    }
  }
  int l, r;
  Look look_;
  bool stopped = false;
  std::thread thread;
};

// Steps the server handshake as a receiver does, waiting between steps.
Errno acceptAll(SecurityImp *s, int fd, SecurityCtx *ctx, secureConn_t **hP, const char *list)
{
  for (;;)
  {
    Errno e = s->accept(fd, ctx, hP, list);
    if (e != E_SEC_WANT_READ && e != E_SEC_WANT_WRITE)
      return e;
    waitFor(fd, e);
  }
}

// An orderly close, stepped as the connection code does.
Errno closeAll(SecurityImp *s, int fd, secureConn_t **hP)
{
  for (;;)
  {
    Errno e = s->close(hP, false);
    if (e == E_AGAIN)
      continue;
    if (e != E_SEC_WANT_READ && e != E_SEC_WANT_WRITE)
      return e;
    waitFor(fd, e);
  }
}

// A context of each of two layers, taken at the start and given back when
// the test ends, also when it stops at a failed assertion.
struct Contexts
{
  SecurityImp *a, *b;
  SecurityCtx *ca, *cb;
  Contexts(SecurityImp *aP, int genA, SecurityImp *bP, int genB)
      : a(aP), b(bP), ca(aP->acquireCtx(genA)), cb(bP->acquireCtx(genB))
  {
  }
  ~Contexts()
  {
    a->releaseCtx(ca);
    b->releaseCtx(cb);
  }
  Contexts(const Contexts &) = delete;
  Contexts &operator=(const Contexts &) = delete;
};

// Both sides' handshakes on a socket pair: the client in a thread of its
// own, the server stepped here.
struct Session
{
  secureConn_t *client = nullptr, *server = nullptr;
  Errno clientErr = -1, serverErr = -1;
  void run(SecurityImp *c, SecurityCtx *cctx, SecurityImp *s, SecurityCtx *sctx, SockPair &sp,
           const char *clientList, const char *serverList)
  {
    HiResTime timeout(0);
    timeout.tv_sec = 10;
    DaemonThread t([&] { clientErr = c->connect(sp.fd[0], cctx, &client, &timeout, clientList); });
    serverErr = acceptAll(s, sp.fd[1], sctx, &server, serverList);
    if (serverErr != E_OK)
      shutdown(sp.fd[1], SHUT_RDWR);
    t.join();
  }
  // The handshakes between the two layers of `ctx`, with its contexts.
  void run(const Contexts &ctx, SockPair &sp, const char *clientList, const char *serverList)
  {
    run(ctx.a, ctx.ca, ctx.b, ctx.cb, sp, clientList, serverList);
  }
  // Forced closes of the handles still held.
  void closeBoth(SecurityImp *c, SecurityImp *s)
  {
    if (client != nullptr)
      c->close(&client, true);
    if (server != nullptr)
      s->close(&server, true);
  }
};

TEST_F(SecurityTest, AMissingLibraryGives721AndSaysSo)
{
  SecurityImp s(dir("a").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(s.loadLibrary("libkova-no-such-ssl.so:libkova-none.so.9"), E_SEC_LIBRARY);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Failed to open OpenSSL library: (dlerror) libkova-none.so.9"), std::string::npos) << out;
  EXPECT_FALSE(s.isLoaded());
  // A library that opens but lacks the calls is refused too.
  testing::internal::CaptureStdout();
  EXPECT_EQ(s.loadLibrary("libc.so.6"), E_SEC_LIBRARY);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Unable to resolve symbol for routine: OPENSSL_init_ssl"), std::string::npos) << out;
  // The list goes on to the next name.
  testing::internal::CaptureStdout();
  EXPECT_EQ(s.loadLibrary("libkova-no-such-ssl.so:libssl.so.3"), E_OK);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("OpenSSL library loaded\n"), std::string::npos) << out;
  EXPECT_TRUE(s.isLoaded());
}

TEST_F(SecurityTest, KeysAndGenerationsComeFromTheLinkNames)
{
  auto s = layer("a");
  EXPECT_EQ(s->committedGen(), 5);
  EXPECT_EQ(s->newGen(), 6);
  auto b = layer("b");
  EXPECT_EQ(b->committedGen(), 7);
  EXPECT_EQ(b->newGen(), -1);  // no new certificate: no new key

  struct Case
  {
    const char *target;
    Errno err;
    const char *rcText;
  } cases[] = {
    {"id_rsa7", E_OK, ""},
    {"keys/id_rsa0", E_OK, ""},
    {"id_rsa7x", E_INVAL, "rc 6"},
    {"id_rsa", E_INVAL, "rc 6"},
    {"id_rsa-1", E_RANGE, "rc 7"},
    {"id_rsa2147483647", E_RANGE, "rc 7"},
    {"private7", E_INVAL, "rc 5"},
  };
  std::string link = dir("b") + "/testlink";
  std::string cert = dir("b") + "/id_rsa_committed.cert";
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.target);
    unlink(link.c_str());
    ASSERT_EQ(symlink(c.target, link.c_str()), 0);
    PublicKey *k = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(b->getKeyFromKeyFile(link.c_str(), cert.c_str(), &k), c.err);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.err == E_OK)
    {
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(k->getGenNumber(), atoi(strstr(c.target, "id_rsa") + 6));
      EXPECT_EQ(err, "");
    }
    else
    {
      EXPECT_EQ(k, nullptr);
      EXPECT_NE(err.find("Unable to load my public key from the files " + link + " and " + cert), std::string::npos)
        << err;
      EXPECT_NE(err.find(c.rcText), std::string::npos) << err;
    }
    delete k;
  }
  unlink(link.c_str());
  // A missing certificate is "no key", without a message.
  PublicKey *k = nullptr;
  EXPECT_EQ(b->getKeyFromKeyFile(link.c_str(), (cert + ".none").c_str(), &k), E_NOENT);
}

// The registered key read from a cluster's record is the key the layer
// loaded from its certificate, byte for byte; a short key is refused.
TEST_F(SecurityTest, RegisteredKeysMatchAndShortKeysAreRefused)
{
  auto s = layer("a");
  PublicKey *c = nullptr, *n = nullptr;
  ASSERT_EQ(s->getKeys(&c, &n), E_OK);
  ASSERT_NE(n, nullptr);
  FILE *fp = fopen((root + "/a.newrec").c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char line[200];
  std::vector<PublicKey *> keys;
  while (fgets(line, sizeof(line), fp) != nullptr)
    if (strstr(line, "PublicKey=") != nullptr)
    {
      PublicKey *k = nullptr;
      ASSERT_EQ(s->getKeyFromCfgFile(fp, &k), E_OK);
      keys.push_back(k);
    }
  fclose(fp);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0]->sameBytes(c->getData(), c->getLen()));
  EXPECT_TRUE(keys[1]->sameBytes(n->getData(), n->getLen()));
  EXPECT_FALSE(keys[0]->sameBytes(n->getData(), n->getLen()));
  for (PublicKey *k : keys)
    delete k;
  delete c;
  delete n;

  SecurityImp shortKeys(dir("short").c_str());
  ASSERT_EQ(shortKeys.loadLibrary("libssl.so.3"), E_OK);
  testing::internal::CaptureStderr();
  EXPECT_EQ(shortKeys.loadKeys(), E_SEC_KEYFILE);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("has 1024 bits; keys of at least 2048 bits are required"), std::string::npos) << err;
  EXPECT_EQ(shortKeys.acquireCtx(0), nullptr);
}

TEST_F(SecurityTest, ContextsArePooledPerGenerationAndUnknownOnesRefused)
{
  // The keys are committed below: on a copy.
  run("rm -rf " + dir("commit") + " && cp -a " + dir("a") + " " + dir("commit"));
  auto s = layer("commit");
  EXPECT_EQ(s->acquireCtx(9), nullptr);
  EXPECT_EQ(s->acquireCtx(-1), nullptr);
  SecurityCtx *c0 = s->acquireCtx(0);
  ASSERT_NE(c0, nullptr);
  EXPECT_EQ(c0->genNumber, 5);
  SecurityCtx *c6 = s->acquireCtx(6);
  ASSERT_NE(c6, nullptr);
  EXPECT_EQ(c6->genNumber, 6);
  s->releaseCtx(c0);
  EXPECT_EQ(s->acquireCtx(5), c0);  // from the pool
  s->releaseCtx(c0);
  s->releaseCtx(c6);
  s->releaseCtx(nullptr);

  // The new key is committed: its pooled context serves the committed
  // generation.
  std::string d = dir("commit");
  ASSERT_EQ(rename((d + "/id_rsa_new.cert").c_str(), (d + "/id_rsa_committed.cert").c_str()), 0);
  unlink((d + "/id_rsa_new").c_str());
  unlink((d + "/id_rsa_committed").c_str());
  ASSERT_EQ(symlink("id_rsa6", (d + "/id_rsa_committed").c_str()), 0);
  ASSERT_EQ(s->loadKeys(), E_OK);
  EXPECT_EQ(s->committedGen(), 6);
  EXPECT_EQ(s->newGen(), -1);
  EXPECT_EQ(s->acquireCtx(0), c6);
  EXPECT_EQ(s->acquireCtx(5), nullptr);
  s->releaseCtx(c6);
}

TEST_F(SecurityTest, APrivateKeyOthersCanReadIsRefusedNamingTheFile)
{
  auto s = layer("b");
  std::string key = dir("b") + "/id_rsa7";
  for (mode_t m : {0640, 0604, 0620})
  {
    SCOPED_TRACE(m);
    ASSERT_EQ(chmod(key.c_str(), m), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s->acquireCtx(0), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The private key file " + dir("b") + "/id_rsa_committed may be read or changed by others"),
              std::string::npos)
      << err;
  }
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  SecurityCtx *c = s->acquireCtx(0);
  EXPECT_NE(c, nullptr);
  s->releaseCtx(c);
}

// A certificate that does not belong to the private key makes no context.
TEST_F(SecurityTest, APrivateKeyOfAnotherCertificateIsRefused)
{
  run("rm -rf " + dir("mixed") + " && cp -a " + dir("b") + " " + dir("mixed") + " && cp " + dir("a") +
      "/id_rsa_committed.cert " + dir("mixed") + "/id_rsa_committed.cert");
  auto s = layer("mixed");
  testing::internal::CaptureStderr();
  EXPECT_EQ(s->acquireCtx(0), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("does not belong to the certificate"), std::string::npos) << err;
}

TEST_F(SecurityTest, CipherListsAreCheckedOnTheLibrary)
{
  auto s = layer("a");
  EXPECT_EQ(s->isSupportedCipher("AUTHONLY"), 1);   // tried as NULL-SHA
  EXPECT_EQ(s->isSupportedCipher("authonly"), 0);   // compared as written
  EXPECT_EQ(s->isSupportedCipher("AES128-SHA"), 1);
  EXPECT_EQ(s->isSupportedCipher("NO-SUCH-CIPHER"), 0);
  EXPECT_EQ(s->getCipherName(nullptr), nullptr);
}

// Authentication only: each side sees the other's registered key, the
// null cipher, and once the session is closed in order the same socket
// carries plain bytes, none of them swallowed by the library.
TEST_F(SecurityTest, AuthOnlyHandshakeThenPlainBytes)
{
  auto a = layer("a"), b = layer("b");
  Contexts ctx(a.get(), 5, b.get(), 7);
  SecurityCtx *ca = ctx.ca, *cb = ctx.cb;
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(cb, nullptr);
  SockPair sp;
  Session sess;
  sess.run(ctx, sp, "AUTHONLY", "AUTHONLY");
  ASSERT_EQ(sess.clientErr, E_OK);
  ASSERT_EQ(sess.serverErr, E_OK);
  EXPECT_STREQ(a->getCipherName(sess.client), "NULL-SHA");

  PublicKey *peerOfB = nullptr, *mineA = nullptr, *newA = nullptr;
  ASSERT_EQ(b->getKeyFromConn(sess.server, &peerOfB), E_OK);
  ASSERT_EQ(a->getKeys(&mineA, &newA), E_OK);
  EXPECT_TRUE(peerOfB->sameBytes(mineA->getData(), mineA->getLen()));
  delete peerOfB;
  delete mineA;
  delete newA;

  // The client writes plain bytes as soon as its close is done.
  DaemonThread t([&] {
    EXPECT_EQ(closeAll(a.get(), sp.fd[0], &sess.client), E_OK);
    EXPECT_EQ(write(sp.fd[0], "plain after tls", 15), 15);
  });
  EXPECT_EQ(closeAll(b.get(), sp.fd[1], &sess.server), E_OK);
  t.join();
  EXPECT_EQ(sess.client, nullptr);
  EXPECT_EQ(sess.server, nullptr);
  char buf[32] = {};
  waitFor(sp.fd[1], E_SEC_WANT_READ);
  EXPECT_EQ(read(sp.fd[1], buf, sizeof(buf)), 15);
  EXPECT_STREQ(buf, "plain after tls");
}

// An encrypting list: 1 MiB of a known pattern crosses the session intact,
// and no 64-byte run of it shows on the wire, which a relay between the
// two sockets records.
TEST_F(SecurityTest, EncryptedSessionCarriesDataThatTheWireDoesNotShow)
{
  auto a = layer("a"), b = layer("b");
  Contexts ctx(a.get(), 0, b.get(), 0);
  SecurityCtx *ca = ctx.ca, *cb = ctx.cb;
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(cb, nullptr);
  SockPair left, right;
  std::string wire;
  Relay relay(left, right, [&](bool, char *buf, size_t n) { wire.append(buf, n); });
  Session sess;
  HiResTime timeout(0);
  timeout.tv_sec = 10;
  DaemonThread cl([&] { sess.clientErr = a->connect(left.fd[0], ca, &sess.client, &timeout, "AES128-SHA"); });
  sess.serverErr = acceptAll(b.get(), right.fd[1], cb, &sess.server, "AES128-SHA");
  cl.join();
  ASSERT_EQ(sess.clientErr, E_OK);
  ASSERT_EQ(sess.serverErr, E_OK);
  EXPECT_STREQ(b->getCipherName(sess.server), "AES128-SHA");

  std::string pattern(1 << 20, '\0');
  for (size_t i = 0; i < pattern.size(); i++)
    pattern[i] = static_cast<char>('A' + (i * 7 + i / 251) % 53);
  std::string got;
  DaemonThread writer([&] {
    size_t off = 0;
    while (off < pattern.size())
    {
      Errno e = E_OK;
      int n = a->send(sess.client, pattern.data() + off, static_cast<int>(std::min<size_t>(pattern.size() - off, 65536)),
                      nullptr, nullptr, &e);
      if (n > 0)
        off += n;
      else if (e == E_SEC_WANT_WRITE || e == E_SEC_WANT_READ)
        waitFor(left.fd[0], e);
      else
        break;
    }
  });
  char buf[70000];
  while (got.size() < pattern.size())
  {
    Errno e = E_OK;
    int n = b->recv(sess.server, buf, sizeof(buf), 0, &e);
    if (n > 0)
      got.append(buf, n);
    else if (e == E_SEC_WANT_READ || e == E_SEC_WANT_WRITE)
      waitFor(right.fd[1], e);
    else
      break;
  }
  writer.join();
  relay.stop();
  EXPECT_TRUE(got == pattern);
  EXPECT_GT(wire.size(), pattern.size());
  bool seen = false;
  for (size_t i = 0; i + 64 <= pattern.size() && !seen; i += 64)
    seen = wire.find(pattern.substr(i, 64)) != std::string::npos;
  EXPECT_FALSE(seen) << "plain text on the wire";
  sess.closeBoth(a.get(), b.get());
}

// The non-blocking steps: the server's handshake waits for the client
// (724); a writer whose peer does not read is told to wait until the socket
// is writable (723).
TEST_F(SecurityTest, HandshakeAndWritesReportWhichWayToWait)
{
  auto a = layer("a"), b = layer("b");
  Contexts ctx(a.get(), 0, b.get(), 0);
  SecurityCtx *cb = ctx.cb;
  SockPair sp;
  secureConn_t *h = nullptr;
  EXPECT_EQ(b->accept(sp.fd[1], cb, &h, "AES128-SHA"), E_SEC_WANT_READ);
  ASSERT_NE(h, nullptr);  // kept for the next step
  b->close(&h, true);
  EXPECT_EQ(h, nullptr);

  Session sess;
  sess.run(ctx, sp, "AES128-SHA", "AES128-SHA");
  ASSERT_EQ(sess.serverErr, E_OK);
  std::string block(65536, 'x');
  Errno e = E_OK;
  int rounds = 0;
  while (e == E_OK && rounds++ < 1000)
    a->send(sess.client, block.data(), static_cast<int>(block.size()), nullptr, nullptr, &e);
  EXPECT_EQ(e, E_SEC_WANT_WRITE);
  sess.closeBoth(a.get(), b.get());
}

// A close whose peer never answers: 11, then 724 while it waits, and at
// last 729 with the session given up; a close without session is 22.
TEST_F(SecurityTest, ACloseThePeerNeverAnswersEndsWith729)
{
  auto a = layer("a"), b = layer("b");
  Contexts ctx(a.get(), 0, b.get(), 0);
  SockPair sp;
  Session sess;
  sess.run(ctx, sp, "AUTHONLY", "AUTHONLY");
  ASSERT_EQ(sess.clientErr, E_OK);
  std::vector<Errno> results;
  for (int i = 0; i < 40 && sess.client != nullptr; i++)
    results.push_back(a->close(&sess.client, false));
  ASSERT_GE(results.size(), 3u);
  EXPECT_EQ(results.front(), E_AGAIN);
  for (size_t i = 1; i + 1 < results.size(); i++)
    EXPECT_EQ(results[i], E_SEC_WANT_READ) << i;
  EXPECT_EQ(results.back(), E_SEC_CLOSE);
  EXPECT_EQ(results.size(), 17u);
  EXPECT_EQ(sess.client, nullptr);
  EXPECT_EQ(a->close(&sess.client, false), E_INVAL);
  sess.closeBoth(a.get(), b.get());
}

// Lists that share no cipher fail the handshake on both sides (703), and
// neither keeps a session.
TEST_F(SecurityTest, AHandshakeWithoutACommonCipherFails)
{
  auto a = layer("a"), b = layer("b");
  Contexts ctx(a.get(), 0, b.get(), 0);
  SockPair sp;
  Session sess;
  sess.run(ctx, sp, "AUTHONLY", "AES128-SHA");
  EXPECT_NE(sess.clientErr, E_OK);
  EXPECT_EQ(sess.serverErr, E_SEC_HANDSHAKE);
  EXPECT_EQ(sess.client, nullptr);
  EXPECT_EQ(sess.server, nullptr);
}


// ---- The shared session of an encrypted connection

// Encrypting sessions on both ends of `cfd` and `sfd` (through a relay or
// not); false when a handshake failed.
bool tlsPair(SecurityImp *a, SecurityImp *b, int cfd, int sfd, TlsSession **clientP, TlsSession **serverP)
{
  SecurityCtx *ca = a->acquireCtx(0), *cb = b->acquireCtx(0);
  if (ca == nullptr || cb == nullptr)
    return false;
  Session sess;
  HiResTime timeout(0);
  timeout.tv_sec = 10;
  DaemonThread cl([&] { sess.clientErr = a->connect(cfd, ca, &sess.client, &timeout, "AES128-SHA"); });
  sess.serverErr = acceptAll(b, sfd, cb, &sess.server, "AES128-SHA");
  cl.join();
  a->releaseCtx(ca);
  b->releaseCtx(cb);
  if (sess.clientErr != E_OK || sess.serverErr != E_OK)
    return false;
  *clientP = new TlsSession(a, sess.client, cfd);
  *serverP = new TlsSession(b, sess.server, sfd);
  return true;
}

// Reads `want` bytes from the session as a receiver does: a wait on the
// socket only when the session holds nothing.  Stops at the first
// failure, its errno in *errP.
std::string readAll(TlsSession *s, size_t want, size_t piece, int *errP)
{
  std::string got;
  std::vector<char> buf(piece);
  *errP = 0;
  while (got.size() < want)
  {
    ssize_t n = s->read(buf.data(), std::min(piece, want - got.size()));
    if (n > 0)
    {
      got.append(buf.data(), size_t(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN)
    {
      if (!s->hasBuffered())
        waitFor(s->socket(), E_SEC_WANT_READ);
      continue;
    }
    *errP = n == 0 ? ECONNRESET : errno;
    break;
  }
  return got;
}

std::string pattern(size_t len)
{
  std::string p(len, '\0');
  for (size_t i = 0; i < len; i++)
    p[i] = static_cast<char>('A' + (i * 7 + i / 251) % 53);
  return p;
}

// Messages of a small header and bodies of every size class, written as
// pieces while the other side reads in small bites and writes back on
// the same session at the same time: both streams arrive whole, and a
// session holding part of a record says so.
TEST_F(SecurityTest, ASharedSessionCarriesPiecesBothWaysAtOnce)
{
  auto a = layer("a"), b = layer("b");
  SockPair sp;
  TlsSession *c = nullptr, *s = nullptr;
  ASSERT_TRUE(tlsPair(a.get(), b.get(), sp.fd[0], sp.fd[1], &c, &s));
  EXPECT_STREQ(s->cipherName(), "AES128-SHA");
  const std::string data = pattern(3 << 20);
  const std::string back = pattern(200000).substr(7);
  size_t total = 0;
  std::vector<std::vector<iovec>> msgs;
  for (size_t body : {size_t(1), size_t(100), size_t(16383), size_t(16384), size_t(70001), size_t(1 << 20)})
    for (int k = 0; k < 2 && total + 32 + body <= data.size(); k++)
    {
      msgs.push_back({{const_cast<char *>(data.data() + total), 32},
                      {const_cast<char *>(data.data() + total + 32), body}});
      total += 32 + body;
    }
  Errno wrote = -1;
  DaemonThread writer([&] {
    wrote = E_OK;
    for (auto &m : msgs)
      if (wrote == E_OK)
        wrote = c->writev(m.data(), int(m.size()), nullptr);
  });
  Errno wroteBack = -1;
  DaemonThread backWriter([&] {
    wroteBack = E_OK;
    for (size_t off = 0; off < back.size() && wroteBack == E_OK; off += 999)
    {
      iovec v = {const_cast<char *>(back.data() + off), std::min<size_t>(999, back.size() - off)};
      wroteBack = s->writev(&v, 1, nullptr);
    }
  });
  int err = 0;
  std::string first = readAll(s, 10, 10, &err);
  EXPECT_EQ(first, data.substr(0, 10));
  std::string got = first + readAll(s, total - 10, 777, &err);
  EXPECT_EQ(err, 0);
  int backErr = 0;
  std::string gotBack = readAll(c, back.size(), 4096, &backErr);
  writer.join();
  backWriter.join();
  EXPECT_EQ(wrote, E_OK);
  EXPECT_EQ(wroteBack, E_OK);
  EXPECT_EQ(backErr, 0);
  EXPECT_TRUE(got == data.substr(0, total)) << got.size() << " of " << total;
  EXPECT_TRUE(gotBack == back) << gotBack.size() << " of " << back.size();

  // A record read in part: the rest waits in the session, not the socket.
  iovec v = {const_cast<char *>(data.data()), 5000};
  ASSERT_EQ(c->writev(&v, 1, nullptr), E_OK);
  waitFor(sp.fd[1], E_SEC_WANT_READ);
  EXPECT_EQ(readAll(s, 10, 10, &err), data.substr(0, 10));
  EXPECT_TRUE(s->hasBuffered());
  pollfd p = {sp.fd[1], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the socket itself is empty";
  EXPECT_EQ(readAll(s, 4990, 4990, &err), data.substr(10, 4990));
  EXPECT_FALSE(s->hasBuffered());
  c->release();
  s->release();
}

// One byte changed on the way: the read fails (EPROTO) and returns none
// of the record's bytes; what came before is intact.
TEST_F(SecurityTest, ARecordChangedOnTheWayEndsTheRead)
{
  auto a = layer("a"), b = layer("b");
  SockPair left, right;
  size_t passed = 0;
  bool armed = false;
  // Once armed, the 100,000th byte from the client is changed.
  Relay relay(left, right, [&](bool fromClient, char *buf, size_t n) {
    if (fromClient && __atomic_load_n(&armed, __ATOMIC_ACQUIRE))
    {
      if (passed <= 100000 && passed + n > 100000)
        buf[100000 - passed] ^= 0x01;
      passed += n;
    }
  });
  TlsSession *c = nullptr, *s = nullptr;
  bool paired = tlsPair(a.get(), b.get(), left.fd[0], right.fd[1], &c, &s);
  __atomic_store_n(&armed, true, __ATOMIC_RELEASE);
  const std::string data = pattern(1 << 20);
  Errno wrote = -1;
  DaemonThread writer([&] {
    if (!paired)
      return;
    iovec v = {const_cast<char *>(data.data()), data.size()};
    wrote = c->writev(&v, 1, nullptr);
  });
  int err = 0;
  std::string got;
  if (paired)
    got = readAll(s, data.size(), 65536, &err);
  // The writer may still wait for room: the reader has stopped.
  if (paired)
    shutdown(right.fd[1], SHUT_RDWR);
  writer.join();
  relay.stop();
  ASSERT_TRUE(paired);
  EXPECT_EQ(err, EPROTO);
  EXPECT_LT(got.size(), size_t(100000));
  EXPECT_TRUE(got == data.substr(0, got.size()));
  (void)wrote;
  c->release();
  s->release();
}

}  // namespace
