// A record-lock program for the whole-system tests: it reads commands, one
// a line, from a FIFO (opened again at every end of input, so that each
// writer may come and go) and appends each result, numbered, to a file:
//
//   open PATH                    opens PATH for reading and writing  -> N ok | N err E
//   set  r|w|u WHENCE START LEN  F_SETLK                             -> N ok | N err E
//   wait r|w WHENCE START LEN    F_SETLKW (a SIGUSR1 interrupts it)  -> N ok | N err E
//   get  r|w WHENCE START LEN    F_GETLK  -> N unlock | N lock r|w START LEN PID
//   many r|w|u FIRST COUNT STEP  F_SETLK of one byte at FIRST, FIRST+STEP, ... COUNT times
//                                                                    -> N ok | N err E at OFFSET
//   write BYTES                  writes BYTES bytes at the end       -> N ok | N err E
//   dupclose                     opens the file again and closes it  -> N ok | N err E
//   quit
//
// It first writes "pid P".  lockprog FIFO OUT
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

FILE *out = nullptr;
int fd = -1;
std::string path;
int n = 0;

void say(const std::string &s)
{
  fprintf(out, "%d %s\n", n, s.c_str());
  fflush(out);
}

void onSignal(int) {}

bool lockOf(std::istringstream &in, struct flock *lk)
{
  std::string type;
  int whence = 0;
  long long start = 0, len = 0;
  if (!(in >> type >> whence >> start >> len))
    return false;
  memset(lk, 0, sizeof *lk);
  lk->l_type = type == "r" ? F_RDLCK : type == "w" ? F_WRLCK : F_UNLCK;
  lk->l_whence = static_cast<short>(whence);
  lk->l_start = start;
  lk->l_len = len;
  return true;
}

void run(const std::string &line)
{
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  n++;
  struct flock lk;
  if (cmd == "open")
  {
    in >> path;
    fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    say(fd >= 0 ? "ok" : "err " + std::to_string(errno));
  }
  else if ((cmd == "set" || cmd == "wait" || cmd == "get") && lockOf(in, &lk))
  {
    int op = cmd == "set" ? F_SETLK : cmd == "wait" ? F_SETLKW : F_GETLK;
    if (fcntl(fd, op, &lk) != 0)
      say("err " + std::to_string(errno));
    else if (cmd != "get")
      say("ok");
    else if (lk.l_type == F_UNLCK)
      say("unlock");
    else
      say(std::string("lock ") + (lk.l_type == F_RDLCK ? "r " : "w ") + std::to_string(lk.l_start) + " " +
          std::to_string(lk.l_len) + " " + std::to_string(lk.l_pid));
  }
  else if (cmd == "many")
  {
    std::string type;
    long long first = 0, count = 0, step = 0;
    in >> type >> first >> count >> step;
    std::string result = "ok";
    for (long long i = 0; i < count; i++)
    {
      memset(&lk, 0, sizeof lk);
      lk.l_type = type == "r" ? F_RDLCK : type == "w" ? F_WRLCK : F_UNLCK;
      lk.l_start = first + i * step;
      lk.l_len = 1;
      if (fcntl(fd, F_SETLK, &lk) != 0)
      {
        result = "err " + std::to_string(errno) + " at " + std::to_string(lk.l_start);
        break;
      }
    }
    say(result);
  }
  else if (cmd == "write")
  {
    size_t bytes = 0;
    in >> bytes;
    std::string data(bytes, 'x');
    bool ok = lseek(fd, 0, SEEK_END) >= 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(bytes) &&
              fsync(fd) == 0;
    say(ok ? "ok" : "err " + std::to_string(errno));
  }
  else if (cmd == "dupclose")
  {
    int other = open(path.c_str(), O_RDONLY);
    say(other >= 0 && close(other) == 0 ? "ok" : "err " + std::to_string(errno));
  }
  else if (cmd == "quit")
    exit(0);
  else
    say("err bad command");
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 3)
  {
    fprintf(stderr, "usage: lockprog FIFO OUT\n");
    return 2;
  }
  out = fopen(argv[2], "a");
  if (out == nullptr)
    return 1;
  // No SA_RESTART: the signal ends a waiting F_SETLKW with EINTR.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGUSR1, &sa, nullptr);
  fprintf(out, "pid %d\n", getpid());
  fflush(out);
  for (;;)
  {
    FILE *in = fopen(argv[1], "r");
    if (in == nullptr)
      return 1;
    char buf[4096];
    while (fgets(buf, sizeof buf, in) != nullptr)
    {
      std::string line(buf);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
      if (!line.empty())
        run(line);
    }
    fclose(in);
  }
}
