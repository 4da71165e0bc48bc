// Suballocator: hands out runs of 1 to 32 consecutive subblocks inside
// chunks of 32 subblocks, with a search index that finds a chunk with a long
// enough free run without scanning.
//
// The state lives in a caller-supplied data area (SuballocData, from
// dataOffset on, all big-endian as on disk); BaseSuballocator holds only the
// layout parameters, so one object serves every area of one layout.  The
// callers serialise access (they hold the lock of the area's segment).
//
// Chunk status word: one bit per subblock, the most significant bit for
// subblock 0 of the chunk, 1 = free.  Its longest run of ones is the chunk's
// max run.  Subblock s is bit s % 32 of chunk s / 32.
//
// Type 0 (tree index), words from dataOffset:
//   0                          nChunks
//   1                          0
//   2 + indexOff[i] + j        index word j of level i (0 = root, 1 word)
//   2 + indexOff[nRows] + c    status word of chunk c
// Word j of the bottom index level nRows-1 covers chunks 2j and 2j+1; each
// higher word covers two words below it.  An index word has bit k-1 set when
// a chunk below it has a max run of exactly k (1 to 32).
//
// Type 1 (chunk lists), bytes from dataOffset:
//   0 + 2k   (2)   head of list k (k = max run 0..32), 0xFFFF when empty
//   66       (2)   0xFFFF
//   68 + 8c  (4)   status word of chunk c
//   72 + 8c  (2)   next chunk on its list, 0xFFFF for none
//   74 + 8c  (2)   previous chunk on its list, 0xFFFF for none
// Every chunk is on the list of its max run.
//
// Both areas fit in dataSize(nChunks) = 68 + 8 * nChunks bytes.
//
// Free space is counted in two sums: unfragmented, 32 per wholly free chunk,
// and fragmented, the free subblocks of partly used chunks.  Operations that
// change the map report the change of each sum (outputs may be null).
#ifndef QX_CLASSES_BASIC_SUBALLOCATOR_H
#define QX_CLASSES_BASIC_SUBALLOCATOR_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/Errno.h"

// The caller's data area; only the suballocator knows its layout.
struct SuballocData;

constexpr int SubMagicValid = 0x307F3E2D;
constexpr int SubMagicDestroyed = 0x307F3E2E;
// Type 0 uses at most 17 index levels (65535 chunks); one spare.
constexpr int SubMaxLevels = 18;

// What allocHere did.
struct defragAllocResults
{
  int resultCode;         // 3 placed at the requested offset, 1 later, 2 no room
  uint32_t chunkStatus;   // the chunk's status word afterwards
  int firstSubblock;      // the run's first subblock (-1 with no room)
  int offsetInChunk;      // its offset in the chunk (-1 with no room)
};

class BaseSuballocator
{
 public:
  int subMagic;
  int subSize;    // subblocks served
  int nChunks;    // (subSize + 31) / 32, at most 65535
  int type;       // 0 tree index, 1 chunk lists
  int dataOffset; // byte offset of this suballocator's part of the area
  int nRows;      // type 0: index levels above the status words
  int indexLen[SubMaxLevels];  // words per level, the status words last
  int indexOff[SubMaxLevels];  // word offset of each level

  static int dataSize(int nChunks) { return 68 + 8 * nChunks; }

  // Whether the calling thread is the file system check command's, which
  // may free what is already free: the thread library puts in its test
  // (Thread.C).  Null in a program without threads, where none is.
  static bool (*onCheckThreadP)();

  // Sets the layout parameters; touches no data.
  void subInit(int nSubblocks, int type, int dataOffset);
  // Lays out a wholly free area (the chunk order shuffled at random when
  // asked, type 1); the subblocks beyond subSize in the last chunk are in
  // use.  0 or ENOMEM.
  [[nodiscard]] Errno reinit(int shuffle, SuballocData *dataP);

