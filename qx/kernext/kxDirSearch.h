// The module's search of a directory for a name: the directory's blocks
// come from the buffer cache the daemon keeps in the shared segment,
// fetched through it when the module holds no valid copy, and the search
// itself is the directory code the daemon uses.
#ifndef QX_KERNEXT_KXDIRSEARCH_H
#define QX_KERNEXT_KXDIRSEARCH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/kxBRL.h"

class BufferDesc;
class DirFiller;
class KernelOperation;
class OpenFile;
class StripeGroup;

// Where a found entry leads: into the directory's own fileset, or into
// another one, which the fileset records tell once the directory is
// released (kEntryFilesetId, kxFileset.h).
enum DirHitKind : int32_t
{
  DirHitPlain = 0,
  DirHitJunction = 1,     // a directory entry with the junction bit
  DirHitRootDotDot = 2,   // ".." of a fileset's root directory
};

// What a search found: the entry's inode number and the low 16 bits of
// the file's generation, which is all an entry keeps of it.
struct DirSearchHit
{
  uint32_t inodeNum;
  uint32_t gen16;
  int32_t dirBlock;  // the hash bucket that served the name
  int32_t kind;      // a DirHitKind
  int32_t dirFilesetId;  // the fileset of the directory searched
};

// Searches the directory dirOfP (held, its inode locked in lockMode, its
// mutex NOT held) for the name.  0 with *hitP; 2 no such name; 20 not a
// directory; 214 for a directory whose blocks contradict themselves (an
// error-log entry written); 54 when the search needs a stronger directory
// lock (*neededP the mode, the caller retries with it); else the error of
// a block fetch.  *levelP (when given): the hash-tree level of the block
// that serves the name, -1 when the search did not get that far.
[[nodiscard]] Errno kDirSearch(KernelOperation *kopP, OpenFile *dirOfP, StripeGroup *sgP, int lockMode,
                               const char *name, DirSearchHit *hitP, int *neededP, int *levelP = nullptr);

// The same search from the blocks the shared segment already holds valid,
// starting at the block of the name's hash at hash-tree level `level` (a
// level an earlier search of this directory reported), never asking the
// daemon and never waiting for a block's lock: 0 with *hitP; 2 no such
// name; 20 not a directory; 214 for a damaged block; 201 when the search
// cannot be answered this way (a block not cached or busy, a block whose
// own level does not serve the name, a stronger lock needed).
[[nodiscard]] Errno kDirSearchCached(KernelOperation *kopP, OpenFile *dirOfP, StripeGroup *sgP, int lockMode,
                                     const char *name, int level, DirSearchHit *hitP);

// Lists the directory dirOfP (held and locked as for kDirSearch) from
// *offsetP on into fillP (DirOp::readDir): 0 with *offsetP where the
// next call goes on; 22 for an offset no listing handed out; 12; 214 for
// a damaged directory; 54 with *neededP as for kDirSearch.
[[nodiscard]] Errno kDirList(KernelOperation *kopP, OpenFile *dirOfP, StripeGroup *sgP, int lockMode,
                             DirFiller *fillP, uint64_t *offsetP, int *neededP);

// The offset at which a listing of the directory dirOfP (held and locked
// as for kDirList) hands out an entry of its own after the directory's
// last: the first slot of the largest overflow block number the layout
// allows, which no real entry of a directory of that size reaches;
// DirReadEnd when the directory's offsets leave no such place.
uint64_t kDirExtraEntryOffset(KernelOperation *kopP, OpenFile *dirOfP, StripeGroup *sgP, int lockMode);

// One block of a file held in the read mode of its buffer lock, its data
// valid and checked: at most the file's block size, from byte 0.
struct HeldFileBlock
{
  BufferDesc *bdP = nullptr;
  char *dataP = nullptr;
  int dataLen = 0;
  int subblocks = 0;
  KBRLHold range;  // the block's bytes, read-locked
};

// Holds block b of the file ofP (held, its inode locked, its mutex NOT
// held), fetched through the daemon with a request of kind reqType (a
// BufferReqType) when no valid copy is cached; the block's bytes (the
// file's, when it is smaller than a block) stay read-locked as long.  0;
// 238 for a block without disk address; 214 for a buffer the daemon left
// unfit; 22 for a block number beyond any file; else the error of the
// range lock or of the fetch.  cachedOnly: 201 instead of a fetch, and
// instead of a wait for the block's lock or its range.
[[nodiscard]] Errno kHoldFileBlock(KernelOperation *kopP, OpenFile *ofP, StripeGroup *sgP, int64_t b,
                                   uint32_t reqType, HeldFileBlock *hP, bool cachedOnly = false);
// Ends a hold of kHoldFileBlock (nothing for an empty one).
void kReleaseFileBlock(HeldFileBlock *hP);

// Block fetches and blocks found valid in the cache (statistics).
struct DirSearchStats
{
  uint32_t blockFetches;
  uint32_t blockHits;
};
extern DirSearchStats dirSearchStats;

#endif
