// Directory access and lookup and the operation's held blocks of the
// directory update protocol (DirUpdate.h), shared with the module.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirUpdate.h"

// ---------------------------------------------------------------- held blocks

void DirOp::hold(DirBlock *bP)
{
  for (DirBlock *h : held)
    if (h == bP)
      return;
  for (DirBlock *&h : held)
    if (h == nullptr)
    {
      h = bP;
      return;
    }
  LOGASSERT_TEXT(false, "an operation holds at most four directory blocks");
}

void DirOp::release(DirBlock *bP)
{
  if (bP == nullptr)
    return;
  for (DirBlock *&h : held)
    if (h == bP)
    {
      h = nullptr;
      dfP->release(bP);
      return;
    }
}

void DirOp::forget(DirBlock *bP)
{
  for (DirBlock *&h : held)
    if (h == bP)
      h = nullptr;
}

void DirOp::releaseAll()
{
  for (DirBlock *&h : held)
    if (h != nullptr)
    {
      dfP->release(h);
      h = nullptr;
    }
}

Errno DirOp::bind(DirBlock *bP, Direct *dP, bool checkHeader)
{
  FileUID u = dfP->uid();
  u.gen = AnyFileGen;
  Errno err = dP->dinitContig(dfP->layout(), dfP->stripeGroup(), u, bP->blockNum, bP->dataP, bP->dataLen, 0,
                              dfP->isFilesetRoot() ? 1 : 0);
  dP->fmtVersion = dfP->fmtVersion();
  // The header is checked here, where the directory's file system is
  // known: its error-log entry names it.
  const int rc = err == E_OK && checkHeader ? dP->checkHeader() : 0;
  if (rc != 0)
    return invalidDirBlock(dfP->errLogName(), u, bP->blockNum, dP->dhP, 0, rc, dP->mappedLen);
  return err;
}

Errno DirOp::raiseLock(int mode, int *neededP)
{
  *neededP = mode;
  return dfP->changeLockNoWait(mode);
}

bool DirOp::strongerThanRo() const
{
  int m = dfP->lockMode();
  return m == lm_rf || m == lm_wa || m == lm_xw;
}

