// The quota check on the file system manager: the request of the quota
// check command (service 12, type 19), the bracket around one check of a
// file system, and the subblocks an inode counts, which the check and the
// charging code must agree on or every check reports differences.
//
// One check per file system at a time: the running mark of its manager
// data is set before the permission to run is asked for, so a second
// check is refused with 56 and no mount starts while an offline check
// runs.  The offline check runs only while no node mounts the file system
// (permission kind 13); a check of a mounted one (kind 14) is not built
// and is refused as not supported.
#ifndef QX_FS_QUOTA_QUOTACHECK_H
#define QX_FS_QUOTA_QUOTACHECK_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class Inode;
class StripeGroup;
struct QCheckDiff;
class QuotaEntry;
struct RpcContext;

// The head of the check's reply (service 12, type 19), in the sender's
// byte order; the differences (QCheckDiff) follow.
struct QuotaCheckReplyHead
{
  int32_t nodeFailures;
  uint32_t complete;  // Boolean: every difference fitted in the report
  int32_t nDiffs;
  int32_t reserved;
};
static_assert(sizeof(QuotaCheckReplyHead) == 16 && offsetof(QuotaCheckReplyHead, complete) == 4 &&
              offsetof(QuotaCheckReplyHead, nDiffs) == 8 && offsetof(QuotaCheckReplyHead, reserved) == 12);

// The tool went away while the check ran: the error of a lost tool
// connection.
const Errno E_CHECK_TOOL_GONE = 50;

// The subblocks of a file from its raw inode image: every full block
// counts its subblocks once, a partial last block counts its subblocks
// times the file's replicas (of metadata for a directory, of data for any
// other file).
int64_t inodeQuotaSubblocks(const Inode *inodeP);

// A check's difference of one entry (the recount against the entry as it
// was) appended to *diffsP, which holds *nP of *roomP slots and grows by
// 20 when full; E_NOMEM leaves the array as it was.
[[nodiscard]] Errno appendQuotaCheckDiff(QCheckDiff **diffsP, size_t *nP, size_t *roomP, int type,
                                         const QuotaEntry *countP, const QuotaEntry *entryP);

// The check's start on the manager: 56 when one runs; *onlineP whether a
// node mounts the file system; the permission to run of its kind taken
// (*permP 1); a quota manager set up (started for an offline check).
// Any failure but 56 clears the running mark.
[[nodiscard]] Errno beginQuotacheck(StripeGroup *sgP, unsigned *onlineP, unsigned *permP);
// The running mark cleared and the permission given back.
void endQuotacheck(StripeGroup *sgP, unsigned online, unsigned perm);

// Type 19 on the manager: the check run and its reply (node failures,
// complete flag, count, a reserved word, the differences).  dataP/len:
// the request's records after the name, already checked and converted.
[[nodiscard]] Errno serveQuotaCheck(RpcContext *rctxP, StripeGroup *sgP, const char *dataP, size_t len);

// Type 24 on the manager, under the permission to run of kind 13: the
// named file installed as the quota file of the types flagged
// (SetQuotaInodeNums, QuotaMgr.h).  The result, a refused permission
// too, is the reply's word.
[[nodiscard]] Errno serveReplaceQuotaFiles(RpcContext *rctxP, StripeGroup *sgP, const char *dataP, size_t len);

#endif
