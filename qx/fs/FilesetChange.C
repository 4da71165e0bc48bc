// The change-fileset command (code 57, qxchfileset): a new name, a new
// comment or both for a fileset named by its name or by a junction form
// of its root directory.  The root fileset cannot be changed.
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetCmdFrame.h"
#include "qx/fs/FilesetCommands.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/fs/JunctionName.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

namespace {

const Errno E_CH_CANNOT = 1;
const Errno E_CH_COMMENT_TOO_LONG = 7;

struct ChangeArgs
{
  const char *name = nullptr;      // the fileset by name, or
  const char *junction = nullptr;  // by the path of a junction form
  int32_t junctionIno = -1;
  const char *newName = nullptr;
  const char *newComment = nullptr;
};

// The command line: 0, or the printed refusal.
Errno changeArgs(int fd, int argc, char **argv, ChangeArgs *aP)
{
  if (argc < 3)
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usageQXChFileset(fd, argv[0]);
    return E_INVAL;
  }
  if (argc > 8)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usageQXChFileset(fd, argv[0]);
    return E_INVAL;
  }
  int i = 3;
  aP->name = argv[2];
  if (strcmp(argv[2], "-J") == 0 && argc >= 4 && parseJuncName(argv[3], &aP->junctionIno, &aP->junction) == E_OK)
  {
    aP->name = nullptr;
    i = 4;
  }
  unsigned seenj = 0, seent = 0;
  for (; i < argc; i += 2)
  {
    const bool j = strcmp(argv[i], "-j") == 0, t = strcmp(argv[i], "-t") == 0;
    if (!j && !t)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, argv[i]);
      usageQXChFileset(fd, argv[0]);
      return E_INVAL;
    }
    if (i + 1 >= argc)
    {
      (void)printCLEM(fd, CLEM_VALUE_MISSING, argv[i]);
      return E_INVAL;
    }
    Errno err = dup_opt_chk(fd, j ? &seenj : &seent, argv[i], usageQXChFileset, argv[0], argc - i);
    if (err != E_OK)
      return err;
    (j ? aP->newName : aP->newComment) = argv[i + 1];
  }
  if (aP->newName == nullptr && aP->newComment == nullptr)
  {
    (void)printCLEM(fd, CLEM_OPT_REQUIRED, "{-j -t}");
    return E_INVAL;
  }
  return E_OK;
}

void reportChange(int fd, StripeGroup *sgP, Errno err, const ChangeArgs &a, const std::string &oldName)
{
  switch (err)
  {
    case E_OK:
      (void)cprintf(fd, FilesetMsgSet, 76, "Fileset '%s' changed.\n", oldName.c_str());
      break;
    case E_NOENT:
    case E_INVAL:
      if (a.name != nullptr)
        (void)eprintf(fd, FilesetMsgSet, 227, "Incorrect fileset name '%s'.\n", a.name);
      else
        (void)eprintf(fd, FilesetMsgSet, 229, "Incorrect fileset junction name '%s'.\n", orNULL(a.junction));
      break;
    case E_CH_CANNOT:
      if (a.name != nullptr)
        (void)eprintf(fd, FilesetMsgSet, 250, "Fileset '%s' cannot be changed.\n", a.name);
      else
        (void)eprintf(fd, FilesetMsgSet, 251, "Fileset at '%s' cannot be changed.\n", orNULL(a.junction));
      break;
    case E_EXIST:
      (void)eprintf(fd, FilesetMsgSet, 233, "Fileset '%s' already exists.\n", orNULL(a.newName));
      break;
    case E_VALIDATE:
      (void)eprintf(fd, FilesetMsgSet, 237, "Fileset information is not available.\n");
      break;
    default:
      (void)printErrnoMsg(fd, err, sgP);
  }
}

// The fileset the junction form's inode roots, locked xw.
Errno filesetOfRoot(StripeGroup *sgP, int32_t ino, Fileset **fsPP)
{
  if (ino == -1)
    return E_INVAL;
  if (ino == FsRootDirInode)
    return E_CH_CANNOT;
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, FileUID::anyGeneration(ino, 0, -1), 0, lm_ro, &ofP, nullptr, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
  const int32_t id = err == E_OK && ofP->metadata.isFilesetRoot() ? ofP->metadata.getFilesetId() : -1;
  op.relAllLocks();
  if (err != E_OK || id == -1)
    return E_INVAL;
  return findFilesetById(sgP, id, 0, lm_xw, fsPP);
}

Errno changeFileset(StripeGroup *sgP, const ChangeArgs &a, std::string *oldNameP)
{
  Fileset *fsP = nullptr;
  Errno err = E_OK;
  if (a.newName != nullptr)
  {
    err = findFilesetByName(sgP, a.newName, lm_ro, &fsP, 1);
    if (fsP != nullptr)
      fsP->release(lm_ro);
    fsP = nullptr;
    if (err == E_OK)
      return E_EXIST;
    if (err != E_NOENT)
      return err;
  }
  err = a.name != nullptr ? findFilesetByName(sgP, a.name, lm_xw, &fsP, 1) : filesetOfRoot(sgP, a.junctionIno, &fsP);
  if (err == E_OK && fsP->filesetId == 0)
    err = E_CH_CANNOT;
  if (err == E_OK)
  {
    *oldNameP = fsP->name();
    err = fsP->changeName(a.newName, a.newComment);
  }
  if (fsP != nullptr)
    fsP->release(lm_xw);
  return err;
}

}  // namespace

Errno runQXChFileset(int fd, StripeGroup *sgP, int argc, char **argv)
{
  Errno err = filesetCmdChecks(fd, sgP, argc, argv[0], usageQXChFileset);
  if (err != E_OK)
    return err;
  ChangeArgs a;
  err = changeArgs(fd, argc, argv, &a);
  if (err != E_OK)
    return err;
  std::string oldName;
  const size_t jlen = a.junction != nullptr ? strnlen(a.junction, JunctionPathMax + 1) : 0;
  if ((a.name != nullptr && !goodFilesetName(a.name)) ||
      (a.name == nullptr && (jlen == 0 || jlen > static_cast<size_t>(JunctionPathMax))))
    err = E_INVAL;
  else if (a.newName != nullptr && !goodFilesetName(a.newName))
  {
    (void)eprintf(fd, FilesetMsgSet, 227, "Incorrect fileset name '%s'.\n", a.newName);
    return E_INVAL;
  }
  else if (a.newComment != nullptr && strnlen(a.newComment, FilesetCommentMax + 1) > FilesetCommentMax)
  {
    (void)eprintf(fd, FilesetMsgSet, 232, "Comment exceeds maximum length of %d characters.\n",
                  FilesetCommentMax + 1);
    return E_CH_COMMENT_TOO_LONG;
  }
  else
  {
    FilesetCmdFrame frame(fd, sgP);
    err = frame.begin();
    if (err == E_OK)
      err = changeFileset(sgP, a, &oldName);
  }
  reportChange(fd, sgP, err, a, oldName);
  return err;
}
