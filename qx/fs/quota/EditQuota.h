// The edit quota commands: `qxedquota` (code 22) edits the limits of
// users, groups or filesets, or a quota type's grace periods, on every
// file system with quotas; `qxdefedquota` (code 39) a type's default
// limits on one file system.  Each reads the current values from the
// file system's quota manager, lets the administrator edit them as a text
// in the tool's editor and sends them back.  Block values in the text are
// KB with an optional K, M or G; the manager rounds limits up to whole
// blocks.
#ifndef QX_FS_QUOTA_EDITQUOTA_H
#define QX_FS_QUOTA_EDITQUOTA_H

#include <stdint.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/classes/basic/Errno.h"

// One file system's part of an edit: its values (block limits in bytes
// once parsed) and whether the edited text named it.
struct QuotaUse
{
  QuotaInfo info;
  std::string fsName;
  bool named = false;
};

[[nodiscard]] Errno runQXEditQuota(int fd, int argc, char **argv);
[[nodiscard]] Errno runQXDefEditQuota(int fd, int argc, char **argv);

// The edited texts: 0, or 22 after the message of what is wrong (326 the
// format, 224 a negative limit, 223 hard below soft, 222 a negative grace
// period).  A file system the limits text does not name leaves the list.
[[nodiscard]] Errno changeLimits(int fd, const char *text, std::vector<QuotaUse> *listP);
[[nodiscard]] Errno changeTimes(int fd, const char *text, std::vector<QuotaUse> *listP);
// Grace periods as text (relative 0: a length; 1: until a time) and back
// (1 when the unit is known).
char *timeprt(int64_t t, int relative, char *buf);
int timeread(int n, const char *unit, int64_t *secondsP);
bool alldigits(const char *s);
// A name of the password or group database, or digits: its id; -1 when
// unknown ("no such user" or "no such group" printed).
int64_t quotaLookupId(int fd, const char *name, bool group);

// Codes 22 and 39 behind the dispatcher: at daemon start.
void installEditQuotaCommands();

#endif
