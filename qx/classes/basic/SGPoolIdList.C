// SGPoolIdList (see SGPoolIdList.h).
#include "qx/classes/basic/SGPoolIdList.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/basicStandIns.h"

SGPoolIdList::~SGPoolIdList()
{
  standInHeapFree(poolIdsP);
  poolIdsP = nullptr;
  nPools = 0;
}

Errno SGPoolIdList::addToList(SGPoolId poolId)
{
  LOGASSERT((nPools >= 0) && (nPools <= 8));
  LOGASSERT(poolId != ((SGPoolId) -1));
  if (poolIdsP == nullptr) {
    poolIdsP = static_cast<SGPoolId *>(standInHeapAlloc(MaxPools * sizeof(SGPoolId)));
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