namespace {

// A directory whose shape contradicts itself: one error-log entry.
Errno shapeDamage(DirFile *dfP, int64_t b, int a, int c)
{
  DirBlockHeader none{};
  return invalidDirBlock(dfP->errLogName(), dfP->uid(), b, &none, a, c, 0);
}

uint32_t lowBits(uint32_t v, int n)
{
  return n >= 32 ? v : v & ((1u << n) - 1);
}

int significantBits(uint32_t v)
{
  int n = 0;
  while (v != 0)
  {
    n++;
    v >>= 1;
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------- access

Errno DirOp::accessDir(int64_t b, bool forUpdate, DirBlock **bPP, Direct *dP, bool checkHeader, Buffer **spareBufPP)
{
  *bPP = nullptr;
  if (!dfP->isDirectory() || dfP->fileSize() == 0)
    return 20;
  if (b < 0)
    return E_INVAL;
  DirBlock *bP = nullptr;
  Errno err = spareBufPP != nullptr ? dfP->acquireWithSpare(b, forUpdate, &bP, spareBufPP)
                                    : dfP->acquire(b, forUpdate, &bP);
  if (err != E_OK)
    return err;
  hold(bP);
  err = bind(bP, dP, checkHeader);
  if (err != E_OK)
  {
    release(bP);
    return err;
  }
  *bPP = bP;
  return E_OK;
}

Errno DirOp::accessHashBucket(uint32_t fold, int64_t *blockP, int *neededP, int *levelP)
{
  return accessHashBucketByHash(hashExternal(fold), blockP, neededP, levelP);
}

Errno DirOp::accessHashBucketByHash(uint32_t hash, int64_t *blockP, int *neededP, int *levelP)
{
  int maxLevel = dfP->maxHashLevel();
  for (int restarts = 0; restarts < 4; restarts++)
  {
    int64_t L = dfP->lastDataBlock();
    int level = significantBits(static_cast<uint32_t>(L));
    if (level > maxLevel)
      level = maxLevel;
    int64_t b = lowBits(hash, level);
    if (b > L)
    {
      level--;
      b = lowBits(hash, level);
    }
    int lastSub = dfP->lastBlockSubblocks();
    if (lastSub != 0 && lastSub != dfP->subblocksPerFileBlock() && !strongerThanRo())
    {
      Errno err = raiseLock(lm_rf, neededP);
      if (err != E_OK)
        return err;
    }
    bool again = false;
    // Each probe moves to a deeper level or to a lower block; a damaged
    // directory cannot keep it going longer than this.
    for (int probes = 0; probes <= 2 * (maxLevel + 1) && !again; probes++)
    {
      DirBlock *bP;
      Direct dir;
      Errno err = accessDir(b, true, &bP, &dir, true);
      if (err == E_OK)
      {
        int D = dir.dhP->hashTreeLevel & 0x1F;
        if (lowBits(hash, D) == static_cast<uint64_t>(b))
        {
          *blockP = b;
          if (levelP != nullptr)
            *levelP = D;
          release(bP);
          return E_OK;
        }
        release(bP);
        if (D <= level)
          return shapeDamage(dfP, b, D, level);
        level = D;
        b = lowBits(hash, level);
        if (b <= L)
          continue;
        if (strongerThanRo())
          return shapeDamage(dfP, b, D, static_cast<int>(L));
        err = raiseLock(lm_rf, neededP);
        if (err != E_OK)
          return err;
        again = true;
      }
      else if (err == E_HOLE)
      {
        if (b == 0)
          return shapeDamage(dfP, 0, 0, E_HOLE);
        // The block b was split from: b with its highest set bit cleared.
        int64_t from = b;
        while (lowBits(hash, level) == static_cast<uint64_t>(from))
        {
          if (level <= 0)
            return shapeDamage(dfP, b, level, E_HOLE);
          level--;
          b = lowBits(hash, level);
        }
      }
      else
        return err;
    }
    if (!again)
      return shapeDamage(dfP, b, level, maxLevel);
  }
  return shapeDamage(dfP, -1, 0, 0);
}

namespace {

// Times a lookup finds its bucket again because the block moved under it.
// Each one needs another node's split or merge of that very bucket in the
// moment between two holds of the block: a sound directory that changes
// that often is not read this way, a damaged one never gets this far.
const int MaxBucketMoves = 64;

}  // namespace

Errno DirOp::accessBucket(uint32_t hash, int64_t *blockP, bool forUpdate, DirBlock **bPP, Direct *dP, int *neededP)
{
  for (int moves = 0;; moves++)
  {
    // accessHashBucket let the bucket's range go: another node may have
    // split it since (the name then lies in the new block) or merged it
    // into its buddy (it is a hole then, or beyond the shrunk directory).
    // Only a block whose own level maps the hash to it serves the name.
    Errno err = *blockP <= dfP->lastDataBlock() ? accessDir(*blockP, forUpdate, bPP, dP, true) : E_HOLE;
    if (err == E_OK)
    {
      if (lowBits(hash, dP->dhP->hashTreeLevel & 0x1F) == static_cast<uint64_t>(*blockP))
        return E_OK;
      release(*bPP);
      *bPP = nullptr;
    }
    else if (err != E_HOLE)
      return err;
    if (moves >= MaxBucketMoves)
    {
      // Under the whole range no other node changes the directory's shape.
      err = dfP->wholeRangeHeld();
      return err == E_OK ? shapeDamage(dfP, *blockP, moves, 0) : err;
    }
    err = accessHashBucketByHash(hash, blockP, neededP);
    if (err != E_OK)
      return err;
  }
}

Errno DirOp::lookupDirEntry(const char *name, uint32_t fold, int64_t b, FileUID *uidP, int *neededP,
                            DirUpdateDesc *dudP)
{
  LOGASSERT_TEXT(dfP->lockMode() != lm_nl, "lockmode != LkObj::nl");
  bool forUpdate = dudP != nullptr;
  const uint32_t hash = hashExternal(fold);
  for (int restarts = 0; restarts < 4; restarts++)
  {
    DirBlock *bP;
    Direct dir;
    Errno err = accessBucket(hash, &b, forUpdate, &bP, &dir, neededP);
    if (err != E_OK)
      return err;
    int64_t L = dfP->lastDataBlock();
    int64_t count = 0;
    int64_t cur = b;
    bool again = false;
    while (!again)
    {
      int64_t ov = -1;
      DirEntryRef start = 0;
      int elen = 0, merged = 0;
      if (forUpdate)
        err = dir.dquery(name, fold, uidP, &start, &elen, &merged, &ov);
      else
      {
        uint32_t mode;
        err = dir.dsearch(name, fold, uidP, &mode, &ov, nullptr, 1);
      }
      if (err == E_OK && forUpdate)
      {
        dudP->blockNum = cur;
        dudP->bdP = bP;
        dudP->hashTreeLevel = dir.dhP->hashTreeLevel & 0x1F;
        dudP->areaOffset = start;
        dudP->entryLen = static_cast<int16_t>(elen);
        dudP->areaLen = static_cast<int16_t>(merged);
        return E_OK;
      }
      release(bP);
      if (err != E_NOENT)
        return err;
      if (ov == -1)
        return E_NOENT;
      if (ov < 0 || ov > L)
      {
        if (ov < 0 || strongerThanRo())
          return shapeDamage(dfP, cur, static_cast<int>(ov), static_cast<int>(L));
        err = raiseLock(lm_rf, neededP);
        if (err != E_OK)
          return err;
        again = true;
        continue;
      }
      if (count > L)
        return shapeDamage(dfP, cur, static_cast<int>(ov), static_cast<int>(count));
      count++;
      cur = ov;
      err = accessDir(cur, forUpdate, &bP, &dir, true);
      if (err != E_OK)
        return err;
    }
  }
  return shapeDamage(dfP, b, 0, 0);
}

Errno DirOp::lockBufDesc(DirUpdateDesc *dudP)
{
  if (dudP->blockNum == -1)
    return E_OK;
  DirBlock *bP;
  Direct dir;
  Errno err = accessDir(dudP->blockNum, true, &bP, &dir, true);
  if (err != E_OK)
    return err;
  dudP->bdP = bP;
  return E_OK;
}

Errno DirOp::applyFail(int line, Errno err)
{
  releaseAll();
  dfP->panic(line, err);
  return E_PANIC;
}

void DirOp::entryTarget(const DirUpdateDesc *dudP, FileUID *uidP, uint32_t *modeP, int *junctionP) const
{
  char words[8];
  memcpy(words, dudP->targetInodeWord, sizeof words);
  uidP->inodeNum = static_cast<int32_t>(DirInodeNum::getInum(words, dfP->layout()->deType));
  uidP->gen = dudP->targetGen.gen;
  uidP->snapId = 0;
  uidP->filesetId = -1;
  *modeP = DirInodeNum::getMode(words);
  *junctionP = DirInodeNum::isJunction(words);
}
