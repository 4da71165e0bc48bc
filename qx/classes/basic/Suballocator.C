// Suballocator (see Suballocator.h).
#include "qx/classes/basic/Suballocator.h"

#include <new>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/BitOps.h"
#include "qx/classes/basic/DumpOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/RandomDraw.h"

namespace {

constexpr uint32_t AllFree = 0xFFFFFFFFu;
constexpr int NoChunk = 0xFFFF;
constexpr int NumLists = 33;
// Type 1: the list heads (16 bits each), then from byte ChunkBase one
// record per chunk.
constexpr int ChunkBase = 68;
struct SubChunkRec
{
  Be32 status;
  Be16 next;
  Be16 prev;
};
static_assert(sizeof(SubChunkRec) == 8 && offsetof(SubChunkRec, next) == 4 && offsetof(SubChunkRec, prev) == 6);
constexpr int ChunkRecLen = sizeof(SubChunkRec);
// Chunks up to this many are shuffled in arrays on the stack.
constexpr int StackShuffleChunks = 1024;

// The index bit of a max run of k (none for 0).
constexpr uint32_t runBit(int k) { return k > 0 ? 1u << (k - 1) : 0; }

// n subblocks from offset off of a chunk.
constexpr uint32_t runMask(int off, int n)
{
  return (n >= 32 ? AllFree : ((1u << n) - 1) << (32 - off - n));
}

inline int maxRun(uint32_t status) { return MaxConsecutiveOneBits(status); }

// Each sum's share of one chunk's status word.
inline int unfragOf(uint32_t status) { return status == AllFree ? 32 : 0; }
inline int fragOf(uint32_t status)
{
  return status == AllFree ? 0 : NumberOfOneBits(status);
}

// Adds the change of one chunk's status to the reported changes.
inline void addChanges(uint32_t before, uint32_t after, int *unfragP, int *fragP)
{
  if (unfragP != nullptr)
    *unfragP += unfragOf(after) - unfragOf(before);
  if (fragP != nullptr)
    *fragP += fragOf(after) - fragOf(before);
}

inline void clearChanges(int *unfragP, int *fragP)
{
  if (unfragP != nullptr)
    *unfragP = 0;
  if (fragP != nullptr)
    *fragP = 0;
}

// The words and links of one data area as a given layout sees them.
class Area
{
 public:
  Area(const BaseSuballocator *sP, const SuballocData *dataP)
    : s(sP),
      base(reinterpret_cast<unsigned char *>(const_cast<SuballocData *>(dataP)) +
           sP->dataOffset)
  {
  }

  // Type 0.
  uint32_t word(int k) const { return LoadBe32(base + 4 * k); }
  void setWord(int k, uint32_t v) const { StoreBe32(base + 4 * k, v); }
  uint32_t index(int level, int j) const { return word(2 + s->indexOff[level] + j); }
  void setIndex(int level, int j, uint32_t v) const
  {
    setWord(2 + s->indexOff[level] + j, v);
  }

  // Both types.
  uint32_t status(int c) const
  {
    return s->type == 0 ? word(2 + s->indexOff[s->nRows] + c)
                        : LoadBe32(chunkAt(c) + offsetof(SubChunkRec, status));
  }
  void setStatus(int c, uint32_t v) const
  {
    if (s->type == 0)
      setWord(2 + s->indexOff[s->nRows] + c, v);
    else
      StoreBe32(chunkAt(c) + offsetof(SubChunkRec, status), v);
  }

  // Type 1.
  int head(int k) const { return LoadBe16(base + 2 * k); }
  void setHead(int k, int c) const { StoreBe16(base + 2 * k, (uint16_t)c); }
  unsigned char *chunkAt(int c) const { return base + ChunkBase + ChunkRecLen * c; }
  int next(int c) const { return LoadBe16(chunkAt(c) + offsetof(SubChunkRec, next)); }
  int prev(int c) const { return LoadBe16(chunkAt(c) + offsetof(SubChunkRec, prev)); }
  void setNext(int c, int n) const
  {
    StoreBe16(chunkAt(c) + offsetof(SubChunkRec, next), (uint16_t)n);
  }
  void setPrev(int c, int p) const
  {
    StoreBe16(chunkAt(c) + offsetof(SubChunkRec, prev), (uint16_t)p);
  }
  bool valid(int c) const { return c < s->nChunks; }

