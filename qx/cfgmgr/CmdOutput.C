// The printing calls and the local error text, shared by the daemon and
// the command tools: each program supplies its own ceprintf.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/Catalog.h"

Errno cprintf(int sock, int set, int number, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  Errno err = ceprintf(CMD_STDOUT, 0, sock, set, number, format, ap);
  va_end(ap);
  return err;
}

Errno eprintf(int sock, int set, int number, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  Errno err = ceprintf(CMD_STDERR, 0, sock, set, number, format, ap);
  va_end(ap);
  return err;
}

namespace {

// strerror_r comes as the GNU form (returns the text, which may be the
// library's own) or the XSI form (returns 0 or an error).
int pickStrerror(char *result, char *buf, size_t size)
{
  if (result != buf && buf[0] == '\0' && result != nullptr)
    snprintf(buf, size, "%s", result);
  return 0;
}
[[maybe_unused]] int pickStrerror(int result, char *, size_t)
{
  return result == 0 ? 0 : (result == -1 ? errno : result);
}

}  // namespace

Errno hostStrerror(int hostErrno, char **textP)
{
  for (size_t size = 100;; size += 100)
  {
    char *buf = static_cast<char *>(malloc(size));
    if (buf == nullptr)
      return E_NOMEM;
    buf[0] = '\0';
    errno = 0;
    int rc = pickStrerror(strerror_r(hostErrno, buf, size), buf, size);
    if (rc == 0 && errno == 0)
    {
      *textP = buf;
      return E_OK;
    }
    if (rc == ERANGE || errno == ERANGE)
    {
      free(buf);
      continue;
    }
    snprintf(buf, size, CatGets(1, 298, "Error code %d"), hostErrno);
    *textP = buf;
    return E_OK;
  }
}
