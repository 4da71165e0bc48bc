#include "qx/classes/basic/MonotonicClock.h"
#include "qx/cxi/tests/ctlAttack.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "qx/cxi/ctlFrame.h"

namespace {

constexpr unsigned kCmdNoOp = 91;

long long nowMs() { return monotonicNs() / 1000000; }

// A raw connection to the device, made without blocking on a full queue
// of waiting clients (tried again for up to a minute); -1 on failure.
int connectRaw(bool nonblocking)
{
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, CTL_DEVICE_PATH);
  long long deadline = nowMs() + 60000;
  while (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0)
  {
    if ((errno != EAGAIN && errno != EINTR) || nowMs() > deadline)
    {
      close(fd);
      return -1;
    }
    usleep(1000);
  }
  if (!nonblocking)
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Waits up to `ms` for a reply with sequence `seq`: 1 when it came, 0 on
// time-out, -1 when the host closed the connection.
int awaitReply(int fd, uint32_t seq, int ms)
{
  long long deadline = nowMs() + ms;
  for (;;)
  {
    long long left = deadline - nowMs();
    if (left <= 0)
      return 0;
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n <= 0)
      continue;
    CtlReply r;
    ssize_t got = recv(fd, &r, sizeof(r), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (got <= 0)
      return -1;
    if (got == static_cast<ssize_t>(sizeof(r)) && r.kind == CTL_REPLY && r.seq == seq)
      return 1;
  }
}

void raiseDescriptorLimit()
{
  struct rlimit l;
  if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max)
  {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

}  // namespace

int ctlFlood(int count)
{
  raiseDescriptorLimit();
  std::vector<int> fds;
  int failed = 0;
  for (int i = 0; i < count; i++)
  {
    int fd = connectRaw(true);
    if (fd < 0)
    {
      failed++;
      continue;
    }
    CtlRequest req = {};
    req.kind = CTL_REQUEST;
    req.seq = 1;
    req.cmd = kCmdNoOp;
    send(fd, &req, sizeof(req), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::vector<int> held;
  int refused = 0;
  for (int fd : fds)
  {
    if (awaitReply(fd, 1, 60000) == 1)
      held.push_back(fd);
    else
    {
      refused++;
      close(fd);
    }
  }
  printf("accepted=%zu refused=%d failed=%d\n", held.size(), refused, failed);
  fflush(stdout);
  for (;;)
    pause();
}

namespace {

// Random frames from one seed.  Values cluster where range checks break:
// near 0, near 2^64, at the ends of a real buffer of the caller's.
class FrameMaker
{
 public:
  explicit FrameMaker(uint64_t seed) : rng(seed)
  {
    // The host copies out wherever a frame points, as far as the command's
    // length goes: a copy that starts near the end of the buffer runs past
    // it.  Between pages that no access may touch it faults (the command
    // answers 14) instead of overwriting whatever this process mapped next
    // to the buffer (the loader's tables, the runtime's heap).
    auto *area = static_cast<unsigned char *>(
        mmap(nullptr, kScratch + 2 * kGuard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED || mprotect(area + kGuard, kScratch, PROT_READ | PROT_WRITE) != 0)
    {
      perror("scratch buffer");
      exit(2);
    }
    scratch = area + kGuard;
    for (size_t i = 0; i < kScratch; i++)
      scratch[i] = static_cast<unsigned char>(rng());
  }

  uint64_t word()
  {
    const uint64_t base = reinterpret_cast<uint64_t>(scratch);
    switch (pick(12))
    {
      case 0: return pick(16);
      case 1: return UINT64_MAX - pick(64);
      case 2: return 0x8000000000000000ull + pick(64) - 32;
      case 3: return base + pick(kScratch);
      case 4: return base + kScratch - pick(48);
      case 5: return 0xC0000000ull + pick(0x100000);
      case 6: return 0x90000000ull + pick(0x100000);
      case 7: return static_cast<uint32_t>(rng());
      case 8: return static_cast<uint64_t>(-static_cast<int64_t>(pick(8)));
      default: return rng();
    }
  }

  unsigned cmd()
  {
    static const unsigned interesting[] = {0,  1,  2,  13, 15, 16,  24,  29, 36,
                                           61, 74, 83, 85, 91, 106, 109, 122};
    switch (pick(5))
    {
      case 0: return interesting[pick(sizeof(interesting) / sizeof(interesting[0]))];
      case 1: return static_cast<unsigned>(rng());
      default: return static_cast<unsigned>(pick(128));
    }
  }

  // One frame into `buf`; its length.
  size_t frame(unsigned char *buf, size_t room, uint32_t seq)
  {
    CtlRequest req = {};
    unsigned k = static_cast<unsigned>(pick(100));
    req.kind = k < 70 ? CTL_REQUEST : k < 78 ? CTL_INTERRUPT : k < 86 ? CTL_THREADINFO
               : k < 90 ? CTL_REPLY : static_cast<uint32_t>(rng());
    req.seq = seq;
    req.cmd = cmd();
    req.flags = pick(5) == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(pick(4));
    req.arg = word();
    req.tid = static_cast<int32_t>(rng());
    req.reserved = pick(8) == 0 ? static_cast<uint32_t>(rng()) : 0;
    for (uint64_t &w : req.block)
      w = word();
    size_t len = sizeof(req);
    unsigned l = static_cast<unsigned>(pick(100));
    if (l < 10)
      len = 1 + pick(sizeof(req) - 1);  // truncated
    else if (l < 20)
      len = sizeof(req) + 1 + pick(room - sizeof(req) - 1);  // over-long
    else if (l < 24)
      len = 8;
    memset(buf, 0, room);
    memcpy(buf, &req, len < sizeof(req) ? len : sizeof(req));
    for (size_t i = sizeof(req); i < len; i++)
      buf[i] = static_cast<unsigned char>(rng());
    return len;
  }

 private:
  uint64_t pick(uint64_t n) { return rng() % n; }

  static constexpr size_t kScratch = 4096;
  // A copy that runs on from the buffer stops at the guard's first page;
  // the width also catches one that starts a little way past the end.
  static constexpr size_t kGuard = 1 << 20;
  std::mt19937_64 rng;
  unsigned char *scratch = nullptr;
};

// What the host answers a frame of `len` bytes with: true when it sends a
// reply, and then the sequence the reply carries.
bool answered(const unsigned char *buf, size_t len, uint32_t *seqP)
{
  uint32_t kind = 0, seq = 0;
  if (len >= 8)
  {
    memcpy(&kind, buf, 4);
    memcpy(&seq, buf + 4, 4);
  }
  *seqP = seq;
  if (kind == CTL_THREADINFO && len == sizeof(CtlRequest))
    return false;
  if (kind == CTL_INTERRUPT && len >= 8)
    return false;
  return true;
}

}  // namespace

int ctlFuzz(uint64_t seed, int count)
{
  FrameMaker maker(seed);
  int fd = connectRaw(false);
  if (fd < 0)
  {
    perror("connect " CTL_DEVICE_PATH);
    return 2;
  }
  int sent = 0, answeredCount = 0, expected = 0;
  std::string unanswered, dropped;
  unsigned char buf[300];
  for (int i = 0; i < count; i++)
  {
    uint32_t seq = static_cast<uint32_t>(i + 1);
    size_t len = maker.frame(buf, sizeof(buf), seq);
    if (send(fd, buf, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len))
    {
      dropped += " send#" + std::to_string(i);
      close(fd);
      fd = connectRaw(false);
      if (fd < 0)
        break;
      continue;
    }
    sent++;
    if (getenv("KOVA_FUZZ_SHOW") != nullptr && i >= atoi(getenv("KOVA_FUZZ_SHOW")))
    {
      fprintf(stderr, "#%d len %zu:", i, len);
      for (size_t b = 0; b < len; b++)
        fprintf(stderr, "%s%02x", b % 8 == 0 ? " " : "", buf[b]);
      fprintf(stderr, "\n");
    }
    uint32_t replySeq;
    if (!answered(buf, len, &replySeq))
      continue;
    expected++;
    int r = awaitReply(fd, replySeq, 1000);
    if (r == 0)
    {
      // A request that sleeps: interrupted, as a signal would.
      CtlRequest intr = {};
      intr.kind = CTL_INTERRUPT;
      intr.seq = replySeq;
      send(fd, &intr, sizeof(intr), MSG_NOSIGNAL);
      r = awaitReply(fd, replySeq, 30000);
    }
    if (r == 1)
    {
      answeredCount++;
      continue;
    }
    uint32_t cmd = 0;
    if (len >= 12)
      memcpy(&cmd, buf + 8, 4);
    (r == 0 ? unanswered : dropped) += " #" + std::to_string(i) + ":cmd" + std::to_string(cmd);
    // The old connection is busy or gone: go on with a new one.
    close(fd);
    fd = connectRaw(false);
    if (fd < 0)
      break;
  }
  printf("sent=%d answered=%d expected=%d unanswered=[%s] dropped=[%s]\n", sent, answeredCount, expected,
         unanswered.c_str(), dropped.c_str());
  if (fd >= 0)
    close(fd);
  return sent == count && answeredCount == expected ? 0 : 1;
}
