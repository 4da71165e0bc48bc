// aclcmdtool: the requester's side of the ACL conversion commands for the
// whole-system tests (the ACL tools relay them only for a file of another
// cluster's file system, which no test can mount yet).
//   aclcmdtool get FILE         sends FILE (binary ACL and the 28-byte file
//                               description) as one block; prints each line
//                               the daemon sends back
//   aclcmdtool put STAT TEXT    sends STAT (28 bytes), then TEXT in blocks
//                               of at most 1,024 bytes; prints the reply's
//                               lines, and after "success." the binary
//                               ACL's length as "acl N bytes"
// Exits with the command's status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qx/cfgmgr/CmdSocketIO.h"
#include "qx/cfgmgr/CommandObj.h"
#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/classes/basic/Catalog.h"

namespace {

std::string fileA, fileB;
bool getting = true;

std::string slurp(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Errno printBlocks(int fd, bool afterSuccess)
{
  for (;;)
  {
    char *data = nullptr;
    int len = 0;
    Errno e = recvDataBlock(fd, &data, &len);
    if (e == E_NOENT)
      len = 0;  // the empty block
    else if (e != E_OK)
      return e;
    if (afterSuccess)
    {
      printf("acl %d bytes\n", len);
      free(data);
      return E_OK;
    }
    if (len == 0)
    {
      free(data);
      return E_OK;
    }
    afterSuccess = !getting && strncmp(data, "success.", 8) == 0;
    fwrite(data, 1, size_t(len), stdout);
    free(data);
  }
}

Errno hook(CommandObj *cmdP, int)
{
  int fd = cmdP->connection();
  if (getting)
  {
    std::string piece = slurp(fileA);
    Errno e = sendDataBlock(fd, piece.data(), static_cast<int>(piece.size())) == 0 ? E_OK : E_IO;
    return e != E_OK ? e : printBlocks(fd, false);
  }
  std::string stat = slurp(fileA), text = slurp(fileB);
  Errno e = sendDataBlock(fd, stat.data(), static_cast<int>(stat.size())) == 0 ? E_OK : E_IO;
  for (size_t off = 0; e == E_OK && off < text.size(); off += 1024)
    e = sendDataBlock(fd, text.data() + off, static_cast<int>(std::min<size_t>(1024, text.size() - off))) == 0 ? E_OK
                                                                                                : E_IO;
  if (e == E_OK)
    e = sendDataBlock(fd, nullptr, 0) == 0 ? E_OK : E_IO;
  return e != E_OK ? e : printBlocks(fd, false);
}

}  // namespace

int main(int argc, char **argv)
{
  toolProgramName = argv[0];
  InitPelixNLS();
  if (argc < 3 || (strcmp(argv[1], "get") != 0 && strcmp(argv[1], "put") != 0) ||
      (strcmp(argv[1], "put") == 0 && argc < 4))
  {
    fprintf(stderr, "usage: aclcmdtool get FILE | put STAT TEXT\n");
    return 22;
  }
  getting = strcmp(argv[1], "get") == 0;
  fileA = argv[2];
  fileB = argc > 3 ? argv[3] : "";
  connectToDaemon();
  char *v[] = {argv[0], nullptr};
  CommandObj cmd;
  int rc = cmd.runCommand(getting ? 46 : 47, "", 1, v, hook, nullptr, 0);
  fflush(stdout);
  return rc;
}
