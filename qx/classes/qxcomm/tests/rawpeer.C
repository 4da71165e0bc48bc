// rawpeer: a peer that speaks the daemons' port byte by byte, for the
// whole-system tests of bad input.  Connects to ADDR:PORT, sends each HEX
// argument as one write (a "+" argument first reads a 20-byte connect reply
// and its attachments and prints it), then prints every byte that comes
// back as hex words until the peer closes or 20 seconds pass without data.
//
//   rawpeer ADDR PORT [@SECONDS] [=BYTES] HEX|+|#BYTES ...
//     @: the quiet time, default 20; =: the last read ends once BYTES
//     have come (default: only on quiet or close); #: BYTES zero bytes
//   -> "got XXXXXXXX ..." lines (16 bytes each), then "closed" or "open"
//
//   rawpeer ADDR PORT [@SECONDS] *N HEX|#BYTES ...
//     N connections, each sent every HEX, held until all are closed or
//     the quiet time passes -> "sent N", then "closed K of N"
//
//   rawpeer listen PORT   holds PORT on all addresses (a daemon's port
//                         taken), prints "listening", ends after 120 s
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string fromHex(const char *h)
{
  std::string s;
  for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0';)
  {
    if (h[i] == ' ' || h[i] == '.')
    {
      i++;
      continue;
    }
    char b[3] = {h[i], h[i + 1], 0};
    s.push_back(char(strtoul(b, nullptr, 16)));
    i += 2;
  }
  return s;
}

void print(const unsigned char *p, size_t n)
{
  for (size_t off = 0; off < n; off += 16)
  {
    printf("got");
    for (size_t i = off; i < n && i < off + 16; i += 4)
    {
      printf(" ");
      for (size_t j = i; j < n && j < i + 4; j++)
        printf("%02X", p[j]);
    }
    printf("\n");
  }
}

// Reads up to `want` bytes (0: whatever comes) within 20 seconds of quiet;
// false once the peer closed.
int quietMs = 20000;

bool readSome(int s, size_t want, std::string *out)
{
  unsigned char buf[4096];
  for (;;)
  {
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, quietMs) <= 0)
      return true;
    size_t room = want != 0 ? want - out->size() : sizeof buf;
    ssize_t n = recv(s, buf, room < sizeof buf ? room : sizeof buf, 0);
    if (n <= 0)
      return false;
    out->append(reinterpret_cast<char *>(buf), size_t(n));
    if (want != 0 && out->size() >= want)
      return true;
  }
}

// N connections each sent the same bytes, held until all of them are
// closed or nothing happens for the quiet time.
int many(const struct sockaddr_in &sa, int n, int nArgs, char **args)
{
  std::vector<struct pollfd> fds;
  for (int i = 0; i < n; i++)
  {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<const struct sockaddr *>(&sa), sizeof sa) != 0)
    {
      perror("connect");
      return 1;
    }
    for (int a = 0; a < nArgs; a++)
    {
      std::string b = args[a][0] == '#' ? std::string(size_t(atol(args[a] + 1)), '\0') : fromHex(args[a]);
      // Sending stops once the peer answers or closes, or takes nothing
      // for the quiet time.
      for (size_t off = 0; off < b.size();)
      {
        struct pollfd p = {s, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, quietMs) <= 0 || (p.revents & POLLOUT) == 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
          break;
        ssize_t got = send(s, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
          continue;
        if (got <= 0)
          break;
        off += size_t(got);
      }
    }
    fds.push_back({s, POLLIN, 0});
  }
  printf("sent %d\n", n);
  fflush(stdout);
  int closed = 0;
  while (closed < n && poll(fds.data(), fds.size(), quietMs) > 0)
    for (auto &p : fds)
      if (p.fd >= 0 && p.revents != 0)
      {
        char buf[256];
        if (recv(p.fd, buf, sizeof buf, 0) <= 0)
        {
          close(p.fd);
          p.fd = -1;
          closed++;
        }
      }
  printf("closed %d of %d\n", closed, n);
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc == 3 && strcmp(argv[1], "listen") == 0)
  {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in la = {};
    la.sin_family = AF_INET;
    la.sin_port = htons(uint16_t(atoi(argv[2])));
    if (bind(l, reinterpret_cast<struct sockaddr *>(&la), sizeof la) != 0 || listen(l, 1) != 0)
    {
      perror("listen");
      return 1;
    }
    printf("listening\n");
    fflush(stdout);
    sleep(120);
    return 0;
  }
  if (argc < 4)
    return 2;
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &sa.sin_addr);
  int first = 3;
  if (argv[first][0] == '@')
    quietMs = atoi(argv[first++] + 1) * 1000;
  if (first < argc && argv[first][0] == '*')
    return many(sa, atoi(argv[first] + 1), argc - first - 1, argv + first + 1);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
  {
    perror("connect");
    return 1;
  }
  std::string got;
  size_t lastWant = 0;
  bool open = true;
  for (int i = 3; i < argc && open; i++)
  {
    if (argv[i][0] == '@')
    {
      quietMs = atoi(argv[i] + 1) * 1000;
      continue;
    }
    if (argv[i][0] == '=')
    {
      lastWant = size_t(atol(argv[i] + 1));
      continue;
    }
    if (strcmp(argv[i], "+") == 0)
    {
      std::string r;
      open = readSome(s, 20, &r);
      uint32_t size = r.size() >= 16 ? ntohl(*reinterpret_cast<const uint32_t *>(r.data() + 12)) : 0;
      while (open && size != 0 && size < 4096)
      {
        std::string a;
        open = readSome(s, size, &a);
        r += a;
        size = a.size() >= 8 ? ntohl(*reinterpret_cast<const uint32_t *>(a.data() + 4)) : 0;
      }
      print(reinterpret_cast<const unsigned char *>(r.data()), r.size());
      printf("--\n");
      continue;
    }
    std::string b = argv[i][0] == '#' ? std::string(size_t(atol(argv[i] + 1)), '\0') : fromHex(argv[i]);
    for (size_t off = 0; open && off < b.size();)
    {
      ssize_t n = send(s, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0)
        open = false;
      else
        off += size_t(n);
    }
  }
  if (open)
    open = readSome(s, lastWant, &got);
  print(reinterpret_cast<const unsigned char *>(got.data()), got.size());
  printf("%s\n", open ? "open" : "closed");
  return 0;
}
