// The list-fileset command (code 56, qxlsfileset): the filesets of a file
// system, all of them or those named by name, by junction path or in a
// list fetched from the tool, one line of fixed columns each; with -i and
// -d their inodes and data, counted over the whole inode file.  Runs on
// any node that can open the file system.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetCmdFrame.h"
#include "qx/fs/FilesetCommands.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetListWork.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/fs/JunctionName.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

namespace {

enum Width : int
{
  wName = 24,
  wStatus = 9,
  wPath = 36,
  wId = 9,
  wRoot = 9,
  wParent = 9,
  wCreated = 24,
  wInodes = 9,
  wData = 14,
  wLatest = 12,
};

struct LsOptions
{
  bool data = false, inodes = false, longForm = false, fromFile = false;
  const char *junctions = nullptr;
  std::string names;  // the name arguments, comma-joined
};

// `padOnRight` (left-aligned) and `padOnLeft` (right-aligned) with the
// line's overflow.
std::string lsPad(const std::string &text, int width, int *overflowP, bool leftAligned)
{
  const int room = width - *overflowP;
  const int len = static_cast<int>(text.size());
  if (len < room)
  {
    *overflowP = 0;
    const std::string fill(static_cast<size_t>(room - len), ' ');
    return leftAligned ? text + fill : fill + text;
  }
  *overflowP = std::max(0, *overflowP + len - width);
  return text;
}

void lsColumn(std::string &line, const std::string &text, int width, int *ovfP, bool left)
{
  line += " ";
  line += lsPad(text, width, ovfP, left);
}

void lsPrintLine(int fd, const std::string &line)
{
  (void)cprintf(fd, -1, -1, "%s\n", line.c_str());
}

void printHeader(int fd, StripeGroup *sgP, const LsOptions &o)
{
  (void)cprintf(fd, FilesetMsgSet, 77, "Filesets in file system '%s':\n", sgP->getFullName());
  int ovf = 0;
  std::string line = lsPad(CatGets(FilesetMsgSet, 78, "Name"), wName, &ovf, true);
  if (o.longForm)
  {
    lsColumn(line, CatGets(FilesetMsgSet, 81, "Id"), wId, &ovf, false);
    lsColumn(line, CatGets(FilesetMsgSet, 82, "RootInode"), wRoot, &ovf, false);
    lsColumn(line, CatGets(FilesetMsgSet, 83, "ParentId"), wParent, &ovf, false);
    lsColumn(line, CatGets(FilesetMsgSet, 84, "Created"), wCreated, &ovf, true);
  }
  else
  {
    lsColumn(line, CatGets(FilesetMsgSet, 79, "Status"), wStatus, &ovf, true);
    lsColumn(line, CatGets(FilesetMsgSet, 80, "Path"), wPath, &ovf, true);
  }
  if (o.inodes)
    lsColumn(line, CatGets(FilesetMsgSet, 85, "Inodes"), wInodes, &ovf, false);
  if (o.data)
    lsColumn(line, CatGets(FilesetMsgSet, 86, "Data (in KB)"), wData, &ovf, false);
  if (o.longForm)
    line += std::string(" ") + CatGets(FilesetMsgSet, 87, "Comment");
  lsPrintLine(fd, line);
}

// The name and, in the long form, the comment and latest snapshot of a
// deleted fileset a snapshot still holds.
void deletedNames(StripeGroup *sgP, const Fileset *fsP, const kova_fileset_attr_t &a, bool longForm,
                  std::string *nameP, std::string *commentP, std::string *latestP)
{
  const int32_t s = fsP->lastSnapId == -1 ? sgP->getMaxSnapId() : Fileset::earlierSnapId(sgP, fsP->lastSnapId + 1);
  if (s == -1 || s <= fsP->beforeSnapId)
    return;
  SGSnapInfo info;
  if (longForm && sgP->getSnapItemViaId(s, &info) == E_OK && info.snapDirNameP != nullptr)
    *latestP = info.snapDirNameP;
  if (a.status != fsStatusDeleted)
    return;
  Fileset *copyP = nullptr;
  *nameP = "(NULL)";
  if (findFilesetById(sgP, fsP->filesetId, s, lm_ro, &copyP) == E_OK)
  {
    if (copyP->status != fsStatusDeleted)
    {
      *nameP = std::string("(") + std::string(copyP->name()).substr(0, FilesetNameMax) + ")";
      if (longForm)
        *commentP = copyP->comment();
    }
    copyP->release(lm_ro);
  }
}

void printEntry(int fd, StripeGroup *sgP, const LsOptions &o, FilesetListEntry *e, int *validP)
{
  int ovf = 0;
  kova_fileset_attr_t a;
  auto *fsP = static_cast<Fileset *>(e->fsetMDObjP);
  if (fsP == nullptr || fsP->getFilesetAttr(&a) != E_OK)
  {
    std::string line = lsPad(orNULL(e->nameP), wName, &ovf, true);
    lsColumn(line, filesetStatusToDisplayString(fsStatusInvalid), wStatus, &ovf, !o.longForm);
    lsPrintLine(fd, line);
    return;
  }
  std::string name = a.name[0] != '\0' ? a.name : "(NULL)", comment = a.comment, latest = "<none>";
  const bool gone = a.status == fsStatusDeleted || a.status == fsStatusBeingDeleted;
  if (gone)
    deletedNames(sgP, fsP, a, o.longForm, &name, &comment, &latest);
  if (a.status != fsStatusEmpty && a.status < fsStatusInvalid)
    (*validP)++;
  std::string line = lsPad(name, wName, &ovf, true);
  if (!o.longForm)
  {
    lsColumn(line, filesetStatusToDisplayString(a.status), wStatus, &ovf, true);
    lsColumn(line, e->text != nullptr ? e->text : "--", wPath, &ovf, true);
  }
  else
  {
    lsColumn(line, std::to_string(a.filesetId), wId, &ovf, false);
    if (gone)
      line += " latest:" + lsPad(latest, wLatest, &ovf, false);
    else
    {
      lsColumn(line, std::to_string(a.rootInodeNum), wRoot, &ovf, false);
      const bool linked = a.status == fsStatusInUse && a.parentFilesetId != -1;
      lsColumn(line, linked ? std::to_string(a.parentFilesetId) : "--", wParent, &ovf, false);
    }
    char when[32] = {};
    const time_t t = fsP->ctime.sec;
    if (ctime_r(&t, when) != nullptr && when[0] != '\0')
      when[strlen(when) - 1] = '\0';
    lsColumn(line, when, wCreated, &ovf, true);
  }
  if (o.inodes)
    lsColumn(line, std::to_string(e->inodes), wInodes, &ovf, false);
  if (o.data)
    lsColumn(line, std::to_string(e->bytes / 1024), wData, &ovf, false);
  if (o.longForm)
    line += " " + comment;
  lsPrintLine(fd, line);
}

// The command line (arguments from argv[2]): 0 or the printed refusal.
Errno lsArgs(int fd, int argc, char **argv, StripeGroup *sgP, LsOptions *oP)
{
  unsigned seenJ = 0, seenF = 0, seenI = 0, seenD = 0, seenL = 0, seenS = 0;
  bool onlyNames = false;
  for (int i = 2; i < argc; i++)
  {
    const char *a = argv[i];
    Errno err = E_OK;
    if (onlyNames || a[0] != '-')
    {
      if (strnlen(a, JunctionPathMax + 1) > static_cast<size_t>(JunctionPathMax))
      {
        (void)printCLEM(fd, CLEM_BAD_VALUE, a, "");
        usageQXlsFileset(fd, argv[0]);
        return E_INVAL;
      }
      oP->names += (oP->names.empty() ? "" : ",") + std::string(a);
    }
    else if (strcmp(a, "--") == 0)
      onlyNames = true;
    else if (strcmp(a, "-J") == 0 && (err = dup_opt_chk(fd, &seenJ, a, usageQXlsFileset, argv[0], argc - i)) == 0)
      oP->junctions = argv[++i];
    else if (strcmp(a, "-F") == 0 && (err = dup_opt_chk(fd, &seenF, a, usageQXlsFileset, argv[0], argc - i)) == 0)
    {
      oP->fromFile = true;
      i++;
    }
    else if (strcmp(a, "-i") == 0)
      oP->inodes = (err = dup_opt_chk(fd, &seenI, a, usageQXlsFileset, argv[0], -1)) == 0;
    else if (strcmp(a, "-d") == 0)
      oP->data = (err = dup_opt_chk(fd, &seenD, a, usageQXlsFileset, argv[0], -1)) == 0;
    else if (strcmp(a, "-L") == 0)
      oP->longForm = (err = dup_opt_chk(fd, &seenL, a, usageQXlsFileset, argv[0], -1)) == 0;
    else if (strcmp(a, "-s") == 0 && sgP->sgDesc.curFmtVersion >= FilesetPerFilesetFormat)
      err = dup_opt_chk(fd, &seenS, a, usageQXlsFileset, argv[0], -1);
    else if (err == E_OK)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, a);
      usageQXlsFileset(fd, argv[0]);
      return E_INVAL;
    }
    if (err != E_OK)
      return err;
  }
  if ((oP->junctions != nullptr && oP->fromFile) || (!oP->names.empty() && (oP->junctions || oP->fromFile)))
  {
    (void)printCLEM(fd, CLEM_BAD_OPTION, "-J / -F");
    usageQXlsFileset(fd, argv[0]);
    return 216;
  }
  return E_OK;
}

