// tcpbench: plain TCP between two nodes, the yardstick of the link layer's
// benchmark (tests/llcomm_bench.C).
//
//   tcpbench serve PORT                answers each request of SIZE bytes
//                                      with 8 bytes; ends after 300 s
//   tcpbench pingpong ADDR PORT N SIZE N requests of SIZE bytes, each
//                                      waiting for its 8-byte answer
//   tcpbench stream ADDR PORT N SIZE   N requests of SIZE bytes in a row,
//                                      then waits for all the answers
//
// A request is its 4-byte length and the bytes.  The client prints
// "N SIZE SECONDS" once every answer came back; otherwise it says what
// failed on standard error and exits with 1 (2 for bad arguments).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "qx/classes/basic/MonotonicClock.h"

namespace {

bool readAll(int s, void *p, size_t n)
{
  char *c = static_cast<char *>(p);
  while (n > 0)
  {
    ssize_t k = recv(s, c, n, 0);
    if (k <= 0)
      return false;
    c += k;
    n -= size_t(k);
  }
  return true;
}

bool writeAll(int s, const void *p, size_t n)
{
  const char *c = static_cast<const char *>(p);
  while (n > 0)
  {
    ssize_t k = send(s, c, n, MSG_NOSIGNAL);
    if (k <= 0)
      return false;
    c += k;
    n -= size_t(k);
  }
  return true;
}

void serveOne(int s)
{
  std::vector<char> buf;
  uint32_t len;
  while (readAll(s, &len, 4))
  {
    buf.resize(len);
    if (!readAll(s, buf.data(), len))
      break;
    uint64_t ack = 0;
    if (!writeAll(s, &ack, 8))
      break;
  }
  close(s);
}

double now() { return monotonicNs() / 1e9; }

}  // namespace

int main(int argc, char **argv)
{
  int on = 1;
  if (argc == 3 && strcmp(argv[1], "serve") == 0)
  {
    alarm(300);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(atoi(argv[2])));
    if (bind(l, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(l, 8) != 0)
      return 1;
    printf("listening\n");
    fflush(stdout);
    for (;;)
    {
      int s = accept(l, nullptr, nullptr);
      if (s < 0)
        continue;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::thread(serveOne, s).detach();
    }
  }
  bool stream = argc == 6 && strcmp(argv[1], "stream") == 0;
  if (argc != 6 || (!stream && strcmp(argv[1], "pingpong") != 0) || atoi(argv[4]) <= 0 || atoi(argv[5]) < 0)
  {
    fprintf(stderr, "usage: tcpbench serve PORT | tcpbench pingpong|stream ADDR PORT N>0 SIZE\n");
    return 2;
  }
  int n = atoi(argv[4]);
  uint32_t size = uint32_t(atoi(argv[5]));
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(atoi(argv[3])));
  if (inet_pton(AF_INET, argv[2], &sa.sin_addr) != 1)
  {
    fprintf(stderr, "tcpbench: bad address %s\n", argv[2]);
    return 2;
  }
  if (s < 0 || connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
  {
    perror("tcpbench: connect");
    return 1;
  }
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<char> buf(size + 4, 0x33);
  memcpy(buf.data(), &size, 4);
  uint64_t ack;
  double t0 = now();
  std::thread reader;
  int answered = 0;  // in stream mode the reader's count
  if (stream)
    reader = std::thread([&] {
      while (answered < n && readAll(s, &ack, 8))
        answered++;
    });
  for (int i = 0; i < n; i++)
  {
    if (!writeAll(s, buf.data(), buf.size()))
    {
      fprintf(stderr, "tcpbench: request %d of %d not sent\n", i + 1, n);
      shutdown(s, SHUT_RDWR);
      if (stream)
        reader.join();
      return 1;
    }
    if (!stream)
    {
      if (!readAll(s, &ack, 8))
        break;
      answered++;
    }
  }
  if (stream)
    reader.join();
  if (answered != n)
  {
    fprintf(stderr, "tcpbench: %d of %d requests answered\n", answered, n);
    return 1;
  }
  printf("%d %u %.6f\n", n, size, now() - t0);
  return 0;
}