  // Takes the head of list k off it; succ is the head's successor.
  void popHead(int k, int succ) const
  {
    setHead(k, succ);
    if (succ != NoChunk && valid(succ))
      setPrev(succ, NoChunk);
  }
  // Puts chunk c at the head of list k, whose head was oldHead.
  void pushHead(int k, int c, int oldHead) const
  {
    setNext(c, oldHead);
    setPrev(c, NoChunk);
    if (oldHead != NoChunk && valid(oldHead))
      setPrev(oldHead, c);
    setHead(k, c);
  }

  // Calls f(chunk) for each chunk of list k; stops at the end, at a number
  // beyond the chunks, at a chunk that names itself as next, or after
  // nChunks steps.  Returns the number beyond the chunks that stopped the
  // walk, or -1.
  template <typename F>
  int walk(int k, F f) const
  {
    int c = head(k);
    for (int steps = 0; c != NoChunk && steps < s->nChunks; steps++) {
      if (!valid(c))
        return c;
      f(c);
      int n = next(c);
      if (n == c)
        break;
      c = n;
    }
    if (c != NoChunk && !valid(c))
      return c;
    return -1;
  }

  // The index word that level `level` should hold at j, from the level below.
  uint32_t joinBelow(int level, int j) const
  {
    if (level == s->nRows - 1) {
      uint32_t v = runBit(maxRun(status(2 * j)));
      if (2 * j + 1 < s->nChunks)
        v |= runBit(maxRun(status(2 * j + 1)));
      return v;
    }
    uint32_t v = index(level + 1, 2 * j);
    if (2 * j + 1 < s->indexLen[level + 1])
      v |= index(level + 1, 2 * j + 1);
    return v;
  }

 private:
  const BaseSuballocator *s;
  unsigned char *base;
};

#define CHECK_MAGIC() LOGASSERT(subMagic == 0x307F3E2D)

}

void BaseSuballocator::subInit(int nSubblocks, int t, int off)
{
  subMagic = SubMagicValid;
  LOGASSERT(nSubblocks >= 0);
  LOGASSERT(t == 0 || t == 1);
  nChunks = (int)(((int64_t)nSubblocks + 31) / 32);
  LOGASSERT(nChunks <= 65535);
  subSize = nSubblocks;
  type = t;
  dataOffset = off;
  for (int i = 0; i < SubMaxLevels; i++)
    indexLen[i] = indexOff[i] = 0;
  if (type != 0) {
    nRows = 0;
    return;
  }
  // Levels: the bits needed to write nChunks - 1, and one level for one chunk.
  nRows = nChunks == 0 ? 0 : nChunks == 1 ? 1 : 32 - CNTLZ32((uint32_t)nChunks - 1);
  indexLen[nRows] = nChunks;
  for (int i = nRows - 1; i >= 0; i--)
    indexLen[i] = (indexLen[i + 1] + 1) / 2;
  const int *indexLenP = indexLen;
  if (nChunks > 0)
    LOGASSERT(indexLenP[0] == 1);
  for (int i = 1; i <= nRows; i++)
    indexOff[i] = indexOff[i - 1] + indexLen[i - 1];
  int t2 = indexOff[nRows] + nChunks;
  LOGASSERT_TEXT(t2 * 4 + 8 <= BaseSuballocator::dataSize(nChunks),
               "(t*sizeof(UInt32) + (2*sizeof(BigEndUInt32))) <= "
               "BaseSuballocator::dataSize(nChunks)");
}