  // Allocates a run of nSubblocks (1 to 32) in the chunk with the shortest
  // max run that serves it.  The first subblock of the run; -1 when no chunk
  // has room; -2 to -5 when the index contradicts the status words.
  int subAlloc(int nSubblocks, SuballocData *dataP, int *unfragChangeP,
               int *fragChangeP);
  // Frees a run inside one chunk.  0, EINVAL, or EBUSY when some of it is
  // already free (allowed on the file system check command's thread).
  [[nodiscard]] Errno subDealloc(int firstSubblock, int nSubblocks, SuballocData *dataP,
                   int *unfragChangeP, int *fragChangeP);
  // Marks a range (across chunks) in use or free.  EINVAL when it leaves
  // 0 .. subSize-1; EBUSY when some of it already was (all is marked).
  [[nodiscard]] Errno markInUse(int firstSubblock, int count, SuballocData *dataP,
                  int *unfragChangeP = nullptr, int *fragChangeP = nullptr);
  [[nodiscard]] Errno markFree(int firstSubblock, int count, SuballocData *dataP);
  // Places a run of nSubblocks in the chunk of subblock, at its offset or
  // the first later one with room.  The run's first subblock, or -1.
  int allocHere(int subblock, int nSubblocks, SuballocData *dataP,
                defragAllocResults *resultsP, int *unfragChangeP,
                int *fragChangeP);
  // *freeP = 1 when the subblock is free.  0 or EINVAL.
  [[nodiscard]] Errno testSubblock(int subblock, const SuballocData *dataP, Bit *freeP) const;

  uint32_t getStatus(int chunk, const SuballocData *dataP) const;
  void setStatus(int chunk, uint32_t status, SuballocData *dataP);

  int getTotalUnfragmentedSpace(const SuballocData *dataP) const;
  int getTotalFragmentedSpace(const SuballocData *dataP) const;
  void getTotalFreeSpace(const SuballocData *dataP, int *unfragP, int *fragP,
                         int *maxRunP) const;
  // Up to n partly used chunks with the longest free runs (max run 31 down
  // to 1), with their status words.  How many were found.
  int nmostFree(int n, const SuballocData *dataP, uint16_t *chunksP,
                uint32_t *statusP) const;

  // Keeps the index in step with one chunk's new max run.
  void updateIndex(int chunk, int oldMaxRun, int newMaxRun, SuballocData *dataP);
  // 0 when the index agrees with the status words, else EINVAL.
  [[nodiscard]] Errno checkStructure(const SuballocData *dataP) const;
  // Rebuilds the index from the status words.
  void repairStructure(SuballocData *dataP);

  void displayFixed(int client) const;
  void display(const SuballocData *dataP, int client, int all) const;

 private:
  [[nodiscard]] Errno mark(int firstSubblock, int count, SuballocData *dataP, bool toFree,
             int64_t limit, int *unfragChangeP, int *fragChangeP);
  void writeStatus(int chunk, uint32_t oldStatus, uint32_t newStatus,
                   SuballocData *dataP);
  int subAllocTree(int nSubblocks, SuballocData *dataP, int *unfragChangeP,
                   int *fragChangeP);
  int subAllocLists(int nSubblocks, SuballocData *dataP, int *unfragChangeP,
                    int *fragChangeP);
};

class Suballocator : public BaseSuballocator
{
 public:
  int ownsData;           // 1 when the area was allocated here
  SuballocData *dataP;    // null when it could not be allocated

  // A stand-alone suballocator (dataOffset 0) over the given area as it is,
  // or over a new wholly free area when dataP is null.
  Suballocator(int nSubblocks, int type, SuballocData *dataP);
  ~Suballocator();
  Suballocator(const Suballocator &) = delete;
  Suballocator &operator=(const Suballocator &) = delete;

  // Suballocators come from the daemon heap; new gives null when it is
  // exhausted.
  static void *operator new(size_t len) noexcept;
  static void operator delete(void *p);
};

// Subblocks of the largest suballocator: 65535 chunks of 32.
constexpr int SubMaxSubblocks = 65535 * 32;

// A new Suballocator; null for more than SubMaxSubblocks subblocks or when
// memory runs out.
Suballocator *newSuballocator(int nSubblocks, int type, SuballocData *dataP);

#endif
