// The snapshot directory commands: qxsnapdircmd (code 41) shows or sets
// the name of the snapshot link directory and whether every directory
// shows it or the root alone; qxsnaplatest (code 40) shows, sets or
// removes the name under which the link directory shows the newest
// snapshot.
#include <string.h>

#include <string>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/SnapshotCreate.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int MinSnapDirFormatVersion = 700;
const size_t MaxLinkNameLen = 255;
const uint32_t RootInode = 3;
const uint32_t RootGeneration = 16777216;

void snapDirUsage(int fd, const char *progPath)
{
  const char *prog = diskCmdProgName(progPath != nullptr ? progPath : "qxsnapdircmd");
  (void)eprintf(fd, SnapMsgSet, 18, "Usage: %s Device [-q]\n   or: %s Device [-r | -a ] [ -s snapDirName ]\n", prog,
                prog);
}

struct SnapDirArgs
{
  unsigned seen[4] = {};  // -q, -r, -a, -s
  const char *name = nullptr;
};

// The options from the third word on, each at most once: 0, or the
// printed refusal (216 for a word or combination the command does not
// take).
Errno parseArgs(int fd, int argc, char **argv, SnapDirArgs *aP)
{
  const char *prog = argv[0];
  static const char *const opts[] = {"-q", "-r", "-a", "-s"};
  for (int i = 2; i < argc; i++)
  {
    int k = 0;
    while (k < 4 && strcmp(argv[i], opts[k]) != 0)
      k++;
    if (k == 4)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, argv[i]);
      snapDirUsage(fd, prog);
      return 216;
    }
    if (dup_opt_chk(fd, &aP->seen[k], argv[i], snapDirUsage, prog, -1) != E_OK)
      return E_INVAL;
    // "-s" takes the next word; last, it names the default.
    if (k == 3)
      aP->name = i + 1 < argc ? argv[++i] : "";
  }
  const bool other = aP->seen[1] != 0 || aP->seen[2] != 0 || aP->seen[3] != 0;
  if ((aP->seen[0] != 0 && other) || (aP->seen[1] != 0 && aP->seen[2] != 0))
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_VALUES, aP->seen[0] != 0 ? "-q" : "-r");
    snapDirUsage(fd, prog);
    return 216;
  }
  return E_OK;
}

// A new name the root directory does not use already: 0, or the error;
// with snapFound a name found in a snapshot (314) is in use as well.
Errno checkNewName(StripeGroup *sgP, const char *name, bool snapFound = false)
{
  if (strnlen(name, MaxLinkNameLen + 1) > MaxLinkNameLen)
    return 86;
  if (strchr(name, '/') != nullptr)
    return E_INVAL;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return 17;
  if (name[0] == '\0')
    return E_OK;
  FileUID root = FileUID::anyGeneration(static_cast<int32_t>(RootInode), 0, 0);
  root.gen.set(RootGeneration);
  FileUID found;
  Errno err = lookupFile(root, name, sgP, &found);
  if (err == E_OK || (snapFound && err == 314))
    return 17;
  return err == E_NOENT ? E_OK : err;
}

void show(int fd, StripeGroup *sgP)
{
  sgP->descMutex.acquire();
  const std::string name = sgP->sgDesc.snaplinkNameP != nullptr ? sgP->sgDesc.snaplinkNameP : ".snapshots";
  const bool all = sgP->sgDesc.snaplinkAllDirs != 0;
  sgP->descMutex.release();
  if (all)
    (void)cprintf(fd, SnapMsgSet, 49, "Snapshot directory for \"%s\" is \"%s\" (all directories)\n", sgP->getName(),
                  name.c_str());
  else
    (void)cprintf(fd, SnapMsgSet, 50, "Snapshot directory for \"%s\" is \"%s\" (root directory only)\n",
                  sgP->getName(), name.c_str());
}

Errno setLink(StripeGroup *sgP, const SnapDirArgs &a)
{
  sgP->descMutex.acquire();
  std::string name = sgP->sgDesc.snaplinkNameP != nullptr ? sgP->sgDesc.snaplinkNameP : "";
  int allDirs = sgP->sgDesc.snaplinkAllDirs;
  sgP->descMutex.release();
  if (a.name != nullptr)
    name = a.name;
  Errno err = checkNewName(sgP, name.c_str());
  if (err != E_OK)
    return err;
  if (a.seen[2] != 0)
    allDirs = 1;
  else if (a.seen[1] != 0)
    allDirs = 0;
  return sgP->setSnaplinkName(name.c_str(), allDirs);
}

}  // namespace

