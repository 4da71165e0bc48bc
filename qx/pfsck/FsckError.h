// The kinds of problem the check finds in an inode, and a set of them: a
// 32-bit word, one bit per kind, exchanged between the nodes of a check.
// The bits of the fatal kinds (those that make an inode a candidate for
// deletion) lie at 26 and above.
#ifndef QX_PFSCK_FSCKERROR_H
#define QX_PFSCK_FSCKERROR_H

#include <stdint.h>

enum FsckErrorType : int32_t
{
  AddrUnavail = 0,
  AddrBroken = 1,
  AddrDeleted = 2,
  AddrDuplicate = 3,
  AddrCorrupt = 4,
  RepAddrBroken = 5,
  RepAddrCorrup = 6,
  CmpMismatch = 7,
  CmpNomatch = 8,
  CksumOverride = 9,
  FullBlocksBad = 10,
  SizeBad = 11,
  SubblocksBad = 12,
  RepStatusBad = 13,
  ReservedBad = 14,
  DirBlockBad = 15,
  DirEntryBad = 16,
  DotDotBad = 17,
  DirEntryMaxLinks = 18,
  DirLinkCountBad = 19,
  CksumBad = 20,
  LevelBad = 21,
  IndblockBad = 22,
  RepCountBad = 23,
  SpecialBad = 24,
  RepCorrupt = 25,
  CorruptDir = 26,
  InodeUnavail = 27,
  BadFilesetId = 28,
  DirBadJunctionBit = 29,
  BadFilesetRoot = 30,
  FsckErrorTypes = 31,
};

class FsckError
{
 public:
  uint32_t word = 0;

  // The bit of a kind; the kind must be one of the above.
  static uint32_t bitOf(FsckErrorType t);
  static const char *nameOf(FsckErrorType t);

  void set(FsckErrorType t) { word |= bitOf(t); }
  int get(FsckErrorType t) const { return (word & bitOf(t)) != 0 ? 1 : 0; }
  bool isError() const { return word != 0; }
  bool isFatal() const { return word > 0x3FFFFFFu; }
  int count() const { return __builtin_popcount(word); }
  void addError(const FsckError *otherP) { word |= otherP->word; }
  // Bit i becomes bit 31 - i: a word from a peer of the other byte order.
  void swap();
  // The word as hexadecimal digits: len below 9 gives len - 1 digits and
  // 127 (cut off), else 8 digits and 0.
  int errorToHexString(char *bufP, int len) const;
  // The names of the kinds held, each after a blank, in kind order; a name
  // that does not fit is left out and "..." ends the text.  Empty when
  // len is below 5.
  void errorToString(char *bufP, int len) const;
};
static_assert(sizeof(FsckError) == 4);

#endif
