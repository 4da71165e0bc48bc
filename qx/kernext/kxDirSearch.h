// The module's search of a directory for a name: the directory's blocks
// come from the buffer cache the daemon keeps in the shared segment,
// fetched through it when the module holds no valid copy, and the search
// itself is the directory code the daemon uses.
#ifndef QX_KERNEXT_KXDIRSEARCH_H
#define QX_KERNEXT_KXDIRSEARCH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class OpenFile;
class StripeGroup;

// What a search found: the entry's inode number and the low 16 bits of
// the file's generation, which is all an entry keeps of it.
struct DirSearchHit
{
  uint32_t inodeNum;
  uint32_t gen16;
};

// Searches the directory dirOfP (held, its inode locked in lockMode, its
// mutex NOT held) for the name.  0 with *hitP; 2 no such name; 20 not a
// directory; 214 for a directory whose blocks contradict themselves (an
// error-log entry written); 54 when the search needs a stronger directory
// lock (*neededP the mode, the caller retries with it); else the error of
// a block fetch.
[[nodiscard]] Errno kDirSearch(KernelOperation *kopP, OpenFile *dirOfP, StripeGroup *sgP, int lockMode,
                               const char *name, DirSearchHit *hitP, int *neededP);

// Block fetches and blocks found valid in the cache (statistics).
struct DirSearchStats
{
  uint32_t blockFetches;
  uint32_t blockHits;
};
extern DirSearchStats dirSearchStats;

#endif
