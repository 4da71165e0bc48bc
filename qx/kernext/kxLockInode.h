// The kernel's lock of a file's inode lock object that falls back to the
// daemon: the mode is taken locally when the token allows it, else the
// daemon fetches the file with the lookup's details and hands the lock
// over.
#ifndef QX_KERNEXT_KXLOCKINODE_H
#define QX_KERNEXT_KXLOCKINODE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/fetch-vfs/InodeFetch.h"
#include "qx/fs/fetch-vfs/LookupDetails.h"
#include "qx/kernext/brixnode.h"

class KernelOperation;
class OpenFile;

// The data of the inode fetch (request 18 for the inode lock object).
struct InodeFetchParms
{
  FileUID fileId;
  LookupDetails details;
};
static_assert(sizeof(InodeFetchParms) == 40);
static_assert(offsetof(InodeFetchParms, details) == 16);

// Locks `lm` on the file's inode lock object; the caller holds the
// object mutex and holds it again on return, except after 307.
[[nodiscard]] Errno lockInodeMG(KernelOperation *opP, OpenFile *ofP, int lm, int lockFlags, const FileUID &fileId,
                                const LookupDetails &details);

// The fetch of lockInodeMG on its own: the mutex given up, the daemon asked
// for the token and the inode with the lock handed over, the mutex taken
// again (307 when it cannot be; after 307 it is not held).
[[nodiscard]] Errno fetchInodeLockM(KernelOperation *opP, OpenFile *ofP, int lm, int lockFlags,
                                    const FileUID &fileId, const LookupDetails &details);

// Local grants and daemon fetches of lockInodeMG (statistics).
struct InodeLockStats
{
  uint32_t hits;
  uint32_t misses;
};
extern InodeLockStats inodeLockStats;

#endif
