// The re-access history and the block keys it holds.
#include "qx/pagemgr/KeyHistory.h"

#include <stdlib.h>

#include "qx/pagemgr/pools/poolDebug.h"

uint32_t ReaccessKey(uint32_t id, GenNum, int objNum, int64_t blockNum)
{
  uint8_t bytes[16];
  uint64_t b = static_cast<uint64_t>(blockNum);
  for (int i = 0; i < 8; i++)
    bytes[i] = static_cast<uint8_t>(b >> (8 * i));
  uint32_t o = static_cast<uint32_t>(objNum);
  for (int i = 0; i < 4; i++)
    bytes[8 + i] = static_cast<uint8_t>(o >> (8 * i));
  for (int i = 0; i < 4; i++)
    bytes[12 + i] = static_cast<uint8_t>(id >> (8 * i));
  uint32_t h = bytes[0] + 1u;
  for (int i = 1; i < 16; i++)
    h = h * 255u + bytes[i] + 1u;
  return h;
}

KeyHistory::KeyHistory(int hsizeArg, int csizeArg, Errno *errP)
{
  POOL_ASSERT(csizeArg < hsizeArg, "csize < hsize");
  POOL_ASSERT(hsizeArg < 0xFFFF, "hsize < 0xFFFF");
  POOL_ASSERT(csizeArg < 0xFFFF, "csize < 0xFFFF");
  nextPos = 0;
  hsize = static_cast<uint16_t>(hsizeArg);
  csize = static_cast<uint16_t>(csizeArg);
  multiplier = csize + 1u;
  addend = csize - 1u;
  compMap = static_cast<uint16_t *>(malloc(sizeof(uint16_t) * csize));
  hashMap = static_cast<KeyHistoryEntry *>(malloc(sizeof(KeyHistoryEntry) * hsize));
  if (compMap == nullptr || hashMap == nullptr)
  {
    free(compMap);
    free(hashMap);
    compMap = nullptr;
    hashMap = nullptr;
    *errP = E_NOMEM;
    return;
  }
  for (int i = 0; i < csize; i++)
    compMap[i] = KH_NONE;
  for (int i = 0; i < hsize; i++)
    hashMap[i] = KeyHistoryEntry{0, 0, KH_NONE};
  *errP = E_OK;
}

KeyHistory::~KeyHistory()
{
  free(compMap);
  free(hashMap);
}

void KeyHistory::record(uint32_t key, uint16_t seq)
{
  uint32_t h = hash(key);
  hashMap[nextPos] = KeyHistoryEntry{key, seq, compMap[h]};
  compMap[h] = nextPos;
  nextPos = static_cast<uint16_t>(nextPos + 1 == hsize ? 0 : nextPos + 1);
}

uint16_t KeyHistory::getHashNext(uint16_t i) const
{
  uint16_t n = hashMap[i].next;
  if (n == KH_NONE || n == nextPos || age(n) >= age(i))
    return KH_NONE;
  return n;
}

int KeyHistory::find(uint32_t key, unsigned remove, uint16_t *seqOut)
{
  uint32_t h = hash(key);
  uint16_t i = compMap[h];
  // A head whose slot was since taken by a key of another chain starts no
  // chain of this one.
  if (i != KH_NONE && hashMap[i].key != 0 && hash(hashMap[i].key) != h)
    return 0;
  uint16_t lastLive = KH_NONE;
  while (i != KH_NONE)
  {
    KeyHistoryEntry &e = hashMap[i];
    if (e.key == key)
    {
      if (seqOut != nullptr)
        *seqOut = e.seq;
      if (!remove)
        return 1;
      e.key = 0;
      e.seq = 0;
      uint16_t j = getHashNext(i);
      while (j != KH_NONE && hashMap[j].key == 0)
        j = getHashNext(j);
      if (j == KH_NONE)
      {
        if (lastLive == KH_NONE)
          compMap[h] = KH_NONE;
        else
          hashMap[lastLive].next = KH_NONE;
      }
      return 1;
    }
    if (e.key != 0)
      lastLive = i;
    i = getHashNext(i);
  }
  return 0;
}
