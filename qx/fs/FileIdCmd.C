// The file-id command (qxfileid, code 43): the ranges of a descriptor
// file (entries "DiskName:FirstSector-LastSector" separated by ';', '#'
// starting a comment; "BROKEN" asks for every broken address; 0-0 or no
// sectors: the whole disk) searched over the file system by PVXCheckFS.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/PitNodeChoice.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/FileIdSearch.h"
#include "qx/fs/RepairFS.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int FileIdMsgSet = 8;
const Errno E_NO_DESC = 216;

void usage(int fd, const char *progPath)
{
  (void)eprintf(fd, FileIdMsgSet, 9, "Usage: %s Device -F DescFile\n", diskCmdProgName(progPath));
}

// The descriptor text of "-F": 0, or the error after its message.
Errno fetchDesc(int fd, int argc, char **argv, int toolPid, char **textP)
{
  const char *prog = argv[0];
  unsigned seen = 0;
  for (int i = 2; i < argc; i += 2)
  {
    if (strcmp(argv[i], "-F") != 0)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, argv[i]);
      usage(fd, prog);
      return E_INVAL;
    }
    if (dup_opt_chk(fd, &seen, "-F", usage, prog, argc - i) != E_OK)
      return E_INVAL;
    free(*textP);
    *textP = nullptr;
    Errno err = getDiskDesc(fd, toolPid, textP);
    if (err == E_OK && (*textP == nullptr || (*textP)[0] == '\0'))
      err = E_NO_DESC;
    if (err != E_OK)
    {
      (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-F");
      usage(fd, prog);
      return err;
    }
  }
  if (seen == 0)
  {
    (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-F");
    usage(fd, prog);
    return E_NO_DESC;
  }
  return E_OK;
}

// Blanks, tabs and newlines before a field are not part of it.
char *skipBlanks(char *p)
{
  while (*p == ' ' || *p == '\t' || *p == '\n')
    p++;
  return p;
}

// A sector field: decimal, an empty or non-numeric one is 0.
int64_t sectorOf(const char *p)
{
  return strtoll(p, nullptr, 10);
}

// One entry "DiskName:First-Last" (changed in place) into *rP: 0, or 22
// after the message for a disk that is neither one of the file system's
// nor a number.
Errno parseEntry(int fd, StripeGroup *sgP, char *entry, FiduRange *rP)
{
  char *name = skipBlanks(entry);
  char *first = strchr(name, ':');
  char *last = nullptr;
  if (first != nullptr)
  {
    *first++ = '\0';
    first = skipBlanks(first);
    if ((last = strchr(first, '-')) != nullptr)
    {
      *last++ = '\0';
      last = skipBlanks(last);
    }
  }
  for (size_t n = strlen(name); n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t'); n--)
    name[n - 1] = '\0';
  *rP = FiduRange{};
  const int index = strcmp(name, "BROKEN") == 0 ? -2 : sgP->getDiskIndex(name);
  if (index == -2)
    rP->disk = FiduBrokenDisk;
  else if (index >= 0)
    rP->disk = index + 1;
  else if ((rP->disk = static_cast<int32_t>(strtol(name, nullptr, 10))) == 0)
  {
    (void)printCLEM(fd, CLEM_BAD_DISK, name);
    return E_INVAL;
  }
  rP->start = first != nullptr ? sectorOf(first) : 0;
  rP->end = last != nullptr ? sectorOf(last) : 0;
  if (rP->start == 0 && rP->end == 0)
    rP->end = INT64_MAX;
  return E_OK;
}

Errno parseRanges(int fd, StripeGroup *sgP, char *text, PitWorkerPacket *reqP)
{
  reqP->nDiskAddr = 0;
  for (char *p = text; p != nullptr && *p != '\0';)
  {
    char *entry = p;
    char *end = strchr(p, ';');
    if (end != nullptr)
      *end = '\0';
    p = end != nullptr ? end + 1 : nullptr;
    if (entry[0] == '#')
      continue;
    if (reqP->nDiskAddr == MAX_FIDU_DISK_ADDRESSES)
    {
      (void)eprintf(fd, FileIdMsgSet, 253, "bxfileid can only handle a maximum of %d disk addresses.\n",
                    MAX_FIDU_DISK_ADDRESSES);
      return E_INVAL;
    }
    const Errno err = parseEntry(fd, sgP, entry, &reqP->ranges[reqP->nDiskAddr]);
    if (err != E_OK)
      return err;
    reqP->nDiskAddr++;
  }
  return E_OK;
}

// From the manager's preparation on: the request, the nodes, the search.
Errno search(int fd, StripeGroup *sgP, char *text, NodeAddr *nodes)
{
  PitWorkerPacket *reqP = new (std::nothrow) PitWorkerPacket();
  if (reqP == nullptr)
    return E_NOMEM;
  Errno err = parseRanges(fd, sgP, text, reqP);
  if (err == E_OK)
    err = chk_for_client_term(fd);
  int nNodes = 0;
  if (err == E_OK)
    err = PIT_getNodes(sgP, PitClusterNodes, &nNodes, nodes, nullptr, fd);
  if (err == E_OK)
    err = PVXCheckFS(sgP, REPAIR_FIND_FILE_ID, fd, nodes, nNodes, reqP);
  delete reqP;
  return err;
}

}  // namespace

Errno runQXFileIDCmd(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid)
{
  NodeAddr *nodes = new (std::nothrow) NodeAddr[PitMaxNodes];
  if (nodes == nullptr)
    return E_NOMEM;
  const char *prog = argc > 0 ? argv[0] : "qxfileid";
  char *text = nullptr;
  Errno err = E_OK;
  if (sgP == nullptr)
  {
    usage(fd, prog);
    err = E_INVAL;
  }
  else
    err = fetchDesc(fd, argc, argv, toolPid, &text);
  bool permitted = false, prepared = false;
  if (err == E_OK)
    permitted = (err = getPermissionToRun(sgP, fd, RunReqQxfileid)) == E_OK;
  if (err == E_OK)
    prepared = (err = SGMgrData::of(sgP)->beginFIDU(fd)) == E_OK;
  if (err == E_OK)
    err = search(fd, sgP, text, nodes);
  if (err == E_ALREADY_REGISTERED)
    (void)eprintf(fd, FileIdMsgSet, 252, "bxfileid already in progress for \"%s\"\n", sgP->getFullName());
  free(text);
  if (prepared)
    SGMgrData::of(sgP)->endFIDU();
  if (permitted)
    relPermissionToRun(sgP, fd, RunReqQxfileid);
  delete[] nodes;
  return err;
}
