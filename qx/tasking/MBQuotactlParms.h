// The mailbox record with which the module asks the daemon for quota
// control (message 126, class 4): the file system, the command word
// (subcommand << 8 | quota type), the id, the caller's credentials and the
// caller's 64-byte quota record in the shared segment.  The daemon answers
// in `result`.  Built into the module as well: nothing here may need the
// C library.
//
//   +0   header (44)
//   +44  stripe group K
//   +48  command word
//   +52  id
//   +56  ext_cred_t (140)
//   +196 kernel address of the credential copy
//   +200 quota record K, or 0
//   +204 result (Errno)
#ifndef QX_TASKING_MBQUOTACTLPARMS_H
#define QX_TASKING_MBQUOTACTLPARMS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/MailboxState.h"

const uint32_t MB_QUOTACTL = 126;
// The size of the caller's quota record (the daemon's QuotaInfo).
const uint32_t QUOTACTL_RECORD_BYTES = 64;

// The subcommands of the command word.
const int Q_QUOTAON = 0x100;
const int Q_QUOTAOFF = 0x200;
const int Q_GETQUOTA = 0x300;
const int Q_SETQUOTA = 0x400;
const int Q_SETUSE = 0x500;
const int Q_SYNC = 0x600;

struct MBQuotactlParms
{
  MailboxHeader hdr;
  uint32_t sgP;     // stripe group, kernel form
  int32_t cmd;      // subcommand << 8 | type
  uint32_t id;      // user, group or fileset id
  ext_cred_t cred;  // the caller's
  uint32_t credP;   // kernel address of `cred`
  uint32_t bufferP; // the caller's record, kernel form, or 0
  int32_t result;   // Errno
};
static_assert(sizeof(MBQuotactlParms) == 208);
static_assert(offsetof(MBQuotactlParms, sgP) == 44);
static_assert(offsetof(MBQuotactlParms, cmd) == 48);
static_assert(offsetof(MBQuotactlParms, id) == 52);
static_assert(offsetof(MBQuotactlParms, cred) == 56);
static_assert(offsetof(MBQuotactlParms, credP) == 196);
static_assert(offsetof(MBQuotactlParms, bufferP) == 200);
static_assert(offsetof(MBQuotactlParms, result) == 204);

#endif
