// The debugger's command entry and command loop (DbCommand.h).
#include "qx/debug/DbCommand.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/debug/DbFiles.h"
#include "qx/debug/DbFileset.h"
#include "qx/debug/DbFormat.h"
#include "qx/debug/DbInode.h"
#include "qx/debug/DbNumbers.h"
#include "qx/debug/DbPatch.h"
#include "qx/debug/DbSector.h"
#include "qx/debug/DbTree.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/FSOpen.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int LineLen = 1024;
const int NTokens = 8;  // the keyword and seven more
const int NSlots = 5;
const Errno NoSuchDevice = 19;

const char HelpText[] =
    "desc                 - display stripe group descriptor\n"
    "sector d:n           - display sector n on disk d\n"
    "sector width[1|2|4|8|All] - change word size of sector display\n"
    "comp d1:n1 d2:n2 [s] - compare s sectors at specified disk addresses\n"
    "copy d1:n1 d2:n2 [s] - copy s sectors from d1:n1 to d2:n2\n"
    "edit d:n             - edit contents of sector n on disk d\n"
    "inode i              - display inode number i\n"
    "inode d:n            - display inode at sector n on disk d\n"
    "sinode s i           - display inode number i in snapsot s\n"
    "vinode i [maxi]      - display valid inodes from i to maxi\n"
    "svinode s i [maxi]    - display valid inodes from i to maxi in snapshot s\n"
    "ls i [maxi]          - display summary of valid inodes from i to maxi\n"
    "sls s i [maxi]       - display summary of valid inodes in snapshot s\n"
    "lsdir i              - display directory entries stored in inode i\n"
    "slsdir s i           - display directory entries stored in inode i snap s\n"
    "ind d:n              - display indirect block at sector n on disk d\n"
    "data d:n [s]         - display data block at sector n on disk d [s subblocks]\n"
    "dir d:n              - display directory block at sector n on disk d\n"
    "log i                - display log file with inode number i\n"
    "aseg p r s           - display alloc segment s in region r of pool p\n"
    "asegsum [p][f][l]    - display summary of alloc segments in regions f to l\n"
    "quota i              - display contents of quota file with inode number i\n"
    "squota s i           - display contents of snapshot quota file\n"
    "fileset i            - display contents of fileset i\n"
    "sfileset s i         - display contents of fileset i in snapshot s\n"
    "<newline>            - display next item of same type\n"
    "patch ...            - patch the file system (type \"patch ?\" for details)\n"
    "spatch s ...         - patch snapshot s\n"
    "terse [cmd]          - toggle terse mode on/off [then do cmd if specidifed]\n"
    "quit or q            - exit program\n"
    "  Keyword entered without value redisplays the last item of the type\n"
    "  All numbers may be entered in hex by prefixing with '0x'\n";

enum Cmd
{
  CmdNone,
  CmdQuit,
  CmdHelp,
  CmdDesc,
  CmdSector,
  CmdEdit,
  CmdComp,
  CmdCopy,
  CmdInode,
  CmdVinode,
  CmdLs,
  CmdInd,
  CmdData,
  CmdDir,
  CmdLsdir,
  CmdQuota,
  CmdFileset,
  CmdSFileset,
  CmdLog,
  CmdAseg,
  CmdAsegsum,
  CmdPatch,
  CmdSPatch,
  CmdTerse,
};

struct Keyword
{
  const char *word;
  Cmd cmd;
  bool snapForm;    // token 1 is a snapshot id
  bool anySnapId;   // sinode: any value, else 1 to 31
  const char *item;  // the prompt's item name; null: unchanged
};