Errno BaseSuballocator::reinit(int shuffle, SuballocData *dataP)
{
  CHECK_MAGIC();
  Area a(this, dataP);
  if (type == 0) {
    a.setWord(0, (uint32_t)nChunks);
    a.setWord(1, 0);
    for (int lvl = 0; lvl < nRows; lvl++)
      for (int j = 0; j < indexLen[lvl]; j++)
        a.setIndex(lvl, j, runBit(32));
    for (int c = 0; c < nChunks; c++)
      a.setStatus(c, AllFree);
  } else {
    // The order in which list 32 hands out the chunks, found before the
    // area is touched so that ENOMEM leaves it as it was.
    int stackOrder[StackShuffleChunks], stackRand[StackShuffleChunks];
    int *order = nullptr, *rnd = nullptr;
    if (shuffle && nChunks > 0) {
      if (nChunks <= StackShuffleChunks) {
        order = stackOrder;
        rnd = stackRand;
      } else {
        order = static_cast<int *>(::operator new(sizeof(int) * nChunks, std::nothrow));
        rnd = static_cast<int *>(::operator new(sizeof(int) * nChunks, std::nothrow));
        if (order == nullptr || rnd == nullptr) {
          ::operator delete(order);
          ::operator delete(rnd);
          return E_NOMEM;
        }
      }
      for (int i = 0; i < nChunks; i++)
        order[i] = i;
      randomBatch(nChunks, rnd);
      for (int i = 0; i < nChunks; i++) {
        int j = i + (int)((uint32_t)rnd[i] % (uint32_t)(nChunks - i));
        int t = order[i];
        order[i] = order[j];
        order[j] = t;
      }
    }
    auto at = [order](int k) { return order != nullptr ? order[k] : k; };
    for (int k = 0; k < NumLists + 1; k++)
      a.setHead(k, NoChunk);
    for (int k = 0; k < nChunks; k++) {
      int c = at(k);
      a.setStatus(c, AllFree);
      a.setNext(c, k + 1 < nChunks ? at(k + 1) : NoChunk);
      a.setPrev(c, k > 0 ? at(k - 1) : NoChunk);
    }
    if (nChunks > 0)
      a.setHead(32, at(0));
    if (order != nullptr && order != stackOrder) {
      ::operator delete(order);
      ::operator delete(rnd);
    }
  }
  // The subblocks beyond subSize in the last chunk are never handed out.
  int64_t end = (int64_t)nChunks * 32;
  if (subSize < end)
    return mark(subSize, (int)(end - subSize), dataP, false, end, nullptr, nullptr);
  return E_OK;
}

void BaseSuballocator::writeStatus(int chunk, uint32_t oldStatus,
                                   uint32_t newStatus, SuballocData *dataP)
{
  Area(this, dataP).setStatus(chunk, newStatus);
  int oldMax = maxRun(oldStatus), newMax = maxRun(newStatus);
  if (oldMax != newMax)
    updateIndex(chunk, oldMax, newMax, dataP);
}

int BaseSuballocator::subAlloc(int nSubblocks, SuballocData *dataP,
                               int *unfragChangeP, int *fragChangeP)
{
  CHECK_MAGIC();
  LOGASSERT(nSubblocks > 0);
  LOGASSERT(nSubblocks <= 32);
  LOGASSERT(subSize > 0);
  clearChanges(unfragChangeP, fragChangeP);
  if (type == 0)
    return subAllocTree(nSubblocks, dataP, unfragChangeP, fragChangeP);
  return subAllocLists(nSubblocks, dataP, unfragChangeP, fragChangeP);
}

