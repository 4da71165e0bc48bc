// The set-user-id discipline (RootRights.h).
#include "qx/util/RootRights.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

[[noreturn]] void cannot(const char *what)
{
  fprintf(stderr, "cannot %s: %s\n", what, strerror(errno));
  exit(1);
}

}  // namespace

void dropRootRights()
{
  if (geteuid() != getuid() && seteuid(getuid()) != 0)
    cannot("run as the calling user");
}

bool takeRootRights()
{
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0)
    return false;
  return e == 0 || (s == 0 && seteuid(0) == 0);
}

void returnRootRights()
{
  if (geteuid() != getuid() && seteuid(getuid()) != 0)
    cannot("run as the calling user");
}

void giveUpRootRights()
{
  const uid_t real = getuid();
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0)
    cannot("read the user ids");
  if (e == real && s == real)
    return;
  // setuid sets all three ids only for a process whose effective id is
  // root; otherwise the saved root would stay.
  if (e != 0 && seteuid(0) != 0)
    cannot("give up root rights");
  if (setuid(real) != 0)
    cannot("give up root rights");
  if (getresuid(&r, &e, &s) != 0 || r != real || e != real || s != real)
  {
    errno = EPERM;
    cannot("give up root rights");
  }
}