const Keyword Keywords[] = {
  {"quit", CmdQuit, false, false, nullptr},        {"q", CmdQuit, false, false, nullptr},
  {"?", CmdHelp, false, false, nullptr},           {"help", CmdHelp, false, false, nullptr},
  {"desc", CmdDesc, false, false, nullptr},        {"patch", CmdPatch, false, false, nullptr},
  {"spatch", CmdSPatch, true, false, nullptr},     {"sector", CmdSector, false, false, "sector"},
  {"comp", CmdComp, false, false, "compare"},      {"copy", CmdCopy, false, false, "copy"},
  {"edit", CmdEdit, false, false, "edit"},         {"inode", CmdInode, false, false, "inode"},
  {"sinode", CmdInode, true, true, "inode"},       {"vinode", CmdVinode, false, false, "inode"},
  {"svinode", CmdVinode, true, false, "inode"},    {"ls", CmdLs, false, false, "inode"},
  {"sls", CmdLs, true, false, "inode"},            {"indirect", CmdInd, false, false, "indirect block"},
  {"ind", CmdInd, false, false, "indirect block"}, {"data", CmdData, false, false, "data block"},
  {"dir", CmdDir, false, false, "directory block"}, {"lsdir", CmdLsdir, false, false, nullptr},
  {"slsdir", CmdLsdir, true, false, nullptr},      {"quota", CmdQuota, false, false, nullptr},
  {"squota", CmdQuota, true, false, nullptr},      {"fileset", CmdFileset, false, false, nullptr},
  {"sfileset", CmdSFileset, false, false, nullptr}, {"log", CmdLog, false, false, "log"},
  {"aseg", CmdAseg, false, false, nullptr},        {"asegsum", CmdAsegsum, false, false, nullptr},
  {"terse", CmdTerse, false, false, nullptr},
};

const Keyword *findKeyword(const char *w)
{
  for (const Keyword &k : Keywords)
    if (strcmp(k.word, w) == 0)
      return &k;
  return nullptr;
}

// Commands an empty line does not repeat; they leave the item name too.
bool repeatable(Cmd c)
{
  return c != CmdHelp && c != CmdDesc && c != CmdFileset && c != CmdSFileset && c != CmdPatch && c != CmdSPatch &&
         c != CmdTerse && c != CmdQuit;
}

// Commands that read no numbers into the slots.
bool readsNumbers(Cmd c)
{
  return repeatable(c);
}

DiskAddr96 addr(int disk, int64_t sector)
{
  return DiskAddr96(static_cast<uint32_t>(disk), static_cast<uint64_t>(sector));
}

class DbRun
{
 public:
  DbRun(int fd_, StripeGroup *sgP_) : fd(fd_), sgP(sgP_)
  {
    count = initInode0Files(fd, sgP, table);
  }
  ~DbRun() { freeInode0Files(count, table); }
  DbRun(const DbRun &) = delete;
  DbRun &operator=(const DbRun &) = delete;

  void loop(int argc, char **argv);

 private:
  int fd;
  StripeGroup *sgP;
  inode0_file_info table[MaxInode0Files];
  int count = 0;

  Cmd current = CmdSector;
  const char *itemName = "sector";
  int terse = 1;
  int width = 1;
  int defaultDisk = 1;
  int slot[NSlots + 1] = {};
  DiskAddr96 sectorDA = addr(1, 0), indDA = addr(1, 0), dataDA = addr(1, 0), dirDA = addr(1, 0);
  DiskAddr96 compA = addr(1, 0), compB = addr(1, 0), copyA = addr(1, 0), copyB = addr(1, 0);
  int compCount = 1, copyCount = 1;
  int inodeNum = 0;
  DiskAddr96 inodeDA = *DiskAddr96::invalidDiskAddrP;
  int span = -1;
  int snapId = 0, lastSnapId = 0;
  int logInode = 0;
  int asegPool = 0, asegRegion = 0, asegSegment = 0;
  char pending[LineLen] = "";

  // The line's words: tok[0] the keyword, tok[1..7] the rest.
  const char *tok[NTokens] = {};

  bool readLine(char *line, bool *finishingP, int argc, char **argv);
  void tokenise(char *line);
  void shiftLeft();
  void shiftRight(const char *first);
  int nNumbers() const;
  void parseSlots();
  DiskAddr96 addressFromSlots(int n);
  void shown(const DiskAddr96 &da);
  // Runs one command; false ends the loop.
  bool run(Cmd c, bool empty);
  bool takeSnapId(const Keyword &k);
  void doInode(bool empty);
  void doRange(Cmd c, bool empty);
  void doStretch(Cmd c, bool empty);
  void doAseg(bool empty);
  void doFileset(Cmd c);
  void doAsegsum(int n);
};