int BaseSuballocator::subAllocTree(int n, SuballocData *dataP, int *unfragChangeP,
                                   int *fragChangeP)
{
  Area a(this, dataP);
  // Max runs of n or more below the root; the shortest of them is the best
  // fit, and the descent follows it.
  uint32_t fits = a.index(0, 0) & ~(runBit(n) - 1);
  if (fits == 0)
    return -1;
  uint32_t want = fits & (~fits + 1);
  int j = 0;
  for (int lvl = 1; lvl < nRows; lvl++) {
    int left = 2 * j;
    j = (left < indexLen[lvl] && (a.index(lvl, left) & want)) ? left : left + 1;
  }
  // j may lie beyond its level when the index is damaged: then so do the
  // candidates, and nothing beyond the area is read.
  int chunk = 2 * j;
  if (chunk >= nChunks)
    return -3;
  uint32_t status = a.status(chunk);
  // Of the pair, the chunk whose max run the descent followed; the partner
  // may have a longer run, which is kept for longer requests.
  if (runBit(maxRun(status)) != want && chunk + 1 < nChunks &&
      runBit(maxRun(a.status(chunk + 1))) == want) {
    chunk++;
    status = a.status(chunk);
  }
  // A damaged index may have led to a pair without that run: any chunk of
  // the pair that serves the request will do.
  bool fit = n == 32 ? status == AllFree : maxRun(status) >= n;
  if (!fit && chunk == 2 * j) {
    chunk++;
    if (chunk >= nChunks)
      return -4;
    status = a.status(chunk);
    fit = n == 32 ? status == AllFree : maxRun(status) >= n;
  }
  if (!fit)
    return -5;
  uint32_t blockStart = ConsecutiveBitScan(status, n);
  LOGASSERT(blockStart != 0);
  int offset = CNTLZ32(blockStart);
  LOGASSERT(offset < 32);
  uint32_t blockBits = runMask(offset, n);
  LOGASSERT((blockBits & status) == blockBits);
  uint32_t newStatus = status & ~blockBits;
  writeStatus(chunk, status, newStatus, dataP);
  addChanges(status, newStatus, unfragChangeP, fragChangeP);
  return chunk * 32 + offset;
}

int BaseSuballocator::subAllocLists(int n, SuballocData *dataP, int *unfragChangeP,
                                    int *fragChangeP)
{
  Area a(this, dataP);
  if (n == 32) {
    int chunk = a.head(32);
    if (chunk == NoChunk)
      return -1;
    if (!a.valid(chunk))
      return -2;
    int succ = a.next(chunk);
    if (succ != NoChunk && !a.valid(succ))
      return -4;
    int head0 = a.head(0);
    if (head0 != NoChunk && !a.valid(head0))
      return -5;
    uint32_t status = a.status(chunk);
    if (status != AllFree)
      return -3;  // list 32 holds a chunk that is not wholly free
    a.popHead(32, succ);
    a.pushHead(0, chunk, head0);
    a.setStatus(chunk, 0);
    addChanges(status, 0, unfragChangeP, fragChangeP);
    return chunk * 32;
  }

  int list = n;
  while (list <= 32 && a.head(list) == NoChunk)
    list++;
  if (list > 32)
    return -1;
  int chunk = a.head(list);
  if (!a.valid(chunk))
    return -2;
  uint32_t status = a.status(chunk);
  uint32_t blockStart = ConsecutiveBitScan(status, n);
  if (blockStart == 0)
    return -3;
  int offset = CNTLZ32(blockStart);
  LOGASSERT(offset < 32);
  uint32_t blockBits = runMask(offset, n);
  LOGASSERT_TEXT((blockBits & status) == blockBits,
               "(blockBits & chP->status) == blockBits");
  uint32_t newStatus = status & ~blockBits;
  int newMax = maxRun(newStatus);
  if (newMax != list) {
    // Checked before anything is written, so a damaged list leaves the area
    // as it was.
    int succ = a.next(chunk);
    if (succ != NoChunk && !a.valid(succ))
      return -4;
    int newHead = a.head(newMax);
    if (newHead != NoChunk && !a.valid(newHead))
      return -5;
    a.popHead(list, succ);
    a.pushHead(newMax, chunk, newHead);
  }
  a.setStatus(chunk, newStatus);
  addChanges(status, newStatus, unfragChangeP, fragChangeP);
  return chunk * 32 + offset;
}

bool (*BaseSuballocator::onCheckThreadP)() = nullptr;

