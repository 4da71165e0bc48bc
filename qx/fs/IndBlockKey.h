// The key under which an indirect block's descriptor is cached: four
// 32-bit words.
//   w[0] the file's indirect-block hash key (snapshot id << 16 | the file
//        system's local id)
//   w[1] the inode number
//   w[2] level (1: a block of data pointers) in bits 24-31, bits 32-55 of
//        the block number in bits 0-23
//   w[3] bits 0-31 of the block number
// Levels run from 1 to 255 and block numbers below 2^56; anything else is a
// fault of the daemon code that asks.
#ifndef QX_FS_INDBLOCKKEY_H
#define QX_FS_INDBLOCKKEY_H

#include <stdint.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/tm/Conflict.h"

const int IND_KEY_MAX_LEVEL = 255;
const int64_t IND_KEY_BLOCK_LIMIT = int64_t(1) << 56;

inline ObjKey MakeIndBlockKey(uint32_t hashKey1, uint32_t inodeNum, int level, int64_t blockNum)
{
  LOGASSERT_TEXT(level >= 1 && level <= IND_KEY_MAX_LEVEL, "level >= 1 && level <= 255");
  LOGASSERT_TEXT(blockNum >= 0 && blockNum < IND_KEY_BLOCK_LIMIT, "blockNum < (1LL << 56)");
  uint64_t b = static_cast<uint64_t>(blockNum);
  ObjKey k;
  k.w[0] = hashKey1;
  k.w[1] = inodeNum;
  k.w[2] = (static_cast<uint32_t>(level) << 24) | static_cast<uint32_t>(b >> 32);
  k.w[3] = static_cast<uint32_t>(b);
  return k;
}

// The level and the block number a key names.
inline int IndBlockKeyLevel(const ObjKey &k) { return static_cast<int>(k.w[2] >> 24); }
inline int64_t IndBlockKeyIndex(const ObjKey &k)
{
  return static_cast<int64_t>((static_cast<uint64_t>(k.w[2] & 0x00FFFFFFu) << 32) | k.w[3]);
}

#endif
