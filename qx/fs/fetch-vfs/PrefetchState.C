// Access-pattern detection and the prefetch strategy of an open instance.
// Built into the daemon and the module: plain arithmetic on the record,
// no allocation, no C library (the dump is the daemon's).
#include "qx/fs/fetch-vfs/PrefetchState.h"

#include "qx/fs/OpenInstance.h"

#ifdef KOVA_KERNEL
#define PS_ASSERT(expr, text)                                 \
  do                                                          \
  {                                                           \
    if (!(expr))                                              \
      kAssertFailed("qx/fs/fetch-vfs/PrefetchState", __LINE__, text); \
  } while (0)
#else
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"
#define PS_ASSERT(expr, text) LOGASSERT_TEXT(expr, text)
#endif

const char *AccessPatternName(int32_t v)
{
  switch (v)
  {
    case accRandom:
      return "random";
    case accSequential:
      return "seq";
    case accStrided:
      return "strided";
    case accFuzzySeq:
      return "fuzzy";
    case accUserDefined:
      return "user-defined";
    case accDSAgent:
      return "dsAgent";
    default:
      return "?";
  }
}

const char *PrefetchStrategyName(int32_t v)
{
  switch (v)
  {
    case preNone:
      return "none";
    case preBlockUp:
      return "blockUp";
    case preBlockDown:
      return "blockDown";
    case preExact:
      return "exact";
    case preUserDefined:
      return "userDefined";
    default:
      return "?";
  }
}

namespace {
uint16_t capCouldUse(int64_t n)
{
  if (n < 0)
    return 0;
  return n > PRE_COULD_USE_MAX ? PRE_COULD_USE_MAX : static_cast<uint16_t>(n);
}
}  // namespace

int64_t PrefetchState::mulB(int64_t v, int32_t blockSize, int shift) const
{
  return shift > 0 ? static_cast<int64_t>(static_cast<uint64_t>(v) << shift) : v * blockSize;
}

int64_t PrefetchState::divB(int64_t v, int32_t blockSize, int shift) const
{
  // A shift rounds a negative value down where division truncates.
  if (shift > 0 && v >= 0)
    return v >> shift;
  return v / blockSize;
}

void PrefetchState::init()
{
  prev1Offset = prev1Block = prev2Offset = prev2Block = 0;
  prev1Len = prev2Len = 0;
  nextAccessBlock = 0;
  prefetchBlockStartOffset = 0;
  nextPrefetchBlock = 0;
  prefetchStrideOffset = 0;
  prefetchStrategy = preNone;
  accData = 0;
  prefetchLimitOffset = PRE_NO_LIMIT;
  accPattern = accRandom;
  accVersion = 0;
  preFlags = PRE_PREV1_IS_READ;
  nBuffersCouldUse = 0;
  dsAccessHistory = 0;
  firstSeqOffset = 0;
  for (uint16_t &h : shortSeqHistory)
    h = 0;
  seqHistSlot = 0;
  runHistory = RUN_HIST_INIT;
  shortRunPredictedBytes = 0;
}

void PrefetchState::setAllowFuzzy(bool on)
{
  if (on)
    preFlags |= PRE_ALLOW_FUZZY;
  else
    preFlags &= static_cast<uint16_t>(~PRE_ALLOW_FUZZY);
}

void PrefetchState::recordRunEvent(uint16_t event)
{
  runHistory = static_cast<uint16_t>(((runHistory & 0xBDEF) << 1) | event);
}

void PrefetchState::endRunM(int32_t blockSize, int32_t *outPredictedBytes)
{
  accPattern = accRandom;
  accVersion++;
  if (prev1Offset < firstSeqOffset)
    recordRunEvent(RUN_HIST_RANDOM);
  else
  {
    int64_t runLen = prev1Offset + prev1Len - firstSeqOffset;
    if (runLen >= blockSize)
      recordRunEvent(RUN_HIST_LONG);
    else
    {
      recordRunEvent(RUN_HIST_SHORT);
      shortSeqHistory[seqHistSlot & 3] = static_cast<uint16_t>((runLen + 511) / 512);
      seqHistSlot = static_cast<int16_t>((seqHistSlot + 1) % 4);
    }
  }
  if (runHistory == RUN_HIST_INIT)
  {
    *outPredictedBytes = blockSize;
    shortRunPredictedBytes = 0;
  }
  else if (shortRunInHistory())
  {
    int32_t mx = shortSeqHistory[0];
    int32_t mn = shortSeqHistory[0];
    for (uint16_t h : shortSeqHistory)
    {
      mx = h > mx ? h : mx;
      mn = h < mn ? h : mn;
    }
    shortRunPredictedBytes = (mx + (mx - mn) / 2) * 512;
    *outPredictedBytes = shortRunPredictedBytes;
  }
  else
  {
    shortRunPredictedBytes = 0;
    *outPredictedBytes = 0;
  }
}