Errno BaseSuballocator::subDealloc(int firstSubblock, int nSubblocks,
                                   SuballocData *dataP, int *unfragChangeP,
                                   int *fragChangeP)
{
  CHECK_MAGIC();
  clearChanges(unfragChangeP, fragChangeP);
  if (nSubblocks < 1 || nSubblocks > 32 || firstSubblock < 0 ||
      (int64_t)firstSubblock + nSubblocks > subSize ||
      firstSubblock / 32 != (firstSubblock + nSubblocks - 1) / 32)
    return E_INVAL;
  Area a(this, dataP);
  int chunk = firstSubblock / 32;
  uint32_t bits = runMask(firstSubblock % 32, nSubblocks);
  uint32_t status = a.status(chunk);
  bool twice = (status & bits) != 0;
  // The file system check may free what is already free.
  if (twice && (onCheckThreadP == nullptr || !onCheckThreadP()))
    return E_BUSY;
  uint32_t newStatus = status | bits;
  if (!twice && newStatus != AllFree)
    LOGASSERT(nSubblocks != 32);
  writeStatus(chunk, status, newStatus, dataP);
  addChanges(status, newStatus, unfragChangeP, fragChangeP);
  return E_OK;
}

Errno BaseSuballocator::mark(int firstSubblock, int count, SuballocData *dataP,
                             bool toFree, int64_t limit, int *unfragChangeP,
                             int *fragChangeP)
{
  clearChanges(unfragChangeP, fragChangeP);
  if (firstSubblock < 0 || count < 0 || (int64_t)firstSubblock + count > limit)
    return E_INVAL;
  Area a(this, dataP);
  bool busy = false;
  int64_t end = (int64_t)firstSubblock + count;
  for (int64_t s = firstSubblock; s < end;) {
    int chunk = (int)(s / 32), off = (int)(s % 32);
    int n = (int)(end - s < 32 - off ? end - s : 32 - off);
    uint32_t bits = runMask(off, n);
    uint32_t status = a.status(chunk);
    uint32_t newStatus;
    if (toFree) {
      busy |= (status & bits) != 0;
      newStatus = status | bits;
    } else {
      busy |= (status & bits) != bits;
      newStatus = status & ~bits;
    }
    writeStatus(chunk, status, newStatus, dataP);
    addChanges(status, newStatus, unfragChangeP, fragChangeP);
    s += n;
  }
  return busy ? E_BUSY : E_OK;
}

Errno BaseSuballocator::markInUse(int firstSubblock, int count, SuballocData *dataP,
                                  int *unfragChangeP, int *fragChangeP)
{
  CHECK_MAGIC();
  return mark(firstSubblock, count, dataP, false, subSize, unfragChangeP,
              fragChangeP);
}

Errno BaseSuballocator::markFree(int firstSubblock, int count, SuballocData *dataP)
{
  CHECK_MAGIC();
  return mark(firstSubblock, count, dataP, true, subSize, nullptr, nullptr);
}

int BaseSuballocator::allocHere(int subblock, int nSubblocks, SuballocData *dataP,
                                defragAllocResults *resultsP, int *unfragChangeP,
                                int *fragChangeP)
{
  CHECK_MAGIC();
  LOGASSERT(nSubblocks > 0);
  LOGASSERT(nSubblocks <= 32);
  LOGASSERT(subblock >= 0 && subblock < subSize);
  clearChanges(unfragChangeP, fragChangeP);
  Area a(this, dataP);
  int chunk = subblock / 32, wanted = subblock % 32;
  uint32_t status = a.status(chunk);
  // Starts of free runs of n at the wanted offset or later.
  uint32_t starts = ConsecutiveBitScan(status, nSubblocks) & (0xFFFFFFFFu >> wanted);
  if (starts == 0) {
    resultsP->resultCode = 2;
    resultsP->chunkStatus = status;
    resultsP->firstSubblock = -1;
    resultsP->offsetInChunk = -1;
    return -1;
  }
  int offset = CNTLZ32(starts);
  uint32_t newStatus = status & ~runMask(offset, nSubblocks);
  writeStatus(chunk, status, newStatus, dataP);
  addChanges(status, newStatus, unfragChangeP, fragChangeP);
  resultsP->resultCode = offset == wanted ? 3 : 1;
  resultsP->chunkStatus = newStatus;
  resultsP->firstSubblock = chunk * 32 + offset;
  resultsP->offsetInChunk = offset;
  return chunk * 32 + offset;
}

