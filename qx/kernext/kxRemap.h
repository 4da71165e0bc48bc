// Credential remapping through the daemon: a caller's credentials, or the
// owner and group of a file, translated between the user-id domain of the
// cluster that owns a file system and the local one.
#ifndef QX_KERNEXT_KXREMAP_H
#define QX_KERNEXT_KXREMAP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBRemapParms.h"

class KernelOperation;

// The caller's credentials change only on success.
[[nodiscard]] Errno kPVXRemapCredentials(KernelOperation *opP, void *sgP, ext_cred_t *credP);
// Only the ids asked for are written back, and only on success.
[[nodiscard]] Errno kPVXRemapStatIDs(KernelOperation *opP, void *sgP, int nUids, uint32_t *uidP, int nGids,
                       uint32_t *gidP);

#endif