bool PrefetchState::updateAccessHistoryM(bool isRead, int64_t offset, int64_t block, int64_t len, OpenFile *ofP,
                                         int32_t *outPredictedBytes)
{
  int32_t blockSize = ofP->metadata.dataBytesPerFileBlock;
  PS_ASSERT(blockSize != -1, "metadata.getDataBytesPerFileBlock() != -1");
  return updateAccessHistoryM(isRead, offset, block, len, blockSize, outPredictedBytes);
}

bool PrefetchState::updateAccessHistoryM(bool isRead, int64_t offset, int64_t block, int64_t len, int32_t blockSize,
                                         int32_t *outPredictedBytes)
{
  PS_ASSERT(offset >= 0, "newOffset >= 0");
  PS_ASSERT(len >= 0, "newLen >= 0");
  *outPredictedBytes = 0;
  bool rederive = false;
  if (accPattern == accUserDefined || accPattern == accDSAgent)
  {
    // Hints and data shipping decide the positions themselves.
  }
  else if (isRead != prev1IsRead() && !(prev1Offset == 0 && offset == 0))
  {
    rederive = true;
    if (accPattern != accRandom)
      endRunM(blockSize, outPredictedBytes);
    else
    {
      recordRunEvent(RUN_HIST_RANDOM);
      accVersion++;
      if (!shortRunInHistory())
        shortRunPredictedBytes = 0;
      *outPredictedBytes = shortRunPredictedBytes;
    }
  }
  else
  {
    switch (accPattern)
    {
      case accRandom:
        if (len == 0)
          break;
        if (allowFuzzy() && (block == prev1Block || block == prev1Block - 1))
        {
          accPattern = accFuzzySeq;
          accData = block;
          firstSeqOffset = prev1Offset;
        }
        else if (offset == prev1Offset + prev1Len)
        {
          accPattern = accSequential;
          firstSeqOffset = prev1Offset;
        }
        else if (offset - prev1Offset == prev1Offset - prev2Offset && prev2Len == prev1Len && prev1Len == len)
        {
          accPattern = accStrided;
          accData = prev1Offset - prev2Offset;
          firstSeqOffset = prev2Offset;
        }
        else
        {
          recordRunEvent(RUN_HIST_RANDOM);
          if (!shortRunInHistory())
            shortRunPredictedBytes = 0;
          *outPredictedBytes = shortRunPredictedBytes;
          break;
        }
        accVersion++;
        rederive = true;
        break;
      case accSequential:
        if (offset != prev1Offset + prev1Len)
        {
          endRunM(blockSize, outPredictedBytes);
          rederive = true;
        }
        break;
      case accStrided:
        if (len != prev1Len || offset != prev1Offset + accData)
        {
          endRunM(blockSize, outPredictedBytes);
          rederive = true;
        }
        break;
      case accFuzzySeq:
        if (block < accData || block > accData + 2)
        {
          endRunM(blockSize, outPredictedBytes);
          rederive = true;
        }
        break;
      default:
        PS_ASSERT(false, "accPattern");
    }
  }
  prev2Offset = prev1Offset;
  prev2Block = prev1Block;
  prev2Len = prev1Len;
  prev1Offset = offset;
  prev1Block = block;
  prev1Len = len;
  if (isRead)
    preFlags |= PRE_PREV1_IS_READ;
  else
    preFlags &= static_cast<uint16_t>(~PRE_PREV1_IS_READ);
  nextAccessBlock = block;
  return rederive;
}

void PrefetchState::blockUpFrom(int64_t block, int32_t blockSize, int shift, int64_t limit)
{
  prefetchStrategy = preBlockUp;
  nextPrefetchBlock = block;
  prefetchBlockStartOffset = mulB(block, blockSize, shift);
  prefetchStrideOffset = 0;
  prefetchLimitOffset = limit;
}