Errno BaseSuballocator::testSubblock(int subblock, const SuballocData *dataP,
                                     Bit *freeP) const
{
  CHECK_MAGIC();
  if (subblock < 0 || subblock >= subSize)
    return E_INVAL;
  uint32_t status = Area(this, dataP).status(subblock / 32);
  *freeP = (status & runMask(subblock % 32, 1)) ? OneBit : ZeroBit;
  return E_OK;
}

uint32_t BaseSuballocator::getStatus(int chunk, const SuballocData *dataP) const
{
  CHECK_MAGIC();
  LOGASSERT(chunk >= 0 && chunk < nChunks);
  return Area(this, dataP).status(chunk);
}

void BaseSuballocator::setStatus(int chunk, uint32_t status, SuballocData *dataP)
{
  CHECK_MAGIC();
  LOGASSERT(chunk >= 0 && chunk < nChunks);
  writeStatus(chunk, Area(this, dataP).status(chunk), status, dataP);
}

void BaseSuballocator::updateIndex(int chunk, int oldMaxRun, int newMaxRun,
                                   SuballocData *dataP)
{
  CHECK_MAGIC();
  Area a(this, dataP);
  if (type == 0) {
    if (nRows == 0)
      return;
    int partner = chunk ^ 1;
    uint32_t v = runBit(newMaxRun);
    if (partner < nChunks)
      v |= runBit(maxRun(a.status(partner)));
    int j = chunk / 2;
    for (int lvl = nRows - 1;; lvl--) {
      a.setIndex(lvl, j, v);
      if (lvl == 0)
        break;
      if ((j ^ 1) < indexLen[lvl])
        v |= a.index(lvl, j ^ 1);
      j /= 2;
    }
    return;
  }
  // Unlink from the old list; a link beyond the chunks is not followed.
  int p = a.prev(chunk), n = a.next(chunk);
  if (p != NoChunk) {
    if (a.valid(p))
      a.setNext(p, n);
  } else if (a.head(oldMaxRun) == chunk) {
    a.setHead(oldMaxRun, n);
  }
  if (n != NoChunk && a.valid(n))
    a.setPrev(n, p);
  a.pushHead(newMaxRun, chunk, a.head(newMaxRun));
}

int BaseSuballocator::getTotalUnfragmentedSpace(const SuballocData *dataP) const
{
  int unfrag, frag, maxRunLen;
  getTotalFreeSpace(dataP, &unfrag, &frag, &maxRunLen);
  return unfrag;
}

int BaseSuballocator::getTotalFragmentedSpace(const SuballocData *dataP) const
{
  int unfrag, frag, maxRunLen;
  getTotalFreeSpace(dataP, &unfrag, &frag, &maxRunLen);
  return frag;
}

void BaseSuballocator::getTotalFreeSpace(const SuballocData *dataP, int *unfragP,
                                         int *fragP, int *maxRunP) const
{
  CHECK_MAGIC();
  *unfragP = *fragP = *maxRunP = 0;
  if (dataP == nullptr || nChunks == 0)
    return;
  Area a(this, dataP);
  if (type == 0) {
    uint32_t root = a.index(0, 0);
    *maxRunP = root == 0 ? 0 : 32 - CNTLZ32(root);
    // Chunk pairs before the first with free space add nothing.
    int bottom = nRows - 1, j = 0;
    while (j < indexLen[bottom] && a.index(bottom, j) == 0)
      j++;
    for (int c = 2 * j; c < nChunks; c++) {
      uint32_t status = a.status(c);
      *unfragP += unfragOf(status);
      *fragP += fragOf(status);
    }
    return;
  }
  for (int k = 1; k <= 32; k++) {
    a.walk(k, [&](int c) {
      uint32_t status = a.status(c);
      *unfragP += unfragOf(status);
      *fragP += fragOf(status);
      *maxRunP = k;
    });
  }
}

