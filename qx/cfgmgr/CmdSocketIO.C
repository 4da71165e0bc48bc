#include "qx/cfgmgr/CmdSocketIO.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "qx/classes/basic/BigEndian.h"

int readFully(int fd, void *buf, int n)
{
  char *p = static_cast<char *>(buf);
  int got = 0;
  while (got < n)
  {
    ssize_t r = recv(fd, p + got, size_t(n - got), 0);
    if (r > 0)
      got += static_cast<int>(r);
    else if (r < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  return got;
}

int writeFully(int fd, const void *buf, int n)
{
  const char *p = static_cast<const char *>(buf);
  int sent = 0;
  while (sent < n)
  {
    ssize_t r = send(fd, p + sent, size_t(n - sent), MSG_NOSIGNAL);
    if (r > 0)
      sent += static_cast<int>(r);
    else if (r < 0 && errno == EINTR)
      continue;
    else if (r < 0)
      return -1;
    else
      break;
  }
  return sent;
}

int sendDataBlock(int fd, const void *data, int n)
{
  uint32_t word = HostToBe32(static_cast<uint32_t>(n));
  if (writeFully(fd, &word, sizeof word) != sizeof word)
    return -1;
  return n <= 0 || writeFully(fd, data, n) == n ? 0 : -1;
}

namespace {

Errno readLength(int fd, int limit, int *lenP)
{
  uint32_t word;
  if (readFully(fd, &word, sizeof word) != sizeof word)
    return E_BADMSG;
  int32_t len = static_cast<int32_t>(HostToBe32(word));
  if (len < 0 || len > limit)
    return E_BADMSG;
  if (len == 0)
    return E_NOENT;
  *lenP = len;
  return E_OK;
}

}  // namespace

Errno recvDataBlock(int fd, char **dataP, int *lenP)
{
  int len = 0;
  Errno err = readLength(fd, CMD_TOOL_MAX_BLOCK, &len);
  if (err != E_OK)
    return err;
  char *buf = static_cast<char *>(malloc(len));
  if (buf == nullptr)
    return E_NOMEM;
  if (readFully(fd, buf, len) != len)
  {
    free(buf);
    return E_BADMSG;
  }
  *dataP = buf;
  *lenP = len;
  return E_OK;
}

Errno recvDataBlockInto(int fd, char *buf, int cap, int *lenP)
{
  int len = 0;
  Errno err = readLength(fd, cap, &len);
  if (err != E_OK)
    return err;
  if (readFully(fd, buf, len) != len)
    return E_BADMSG;
  *lenP = len;
  return E_OK;
}