void infoNotAvailable(int fd, StripeGroup *sgP, Errno err)
{
  (void)eprintf(fd, FilesetMsgSet, 237, "Fileset information is not available.\n");
  (void)printErrnoMsg(fd, err, sgP);
}

// The junction forms of a parsed list replaced by the filesets they name,
// then the names looked up.
Errno lookUpEntries(int fd, StripeGroup *sgP, FilesetList *listP)
{
  for (FilesetList::entry *e = listP->head; e != nullptr; e = e->next)
  {
    if (e->nameP == nullptr || e->nameP[0] != '/')
      continue;
    int32_t id = -1;
    if (findIdFromJuncName(sgP, e->nameP, &id) != E_OK || id < 0)
      continue;
    e->id = id;
    if (IsDuplicateFilesetId(listP, id))
      continue;
    Fileset *fsP = nullptr;
    if (findFilesetById(sgP, id, 0, lm_ro, &fsP) == E_OK)
    {
      e->fsetMDObjP = fsP;
      e->lockMode = lm_ro;
    }
  }
  Errno err = getFilesetsByNameList(sgP, lm_ro, listP, 1);
  if (err != E_OK)
    infoNotAvailable(fd, sgP, err);
  return err;
}

Errno buildList(int fd, StripeGroup *sgP, const LsOptions &o, int toolPid, char **argv, FilesetList *listP)
{
  if (o.names.empty() && o.junctions == nullptr && !o.fromFile)
  {
    Errno err = getAllFilesets(sgP, lm_ro, listP, 1, nullptr);
    if (err != E_OK)
      infoNotAvailable(fd, sgP, err);
    return err;
  }
  char *fetched = nullptr;
  if (o.fromFile)
  {
    Errno err = getDiskDesc(fd, toolPid, &fetched);
    if (err != E_OK)
    {
      (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-F");
      usageQXlsFileset(fd, argv[0]);
      return err;
    }
  }
  const char *text = o.fromFile ? fetched : o.junctions != nullptr ? o.junctions : o.names.c_str();
  Errno err = ParseFilesetList(text, listP);
  if (err != E_OK)
  {
    if (o.names.empty())
      (void)printCLEM(fd, CLEM_BAD_VALUE, "", o.fromFile ? "-F" : "-J");
    else
      (void)printCLEM(fd, CLEM_BAD_VALUE, text, "");
    usageQXlsFileset(fd, argv[0]);
  }
  free(fetched);
  return err == E_OK ? lookUpEntries(fd, sgP, listP) : err;
}

}  // namespace