void PrefetchState::initPrefetchStrategyM(int32_t blockSize, int shift)
{
  accVersion++;
  if (accPattern == accUserDefined || accPattern == accDSAgent)
  {
    prefetchStrategy = preUserDefined;
    nextPrefetchBlock = -1;
    nBuffersCouldUse = PRE_COULD_USE_MAX;
    return;
  }
  PS_ASSERT(blockSize > 0, "metadata.getDataBytesPerFileBlock() != -1");
  const int64_t B = blockSize;
  uint16_t couldUse = capCouldUse(divB(prev1Len, blockSize, shift));
  switch (accPattern)
  {
    case accRandom:
      if (prev1Len >= 3 * B)
      {
        blockUpFrom(prev1Block + 1, blockSize, shift, prev1Offset + prev1Len - 1);
        nBuffersCouldUse = couldUse;
      }
      else
      {
        prefetchStrategy = preNone;
        nBuffersCouldUse = 0;
      }
      return;
    case accSequential:
      blockUpFrom(prev1Block + 1, blockSize, shift, PRE_NO_LIMIT);
      nBuffersCouldUse = couldUse < 1 ? 1 : couldUse;
      return;
    case accFuzzySeq:
      blockUpFrom(prev1Block + 1, blockSize, shift, PRE_NO_LIMIT);
      nBuffersCouldUse = 2;
      return;
    case accStrided:
      break;
    default:
      PS_ASSERT(false, "accPattern");
      return;
  }
  const int64_t S = accData;
  bool exact = false;
  if (S == B || S == -B)
  {
    if (divB(prev1Offset + prev1Len - 1, blockSize, shift) == prev1Block)
    {
      exact = true;
      nextPrefetchBlock = S > 0 ? prev1Block + 1 : prev1Block - 1;
      prefetchBlockStartOffset = prev1Offset + S;
      prefetchStrideOffset = 0;
    }
  }
  else if (S > 0)
  {
    if (S - prev1Len >= B)
    {
      exact = true;
      int64_t inBlock = prev1Offset - mulB(divB(prev1Offset, blockSize, shift), blockSize, shift);
      if (prev1Len > B - inBlock)
      {
        prefetchBlockStartOffset = prev1Offset;
        prefetchStrideOffset = static_cast<int32_t>(B - inBlock);
        nextPrefetchBlock = prev1Block + 1;
      }
      else
      {
        prefetchBlockStartOffset = prev1Offset + S;
        nextPrefetchBlock = divB(prefetchBlockStartOffset, blockSize, shift);
        prefetchStrideOffset = 0;
      }
    }
  }
  else if (-S - prev1Len >= B)
  {
    exact = true;
    prefetchBlockStartOffset = prev1Offset + S;
    nextPrefetchBlock = divB(prefetchBlockStartOffset, blockSize, shift);
    prefetchStrideOffset = 0;
  }
  if (exact)
    prefetchStrategy = preExact;
  else if (S > 0)
    blockUpFrom(prev1Block + 1, blockSize, shift, PRE_NO_LIMIT);
  else
  {
    prefetchStrategy = preBlockDown;
    nextPrefetchBlock = prev1Block - 1;
    prefetchBlockStartOffset = mulB(prev1Block - 1, blockSize, shift);
    prefetchStrideOffset = 0;
  }
  nBuffersCouldUse = couldUse < 1 ? 1 : couldUse;
}

