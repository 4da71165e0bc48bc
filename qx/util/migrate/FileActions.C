// Migrating and deleting one file (FileActions.h).
#include "qx/util/migrate/FileActions.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qx/libkova/libkova.h"
#include "qx/util/migrate/FileIdentity.h"
#include "qx/util/migrate/MigMessages.h"
#include "qx/util/migrate/MigRuntime.h"
#include "qx/util/migrate/WorkRecords.h"

namespace {

// A positive replication code as copies: 4 and above keep their low two
// bits (5 and 6 are the ill-placed forms of 1 and 2).
int copiesOf(int code)
{
  if (code <= 0)
    return 0;
  return code >= 4 ? code & 3 : code;
}

std::string joinPath(const char *dir, const char *name)
{
  if (dir == nullptr || dir[0] == '\0')
    return name;
  std::string p = std::string(dir) + "/" + name;
  if (p.size() >= kMigPathMax)
    p.resize(kMigPathMax - 1);
  return p;
}

// The reason of one directive, its trailing newline dropped.
std::string reasonText(const char *pool, const int32_t v[3])
{
  char text[512];
  (void)formatFcntlReason(text, sizeof text, pool, v[0], v[1], v[2]);
  std::string s = text;
  if (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

std::string changeText(const AttrChange &c)
{
  std::string out;
  if (c.pool)
    out += " TO POOL " + c.poolName;
  if (c.replication)
  {
    char pair[64];
    (void)formatOptionalPair(pair, sizeof pair, " REPLICATE", c.dataReplicas, c.metaReplicas, 0);
    out += pair;
  }
  return out;
}

void reportRefusal(const char *path, const AttrChange &c, const DirectiveBuffer &buf, int err)
{
  kovaFcntlHeader_t h;
  memcpy(&h, buf.data(), sizeof h);
  fprintf(stderr, migMsg(159, "Error on kova_fcntl(%s): %s (offset=%d)\n"), path, strerror(err),
          static_cast<int>(h.errorOffset));
  const std::string change = changeText(c);
  int32_t v[3] = {};
  for (uint32_t type : {FCNTL_SET_REPLICATION, FCNTL_SET_STORAGE_POOL})
    if (buf.reasonOf(type, v) && v[0] != 0)
      fprintf(stderr, migMsg(192, "Error on%s change for %s. %s\n"), change.c_str(), path,
              reasonText(c.poolName.c_str(), v).c_str());
  if (buf.reasonOf(FCNTL_RESTRIPE, v) && v[0] != 0)
    fprintf(stderr, migMsg(193, "Error on restriping of %s. %s\n"), path, reasonText(c.poolName.c_str(), v).c_str());
}

// The identity check of a decision's file: 0, or the error reported as
// an open or delete failure would be (a file gone or replaced is silent
// below bit 0x40).
int identityError(int fd, const std::string &path, const ExpectedFile *expect)
{
  if (expect == nullptr || expect->checker == nullptr)
    return 0;
  const int err = expect->checker->check(fd, path.c_str(), expect->inode, expect->generation);
  if (err != 0 && (err != ENOENT || (migOptions().verbosity & kVerbVanished) != 0))
    fprintf(stderr, migMsg(158, "Error opening %s: %s\n"), path.c_str(), strerror(err));
  return err;
}

}  // namespace

AttrChange migrationChange(const char *targetPool, int dataCode, int metaCode, bool moveData)
{
  AttrChange c;
  c.replication = dataCode > 0 || metaCode > 0;
  if (c.replication)
  {
    c.metaReplicas = copiesOf(metaCode);
    c.maxMetaReplicas = c.metaReplicas == 2 ? 2 : 0;
    c.dataReplicas = copiesOf(dataCode);
    c.maxDataReplicas = c.dataReplicas == 2 ? 2 : 0;
  }
  c.pool = targetPool != nullptr && targetPool[0] != '\0';
  if (c.pool)
    c.poolName = targetPool;
  c.restripe = moveData;
  c.restripeOptions = (c.replication ? 0x2u : 0u) | (c.pool ? 0x4u : 0u);
  return c;
}

int migrateFile(const char *dir, const char *name, const char *targetPool, int dataCode, int metaCode, bool moveData,
                const ExpectedFile *expect)
{
  const std::string path = joinPath(dir, name);
  const MigOptions &o = migOptions();
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0)
  {
    const int err = errno;
    if (err != ENOENT || (o.verbosity & kVerbVanished) != 0)
      fprintf(stderr, migMsg(158, "Error opening %s: %s\n"), path.c_str(), strerror(err));
    return err;
  }
  if (const int err = identityError(fd, path, expect); err != 0)
  {
    close(fd);
    return err;
  }
  const AttrChange c = migrationChange(targetPool, dataCode, metaCode, moveData);
  DirectiveBuffer buf(c);
  int err = 0;
  if (!o.skipFcntl && kova_fcntl(fd, buf.data()) != 0)
  {
    err = errno != 0 ? errno : EIO;
    reportRefusal(path.c_str(), c, buf, err);
  }
  close(fd);
  if (err != 0 || (o.verbosity & kVerbFiles) == 0)
    return err;
  // One line whatever the other workers print meanwhile.
  flockfile(stdout);
  printf(migMsg(116, "MIGRATED %1$s"), path.c_str());
  fputs(changeText(c).c_str(), stdout);
  fputc('\n', stdout);
  funlockfile(stdout);
  return 0;
}

int deleteFile(const char *dir, const char *name, const ExpectedFile *expect)
{
  const std::string path = joinPath(dir, name);
  if (const int err = identityError(-1, path, expect); err != 0)
    return err;
  if (unlink(path.c_str()) != 0)
  {
    const int err = errno;
    if (err != ENOENT || (migOptions().verbosity & kVerbVanished) != 0)
      fprintf(stderr, migMsg(160, "Error deleting %s: %s\n"), path.c_str(), strerror(err));
    return err;
  }
  if ((migOptions().verbosity & kVerbFiles) != 0)
    printf(migMsg(111, "DELETED %s\n"), path.c_str());
  return 0;
}

int formatOptionalPair(char *buf, size_t size, const char *label, int first, int second, int unset)
{
  if (size <= 1)
    return 0;
  int n;
  if (first == unset && second == unset)
  {
    buf[0] = '\0';
    return 0;
  }
  if (first == unset)
    n = snprintf(buf, size, "%s(,%d)", label, second);
  else if (second == unset)
    n = snprintf(buf, size, "%s(%d)", label, first);
  else
    n = snprintf(buf, size, "%s(%d,%d)", label, first, second);
  if (n < 0)
    return 0;
  return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

int formatFcntlReason(char *buf, size_t size, const char *pool, int reason, int value1, int value2)
{
  struct Reason
  {
    int number;
    const char *text;
  };
  static const Reason kReasons[] = {
      {199, "Cannot make this change to a non-zero length file.\n"},
      {150, "File replication exceeds number of failure groups in destination storage pool.\n"},
      {140, "Incorrect storage pool name '%s'.\n"},
      {141, "File cannot be assigned to storage pool '%s'.\n"},
      {142, "Directory cannot be assigned to storage pool '%s'.\n"},
      {143, "Symbolic link cannot be assigned to storage pool '%s'.\n"},
      {144, "System file cannot be assigned to storage pool '%s'.\n"},
      {147, "Storage pools have not been enabled for this file system.\n"},
      {148, "Change storage pool is not permitted.\n"},
      {194, "Desired replication exceeds number of failure groups.\n"},
      {195, "Insufficient space in one of the replica failure groups.\n"},
      {196, "Insufficient space to properly balance file.\n"},
      {197, "Too many disks unavailable to properly balance file.\n"},
      {198, "All replicas of a data block were previously deleted.\n"},
  };
  if (size == 0)
    return 0;
  int n;
  if (reason >= 1 && reason <= 4)
    n = snprintf(buf, size, migMsg(200, "Replication parameter range error (%d,%d)\n"), value1, value2);
  else if (reason >= 5 && reason <= 18)
  {
    const Reason &r = kReasons[reason - 5];
    const char *text = migMsg(r.number, r.text);
    // Only the pool texts (reasons 7 to 11) take an argument.
    n = reason >= 7 && reason <= 11 ? snprintf(buf, size, text, pool != nullptr ? pool : "")
                                    : snprintf(buf, size, "%s", text);
  }
  else
    n = snprintf(buf, size, "(errReason=%d)\n", reason);
  if (n < 0)
    return 0;
  return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}
