// The access history and prefetch decision of one open instance (member
// `pre` of OpenInstance): the last two accesses, the access pattern they
// form, the strategy derived from it, the cursor of positions still to
// read ahead, and a short history of past sequential runs so that a stream
// of short runs does not set off useless read-ahead.  Shared with the
// module: no allocation, no C library; every call is made with the
// "Prefetch list" mutex held.
#ifndef QX_FS_FETCH_VFS_PREFETCHSTATE_H
#define QX_FS_FETCH_VFS_PREFETCHSTATE_H

#include <stddef.h>
#include <stdint.h>

class OpenFile;
class OpenInstance;

enum AccessPattern : int32_t
{
  accRandom = 0,
  accSequential = 1,
  accStrided = 2,
  accFuzzySeq = 3,
  accUserDefined = 4,
  accDSAgent = 5,
};
// "random", "seq", "strided", "fuzzy", "user-defined", "dsAgent"; "?" else.
const char *AccessPatternName(int32_t v);

enum PrefetchStrategy : int32_t
{
  preNone = 0,
  preBlockUp = 1,
  preBlockDown = 2,
  preExact = 3,
  preUserDefined = 4,
};
// "none", "blockUp", "blockDown", "exact", "userDefined"; "?" else.
const char *PrefetchStrategyName(int32_t v);

const int64_t PRE_NO_LIMIT = 0x7FFFFFFFFFFFFFFFLL;
const uint16_t PRE_COULD_USE_MAX = 32767;

// Bits of the flag word.
const uint16_t PRE_ALLOW_FUZZY = 0x1;
const uint16_t PRE_PREV1_IS_READ = 0x2;

// Events of runHistory: three 5-bit registers (random, short, long).
const uint16_t RUN_HIST_RANDOM = 0x0001;
const uint16_t RUN_HIST_SHORT = 0x0020;
const uint16_t RUN_HIST_LONG = 0x0400;
const uint16_t RUN_HIST_INIT = 0x7C00;

class PrefetchState
{
 public:
  int64_t prev1Offset;
  int64_t prev1Block;
  int64_t prev2Offset;
  int64_t prev2Block;
  int64_t prev1Len;
  int64_t prev2Len;
  int64_t nextAccessBlock;
  int64_t prefetchBlockStartOffset;
  int64_t nextPrefetchBlock;
  int32_t prefetchStrideOffset;
  int32_t prefetchStrategy;
  int64_t accData;  // the stride (strided) or windowBegin (fuzzy)
  int64_t prefetchLimitOffset;
  int32_t accPattern;
  int32_t accVersion;
  uint16_t preFlags;
  uint16_t nBuffersCouldUse;
  uint32_t dsAccessHistory;
  int64_t firstSeqOffset;
  uint16_t shortSeqHistory[4];
  int16_t seqHistSlot;
  uint16_t runHistory;
  int32_t shortRunPredictedBytes;

  void init();
  // Records len bytes at offset (in block) and reclassifies; true when
  // the caller must re-derive the strategy.  *outPredictedBytes: the
  // predicted length of the next short sequential run (0: none).
  bool updateAccessHistoryM(bool isRead, int64_t offset, int64_t block, int64_t len, int32_t blockSize,
                            int32_t *outPredictedBytes);
  // The same, the block size taken from the open file.
  bool updateAccessHistoryM(bool isRead, int64_t offset, int64_t block, int64_t len, OpenFile *ofP,
                            int32_t *outPredictedBytes);
  void initPrefetchStrategyM(int32_t blockSize, int shift);
  // 0 with the next position (the cursor advanced), 1 when nothing is left.
  int nextPrefetchCursorM(int32_t blockSize, int64_t *outOffset, int64_t *outBlock, int32_t *outOffsetInBlock,
                          int32_t *outLength, int32_t *outVersion, OpenInstance *oiP);
  bool prefetchInPastM(int64_t offset, int64_t block, OpenInstance *oiP) const;
  bool prefetchIsStaleM(int32_t version) const { return version != accVersion; }
  void resetPrefetchCursorM(int32_t blockSize);
  int64_t getPrefetchLimitOffset() const { return prefetchStrategy == preBlockUp ? prefetchLimitOffset : 0; }
  int computeBRLFlag() const;
  void findBlocksOfNextAccess(int64_t *outFirstBlock, int64_t *outNBlocks, int32_t blockSize, int shift) const;
  bool isLastAccessLargeWriteM(int32_t blockSize, int shift) const;
  void advanceWindowM();
  // The block the access is at moved on by one, the way the strategy
  // reads: positions before it are in the past.
  void incrementAccessCursorM() { nextAccessBlock += prefetchStrategy == preBlockDown ? -1 : 1; }
  // One more buffer the access could use, up to PRE_COULD_USE_MAX.
  void incrNBuffersCouldUse()
  {
    if (nBuffersCouldUse < PRE_COULD_USE_MAX)
      nBuffersCouldUse++;
  }
  // A data-shipping access in the word of block changes: a local one (the
  // module's local transfer) sets the top bit only, a shipped one the
  // lowest bit as well, so that a word of nothing but local accesses is
  // exactly the top bit.
  void dsLocalAccess() { dsAccessHistory = (dsAccessHistory << 1) | 0x80000000u; }
  void dsRemoteAccess() { dsAccessHistory = (dsAccessHistory << 1) | 0x80000001u; }
  void initForDataShippingM();
  // The pattern and strategy back to random and none.
  void resetAccToRandomPatternM();
  // The daemon's switches of the owning instance to and from application
  // hints: its owned buffers given up (moved on when asked), an active
  // instance deactivated, then the user-defined pattern, or random.
  void setAccUserDefinedM(OpenInstance *oiP);
  void resetAccToRandomM(OpenInstance *oiP);
  // An agent instance of a data-shipping run: its positions come from the
  // specs the requesting nodes ask for.
  void setAccDSAgentM();

  int32_t getAccessPattern() const { return accPattern; }
  int64_t stride() const { return accData; }
  bool allowFuzzy() const { return (preFlags & PRE_ALLOW_FUZZY) != 0; }
  bool prev1IsRead() const { return (preFlags & PRE_PREV1_IS_READ) != 0; }
  void setAllowFuzzy(bool on);
  // The five events oldest first: L long, S short, R random, - none.
  void runHistoryText(char out[6]) const;
#ifndef KOVA_KERNEL
  void dump() const;
#endif

 private:
  void recordRunEvent(uint16_t event);
  bool shortRunInHistory() const { return (runHistory & 0x03E0) != 0; }
  void endRunM(int32_t blockSize, int32_t *outPredictedBytes);
  void blockUpFrom(int64_t block, int32_t blockSize, int shift, int64_t limit);
  int64_t mulB(int64_t v, int32_t blockSize, int shift) const;
  int64_t divB(int64_t v, int32_t blockSize, int shift) const;
};
static_assert(offsetof(PrefetchState, prefetchStrideOffset) == 72);
static_assert(offsetof(PrefetchState, accPattern) == 96);
static_assert(offsetof(PrefetchState, preFlags) == 104);
static_assert(offsetof(PrefetchState, firstSeqOffset) == 112);
static_assert(offsetof(PrefetchState, shortRunPredictedBytes) == 132);
static_assert(sizeof(PrefetchState) == 136);

#endif
