// The module's byte-range locks: the shared lock code (BRLockCore.C)
// over the open file's `brl`, with the module's own answers to what that
// code asks of its side (kxBRL.C), and the hold that the read, write,
// directory-search and read-link paths keep of one locked range.
#ifndef QX_KERNEXT_KXBRL_H
#define QX_KERNEXT_KXBRL_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/lockmgr/BR/BRLock.h"

class OpenFile;

// One range of one open file locked by the calling kernel thread (empty
// while lockP is null).
struct KBRLHold
{
  BRL *brlP = nullptr;
  BRLock *lockP = nullptr;
  ByteRange range{0, 0};
  int mode = BRLock::nl;

  bool held() const { return lockP != nullptr; }
};

// Locks [start, end] of the file in BRLock mode `mode` (ro, xw or sx)
// with the lock flags `brFlags` (BRF_*), waiting as they allow: 0 with
// the range held in *hP; 54 where a flag refused to wait; 22 for a range
// or mode that makes no sense or a file whose lock state is not its own;
// else the lock's error (307 once the daemon is gone).  *hP must be empty.
[[nodiscard]] Errno kBrLock(OpenFile *ofP, int64_t start, int64_t end, int mode, int brFlags, KBRLHold *hP);

// Unlocks what *hP holds and empties it (nothing for an empty hold).
void kBrUnlock(KBRLHold *hP);

#endif
