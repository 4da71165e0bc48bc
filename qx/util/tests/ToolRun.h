// Running a tool's main in this process against the fake user library:
// its standard input from a string, its standard output and standard
// error captured.
#ifndef QX_UTIL_TESTS_TOOLRUN_H
#define QX_UTIL_TESTS_TOOLRUN_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/libkova/KovaFake.h"

struct ToolResult
{
  int rc = -1;
  std::string out;
  std::string err;
};

inline std::string slurpFd(int fd)
{
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char b[4096];
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;)
    s.append(b, size_t(n));
  return s;
}

inline ToolResult runTool(int (*tool)(int, char **), const std::vector<std::string> &args,
                          const std::string &input = "")
{
  char inPath[] = "/tmp/toolrun-inXXXXXX";
  const int in = mkstemp(inPath);
  (void)!write(in, input.data(), input.size());
  close(in);
  char outPath[] = "/tmp/toolrun-outXXXXXX", errPath[] = "/tmp/toolrun-errXXXXXX";
  const int out = mkstemp(outPath), err = mkstemp(errPath);
  fflush(stdout);
  fflush(stderr);
  const int saved1 = dup(1), saved2 = dup(2);
  (void)!freopen(inPath, "r", stdin);
  dup2(out, 1);
  dup2(err, 2);
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (std::string &a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ToolResult r;
  r.rc = tool(static_cast<int>(copy.size()), argv.data());
  fflush(stdout);
  fflush(stderr);
  dup2(saved1, 1);
  dup2(saved2, 2);
  close(saved1);
  close(saved2);
  r.out = slurpFd(out);
  r.err = slurpFd(err);
  close(out);
  close(err);
  unlink(inPath);
  unlink(outPath);
  unlink(errPath);
  return r;
}

inline bool contains(const std::string &s, const std::string &what)
{
  return s.find(what) != std::string::npos;
}

#endif