bool DbRun::readLine(char *line, bool *finishingP, int argc, char **argv)
{
  memset(line, 0, LineLen);
  if (argc > 0)
  {
    size_t len = 0;
    for (int i = 0; i < argc && argv[i] != nullptr; i++)
    {
      const size_t w = strlen(argv[i]);
      if (len + w + 2 > static_cast<size_t>(LineLen))
        break;
      memcpy(line + len, argv[i], w);
      len += w;
      line[len++] = ' ';
    }
    *finishingP = true;
  }
  else if (pending[0] != '\0')
  {
    memcpy(line, pending, LineLen);
    pending[0] = '\0';
  }
  else if (cgets(line, LineLen, fd, 0, 0, "Enter command or null to read next %s.  Type ? for help.\n", itemName) !=
           E_OK)
    return false;
  line[LineLen - 1] = '\0';
  char *nl = strchr(line, '\n');
  if (nl != nullptr)
  {
    *nl = '\0';
    if (nl[1] != '\0')
      memcpy(pending, nl + 1, strlen(nl + 1) + 1);
  }
  return true;
}

void DbRun::tokenise(char *line)
{
  for (const char *&t : tok)
    t = nullptr;
  char *save = nullptr;
  tok[0] = strtok_r(line, " \t", &save);
  if (tok[0] == nullptr)
    return;
  for (int i = 1; i < NTokens; i++)
    if ((tok[i] = strtok_r(nullptr, " \t:", &save)) == nullptr)
      break;
}

void DbRun::shiftLeft()
{
  for (int i = 1; i + 1 < NTokens; i++)
    tok[i] = tok[i + 1];
  tok[NTokens - 1] = nullptr;
}

void DbRun::shiftRight(const char *first)
{
  for (int i = NTokens - 1; i > 1; i--)
    tok[i] = tok[i - 1];
  tok[1] = first;
}

int DbRun::nNumbers() const
{
  int n = 0;
  while (n < NSlots && tok[n + 1] != nullptr)
    n++;
  return n;
}

void DbRun::parseSlots()
{
  for (int k = 1; k <= NSlots; k++)
    (void)getInt(tok[k], &slot[k]);
}

DiskAddr96 DbRun::addressFromSlots(int n)
{
  if (n <= 1)
    return addr(defaultDisk, slot[1]);
  const int disks = sgP->sgDesc.nDiskDataItems;
  return addr(slot[1] >= 1 && slot[1] <= disks ? slot[1] : defaultDisk, slot[2]);
}

void DbRun::shown(const DiskAddr96 &da)
{
  defaultDisk = shownDiskNum(da);
}

bool DbRun::takeSnapId(const Keyword &k)
{
  if (tok[1] != nullptr)
  {
    const long id = strtol(tok[1], nullptr, 10);
    if (!k.anySnapId && (id < 1 || id > MaxInode0Files - 1))
    {
      (void)cprintf(fd, 0, 0, "Invalid snapid %s\n", tok[1]);
      return false;
    }
    lastSnapId = static_cast<int>(id);
  }
  snapId = lastSnapId;
  if (k.cmd != CmdSPatch)
    shiftLeft();
  return true;
}

void DbRun::doInode(bool empty)
{
  const int n = nNumbers();
  if (empty)
  {
    if (inodeNum == -1)
      inodeDA = dbAdvance(inodeDA, sgP->sgDesc.inodeSize / dbSectorSize(sgP));
    else
      inodeNum++;
  }
  else if (n >= 2)
  {
    inodeNum = -1;
    inodeDA = addressFromSlots(2);
  }
  else if (n == 1)
  {
    inodeNum = slot[1];
    inodeDA = *DiskAddr96::invalidDiskAddrP;
  }
  DoInode(fd, inodeNum, snapId, inodeDA, sgP, terse, count, table);
}

void DbRun::doRange(Cmd c, bool empty)
{
  const int n = nNumbers();
  int first = inodeNum;
  int last;
  if (empty)
    first = inodeNum + 1 < 0 ? 0 : inodeNum + 1;
  else if (n >= 1)
    first = slot[1];
  if (!empty && n >= 2)
  {
    last = slot[2];
    span = slot[2] >= slot[1] ? slot[2] - slot[1] : -1;
  }
  else
    last = span >= 0 ? first + span : -1;
  inodeNum = first;
  DoVinode(fd, &inodeNum, snapId, sgP, terse, last, c == CmdLs, count, table);
  inodeDA = *DiskAddr96::invalidDiskAddrP;
}

