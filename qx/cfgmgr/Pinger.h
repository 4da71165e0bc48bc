// The ICMP pinger: whether a node's host answers at all, apart from the
// daemon connections.  One object serves the daemon (`pingerP`): callers
// send an echo request to an address, wait, ask whether the address
// answered and cancel it; the receiver thread "PingerThread" takes any
// echo reply (or another answer type) from a pending address as its
// answer.
#ifndef QX_CFGMGR_PINGER_H
#define QX_CFGMGR_PINGER_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/IpArray.h"
#include "qx/tasking/synch.h"

// The Internet checksum of `len` bytes.
uint16_t in_cksum(const void *buf, int len);

// An echo request: type 8, code 0, the checksum, identifier and sequence
// in this host's byte order, 20 bytes of zeros.
const int ECHO_REQUEST_LEN = 28;
struct IcmpEchoRequest
{
  uint8_t type;
  uint8_t code;
  uint16_t checksum;
  uint16_t id;
  uint16_t seq;
  uint8_t zero[20];
};
static_assert(sizeof(IcmpEchoRequest) == ECHO_REQUEST_LEN);
static_assert(offsetof(IcmpEchoRequest, code) == 1 && offsetof(IcmpEchoRequest, checksum) == 2);
static_assert(offsetof(IcmpEchoRequest, id) == 4 && offsetof(IcmpEchoRequest, seq) == 6);
static_assert(offsetof(IcmpEchoRequest, zero) == 8);
void buildEchoRequest(uint8_t *out, uint16_t id, uint16_t seq);
// Whether an ICMP type counts as an answer of the source host.
bool icmpTypeAnswers(int type);
// The ICMP type of a received IPv4 packet, or -1 when it is shorter than
// its header length plus 8.
int icmpTypeOf(const uint8_t *pkt, int len);

class Pinger
{
 public:
  // Opens the raw socket and starts the receiver thread; a socket or
  // option failure goes to *errP.
  explicit Pinger(Errno *errP);
  // Stops the receiver thread (it waits for packets a second at a time)
  // and waits until it has ended.
  ~Pinger();
  Pinger(const Pinger &) = delete;
  Pinger &operator=(const Pinger &) = delete;

  // 0 once an echo request went to `addr`, which is pending until an
  // answer or cancel; -1 when it could not be sent whole.
  int send(IpAddr addr);
  // 1 when `addr` is not pending (answered, cancelled or never pinged).
  int receive(IpAddr addr);
  void cancel(IpAddr addr);

 private:
  static void PingerThreadEntry(void *arg);
  void receiveLoop();

  int sock = -1;
  uint32_t seq = 0;
  uint16_t echoId;
  bool stop = false;
  bool threadRunning = false;
  IpArray pending;
  ThMutex mutex;
  ThCond cond;
};

extern Pinger *pingerP;

#endif
