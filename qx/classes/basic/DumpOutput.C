#include "qx/classes/basic/DumpOutput.h"

#include <errno.h>
#include <stdio.h>

int (*dumpOutputP)(int client, const char *format, va_list ap) = nullptr;

namespace {

int vdumpPrintf(int client, const char *format, va_list ap)
{
  if (dumpOutputP != nullptr)
    return dumpOutputP(client, format, ap);
  if (client < 0)
    return vfprintf(stdout, format, ap);
  errno = ENOSYS;
  return -1;
}

}  // namespace

int dumpPrintf(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vdumpPrintf(-1, format, ap);
  va_end(ap);
  return rc;
}

int dumpClientPrintf(int client, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vdumpPrintf(client, format, ap);
  va_end(ap);
  return rc;
}
