// The daemon's halves of the two file system report commands: the free
// space report (qxdf, code 17: every disk's size and free space by storage
// pool and failure group, the pool, data, metadata and overall totals, and
// the inode counts) and the attribute list (qxlsfs, code 4, also run as
// the administration command bxlsfs: one line per attribute of the file
// system's descriptor, its mount options and its quotas).
#ifndef QX_FS_FSREPORTCMDS_H
#define QX_FS_FSREPORTCMDS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The catalogue sets of the two commands' messages.
const int FreeSpaceMsgSet = 8;
const int ListFSMsgSet = 28;

[[nodiscard]] Errno runQXDf(int fd, StripeGroup *sgP, int argc, char **argv);
void qxdfUsage(StripeGroup *sgP, int fd, const char *progPath);

// 0, 22, 236 or 19.
[[nodiscard]] Errno runQXListFS(int fd, StripeGroup *sgP, int argc, char **argv);
// The base name of path begins with the administration prefix "bx".
bool is_bx_command(const char *path);

// The quota-type text: the catalogue words for user, group and fileset of
// the flags set, in that order, joined by ";", or "none" when none is
// set; into buf of len bytes (cut to fit, always terminated).
void quotasString(char *buf, int len, int32_t user, int32_t group, int32_t fileset);
// The same text into a 32-byte field (at most 32 bytes copied).
void bld_qStr(int32_t user, int32_t group, int32_t fileset, char *out32);

// Puts both handlers into the dispatcher's table (daemon start-up).
void registerFSReportCommands();

#endif