int PrefetchState::nextPrefetchCursorM(int32_t blockSize, int64_t *outOffset, int64_t *outBlock,
                                       int32_t *outOffsetInBlock, int32_t *outLength, int32_t *outVersion,
                                       OpenInstance *oiP)
{
  *outVersion = accVersion;
  const int64_t B = blockSize;
  switch (prefetchStrategy)
  {
    case preBlockUp:
    case preBlockDown:
    {
      PS_ASSERT(prefetchStrideOffset == 0, "prefetchStrideOffset == 0");
      bool up = prefetchStrategy == preBlockUp;
      if (up ? prefetchBlockStartOffset >= prefetchLimitOffset : prefetchBlockStartOffset < 0)
        return 1;
      *outOffset = prefetchBlockStartOffset;
      *outBlock = nextPrefetchBlock;
      *outOffsetInBlock = 0;
      *outLength = blockSize;
      prefetchBlockStartOffset += up ? B : -B;
      nextPrefetchBlock += up ? 1 : -1;
      return 0;
    }
    case preExact:
    {
      PS_ASSERT(accPattern == accStrided, "accPattern == accStrided");
      PS_ASSERT(B > 0, "metadata.getDataBytesPerFileBlock() != -1");
      if (prefetchBlockStartOffset < 0)
        return 1;
      const int64_t S = accData;
      *outOffset = prefetchBlockStartOffset + prefetchStrideOffset;
      *outBlock = nextPrefetchBlock;
      if (prefetchStrideOffset != 0)
      {
        *outOffsetInBlock = 0;
        int64_t bytesLeftInStride = (S < 0 ? -S : S) - prefetchStrideOffset;
        int64_t bytesLeftInLen = prev1Len - prefetchStrideOffset;
        PS_ASSERT(bytesLeftInStride > 0, "bytesLeftInStride > 0");
        PS_ASSERT(bytesLeftInLen <= bytesLeftInStride, "bytesLeftInLen <= bytesLeftInStride");
        if (bytesLeftInLen <= B)
        {
          *outLength = static_cast<int32_t>(bytesLeftInLen);
          prefetchBlockStartOffset += S;
          nextPrefetchBlock = prefetchBlockStartOffset / B;
          prefetchStrideOffset = 0;
        }
        else
        {
          *outLength = blockSize;
          nextPrefetchBlock++;
          prefetchStrideOffset += blockSize;
        }
      }
      else
      {
        int64_t r = prefetchBlockStartOffset % B;
        *outOffsetInBlock = static_cast<int32_t>(r);
        if (prev1Len > B - r)
        {
          *outLength = static_cast<int32_t>(B - r);
          nextPrefetchBlock++;
          prefetchStrideOffset = static_cast<int32_t>(B - r);
        }
        else
        {
          *outLength = static_cast<int32_t>(prev1Len);
          prefetchBlockStartOffset += S;
          nextPrefetchBlock = prefetchBlockStartOffset / B;
        }
      }
      return 0;
    }
    case preUserDefined:
    {
      PS_ASSERT(accPattern == accUserDefined || accPattern == accDSAgent,
                "accPattern == accUserDefined || accPattern == accDSAgent");
      PrefetchSpec *specP = oiP->pendingPrefetchList.preDequeueM();
      if (specP == nullptr)
        return 1;
      *outOffset = specP->blk * B + specP->offset;
      *outBlock = specP->blk;
      *outOffsetInBlock = specP->offset;
      *outLength = specP->len;
      oiP->pendingReleaseList.preEnqueueM(specP);
      return 0;
    }
    default:
      PS_ASSERT(false, "prefetchStrategy");
      return 1;
  }
}

bool PrefetchState::prefetchInPastM(int64_t offset, int64_t block, OpenInstance *oiP) const
{
  switch (prefetchStrategy)
  {
    case preBlockUp:
      return block < nextAccessBlock;
    case preBlockDown:
      return block > nextAccessBlock;
    case preExact:
      PS_ASSERT(accPattern == accStrided, "accPattern == accStrided");
      if (offset == prev1Offset)
        return block < nextAccessBlock;
      return accData > 0 ? offset < prev1Offset : offset > prev1Offset;
    case preUserDefined:
      return oiP->pendingReleaseList.preFindBlockM(block) == nullptr;
    default:
      PS_ASSERT(false, "prefetchStrategy");
      return true;
  }
}

void PrefetchState::resetPrefetchCursorM(int32_t blockSize)
{
  const int64_t B = blockSize;
  switch (prefetchStrategy)
  {
    case preBlockUp:
      nextPrefetchBlock = prev1Block + 1;
      prefetchBlockStartOffset = B * nextPrefetchBlock;
      prefetchStrideOffset = 0;
      break;
    case preBlockDown:
      nextPrefetchBlock = prev1Block - 1;
      prefetchBlockStartOffset = B * nextPrefetchBlock;
      prefetchStrideOffset = 0;
      break;
    case preExact:
      prefetchBlockStartOffset = prev1Offset;
      nextPrefetchBlock = prev1Block;
      prefetchStrideOffset = 0;
      break;
    case preUserDefined:
      nextPrefetchBlock = -1;
      break;
    default:
      PS_ASSERT(false, "prefetchStrategy");
  }
}

int PrefetchState::computeBRLFlag() const
{
  switch (prefetchStrategy)
  {
    case preBlockUp:
      return 2;
    case preExact:
      return accData > 0 ? 2 : 4;
    case preBlockDown:
      return 4;
    case preNone:
    case preUserDefined:
      return 0;
    default:
      PS_ASSERT(false, "prefetchStrategy <= preUserDefined");
      return 0;
  }
}

