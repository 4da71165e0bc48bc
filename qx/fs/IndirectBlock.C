// Building an empty indirect block (IndirectBlock.h).
#include "qx/fs/format/IndirectBlock.h"

#include <string.h>

#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/IndBlockKey.h"

void IndirectBlock::seal()
{
  checksum.set(NoChecksumWord);
}

void IndirectBlock::buildEmpty(int blockSize, int daSize, GenNum gen, uint32_t inodeNum,
                               int64_t blockNum, int level, bool ditto)
{
  LOGASSERT_TEXT(daSize == 6 || daSize == 12, "daSize == 6 || daSize == 12");
  LOGASSERT_TEXT(blockSize >= headerLen + daSize, "blockSize >= headerLen + daSize");
  LOGASSERT_TEXT(level >= 1 && level <= IND_KEY_MAX_LEVEL, "level >= 1 && level <= 255");
  LOGASSERT_TEXT(blockNum >= 0 && blockNum < IND_KEY_BLOCK_LIMIT, "blockNum < (1LL << 56)");
  char *p = reinterpret_cast<char *>(this);
  memset(p, 0, static_cast<size_t>(blockSize));
  magic.set(IndBlockMagic);
  ibGeneration = gen.gen;
  ibBlockNum.set(static_cast<uint64_t>(blockNum));
  ibInodeNum.set(inodeNum);
  seal();
  ibLevel = static_cast<uint8_t>(level - 1);

  int n = entriesPerBlock(blockSize, daSize);
  char *e = getVar();
  if (!ditto)
  {
    memset(e, 0xFF, static_cast<size_t>(n) * daSize);
    return;
  }
  const void *marker = daSize == 12 ? static_cast<const void *>(&realDittoDiskAddr96)
                                    : static_cast<const void *>(&realDittoDiskAddr48);
  for (int i = 0; i < n; i++)
    memcpy(e + static_cast<ptrdiff_t>(i) * daSize, marker, static_cast<size_t>(daSize));
}
