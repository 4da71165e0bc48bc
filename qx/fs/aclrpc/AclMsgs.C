// The ACL data file service's records and their parsers (AclMsgs.h).
#include "qx/fs/aclrpc/AclMsgs.h"

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/fs/acl/AclBlock.h"

namespace {

void swap32(uint32_t *p)
{
  *p = ByteSwap32(*p);
}
void swap32(int32_t *p)
{
  *p = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(*p)));
}

}  // namespace

Errno aclParseStore(char *dataP, uint32_t len, bool swap, AclStoreInfo **infoPP, const char **imagePP,
                    uint32_t *imageLenP)
{
  if (dataP == nullptr || len < sizeof(AclStoreInfo) + aclHeaderV1 ||
      len - sizeof(AclStoreInfo) > aclMaxDataLen)
    return E_INVAL;
  auto *infoP = reinterpret_cast<AclStoreInfo *>(dataP);
  if (swap)
  {
    swap32(&infoP->index);
    swap32(&infoP->freeLen);
    swap32(&infoP->largestFree);
  }
  // A Boolean is 0 or 1 whatever the byte order.
  infoP->reformatted = infoP->reformatted != 0 ? 1 : 0;
  *infoPP = infoP;
  *imagePP = dataP + sizeof(AclStoreInfo);
  *imageLenP = len - static_cast<uint32_t>(sizeof(AclStoreInfo));
  return E_OK;
}

Errno aclParseReferenced(char *dataP, uint32_t len, bool swap, uint32_t *countP, uint32_t **indexesPP)
{
  if (dataP == nullptr || len < 4)
    return E_INVAL;
  auto *wordsP = reinterpret_cast<uint32_t *>(dataP);
  uint32_t n = swap ? ByteSwap32(wordsP[0]) : wordsP[0];
  if (n != (len - 4) / 4 || (len & 3) != 0)
    return E_INVAL;
  wordsP[0] = n;
  for (uint32_t i = 1; swap && i <= n; i++)
    swap32(&wordsP[i]);
  *countP = n;
  *indexesPP = wordsP + 1;
  return E_OK;
}

Errno aclParseDelete(char *dataP, uint32_t len, bool swap, AclDeleteInfo **infoPP, uint32_t *countP,
                     AclRefHash **pairsPP)
{
  if (dataP == nullptr || len < sizeof(AclDeleteInfo) || (len - sizeof(AclDeleteInfo)) % sizeof(AclRefHash) != 0)
    return E_INVAL;
  auto *infoP = reinterpret_cast<AclDeleteInfo *>(dataP);
  const uint32_t k = static_cast<uint32_t>((len - sizeof(AclDeleteInfo)) / sizeof(AclRefHash));
  auto *pairsP = reinterpret_cast<AclRefHash *>(dataP + sizeof(AclDeleteInfo));
  if (swap)
  {
    infoP->dataBlockNum = static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(infoP->dataBlockNum)));
    swap32(&infoP->freedUnits);
    swap32(&infoP->largestFree);
    swap32(&infoP->keptUnits);
    for (uint32_t i = 0; i < k; i++)
    {
      swap32(&pairsP[i].index);
      swap32(&pairsP[i].hashVal);
    }
  }
  *infoPP = infoP;
  *countP = k;
  *pairsPP = pairsP;
  return E_OK;
}

Errno aclParseBcastType(char *dataP, uint32_t len, bool swap, AclBcastRPCType *typeP)
{
  if (dataP == nullptr || len < aclBcastFixedLen)
    return E_INVAL;
  auto *wordP = reinterpret_cast<uint32_t *>(dataP);
  if (swap)
    swap32(wordP);
  if (*wordP != aclBcastReferenced && *wordP != aclBcastStore)
    return E_INVAL;
  *typeP = static_cast<AclBcastRPCType>(*wordP);
  return E_OK;
}