Errno runQXSnapDir(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : nullptr;
  if (sgP == nullptr)
  {
    (void)printCLEM(fd, CLEM_NO_DEVICE);
    snapDirUsage(fd, prog);
    return 216;
  }
  SnapDirArgs a;
  Errno err = parseArgs(fd, argc, argv, &a);
  if (err == E_OK)
    err = snapshotCommandAllowed(fd, sgP, MinSnapDirFormatVersion);
  if (err != E_OK)
    return err;
  if ((err = getPermissionToRun(sgP, fd, RunReqSnapshot)) != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  err = PVXOpenFS(sgP, OpenForRestoreFS, 0, fd);
  const bool setting = a.seen[1] != 0 || a.seen[2] != 0 || a.seen[3] != 0;
  if (err == E_OK && setting)
    err = setLink(sgP, a);
  else if (err == E_OK)
    show(fd, sgP);
  if (err != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  relPermissionToRun(sgP, fd, RunReqSnapshot);
  return err;
}

namespace {

void snapLatestUsage(int fd, const char *progPath)
{
  const char *prog = diskCmdProgName(progPath != nullptr ? progPath : "qxsnaplatest");
  (void)eprintf(fd, SnapMsgSet, 19, "Usage: %s Device [-q | -d | -s snapLatestName ]\n", prog);
}

enum class LatestForm
{
  show,
  remove,
  set
};

// The command-line refusal of the words, or false when they are good and
// *formP says what they ask.
bool badLatestWords(int argc, char **argv, LatestForm *formP, CmdLineErrMsg *clemP)
{
  if (argc < 2 || argc > 4)
  {
    *clemP = argc < 2 ? CLEM_TOO_FEW_ARGS : CLEM_TOO_MANY_ARGS;
    return true;
  }
  if (argc == 2)
    return false;
  const char *w = argv[2];
  const bool q = strcmp(w, "-q") == 0, d = strcmp(w, "-d") == 0, set = strcmp(w, "-s") == 0;
  if ((q || d) && argc == 3)
    *formP = q ? LatestForm::show : LatestForm::remove;
  else if (set && argc == 4)
    *formP = LatestForm::set;
  else
  {
    *clemP = q || d ? CLEM_TOO_MANY_VALUES : set ? CLEM_VALUE_MISSING : CLEM_BAD_OPTION;
    return true;
  }
  return false;
}

// The form the words ask for: 0, or the printed command-line refusal and
// 216.
Errno parseLatest(int fd, int argc, char **argv, LatestForm *formP)
{
  CmdLineErrMsg clem = CLEM_TOO_FEW_ARGS;
  if (!badLatestWords(argc, argv, formP, &clem))
    return E_OK;
  if (clem == CLEM_TOO_FEW_ARGS || clem == CLEM_TOO_MANY_ARGS)
    (void)printCLEM(fd, clem);
  else
    (void)printCLEM(fd, clem, argv[2]);
  snapLatestUsage(fd, argc > 0 ? argv[0] : nullptr);
  return 216;
}

Errno latestForm(int fd, StripeGroup *sgP, LatestForm form, const char *name)
{
  Errno err = PVXOpenFS(sgP, OpenForRestoreFS, 0, fd);
  if (err != E_OK)
    return err;
  if (form == LatestForm::set && (err = checkNewName(sgP, name, true)) != E_OK)
    return err;
  if (form != LatestForm::show)
    return sgP->setSnapDirLatestName(form == LatestForm::set ? name : "");
  char current[MaxLinkNameLen + 1];
  sgP->getSnapDirLatestName(current, sizeof current);
  (void)cprintf(fd, SnapMsgSet, 48, "Latest snapshot directory entry in \"%s\" is set to \"%s\"\n", sgP->getName(),
                current);
  return E_OK;
}

}  // namespace

Errno runQXSnapLatest(int fd, StripeGroup *sgP, int argc, char **argv)
{
  if (sgP == nullptr)
  {
    (void)printCLEM(fd, CLEM_NO_DEVICE);
    return 19;
  }
  Errno err = snapshotCommandAllowed(fd, sgP, MinSnapDirFormatVersion);
  if (err != E_OK)
    return err;
  LatestForm form = LatestForm::show;
  if ((err = parseLatest(fd, argc, argv, &form)) != E_OK)
    return err;
  if ((err = getPermissionToRun(sgP, fd, RunReqSnapshot)) != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  err = latestForm(fd, sgP, form, form == LatestForm::set ? argv[3] : "");
  if (err != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  relPermissionToRun(sgP, fd, RunReqSnapshot);
  return err;
}
