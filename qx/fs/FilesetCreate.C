// The create-fileset command (code 52, qxcrfileset): a fileset record and
// its root directory, made together on the file system manager's node.
// The new fileset is not reachable until it is linked.
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetCmdFrame.h"
#include "qx/fs/FilesetCommands.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/Conflict.h"

namespace {

const Errno E_CR_COMMENT_TOO_LONG = 7;

// The arguments after the name: -t and its comment.  0, or the printed
// refusal.
Errno parseCreateOptions(int fd, int argc, char **argv, const char **commentP)
{
  unsigned seen = 0;
  for (int i = 3; i < argc; i++)
  {
    if (strcmp(argv[i], "-t") != 0)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, argv[i]);
      usageQXCrFileset(fd, argv[0]);
      return E_INVAL;
    }
    Errno err = dup_opt_chk(fd, &seen, argv[i], nullptr, argv[0], -1);
    if (err != E_OK)
      return err;
    if (i + 1 >= argc)
    {
      (void)printCLEM(fd, CLEM_VALUE_MISSING, argv[i]);
      return E_INVAL;
    }
    *commentP = argv[++i];
  }
  return E_OK;
}

void reportCreate(int fd, StripeGroup *sgP, Errno err, const char *name)
{
  switch (err)
  {
    case E_OK:
      (void)cprintf(fd, FilesetMsgSet, 72, "Fileset '%s' created.\n", name);
      break;
    case E_CR_COMMENT_TOO_LONG:
      (void)eprintf(fd, FilesetMsgSet, 232, "Comment exceeds maximum length of %d characters.\n",
                    FilesetCommentMax + 1);
      break;
    case E_EXIST:
      (void)eprintf(fd, FilesetMsgSet, 233, "Fileset '%s' already exists.\n", name);
      break;
    case E_FSET_LIMIT:
      (void)eprintf(fd, FilesetMsgSet, 231,
                    "Cannot create a new fileset until an existing one is deleted.\n"
                    "File system \"%s\" has a limit of %d filesets.\n",
                    sgP->getFullName(), FILESET_MAX_RECORDS);
      break;
    case E_VALIDATE:
      (void)eprintf(fd, FilesetMsgSet, 237, "Fileset information is not available.\n");
      break;
    default:
      (void)printErrnoMsg(fd, err, sgP);
  }
}

}  // namespace

Errno PVXCreateFileset(StripeGroup *sgP, const char *name, const char *comment)
{
  FilesetMetadata *fmP = FilesetMetadata::of(sgP);
  if (fmP == nullptr)
    return E_VALIDATE;
  if (fmP->nFilesets > static_cast<uint32_t>(FILESET_MAX_RECORDS - 1))
    return E_FSET_LIMIT;
  Fileset *fsP = nullptr;
  Errno err = findFilesetByName(sgP, name, lm_ro, &fsP, 1);
  if (err == E_OK)
  {
    fsP->release(lm_ro);
    return E_EXIST;
  }
  if (err != E_NOENT)
    return err;
  NsNewInode ni{sgP};
  err = ni.alloc();
  if (err != E_OK)
    return err;
  err = createNewFileset(sgP, ni.ino, name, comment, &fsP);
  const bool recordMade = err == E_OK;
  if (err == E_OK && stopCreateFileset.goesOff())
  {
    // The record stays beingCreated: the takeover completion returns it
    // to empty, as no root directory exists.
    (void)sgP->fsP->inodeMapP->flushIAlloc();
    stopCreateFileset.abort("qx/fs/fileset", __LINE__);
  }
  int64_t lsn = 0;
  if (err == E_OK)
    err = PVXCreateFilesetRoot(sgP, ni, fsP->filesetId, &lsn);
  if (err == E_OK)
    err = fsP->finishCreate();
  nsKillPoint(stopCreateFileset, sgP->logFileP.get(), lsn, __LINE__);
  if (err != E_OK && recordMade)
    (void)fsP->cancelUpdate(fsStatusEmpty);
  ni.giveBack(err, lsn);
  if (fsP != nullptr)
    fsP->release(lm_xw);
  return err;
}

Errno runQXCrFileset(int fd, StripeGroup *sgP, int argc, char **argv)
{
  Errno err = filesetCmdChecks(fd, sgP, argc, argv[0], usageQXCrFileset);
  if (err != E_OK)
    return err;
  if (argc <= 2)
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usageQXCrFileset(fd, argv[0]);
    return 216;
  }
  if (argc > 5)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usageQXCrFileset(fd, argv[0]);
    return E_INVAL;
  }
  const char *name = argv[2];
  if (!goodFilesetName(name))
  {
    (void)printErrnoMsg(fd, E_INVAL, sgP);
    return E_INVAL;
  }
  const char *comment = "";
  err = parseCreateOptions(fd, argc, argv, &comment);
  if (err != E_OK)
    return err;
  if (strnlen(comment, FilesetCommentMax + 1) > static_cast<size_t>(FilesetCommentMax))
    err = E_CR_COMMENT_TOO_LONG;
  else
  {
    FilesetCmdFrame frame(fd, sgP);
    err = frame.begin();
    if (err == E_OK)
      err = PVXCreateFileset(sgP, name, comment);
  }
  reportCreate(fd, sgP, err, name);
  return err;
}