int BaseSuballocator::nmostFree(int n, const SuballocData *dataP, uint16_t *chunksP,
                                uint32_t *statusP) const
{
  CHECK_MAGIC();
  int found = 0;
  if (n <= 0 || nChunks == 0)
    return 0;
  Area a(this, dataP);
  auto take = [&](int c, uint32_t status) {
    chunksP[found] = (uint16_t)c;
    statusP[found] = status;
    found++;
  };
  for (int k = 31; k >= 1 && found < n; k--) {
    if (type == 1) {
      a.walk(k, [&](int c) {
        if (found < n)
          take(c, a.status(c));
      });
      continue;
    }
    if ((a.index(0, 0) & runBit(k)) == 0)
      continue;
    int bottom = nRows - 1;
    for (int j = 0; j < indexLen[bottom] && found < n; j++) {
      if ((a.index(bottom, j) & runBit(k)) == 0)
        continue;
      for (int c = 2 * j; c <= 2 * j + 1 && c < nChunks && found < n; c++) {
        uint32_t status = a.status(c);
        if (maxRun(status) == k)
          take(c, status);
      }
    }
  }
  return found;
}

Errno BaseSuballocator::checkStructure(const SuballocData *dataP) const
{
  CHECK_MAGIC();
  Area a(this, dataP);
  if (type == 0) {
    for (int lvl = nRows - 1; lvl >= 0; lvl--)
      for (int j = 0; j < indexLen[lvl]; j++)
        if (a.index(lvl, j) != a.joinBelow(lvl, j))
          return E_INVAL;
    return E_OK;
  }
  int total = 0;
  for (int k = 0; k < NumLists; k++) {
    int before = NoChunk;
    int c = a.head(k);
    while (c != NoChunk) {
      if (!a.valid(c) || ++total > nChunks)
        return E_INVAL;
      if (maxRun(a.status(c)) != k || a.prev(c) != before)
        return E_INVAL;
      before = c;
      c = a.next(c);
    }
  }
  return total == nChunks ? E_OK : E_INVAL;
}

void BaseSuballocator::repairStructure(SuballocData *dataP)
{
  CHECK_MAGIC();
  Area a(this, dataP);
  if (type == 0) {
    for (int lvl = nRows - 1; lvl >= 0; lvl--)
      for (int j = 0; j < indexLen[lvl]; j++)
        a.setIndex(lvl, j, a.joinBelow(lvl, j));
    return;
  }
  for (int k = 0; k < NumLists; k++)
    a.setHead(k, NoChunk);
  // Pushed in decreasing order, so each list reads in increasing order.
  for (int c = nChunks - 1; c >= 0; c--) {
    int k = maxRun(a.status(c));
    a.pushHead(k, c, a.head(k));
  }
}

void BaseSuballocator::displayFixed(int client) const
{
  CHECK_MAGIC();
  dumpClientPrintf(client, "             suballocator 0x%lX type %d subSize %d dataOffset %d\n",
           (unsigned long)this, type, subSize, dataOffset);
  if (type == 0) {
    dumpClientPrintf(client, "               nRows %d len/off:", nRows);
    for (int lvl = 0; lvl <= nRows; lvl++)
      dumpClientPrintf(client, " %d/%d", indexLen[lvl], indexOff[lvl]);
    dumpClientPrintf(client, "\n");
  }
}

