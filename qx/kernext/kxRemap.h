// Credential remapping through the daemon: a caller's credentials, or the
// owner and group of a file, translated between the user-id domain of the
// cluster that owns a file system and the local one.
#ifndef QX_KERNEXT_KXREMAP_H
#define QX_KERNEXT_KXREMAP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;

// A caller's credentials: 12 + 4 x groups bytes are significant.
const int EXT_CRED_MAX_GROUPS = 32;
struct ext_cred_t
{
  uint32_t uid;
  uint32_t gid;
  uint16_t ngroups;
  uint16_t reserved;
  uint32_t groups[EXT_CRED_MAX_GROUPS];
};
static_assert(sizeof(ext_cred_t) == 140);
static_assert(__builtin_offsetof(ext_cred_t, groups) == 12);

// Mailbox requests 122 and 123 and their parameters (from byte 44 of the
// record).
const uint32_t MB_REMAP_CREDENTIALS = 122;
const uint32_t MB_REMAP_STAT_IDS = 123;

struct MBRemapCredParms
{
  uint32_t sgP;          // 44: stripe group, kernel form
  uint32_t environP;     // 48: segment copy of the caller's environment, or 0
  int32_t environSize;   // 52
  int32_t pid;           // 56: the calling process
  ext_cred_t cred;       // 60: remapped in place
  uint8_t unused[200 - 60 - sizeof(ext_cred_t)];
  uint32_t credP;        // 200: kernel address of the copy at byte 60
  int32_t reply;         // 204: Errno
};
static_assert(sizeof(MBRemapCredParms) == 208 - 44);

struct MBRemapStatIDsParms
{
  uint32_t sgP;   // 44
  int32_t nUids;  // 48: 0 or 1
  int32_t nGids;  // 52: 0 or 1
  uint32_t uid;   // 56: remapped in place
  uint32_t gid;   // 60: remapped in place
  int32_t reply;  // 64: Errno
};
static_assert(sizeof(MBRemapStatIDsParms) == 68 - 44);

// The caller's credentials change only on success.
Errno kPVXRemapCredentials(KernelOperation *opP, void *sgP, ext_cred_t *credP);
// Only the ids asked for are written back, and only on success.
Errno kPVXRemapStatIDs(KernelOperation *opP, void *sgP, int nUids, uint32_t *uidP, int nGids,
                       uint32_t *gidP);

#endif
