// The ACL conversion commands.  The requester first gets the call-back of
// kind 13 with 0; then the two sides exchange data blocks (a 4-byte
// big-endian length and the bytes; an empty block ends a stream) on the
// command connection:
//   get (46): in, one block: the binary ACL and the 28-byte file
//             description; out, the text's lines, then an empty block;
//   put (47): in, the file description, then the text in blocks up to an
//             empty one; out, the program's first line and, after
//             "success.", the binary ACL (empty when none), else the
//             program's other lines and an empty block.
// A requester of the other byte order gets its ACL and the integer words
// of the description (0, 3 to 6) converted.  A command that fails before
// its stream's last piece still sends an empty one, so that the requester
// reads on to the status.  bxgetacl's input is closed after the piece.
#include "qx/fs/AclConvertCmds.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/fs/AclImageCodec.h"
#include "qx/tasking/SigChildNotify.h"

namespace {

const int CMD_GET_ACL = 46;
const int CMD_PUT_ACL = 47;
// The file description for the programs: seven words.
const int REM_STAT_LEN = 28;
const int LINE_MAX_LEN = 1024;
const char *const GET_PROGRAM = "/opt/brix/bin/bxgetacl";
const char *const PUT_PROGRAM = "/opt/brix/bin/bxputacl";

uint32_t firstWord(const char *p)
{
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

// Words 0 and 3 to 6 of a description; words 1 and 2 are passed on.
void swapRemStat(char *p)
{
  for (int i : {0, 3, 4, 5, 6})
  {
    uint32_t w;
    memcpy(&w, p + 4 * i, sizeof w);
    w = __builtin_bswap32(w);
    memcpy(p + 4 * i, &w, sizeof w);
  }
}

// Closes both ends and waits: the program's exit status as an Errno.
Errno endProgram(FILE *out, FILE *in, int pid)
{
  if (in != nullptr)
    fclose(in);
  int rc = SCN.pipeClose(out, pid);
  return rc < 0 ? E_NOENT : rc;
}

// Sends the program's remaining lines, then the empty block.
Errno relayLines(int fd, FILE *out)
{
  char line[LINE_MAX_LEN];
  Errno err = E_OK;
  while (err == E_OK && fgets(line, sizeof line, out) != nullptr)
    err = kovaCmdConnSendData(fd, line, static_cast<int>(strlen(line)));
  if (err == E_OK)
    err = kovaCmdConnSendData(fd, nullptr, 0);
  return err;
}

Errno getAcl(int fd, bool swap, bool *endedP)
{
  char *piece = nullptr;
  int len = 0;
  Errno err = kovaCmdConnRecvData(fd, &piece, &len);
  if (err != E_OK)
    return err;
  if (swap)
  {
    // The length check needs the ACL in this node's order.
    if (len < REM_STAT_LEN + 4 || byteSwapAcl(piece, uint32_t(len - REM_STAT_LEN), piece) != E_OK ||
        firstWord(piece) + REM_STAT_LEN != uint32_t(len))
    {
      free(piece);
      return E_INVAL;
    }
    swapRemStat(piece + firstWord(piece));
  }
  char command[256];
  snprintf(command, sizeof command, "%s -r %d 2>&1", GET_PROGRAM, len);
  FILE *out = nullptr, *in = nullptr;
  int pid = 0;
  if (SCN.dualPipeOpen(command, &out, &in, &pid, nullptr, 0, nullptr) != E_OK)
  {
    free(piece);
    return E_NOENT;
  }
  // The program is told the length; its input is closed after the piece,
  // so that one reading to the end cannot wait for ever.
  bool wrote = fwrite(piece, 1, size_t(len), in) == size_t(len) && fflush(in) == 0;
  free(piece);
  fclose(in);
  in = nullptr;
  *endedP = true;
  err = relayLines(fd, out);
  Errno status = endProgram(out, in, pid);
  if (!wrote)
    return E_IO;
  return err != E_OK ? err : status;
}

// After "success.": the length in this node's order and the binary ACL.
Errno putResult(int fd, FILE *out, FILE *in, int pid, bool swap, bool *endedP)
{
  uint32_t len = 0;
  char *acl = nullptr;
  Errno err = fread(&len, sizeof len, 1, out) == 1 ? E_OK : E_IO;
  if (err == E_OK && len > uint32_t(CMD_MAX_DATA_BLOCK))
    err = E_INVAL;
  if (err == E_OK && len > 0)
  {
    acl = new (std::nothrow) char[len];
    if (acl == nullptr)
      err = E_NOMEM;
    else if (fread(acl, 1, len, out) != len)
      err = E_IO;
  }
  Errno status = endProgram(out, in, pid);
  if (err == E_OK && status != E_OK)
    err = status;
  if (err == E_OK && len > 0 && (len < 4 || firstWord(acl) != len))
    err = E_INVAL;
  if (err == E_OK && len > 0 && swap && byteSwapAcl(acl, len, acl) != E_OK)
    err = E_INVAL;
  if (err == E_OK)
  {
    *endedP = true;
    err = kovaCmdConnSendData(fd, acl, static_cast<int>(len));
  }
  delete[] acl;
  return err;
}

Errno putAcl(int fd, bool swap, bool *endedP)
{
  char stat[REM_STAT_LEN];
  int len = 0;
  Errno err = kovaCmdConnRecvData(fd, stat, sizeof stat, &len);
  if (err != E_OK)
    return err;
  if (len != REM_STAT_LEN)
  {
    // The requester's text is read and dropped: it is told 22, not cut
    // off in the middle of its stream.
    char drop[LINE_MAX_LEN];
    int n = 0;
    while (kovaCmdConnRecvData(fd, drop, sizeof drop, &n) == E_OK)
      ;
    return E_INVAL;
  }
  if (swap)
    swapRemStat(stat);
  char command[256];
  snprintf(command, sizeof command, "%s -r 2>&1", PUT_PROGRAM);
  FILE *out = nullptr, *in = nullptr;
  int pid = 0;
  err = SCN.dualPipeOpen(command, &out, &in, &pid, nullptr, 0, nullptr);
  if (err != E_OK)
    return err;
  bool wrote = fwrite(stat, 1, sizeof stat, in) == sizeof stat;
  char piece[LINE_MAX_LEN];
  for (;;)
  {
    int n = 0;
    if (kovaCmdConnRecvData(fd, piece, sizeof piece, &n) != E_OK)
      break;  // the empty block, or the stream broke off
    wrote = wrote && fwrite(piece, 1, size_t(n), in) == size_t(n);
  }
  fclose(in);
  in = nullptr;
  if (!wrote)
  {
    (void)endProgram(out, nullptr, pid);
    return E_IO;
  }
  char line[LINE_MAX_LEN];
  if (fgets(line, sizeof line, out) == nullptr)
  {
    *endedP = true;
    err = kovaCmdConnSendData(fd, "Error running qxputacl on the remote node\n", 42);
    if (err == E_OK)
      err = kovaCmdConnSendData(fd, nullptr, 0);
    Errno status = endProgram(out, nullptr, pid);
    return err != E_OK ? err : status != E_OK ? status : E_IO;
  }
  err = kovaCmdConnSendData(fd, line, static_cast<int>(strlen(line)));
  if (err != E_OK)
  {
    (void)endProgram(out, nullptr, pid);
    return err;
  }
  if (strncmp(line, "success.", 8) == 0)
    return putResult(fd, out, nullptr, pid, swap, endedP);
  *endedP = true;
  (void)relayLines(fd, out);
  return endProgram(out, nullptr, pid);
}

// A requester reads pieces until an empty one: a command that fails
// before its stream's last piece ends the stream, so that the requester
// goes on to the command's status instead of waiting for more.
Errno runConversion(CmdRun &run, Errno (*body)(int, bool, bool *))
{
  int fd = *run.fdP;
  if (CmdCallback(fd, 0) != E_OK)
    return E_BADMSG;
  bool ended = false;
  Errno err = body(fd, run.requesterOtherByteOrder, &ended);
  if (err != E_OK && !ended)
    (void)kovaCmdConnSendData(fd, nullptr, 0);
  return err;
}

Errno getAclHandler(CmdRun &run)
{
  return runConversion(run, getAcl);
}

Errno putAclHandler(CmdRun &run)
{
  return runConversion(run, putAcl);
}

}  // namespace

void registerAclConvertCommands()
{
  setCmdHandler(CMD_GET_ACL, getAclHandler);
  setCmdHandler(CMD_PUT_ACL, putAclHandler);
}