void BaseSuballocator::display(const SuballocData *dataP, int client, int all) const
{
  CHECK_MAGIC();
  dumpClientPrintf(client, "    suballocator 0x%lX type %d size %d subblocks in %d chunks\n",
           (unsigned long)this, type, subSize, nChunks);
  if (subSize <= 0 || dataP == nullptr)
    return;
  Area a(this, dataP);
  unsigned long area = (unsigned long)dataP + dataOffset;
  dumpClientPrintf(client, "    dataPtr 0x%lX chunkListHeadP 0x%lX chunkP 0x%lX\n",
           area, area, area + ChunkBase);
  dumpClientPrintf(client, "    totalUnfragmentedSpace %d, totalFragmentedSpace %d\n",
           getTotalUnfragmentedSpace(dataP), getTotalFragmentedSpace(dataP));
  if (type == 0) {
    dumpClientPrintf(client, "  index  -status- lmax ");
    for (int lvl = nRows - 1; lvl >= 0; lvl--)
      dumpClientPrintf(client, " L%X%6d", lvl, indexLen[lvl]);
    dumpClientPrintf(client, "\n");
    uint32_t last = 0;
    for (int c = 0; c < nChunks; c++) {
      uint32_t status = a.status(c);
      if (status == last && !all)
        continue;
      last = status;
      dumpClientPrintf(client, "  %5d: %08x [%2d] ", c, status, maxRun(status));
      // The index words whose subtree begins at this chunk, bottom up.
      for (int lvl = nRows - 1; lvl >= 0; lvl--) {
        int span = 1 << (nRows - lvl);
        if (c % span == 0 && c / span < indexLen[lvl])
          dumpClientPrintf(client, " %08x", a.index(lvl, c / span));
      }
      dumpClientPrintf(client, "\n");
    }
    return;
  }
  auto invalid = [&](int c, int k) {
    if (k == 0)
      dumpClientPrintf(client,
               "Invalid pointer %d for chunk with max of  0 adjacent free subblocks\n", c);
    else
      dumpClientPrintf(client,
               "Invalid pointer %d for chunk with max of %d adjacent free subblocks\n",
               c, k);
  };
  for (int k = 0; k <= 32; k++) {
    if (a.head(k) == NoChunk)
      continue;
    if (k == 0 || k == 32) {
      int count = 0;
      int bad = a.walk(k, [&](int) { count++; });
      if (k == 0)
        dumpClientPrintf(client, "      chunks with max of  0 adjacent free subblocks:\n"
                                "        %d blocks\n", count);
      else
        dumpClientPrintf(client, "      chunks with max of %2d adjacent free subblocks:\n"
                                "        %d blocks\n", k, count);
      if (bad >= 0)
        invalid(bad, k);
      continue;
    }
    dumpClientPrintf(client, "      chunks with max of %2d adjacent free subblocks:\n", k);
    int bad = a.walk(k, [&](int c) {
      char bits[33];
      uint32_t status = a.status(c);
      for (int i = 0; i < 32; i++)
        bits[i] = (status & (0x80000000u >> i)) ? '1' : '0';
      bits[32] = '\0';
      dumpClientPrintf(client, "        block %4d status: %s\n", c, bits);
    });
    if (bad >= 0)
      invalid(bad, k);
  }
}

void *Suballocator::operator new(size_t len) noexcept
{
  return ::operator new(len, std::nothrow);
}

void Suballocator::operator delete(void *p)
{
  ::operator delete(p);
}

Suballocator::Suballocator(int nSubblocks, int t, SuballocData *areaP)
  : ownsData(0), dataP(areaP)
{
  subInit(nSubblocks, t, 0);
  if (dataP != nullptr)
    return;
  dataP = static_cast<SuballocData *>(::operator new(dataSize(nChunks), std::nothrow));
  if (dataP == nullptr)
    return;
  ownsData = 1;
  // An area that cannot be laid out is no area: newSuballocator gives up.
  if (reinit(0, dataP) != E_OK) {
    ::operator delete(dataP);
    dataP = nullptr;
    ownsData = 0;
  }
}

Suballocator::~Suballocator()
{
  if (ownsData && dataP != nullptr)
    ::operator delete(dataP);
  ownsData = 0;
  subMagic = SubMagicDestroyed;
  dataP = nullptr;
}

Suballocator *newSuballocator(int nSubblocks, int type, SuballocData *dataP)
{
  if (nSubblocks < 0 || nSubblocks > SubMaxSubblocks)
    return nullptr;
  Suballocator *sP = new Suballocator(nSubblocks, type, dataP);
  if (sP != nullptr && sP->dataP == nullptr) {
    delete sP;
    sP = nullptr;
  }
  return sP;
}
