// The quota switch commands: `qxquotaon` and `qxquotaoff` (codes 18 and
// 19) turn enforcement of user, group and fileset quotas on or off,
// `qxdefquotaon` and `qxdefquotaoff` (codes 37 and 38) default quotas;
// each sends one request per file system to its quota manager and prints
// what every quota type answered.
#ifndef QX_FS_QUOTA_QUOTAONOFFCMD_H
#define QX_FS_QUOTA_QUOTAONOFFCMD_H

#include <string>
#include <vector>

#include "qx/classes/basic/Errno.h"

const int MaxQuotaFSNames = 4096;

[[nodiscard]] Errno runQXQuotaOnOff(int fd, int argc, char **argv);
[[nodiscard]] Errno runQXDefQuotaOnOff(int fd, int argc, char **argv);

// The names of the file systems with quotas: up to MaxQuotaFSNames, so
// that many more than a command's usual 32 are all worked on.
std::vector<std::string> quotaEnabledFileSystems();

// Codes 18, 19, 37 and 38 behind the dispatcher: at daemon start.
void installQuotaOnOffCommands();

#endif