void DbRun::doStretch(Cmd c, bool empty)
{
  DiskAddr96 &a = c == CmdComp ? compA : copyA;
  DiskAddr96 &b = c == CmdComp ? compB : copyB;
  int &cnt = c == CmdComp ? compCount : copyCount;
  const int n = empty ? 0 : nNumbers();
  if (n >= 4)
  {
    a = addr(slot[1], slot[2]);
    b = addr(slot[3], slot[4]);
    if (n >= 5)
      cnt = slot[5];
  }
  else
  {
    a = dbAdvance(a, cnt);
    b = dbAdvance(b, cnt);
    if (n >= 1)
      cnt = slot[1];
  }
  if (c == CmdComp)
    DoCompare(fd, a, b, cnt, sgP);
  else
    DoCopy(fd, a, b, cnt, sgP);
}

void DbRun::doFileset(Cmd c)
{
  // Numbers of their own: a word that is not one shows the help.
  int snap = 0;
  int id = 0;
  const bool ok = c == CmdFileset ? getInt(tok[1], &id) : getInt(tok[1], &snap) && getInt(tok[2], &id);
  if (!ok)
  {
    DoHelp(fd);
    return;
  }
  dbDumpFileset(fd, sgP, id, snap);
}

void DbRun::doAseg(bool empty)
{
  const int n = empty ? 0 : nNumbers();
  if (empty)
    asegSegment++;
  if (n >= 1)
  {
    const int pool = getPoolId(sgP, slot[1]);
    if (pool == -1)
    {
      (void)cprintf(fd, 0, 0, "Invalid poolId %s\n", tok[1]);
      asegPool = 0;
      return;
    }
    asegPool = pool;
  }
  if (n >= 2)
  {
    asegRegion = slot[2];
    asegSegment = n >= 3 ? slot[3] : 0;
  }
  DoASeg(fd, sgP, asegPool, asegRegion, asegSegment, terse, 0);
}

void DbRun::doAsegsum(int n)
{
  int pool = 0;
  if (n >= 1 && (pool = getPoolId(sgP, slot[1])) == -1)
  {
    (void)cprintf(fd, 0, 0, "Invalid poolId %s\n", tok[1]);
    return;
  }
  DoASegSum(fd, sgP, pool, n >= 2 ? slot[2] : 0, n >= 3 ? slot[3] : 0, terse);
}

bool DbRun::run(Cmd c, bool empty)
{
  const int n = empty ? 0 : nNumbers();
  switch (c)
  {
    case CmdSector:
    case CmdEdit:
      if (empty)
        sectorDA = dbAdvance(sectorDA, 1);
      else if (n >= 1)
        sectorDA = addressFromSlots(n);
      if (c == CmdSector)
        DoSector(fd, sectorDA, sgP, width);
      else
        DoEdit(fd, sectorDA, sgP);
      shown(sectorDA);
      break;
    case CmdComp:
    case CmdCopy:
      doStretch(c, empty);
      break;
    case CmdInode:
      doInode(empty);
      break;
    case CmdVinode:
    case CmdLs:
      doRange(c, empty);
      break;
    case CmdData:
      if (n >= 1)
        dataDA = addressFromSlots(n);
      else
        dataDA = dbAdvance(dataDA, static_cast<int64_t>(sgP->sgDesc.sectorsPerSubblock) *
                                       sgP->sgDesc.subblocksPerFullBlock);
      DoBlock(fd, dataDA, slot[3], sgP);
      shown(dataDA);
      break;
    case CmdInd:
      indDA = n >= 1 ? addressFromSlots(n) : dbAdvance(indDA, 1);
      DoIndirect(fd, indDA, sgP, terse);
      shown(indDA);
      break;
    case CmdDir:
      if (n >= 1)
        dirDA = addressFromSlots(n);
      DoDirectory(fd, dirDA, sgP, terse);
      shown(dirDA);
      break;
    case CmdLsdir:
      if (n >= 1)
        inodeNum = slot[1];
      DoLSDirectory(fd, sgP, inodeNum, snapId, count, table);
      break;
    case CmdQuota:
      if (n >= 1)
        inodeNum = slot[1];
      DoQuota(fd, sgP, inodeNum, snapId, count, table);
      break;
    case CmdLog:
      logInode = n >= 1 ? slot[1] : logInode + 1;
      DoLog(fd, logInode, sgP, terse, count, table);
      break;
    case CmdAseg:
      doAseg(empty);
      break;
    case CmdAsegsum:
      if (!empty)
        doAsegsum(n);
      break;
    default:
      break;
  }
  return true;
}

