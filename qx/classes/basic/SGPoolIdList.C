// SGPoolIdList (see SGPoolIdList.h).
#include "qx/classes/basic/SGPoolIdList.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/DumpOutput.h"
#include "qx/classes/basic/logAssert.h"

SGPoolIdList::~SGPoolIdList()
{
  ::operator delete(poolIdsP);
  poolIdsP = nullptr;
  nPools = 0;
}

Errno SGPoolIdList::addToList(SGPoolId poolId)
{
  LOGASSERT((nPools >= 0) && (nPools <= 8));
  LOGASSERT(poolId != ((SGPoolId) -1));
  if (poolIdsP == nullptr) {
    poolIdsP = static_cast<SGPoolId *>(::operator new(MaxPools * sizeof(SGPoolId), std::nothrow));
    if (poolIdsP == nullptr)
      return E_NOMEM;
  }
  if (nPools == 1 && poolIdsP[0] == AllPoolsId)
    return E_OK;
  for (int i = 0; i < nPools; i++)
    if (poolIdsP[i] == poolId)
      return E_OK;
  if (poolId == AllPoolsId) {
    poolIdsP[0] = AllPoolsId;
    nPools = 1;
    return E_OK;
  }
  LOGASSERT_TEXT(nPools < MaxPools, "nPools <= 8");
  poolIdsP[nPools++] = poolId;
  return E_OK;
}

namespace {

// The word of one id.
void idWord(SGPoolId id, char *buf, size_t len)
{
  if (id == AllPoolsId)
    snprintf(buf, len, " ALL");
  else if (id == InvalidPoolId)
    snprintf(buf, len, " INVALID");
  else if (id == 0)
    snprintf(buf, len, " SYSTEM");
  else
    snprintf(buf, len, " %d", id);
}

}  // namespace

void SGPoolIdList::display() const
{
  dumpPrintf("nPools %d poolIds:", nPools);
  char w[16];
  for (int i = 0; i < nPools && poolIdsP != nullptr; i++)
  {
    idWord(poolIdsP[i], w, sizeof w);
    dumpPrintf("%s", w);
  }
  dumpPrintf("\n");
}

char *SGPoolIdList::printValue(char *buf, int len) const
{
  if (buf == nullptr || len <= 0)
    return buf;
  buf[0] = '\0';
  // What is left for words: four characters stay in reserve for "...".
  const int room = len - 4;
  int n = snprintf(buf, static_cast<size_t>(len), "poolIds[%d]:", nPools);
  if (n < 0 || n > room)
  {
    snprintf(buf, static_cast<size_t>(len), "%s", len > 3 ? "..." : "");
    return buf;
  }
  char w[16];
  for (int i = 0; i < nPools && poolIdsP != nullptr; i++)
  {
    idWord(poolIdsP[i], w, sizeof w);
    int wl = static_cast<int>(strlen(w));
    if (n + wl >= room)
    {
      memcpy(buf + n, "...", 4);
      return buf;
    }
    memcpy(buf + n, w, static_cast<size_t>(wl) + 1);
    n += wl;
  }
  return buf;
}
