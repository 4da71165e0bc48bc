// The list snapshots command (qxlssnapshot, code 36): the records of the
// descriptor with their names, ids, status and creation times, with -Q
// the quota files each snapshot holds and with -d the data and metadata
// each holds of its own.
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/SnapshotCount.h"
#include "qx/fs/SnapshotCreate.h"
#include "qx/fs/metadata/LLOpenFile.h"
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

// A record as it was when the listing read it.
struct Listed
{
  std::string name;
  int32_t id = 0;
  int status = 0, exec = 0;
  uint8_t time[8] = {};
  bool userQ = false, groupQ = false, filesetQ = false;
};

// The data and metadata column of a row: what the snapshot holds of its
// own in KB, or n/a while a deletion works on it, with the count's error.
std::string useColumns(StripeGroup *sgP, const Listed &s)
{
  if ((s.status == SnapBeingEmptied || s.status == SnapBeingDeleted) && s.exec != 0)
    return " -- n/a -- -- n/a --";
  Errno err = E_OK;
  LLOpenFile *fileP = sgP->getSnapshotFileP(s.id, 1, &err);
  char col[64];
  if (fileP == nullptr)
  {
    snprintf(col, sizeof col, " %9lld %9lld", 0LL, 0LL);
    return col;
  }
  lsSnapshotWork work(sgP, s.id, fileP);
  err = work.count();
  snprintf(col, sizeof col, " %9lld %9lld", static_cast<long long>(work.dataBytes() / 1024),
           static_cast<long long>(work.metadataBytes() / 1024));
  std::string out = col;
  if (err != E_OK)
  {
    snprintf(col, sizeof col, " %s %d", "err", err);
    out += col;
  }
  return out;
}

std::string row(StripeGroup *sgP, const Listed &s, bool quotas, bool use)
{
  char line[512];
  std::string q;
  if (quotas)
  {
    char col[40];
    snprintf(col, sizeof col, " %-18s", quotasString(s.userQ, s.groupQ, s.filesetQ).c_str());
    q = col;
  }
  const std::string u = use ? useColumns(sgP, s) : "";
  snprintf(line, sizeof line, "%-24s %-9d %-15s %-25s%s%s\n", s.name.c_str(), s.id, statusWord(s.status, s.exec),
           ctimeText(s.time).c_str(), q.c_str(), u.c_str());
  return line;
}

// The records, copied under the descriptor mutex; the rows are formed
// after it, as counting reads the snapshots' files.
std::vector<Listed> records(StripeGroup *sgP)
{
  std::vector<Listed> out;
  sgP->descMutex.acquire();
  for (int i = 0; i < sgP->sgDesc.nSGSnapItems; i++)
  {
    const SGSnapData &d = sgP->sgDesc.snapDataP[i];
    Listed s;
    s.name = d.snapDirNameP != nullptr ? d.snapDirNameP : "(NULL)";
    s.id = d.snapId;
    s.status = d.snapStatus;
    s.exec = d.snapExec;
    memcpy(s.time, d.snapTime, sizeof s.time);
    s.userQ = d.snapUserQFInode != -1;
    s.groupQ = d.snapGroupQFInode != -1;
    s.filesetQ = d.snapFilesetQFInode != -1;
    out.push_back(s);
  }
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
  Errno err = deviceArgsCheck(fd, sgP, argc, 0, lsSnapshotUsage, prog);
  if (err != E_OK)
    return err;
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
  err = snapshotCommandAllowed(fd, sgP, MinListFormatVersion);
  if (err != E_OK)
    return err;
  const bool use = seen[0] != 0;
  if (use)
  {
    if ((err = getPermissionToRun(sgP, fd, RunReqQxlssnapshot)) != E_OK)
    {
      (void)printErrnoMsg(fd, err, sgP);
      return err;
    }
    if ((err = PVXOpenFS(sgP, OpenForRestoreFS, 0, fd)) != E_OK)
    {
      (void)printErrnoMsg(fd, err, sgP);
      relPermissionToRun(sgP, fd, RunReqQxlssnapshot);
      return err;
    }
  }
  (void)cprintf(fd, SnapMsgSet, 36, "Snapshots in file system %s:%s\n", sgP->getName(),
                use ? CatGets(SnapMsgSet, 37, " [data and metadata in KB]") : "");
  (void)cprintf(fd, SnapMsgSet, 38, "%-24s %-9s %-15s %-25s%s%s\n", "Directory", "SnapId", "Status", "Created",
                quotas ? " Quotas            " : "", use ? CatGets(SnapMsgSet, 39, "      Data  Metadata") : "");
  for (const Listed &s : records(sgP))
    (void)cprintf(fd, -1, -1, "%s", row(sgP, s, quotas, use).c_str());
  if (use)
    relPermissionToRun(sgP, fd, RunReqQxlssnapshot);
  return E_OK;
}
