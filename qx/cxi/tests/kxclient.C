// kxclient: a control-device client for tests and benchmarks, linked with
// the daemon's transport.
//
//   kxclient [--as-nobody] call CMD [ARG]        direct argument
//   kxclient [--as-nobody] block CMD [W0..W4]    argument block
//   kxclient badblock CMD                        block at an unmapped address
//   kxclient interrupt CMD ARG DELAY_MS          SIGUSR1 during the call
//   kxclient register-and-wait                   register as daemon, then sleep
//   kxclient raw HEXBYTES                        send one raw frame
//   kxclient bench N                             time N kxNoOp round trips
//   kxclient seq "CMD ARG" ...                   several direct calls, one connection
//
// Prints "result=R errno=E" per call.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/cxi/ctlFrame.h"
#include "qx/tasking/linux/kxTransport.h"

static unsigned long num(const char *s)
{
  return strtoul(s, nullptr, 0);
}

static void print(int rc)
{
  printf("result=%d errno=%d\n", rc, rc == -1 || errno != 0 ? errno : 0);
  fflush(stdout);
}

static int call(int fd, unsigned cmd, unsigned long arg, bool block)
{
  errno = 0;
  return ctlIoctl(fd, cmd, arg, block);
}

static void onUsr1(int) {}

struct Killer
{
  pthread_t target;
  int delayMs;
};

static void *killer(void *p)
{
  auto *k = static_cast<Killer *>(p);
  usleep(k->delayMs * 1000);
  pthread_kill(k->target, SIGUSR1);
  return nullptr;
}

static int rawFrame(const char *hex)
{
  std::vector<unsigned char> bytes;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
  {
    char b[3] = {hex[i], hex[i + 1], 0};
    bytes.push_back(static_cast<unsigned char>(strtoul(b, nullptr, 16)));
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, CTL_DEVICE_PATH);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0)
  {
    perror("connect");
    return 2;
  }
  send(fd, bytes.data(), bytes.size(), 0);
  CtlReply r;
  ssize_t n = recv(fd, &r, sizeof(r), 0);
  if (n != sizeof(r))
  {
    printf("noreply n=%zd\n", n);
    return 1;
  }
  printf("kind=%u result=%lld errno=%d\n", r.kind, static_cast<long long>(r.result), r.err);
  return 0;
}

int main(int argc, char **argv)
{
  int i = 1;
  if (i < argc && strcmp(argv[i], "--as-nobody") == 0)
  {
    if (setgid(65534) != 0 || setuid(65534) != 0)
    {
      perror("setuid");
      return 2;
    }
    i++;
  }
  if (i >= argc)
    return 2;
  std::string op = argv[i++];
  if (op == "raw" && i < argc)
    return rawFrame(argv[i]);

  int fd = ctlOpen(CTL_DEVICE_PATH);
  if (fd < 0)
  {
    perror("open " CTL_DEVICE_PATH);
    return 2;
  }
  if (op == "call" && i < argc)
  {
    print(call(fd, num(argv[i]), i + 1 < argc ? num(argv[i + 1]) : 0, false));
  }
  else if (op == "block" && i < argc)
  {
    uint64_t w[5] = {};
    for (int k = 0; k < 5 && i + 1 + k < argc; k++)
      w[k] = num(argv[i + 1 + k]);
    print(call(fd, num(argv[i]), reinterpret_cast<unsigned long>(w), true));
  }
  else if (op == "badblock" && i < argc)
  {
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(p, 4096);
    print(call(fd, num(argv[i]), reinterpret_cast<unsigned long>(p), true));
  }
  else if (op == "interrupt" && i + 2 < argc)
  {
    struct sigaction sa = {};
    sa.sa_handler = onUsr1;  // no SA_RESTART: the wait sees EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    Killer k = {pthread_self(), static_cast<int>(num(argv[i + 2]))};
    pthread_t t;
    pthread_create(&t, nullptr, killer, &k);
    print(call(fd, num(argv[i]), num(argv[i + 1]), false));
    pthread_join(t, nullptr);
  }
  else if (op == "register-and-wait")
  {
    print(call(fd, 1, static_cast<unsigned long>(getpid()), false));
    for (;;)
      pause();
  }
  else if (op == "seq")
  {
    for (; i < argc; i++)
    {
      char *end;
      unsigned long c = strtoul(argv[i], &end, 0);
      long a = strtol(end, nullptr, 0);
      print(call(fd, c, static_cast<unsigned long>(a), false));
    }
  }
  else if (op == "bench" && i < argc)
  {
    long n = static_cast<long>(num(argv[i]));
    uint64_t w[5] = {};
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (long k = 0; k < n; k++)
      call(fd, 91, reinterpret_cast<unsigned long>(w), true);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double ns = (b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec);
    printf("kxNoOp round trip: %.1f us over %ld calls\n", ns / n / 1000.0, n);
  }
  else
  {
    fprintf(stderr, "kxclient: bad arguments\n");
    return 2;
  }
  ctlClose(fd);
  return 0;
}
