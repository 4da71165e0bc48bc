// The credentials of a caller as the module and the daemon exchange them,
// and the mailbox records with which the module asks the daemon to remap
// them (message 122) or a file's owner and group (message 123), both of
// class 4.  The module fills them; the daemon remaps in place and answers.
// Built into the module as well: nothing here may need the C library.
//
//   MBRemapCredParms (208)              MBRemapStatIDsParms (68)
//   +0   header (44)                    +0   header (44)
//   +44  stripe group K                 +44  stripe group K
//   +48  environment copy K, or 0       +48  nUids (0 or 1)
//   +52  environment size               +52  nGids (0 or 1)
//   +56  calling process                +56  uid
//   +60  ext_cred_t (140)               +60  gid
//   +200 kernel address of the copy     +64  reply
//   +204 reply
#ifndef QX_TASKING_MBREMAPPARMS_H
#define QX_TASKING_MBREMAPPARMS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/tasking/MailboxState.h"

// A caller's credentials: 12 + 4 x groups bytes are significant.
const int EXT_CRED_MAX_GROUPS = 32;
struct ext_cred_t
{
  uint32_t uid;
  uint32_t gid;
  uint16_t ngroups;
  uint16_t pad;
  uint32_t groups[EXT_CRED_MAX_GROUPS];
};
static_assert(sizeof(ext_cred_t) == 140);
static_assert(offsetof(ext_cred_t, ngroups) == 8);
static_assert(offsetof(ext_cred_t, groups) == 12);

// The bytes of a credential with its groups (the layer's copy may carry
// more groups than the record's own area holds).
inline int extCredBytes(const ext_cred_t *credP)
{
  return 12 + 4 * static_cast<int>(credP->ngroups);
}

const uint32_t MB_REMAP_CREDENTIALS = 122;
const uint32_t MB_REMAP_STAT_IDS = 123;

struct MBRemapCredParms
{
  MailboxHeader hdr;
  uint32_t sgP;          // stripe group, kernel form
  uint32_t environP;     // segment copy of the caller's environment, or 0
  int32_t environSize;
  int32_t pid;           // the calling process
  ext_cred_t cred;       // remapped in place
  uint32_t credP;        // kernel address of the copy in `cred`
  int32_t reply;         // Errno
};
static_assert(sizeof(MBRemapCredParms) == 208);
static_assert(offsetof(MBRemapCredParms, sgP) == 44);
static_assert(offsetof(MBRemapCredParms, pid) == 56);
static_assert(offsetof(MBRemapCredParms, cred) == 60);
static_assert(offsetof(MBRemapCredParms, credP) == 200);
static_assert(offsetof(MBRemapCredParms, reply) == 204);

struct MBRemapStatIDsParms
{
  MailboxHeader hdr;
  uint32_t sgP;
  int32_t nUids;  // 0 or 1
  int32_t nGids;  // 0 or 1
  uint32_t uid;   // remapped in place
  uint32_t gid;   // remapped in place
  int32_t reply;  // Errno
};
static_assert(sizeof(MBRemapStatIDsParms) == 68);
static_assert(offsetof(MBRemapStatIDsParms, uid) == 56);
static_assert(offsetof(MBRemapStatIDsParms, reply) == 64);

#endif
