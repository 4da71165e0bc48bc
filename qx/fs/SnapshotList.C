// The list snapshots command (qxlssnapshot, code 36): the records of the
// descriptor with their names, ids, status and creation times, and with
// -Q the quota files each snapshot holds.
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/SGMgr.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/SnapshotCreate.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int MinListFormatVersion = 500;

void lsSnapshotUsage(int fd, const char *progPath)
{
  const char *prog = diskCmdProgName(progPath != nullptr ? progPath : "qxlssnapshot");
  (void)eprintf(fd, SnapMsgSet, 15, "Usage: %s Device [-d][-Q]\n", prog);
}

// Records in a state no command finishes by itself say what they need
// while no command works on them.
const char *statusWord(int status, int exec)
{
  switch (status)
  {
    case SnapValid: return "Valid";
    case SnapNotInUse: return "NotInUse";
    case SnapInvalid: return "Invalid";
    case SnapBeingAdded: return exec ? "BeingAdded" : "DeleteRequired";
    case SnapBeingEmptied: return exec ? "BeingEmptied" : "DeleteRequired";
    case SnapBeingDeleted: return exec ? "BeingDeleted" : "DeleteRequired";
    case SnapRestoring: return exec ? "Restoring" : "RestoreRequired";
    default: return "???";
  }
}

std::string ctimeText(const uint8_t stored[8])
{
  const time_t t = static_cast<time_t>(LoadBe64(stored));
  char buf[32] = "";
  struct tm tmv;
  if (localtime_r(&t, &tmv) == nullptr || strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv) == 0)
    return "";
  return buf;
}

std::string row(const SGSnapData &s, bool quotas)
{
  char line[512];
  std::string q;
  if (quotas)
  {
    q = quotasString(s.snapUserQFInode != -1, s.snapGroupQFInode != -1, s.snapFilesetQFInode != -1);
    char col[40];
    snprintf(col, sizeof col, " %-18s", q.c_str());
    q = col;
  }
  snprintf(line, sizeof line, "%-24s %-9d %-15s %-25s%s\n", s.snapDirNameP != nullptr ? s.snapDirNameP : "(NULL)",
           s.snapId, statusWord(s.snapStatus, s.snapExec), ctimeText(s.snapTime).c_str(), q.c_str());
  return line;
}

// The rows, formed under the descriptor mutex and printed after it.
std::vector<std::string> rows(StripeGroup *sgP, bool quotas)
{
  std::vector<std::string> out;
  sgP->descMutex.acquire();
  for (int i = 0; i < sgP->sgDesc.nSGSnapItems; i++)
    out.push_back(row(sgP->sgDesc.snapDataP[i], quotas));
  sgP->descMutex.release();
  return out;
}

}  // namespace

std::string quotasString(bool user, bool group, bool fileset)
{
  std::string s;
  const char *words[] = {user ? "user" : nullptr, group ? "group" : nullptr, fileset ? "fileset" : nullptr};
  for (const char *w : words)
    if (w != nullptr)
      s += (s.empty() ? "" : ";") + std::string(w);
  return s.empty() ? "none" : s;
}

Errno runQXLsSnapshot(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : nullptr;
  if (sgP == nullptr)
  {
    if (argc < 2)
      (void)printCLEM(fd, CLEM_NO_DEVICE);
    lsSnapshotUsage(fd, prog);
    return 19;
  }
  if (argc > 4)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
    lsSnapshotUsage(fd, prog);
    return E_INVAL;
  }
  unsigned seen[2] = {};
  bool quotas = false;
  for (int i = 2; i < argc; i++)
  {
    const int k = strcmp(argv[i], "-d") == 0 ? 0 : strcmp(argv[i], "-Q") == 0 ? 1 : -1;
    if (k < 0)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, argv[i]);
      lsSnapshotUsage(fd, prog);
      return 216;
    }
    if (dup_opt_chk(fd, &seen[k], argv[i], lsSnapshotUsage, prog, -1) != E_OK)
      return E_INVAL;
    quotas = quotas || k == 1;
  }
  Errno err = snapshotCommandAllowed(fd, sgP, MinListFormatVersion);
  if (err != E_OK)
    return err;
  // The count of what snapshots hold comes with their copy-on-write.
  if (seen[0] != 0)
  {
    (void)eprintf(fd, -1, -1, "The option '-d' is not supported by this version of qxlssnapshot.\n");
    return KovaNotSupported();
  }
  (void)cprintf(fd, SnapMsgSet, 36, "Snapshots in file system %s:%s\n", sgP->getName(), "");
  (void)cprintf(fd, SnapMsgSet, 38, "%-24s %-9s %-15s %-25s%s%s\n", "Directory", "SnapId", "Status", "Created",
                quotas ? " Quotas            " : "", "");
  for (const std::string &r : rows(sgP, quotas))
    (void)cprintf(fd, -1, -1, "%s", r.c_str());
  return E_OK;
}
