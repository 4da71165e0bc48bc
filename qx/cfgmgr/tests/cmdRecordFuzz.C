// Fuzz entry of the command channel's records.  The first byte of the
// input chooses the reader, the rest is what the other end sends:
//   0 getParams, 1 getDiskDesc, 2 and 3 the two kovaCmdConnRecvData: the
//     daemon's readers, on a socket pair whose tool end holds the bytes;
//   4 a print record as the tool reads it (the head after its control
//     record, the format and the argument area, checked as
//     CommandObj::showMessage checks them), decoded and rendered with the
//     received format.
// Every step ends in a result, never in a read past the bytes or a crash.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdPrintFormat.h"
#include "qx/cfgmgr/CmdRecords.h"

namespace {

const int TOOL_PID = 42;

void daemonReader(int which, const uint8_t *data, size_t len)
{
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    abort();
  int big = 1 << 20;
  (void)setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  (void)setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t off = 0;
  while (off < len)
  {
    ssize_t n = send(sv[1], data + off, len - off, 0);
    if (n <= 0)
      abort();
    off += size_t(n);
  }
  shutdown(sv[1], SHUT_WR);
  char *buf = nullptr;
  int n = 0;
  switch (which)
  {
    case 0:
    {
      int argc = 0;
      if (getParams(sv[0], TOOL_PID, &argc, &buf, &n) == E_OK)
      {
        // The dispatcher walks argc strings in the buffer.
        const char *p = buf;
        for (int i = 0; i < argc; i++)
          p += strlen(p) + 1;
        if (p > buf + n)
          abort();
      }
      break;
    }
    case 1:
      if (getDiskDesc(sv[0], TOOL_PID, &buf) == E_OK)
        (void)strlen(buf);
      break;
    case 2:
      if (kovaCmdConnRecvData(sv[0], &buf, &n) == E_OK && buf[n] != '\0')
        abort();
      break;
    case 3:
    {
      char small[64];
      if (kovaCmdConnRecvData(sv[0], small, sizeof small, &n) == E_OK && (n < 1 || n > 64))
        abort();
      break;
    }
  }
  free(buf);
  close(sv[0]);
  close(sv[1]);
}

void printRecord(const uint8_t *data, size_t len)
{
  CmdPrintHead head;
  const size_t rest = sizeof head - sizeof(CmdControlRecord);
  if (len < rest)
    return;
  memcpy(reinterpret_cast<char *>(&head) + sizeof(CmdControlRecord), data, rest);
  int fmtLen = int32_t(head.formatLen.get());
  int argLen = int32_t(head.argLen.get());
  int strLen = int32_t(head.strLen.get());
  if (fmtLen <= 0 || argLen < 0 || strLen < 0 || fmtLen > CMD_PRINT_MAX || argLen > CMD_PRINT_MAX ||
      strLen > CMD_PRINT_MAX || int(sizeof head) + fmtLen + argLen + strLen > CMD_PRINT_MAX)
    return;
  if (size_t(fmtLen + argLen + strLen) > len - rest)
    return;
  std::vector<char> body(data + rest, data + rest + fmtLen + argLen + strLen);
  body[fmtLen - 1] = '\0';
  const char *format = body.data();
  std::vector<CmdPrintItem> items;
  if (cmdDecodePrintItems(format, format + fmtLen, argLen, strLen, &items) != E_OK)
    return;
  std::string out;
  (void)cmdRenderPrint(format, items, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (64u << 10))
    return 0;
  int which = data[0] % 5;
  if (which < 4)
    daemonReader(which, data + 1, size - 1);
  else
    printRecord(data + 1, size - 1);
  return 0;
}