Errno runQXLsFileset(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid)
{
  Errno err = filesetCmdChecks(fd, sgP, argc, argv[0], usageQXlsFileset);
  if (err != E_OK)
    return err;
  FilesetCmdFrame frame(fd, sgP);
  err = frame.begin();
  if (err != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  LsOptions o;
  err = lsArgs(fd, argc, argv, sgP, &o);
  if (err != E_OK)
    return err;
  if (FilesetMetadata::of(sgP) == nullptr)
  {
    infoNotAvailable(fd, sgP, E_VALIDATE);
    return E_VALIDATE;
  }
  FilesetListWithCounts list;
  err = buildList(fd, sgP, o, toolPid, argv, &list);
  if (err != E_OK)
    return err;
  if ((o.data || o.inodes) && (err = GetFilesetCounts(sgP, &list, !o.data)) != E_OK)
    return err;
  if (!o.longForm)
    findJunctionPaths(sgP, &list);
  printHeader(fd, sgP, o);
  int valid = 0;
  for (FilesetList::entry *e = list.head; e != nullptr; e = e->next)
  {
    if (e->fsetMDObjP != nullptr || e->id == -1)
      printEntry(fd, sgP, o, static_cast<FilesetListEntry *>(e), &valid);
    e->releaseObject();
  }
  return valid < 1 ? E_NOENT : E_OK;
}
