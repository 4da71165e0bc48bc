// The token domain's hash table (see TokenHashTable.h).
#include "qx/tm/token/TokenHashTable.h"

#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"

namespace {

const int kSmallestTried = 2050;  // 2048 buckets is the last size tried

uint32_t currentThreadWord()
{
  return addrLowWord(Thread::currentThP());
}

// The ten bytes a token is hashed and compared by: key words 2 and 3 and
// the type pair.
struct TenBytes
{
  uint32_t w2;
  uint32_t w3;
  uint16_t types;
};

TenBytes tenOf(const Token *tP)
{
  TenBytes t;
  t.w2 = tP->id.w2;
  t.w3 = tP->id.w3;
  memcpy(&t.types, &tP->majType, 2);
  return t;
}

TenBytes tenOf(const TokenID_t &id)
{
  TenBytes t;
  t.w2 = id.key.w[2];
  t.w3 = id.key.w[3];
  memcpy(&t.types, &id.majType, 2);
  return t;
}

}  // namespace

TokenHashTable::TokenHashTable(int wanted)
{
  int n = THT_DEFAULT_SIZE;
  while (n < wanted)
    n <<= 1;
  SXPtr<Token> *bucketsP = nullptr;
  for (;;)
  {
    bucketsP = static_cast<SXPtr<Token> *>(shSeg()->tmMallocPool.shAlloc(
      n * static_cast<int>(sizeof(SXPtr<Token>)), mdLong, muTmTokens, nullptr, "TokenHashTable buckets"));
    if (bucketsP != nullptr || n < kSmallestTried)
      break;
    n >>= 1;
  }
  LOGASSERT_TEXT(bucketsP != nullptr, "thtBucketsPP != NULL");
  thtBucketsPP = bucketsP;
  size = n;
  mask = static_cast<uint32_t>(n - 1);
  shift = 0;
  while ((1 << shift) < n)
    shift++;
  for (int i = 0; i < n; i++)
    bucketsP[i] = nullptr;
  next = nullptr;
  thtCurIndex = 0;
  thtThreadP = THT_NO_OWNER;
}

TokenHashTable::~TokenHashTable()
{
  LOGASSERT_TEXT(!thtBucketsPP.isNull(), "thtBucketsPP != __null");
  shSeg()->tmMallocPool.shFree(thtBucketsPP.get(), muTmTokens);
  thtBucketsPP = nullptr;
}

int TokenHashTable::TokenHashFunc(const void *tenBytes) const
{
  const TenBytes *tP = static_cast<const TenBytes *>(tenBytes);
  uint32_t h = tP->w2 ^ tP->w3 ^ tP->types;
  uint32_t b = h;
  while ((b & ~mask) != 0)
  {
    b = h >> shift;
    h = b ^ (h & mask);
  }
  return static_cast<int>(h);
}

Token *TokenHashTable::thtLocate(const TokenID_t &id) const
{
  TenBytes key = tenOf(id);
  for (Token *tP = bucket(TokenHashFunc(&key))->get(); tP != nullptr; tP = tP->next.get())
  {
    TenBytes t = tenOf(tP);
    if (t.w2 == key.w2 && t.w3 == key.w3 && t.types == key.types)
      return tP;
  }
  return nullptr;
}

void Token::tHash(TokenHashTable *thtP)
{
  TenBytes t = tenOf(this);
  SXPtr<Token> *headP = thtP->bucket(thtP->TokenHashFunc(&t));
  Token *firstP = headP->get();
  next = firstP;
  prev = nullptr;
  if (firstP != nullptr)
    firstP->prev = this;
  *headP = this;
}

void Token::tUnhash(TokenHashTable *thtP)
{
  if (thtP->next.get() == this)
    thtP->next = next.get();
  TenBytes t = tenOf(this);
  if (prev.isNull())
    *thtP->bucket(thtP->TokenHashFunc(&t)) = next.get();
  else
    prev->next = next.get();
  if (!next.isNull())
    next->prev = prev.get();
  next = nullptr;
  prev = nullptr;
}

// ---- iteration

bool TokenHashTable::ownedByOther() const
{
  return thtThreadP != THT_NO_OWNER && thtThreadP != currentThreadWord();
}

Token *TokenHashTable::startAt(int index)
{
  if (index < 0)
  {
    index = 0;
    while (index < size - 1 && bucket(index)->isNull())
      index++;
  }
  thtCurIndex = index;
  Token *firstP = bucket(index)->get();
  next = firstP == nullptr ? nullptr : firstP->next.get();
  return firstP;
}

Token *TokenHashTable::advance()
{
  Token *tP = next.get();
  if (tP != nullptr)
  {
    next = tP->next.get();
    return tP;
  }
  while (++thtCurIndex < size)
  {
    tP = bucket(thtCurIndex)->get();
    if (tP != nullptr)
    {
      next = tP->next.get();
      return tP;
    }
  }
  thtCurIndex = size - 1;
  return nullptr;
}

Token *TokenHashTable::FirstObj(int index)
{
  if (ownedByOther())
    return nullptr;
  return startAt(index);
}

Token *TokenHashTable::FirstObjTid(int index)
{
  if (ownedByOther())
    return nullptr;
  thtThreadP = currentThreadWord();
  return startAt(index);
}

Token *TokenHashTable::NextObj()
{
  if (ownedByOther())
    return nullptr;
  return advance();
}

Token *TokenHashTable::NextObjInd()
{
  if (ownedByOther())
    return nullptr;
  Token *tP = next.get();
  if (tP != nullptr)
    next = tP->next.get();
  return tP;
}

void TokenHashTable::LastObjTid()
{
  if (thtThreadP != currentThreadWord())
    return;
  thtThreadP = THT_NO_OWNER;
  thtCurIndex = 0;
  next = nullptr;
}

Token *TokenHashTable::thtFindNext(int index, Token *tP, bool known)
{
  Token *firstP = bucket(index)->get();
  if (tP == nullptr)
    return firstP;
  if (!known)
  {
    Token *cP = firstP;
    while (cP != nullptr && cP != tP)
      cP = cP->next.get();
    if (cP == nullptr)
      return nullptr;
  }
  return tP->next.get();
}

Token *TokenHashTable::FirstTrash(int index)
{
  thtThreadP = currentThreadWord();
  return startAt(index);
}

Token *TokenHashTable::NextTrash()
{
  if (thtThreadP != currentThreadWord())
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                    logAssertData("NextTrash: tName %s current Thread %s thtCurIndex %d next 0x%lX", "?",
                                  "?", thtCurIndex, static_cast<unsigned long>(next.stored())),
                    "(thtThreadP == Thread::currentThP())");
  return advance();
}

void TokenHashTable::LastTrash()
{
  if (thtThreadP != currentThreadWord())
    logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                    logAssertData("LastObj: tName %d current Thread %d thtCurIndex %d next 0x%lX", 0, 0,
                                  thtCurIndex, static_cast<unsigned long>(next.stored())),
                    "(thtThreadP == Thread::currentThP())");
  thtThreadP = THT_NO_OWNER;
  thtCurIndex = 0;
  next = nullptr;
}
