// Sets of problem kinds (FsckError.h).
#include "qx/pfsck/FsckError.h"

#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/BitOps.h"
#include "qx/classes/basic/logAssert.h"

namespace {

struct Kind
{
  const char *name;
  int bit;
};
// Indexed by kind.
const Kind Kinds[FsckErrorTypes] = {
  {"AddrUnavail", 0},      {"AddrBroken", 1},     {"AddrDeleted", 2},      {"AddrDuplicate", 3},
  {"AddrCorrupt", 4},      {"RepAddrBroken", 5},  {"RepAddrCorrup", 6},    {"CmpMismatch", 7},
  {"CmpNomatch", 8},       {"CksumOverride", 9},  {"FullBlocksBad", 10},   {"SizeBad", 11},
  {"SubblocksBad", 12},    {"RepStatusBad", 13},  {"ReservedBad", 14},     {"DirBlockBad", 15},
  {"DirEntryBad", 16},     {"DotDotBad", 17},     {"DirEntryMaxLinks", 18}, {"DirLinkCountBad", 19},
  {"CksumBad", 26},        {"LevelBad", 27},      {"IndblockBad", 28},     {"RepCountBad", 20},
  {"SpecialBad", 21},      {"RepCorrupt", 22},    {"CorruptDir", 29},      {"InodeUnavail", 30},
  {"BadFilesetId", 23},    {"DirBadJunctionBit", 24}, {"BadFilesetRoot", 25},
};

}  // namespace

uint32_t FsckError::bitOf(FsckErrorType t)
{
  LOGASSERT(t >= 0 && t < FsckErrorTypes);
  return 1u << Kinds[t].bit;
}

const char *FsckError::nameOf(FsckErrorType t)
{
  LOGASSERT(t >= 0 && t < FsckErrorTypes);
  return Kinds[t].name;
}

void FsckError::swap()
{
  word = reverseBits(word, 32);
}

int FsckError::errorToHexString(char *bufP, int len) const
{
  if (len <= 0)
    return 127;
  memset(bufP, 0, static_cast<size_t>(len));
  if (len > 8)
  {
    snprintf(bufP, static_cast<size_t>(len), "%08X", word);
    return 0;
  }
  char full[16];
  snprintf(full, sizeof(full), "%0*X", len, word);
  memcpy(bufP, full, static_cast<size_t>(len - 1));
  bufP[len - 1] = '\0';
  return 127;
}

void FsckError::errorToString(char *bufP, int len) const
{
  if (len <= 0)
    return;
  memset(bufP, 0, static_cast<size_t>(len));
  if (len < 5)
    return;
  int budget = len - 4;  // room for "..." and the terminator
  size_t at = 0;
  bool skipped = false;
  for (int t = 0; t < FsckErrorTypes; t++)
  {
    if ((word & (1u << Kinds[t].bit)) == 0)
      continue;
    int n = static_cast<int>(strlen(Kinds[t].name));
    if (budget <= n + 2)
    {
      skipped = true;
      continue;
    }
    bufP[at++] = ' ';
    memcpy(bufP + at, Kinds[t].name, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    budget -= n + 2;
  }
  if (skipped)
    memcpy(bufP + at, "...", 4);
}