void DbRun::loop(int argc, char **argv)
{
  bool finishing = false;
  char line[LineLen];
  for (;;)
  {
    if (finishing || !readLine(line, &finishing, argc, argv))
      return;
    tokenise(line);
    // The terse prefix toggles, then runs the rest of the line.
    if (tok[0] != nullptr && strcmp(tok[0], "terse") == 0)
    {
      terse = !terse;
      (void)cprintf(fd, 0, 0, "terse mode is now %s\n", terse ? "on" : "off");
      if (tok[1] == nullptr)
        continue;
      for (int i = 0; i + 1 < NTokens; i++)
        tok[i] = tok[i + 1];
      tok[NTokens - 1] = nullptr;
    }
    Cmd c = current;
    bool empty = tok[0] == nullptr;
    const Keyword *kP = empty ? nullptr : findKeyword(tok[0]);
    if (!empty && kP == nullptr)
    {
      if (!isdigit(static_cast<unsigned char>(tok[0][0])))
      {
        DoHelp(fd);
        continue;
      }
      // A number first repeats the current command with it as token 1.
      shiftRight(tok[0]);
      tok[0] = nullptr;
    }
    else if (kP != nullptr)
    {
      c = kP->cmd;
      if (kP->snapForm && !takeSnapId(*kP))
        continue;
      if (!kP->snapForm && (c == CmdInode || c == CmdVinode || c == CmdLs || c == CmdLsdir || c == CmdQuota ||
                            c == CmdPatch))
        snapId = lastSnapId = 0;
    }
    switch (c)
    {
      case CmdQuit:
        return;
      case CmdHelp:
        DoHelp(fd);
        continue;
      case CmdDesc:
        DoDesc(fd, sgP);
        continue;
      case CmdTerse:
        continue;
      case CmdFileset:
      case CmdSFileset:
        doFileset(c);
        continue;
      case CmdPatch:
        (void)DoPatch(fd, sgP, 0, tok[1], tok[2], tok[3], tok[4], tok[5], tok[6], count, table);
        continue;
      case CmdSPatch:
        (void)DoPatch(fd, sgP, snapId, tok[2], tok[3], tok[4], tok[5], tok[6], tok[7], count, table);
        continue;
      default:
        break;
    }
    if (c == CmdSector && tok[1] != nullptr && strncmp(tok[1], "width", 5) == 0)
    {
      static const struct
      {
        const char *word;
        int width;
      } widths[] = {{"width1", 1}, {"width2", 2}, {"width4", 4}, {"width8", 8}, {"widthAll", DbWidthAll}};
      for (const auto &w : widths)
        if (strcmp(tok[1], w.word) == 0)
          width = w.width;
      for (int i = 1; i < NTokens; i++)
        tok[i] = nullptr;
    }
    if (readsNumbers(c))
      parseSlots();
    if (kP != nullptr && repeatable(c))
    {
      current = c;
      if (kP->item != nullptr)
        itemName = kP->item;
    }
    if (!run(c, empty))
      return;
  }
}

}  // namespace

void DoHelp(int fd)
{
  (void)cprintf(fd, 0, 0, "%s", HelpText);
}

void DoFSDump(int fd, StripeGroup *sgP, int argc, char **argv)
{
  DbRun *runP = new DbRun(fd, sgP);
  runP->loop(argc, argv);
  delete runP;
}

Errno runQXDbFS(int fd, StripeGroup *sgP, int argc, char **argv)
{
  if (sgP == nullptr)
  {
    if (argc >= 2 && argv[1] != nullptr)
      (void)printCLEM(fd, CLEM_BAD_DEVICE, argv[1]);
    else
      (void)printCLEM(fd, CLEM_NO_DEVICE);
    return NoSuchDevice;
  }
  Errno err = PVXOpenFS(sgP, OpenForDebug, 0, fd);
  if (err != E_OK)
    return err;
  DoFSDump(fd, sgP, argc > 2 ? argc - 2 : 0, argv + 2);
  return E_OK;
}

void registerDbFSCommand()
{
  setCmdHandler(CMD_DBFS, daemonJobCmd<sgCmdHandler<runQXDbFS>>);
}