void PrefetchState::findBlocksOfNextAccess(int64_t *outFirstBlock, int64_t *outNBlocks, int32_t blockSize,
                                           int shift) const
{
  PS_ASSERT(accPattern == accStrided, "accPattern == accStrided");
  int64_t next = prev1Offset + accData;
  if (next < 0)
  {
    *outFirstBlock = 0;
    *outNBlocks = 0;
    return;
  }
  *outFirstBlock = divB(next, blockSize, shift);
  *outNBlocks = divB(next + prev1Len - 1, blockSize, shift) - *outFirstBlock + 1;
}

bool PrefetchState::isLastAccessLargeWriteM(int32_t blockSize, int shift) const
{
  PS_ASSERT(!prev1IsRead(), "!prev1IsRead");
  const int64_t B = blockSize;
  if (prev1Len < B)
    return false;
  if (prev1Len >= 3 * B)
    return true;
  return prev1Offset == mulB(prev1Block, blockSize, shift) && prev1Len % B == 0;
}

void PrefetchState::advanceWindowM()
{
  PS_ASSERT(accPattern == accFuzzySeq, "accPattern==accFuzzySeq");
  accData++;
}

void PrefetchState::initForDataShippingM()
{
  accVersion++;
  setAllowFuzzy(false);
  nextAccessBlock = 0;
  accData = 0;
  nBuffersCouldUse = 0;
  shortRunPredictedBytes = 0;
  prefetchStrategy = preNone;
  prefetchLimitOffset = PRE_NO_LIMIT;
  accPattern = accRandom;
}

void PrefetchState::setAccDSAgentM()
{
  accPattern = accDSAgent;
  shortRunPredictedBytes = 0;
  initPrefetchStrategyM(0, 0);
}

void PrefetchState::resetAccToRandomPatternM()
{
  accVersion++;
  accPattern = accRandom;
  prefetchStrategy = preNone;
  shortRunPredictedBytes = 0;
  nBuffersCouldUse = 0;
}

void PrefetchState::runHistoryText(char out[6]) const
{
  for (int i = 0; i < 5; i++)
  {
    int bit = 4 - i;
    char c = '-';
    if (runHistory & (RUN_HIST_LONG << bit))
      c = 'L';
    else if (runHistory & (RUN_HIST_SHORT << bit))
      c = 'S';
    else if (runHistory & (RUN_HIST_RANDOM << bit))
      c = 'R';
    out[i] = c;
  }
  out[5] = '\0';
}

#ifndef KOVA_KERNEL
void PrefetchState::dump() const
{
  char hist[6];
  runHistoryText(hist);
  dprintf("    prev1Offset 0x%llX prev1Block %lld prev1Len %lld\n", static_cast<unsigned long long>(prev1Offset),
          static_cast<long long>(prev1Block), static_cast<long long>(prev1Len));
  dprintf("    prev2Offset 0x%llX prev2Block %lld prev2Len %lld\n", static_cast<unsigned long long>(prev2Offset),
          static_cast<long long>(prev2Block), static_cast<long long>(prev2Len));
  dprintf("    nextAccessBlock %lld prefetchBlockStartOffset 0x%llX\n", static_cast<long long>(nextAccessBlock),
          static_cast<unsigned long long>(prefetchBlockStartOffset));
  dprintf("    nextPrefetchBlock %lld prefetchStrideOffset %d\n", static_cast<long long>(nextPrefetchBlock),
          prefetchStrideOffset);
  dprintf("    accPattern '%s' prefetchStrategy '%s'\n", AccessPatternName(accPattern),
          PrefetchStrategyName(prefetchStrategy));
  dprintf("    accData stride/windowBegin 0x%llX\n", static_cast<unsigned long long>(accData));
  dprintf("    preData prefetchLimitOffset 0x%llX\n", static_cast<unsigned long long>(prefetchLimitOffset));
  dprintf("    accVersion %d allowFuzzy %d prev1IsRead %d\n", accVersion, allowFuzzy() ? 1 : 0,
          prev1IsRead() ? 1 : 0);
  dprintf("    nBuffersCouldUse %d dsAccessHistory 0x%X\n", nBuffersCouldUse, dsAccessHistory);
  dprintf("    firstSeqOffset %llX\n", static_cast<unsigned long long>(firstSeqOffset));
  dprintf("    shortSeqHistory %u %u %u %u seqHistSlot %d runHistory %s\n", shortSeqHistory[0], shortSeqHistory[1],
          shortSeqHistory[2], shortSeqHistory[3], seqHistSlot, hist);
  dprintf("    shortRunPredictedBytes %d\n", shortRunPredictedBytes);
}
#endif
