// Helpers of the child-process tests: the registry and the signal-action
// serialisation set up once per test process, and running a body with
// the shell path pointed elsewhere.
#ifndef QX_TASKING_TESTS_CHILDTESTSUPPORT_H
#define QX_TASKING_TESTS_CHILDTESTSUPPORT_H

#include <stdio.h>

#include <string>

#include "qx/tasking/SigActionSerialize.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/pipeOpen.h"

inline void initChildren()
{
  static bool done = false;
  if (done)
    return;
  SigActionSerialize_Init();
  SigChildNotify::classInit();
  done = true;
}

// Points pipeShellPath at path for the guard's lifetime.
struct ShellPathGuard
{
  const char *saved;
  explicit ShellPathGuard(const char *path) : saved(pipeShellPath) { pipeShellPath = path; }
  ~ShellPathGuard() { pipeShellPath = saved; }
};

// All a stream yields up to its end.
inline std::string readAll(FILE *streamP)
{
  std::string text;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), streamP)) > 0)
    text.append(buf, n);
  return text;
}

#endif
