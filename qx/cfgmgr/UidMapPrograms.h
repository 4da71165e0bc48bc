// The site's user-id mapping programs: bxuid2name turns user and group
// numbers into names, bxname2uid names into numbers, each run with the
// cluster's UID domain, the intent word and the counts of user and group
// numbers as its words, and fed and read through pipes.
//
//   bxuid2name: in, each user number then each group number, one a line;
//               out, one name a line (all of it is the names text)
//   bxname2uid: in, for credentials the names text as it came; for stat,
//               per number asked for, the next line of the names text and
//               the number in the owning cluster; out, one number a line
//
// A program that exits with another status than 0, or (bxname2uid) a line
// holding anything but digits and blanks, gives 22; nothing is returned
// then.
#ifndef QX_CFGMGR_UIDMAPPROGRAMS_H
#define QX_CFGMGR_UIDMAPPROGRAMS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "qx/classes/basic/Errno.h"

struct ext_cred_t;

enum UIDRemappingIntent_t
{
  RemapForCredentials = 0,
  RemapForStat = 1,
  RemapForAcl = 2,
};
extern const char *const UIDRemapIntentStr[3];

// Where the programs are: /var/brix/etc, another directory in tests.
extern const char *uidMapProgramDir;

// Whether a line of bxname2uid's output holds only digits and blanks.
bool isValidUid(const char *line);

// The names of the numbers; with a credential the program runs under it,
// with an environment block (NUL-terminated entries, `envSize` bytes)
// with those of its entries that are not insecure.
[[nodiscard]] Errno uid2name(UIDRemappingIntent_t intent, const char *domainP, const std::vector<uint32_t> &uids,
                             const std::vector<uint32_t> &gids, std::string *namesP, void *envP = nullptr,
                             int envSize = 0, ext_cred_t *credP = nullptr);

// The numbers of the names text; the program's command line counts the
// entries of `uids` and `gids`, which for stat are the owning cluster's
// numbers the names belong to (for credentials only their counts
// matter).
[[nodiscard]] Errno name2uid(UIDRemappingIntent_t intent, const char *domainP, const std::string &names,
                             const std::vector<uint32_t> &uids, const std::vector<uint32_t> &gids,
                             std::vector<uint32_t> *numbersP);

// With either kind of remapping on, each program must be executable by
// the daemon: 0, or 109 after the message naming the first that is not on
// standard error.
[[nodiscard]] Errno checkUidMapPrograms(bool credentials, bool statIds);

#endif
