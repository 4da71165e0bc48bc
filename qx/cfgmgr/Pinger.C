// The ICMP pinger (see Pinger.h).
#include "qx/cfgmgr/Pinger.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

Pinger *pingerP = nullptr;

namespace {

const ThreadName PingerThreadName = 218;
const MutexName PingerMutexName = 176;
const CondvarName PingerCondName = 125;
const int RECEIVE_MAX = 48;
const int RECEIVE_SLICE_MS = 1000;

}  // namespace

uint16_t in_cksum(const void *buf, int len)
{
  const auto *p = static_cast<const uint8_t *>(buf);
  uint32_t sum = 0;
  for (; len > 1; len -= 2, p += 2)
  {
    uint16_t w;
    memcpy(&w, p, 2);
    sum += w;
  }
  if (len == 1)
  {
    uint16_t w = 0;
    memcpy(&w, p, 1);
    sum += w;
  }
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

void buildEchoRequest(uint8_t *out, uint16_t id, uint16_t seq)
{
  IcmpEchoRequest r{};
  r.type = 8;
  r.id = id;
  r.seq = seq;
  r.checksum = in_cksum(&r, sizeof r);
  memcpy(out, &r, sizeof r);
}

bool icmpTypeAnswers(int type)
{
  switch (type)
  {
    case 0: case 8: case 9: case 10: case 13: case 14: case 15: case 16: case 17: case 18:
      return true;
    default:
      return false;
  }
}

int icmpTypeOf(const uint8_t *pkt, int len)
{
  if (len < 1)
    return -1;
  int hlen = (pkt[0] & 0x0F) * 4;
  if (len < hlen + 8)
    return -1;
  return pkt[hlen];
}

Pinger::Pinger(Errno *errP) : mutex(PingerMutexName), cond(&mutex, PingerCondName)
{
  pid_t pid = getpid();
  uint16_t low = static_cast<uint16_t>(pid), high = static_cast<uint16_t>(static_cast<uint32_t>(pid) >> 16);
  echoId = low != 0 ? low : high != 0 ? high : 0xFFFF;
  *errP = E_OK;
  sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (sock < 0)
  {
    *errP = KovaErrno(errno);
    return;
  }
  struct timeval tv = {20, 0};
  if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
  {
    *errP = KovaErrno(errno);
    close(sock);
    sock = -1;
    return;
  }
  threadRunning = true;
  if (newThread(PingerThreadName, PingerThreadEntry, this) == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
}

Pinger::~Pinger()
{
  // The receiver thread is gone before the socket, the mutex and the
  // condition variable it uses.
  mutex.acquire();
  stop = true;
  cond.broadcast(E_OK);
  while (threadRunning)
    (void)cond.wait(0, "wait for the pinger's receiver to end");
  mutex.release();
  if (sock >= 0)
    close(sock);
}

int Pinger::send(IpAddr addr)
{
  mutex.acquire();
  // Nothing reads the socket while nothing is pending: what came
  // meanwhile is old and must not count as an answer to this ping.
  if (pending.count() == 0)
  {
    uint8_t old[RECEIVE_MAX];
    while (recv(sock, old, sizeof old, MSG_DONTWAIT) >= 0)
      ;
  }
  if (pending.find(addr) < 0 && pending.addip(addr) != E_OK)
  {
    mutex.release();
    return -1;
  }
  uint8_t pkt[ECHO_REQUEST_LEN];
  buildEchoRequest(pkt, echoId, static_cast<uint16_t>(seq));
  seq++;
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr.value();
  ssize_t n = sendto(sock, pkt, sizeof pkt, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
  int rc = -1;
  if (n >= ECHO_REQUEST_LEN)
  {
    cond.signal();
    rc = 0;
  }
  mutex.release();
  return rc;
}

int Pinger::receive(IpAddr addr)
{
  mutex.acquire();
  int rc = pending.find(addr) < 0 ? 1 : 0;
  mutex.release();
  return rc;
}

void Pinger::cancel(IpAddr addr)
{
  mutex.acquire();
  (void)pending.removeip(addr);
  mutex.release();
}

void Pinger::PingerThreadEntry(void *arg)
{
  static_cast<Pinger *>(arg)->receiveLoop();
}

void Pinger::receiveLoop()
{
  mutex.acquire();
  while (!stop)
  {
    if (pending.count() == 0)
    {
      ExpectedWait idle;
      (void)cond.wait(0, "wait for an ICMP Echo reply to receive");
      continue;
    }
    mutex.release();
    // Waits in slices of a second, so that a stop is seen soon.
    struct pollfd pfd = {sock, POLLIN, 0};
    int ready = ::poll(&pfd, 1, RECEIVE_SLICE_MS);
    uint8_t pkt[RECEIVE_MAX];
    struct sockaddr_in from = {};
    socklen_t fromLen = sizeof from;
    ssize_t n = ready > 0 ? recvfrom(sock, pkt, sizeof pkt, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from),
                                     &fromLen)
                          : -1;
    int err = ready == 0 ? EAGAIN : errno;
    mutex.acquire();
    if (stop)
      break;
    if (n < 0)
    {
      if (err != EAGAIN)
        TRACE_X(TRACE_msg, 3, 0x30501240, "Pinger: recvfrom err %d", err);
      continue;
    }
    int type = icmpTypeOf(pkt, static_cast<int>(n));
    if (type >= 0 && icmpTypeAnswers(type))
    {
      Errno rc = pending.removeip(IpAddr(from.sin_addr.s_addr));
      TRACE_X(TRACE_msg, 3, 0x30501241, "Pinger: type %d from 0x%08X %s", type, from.sin_addr.s_addr,
              rc == E_OK ? "was pending" : "not pending");
    }
  }
  threadRunning = false;
  cond.broadcast(E_OK);
  mutex.release();
}
