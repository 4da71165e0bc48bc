// The SMB share mode a remove or rename holds on its file while it works:
// on a file system with SMB semantics the module asks for access to read
// and write (0x78) with no deny, so an opener that denies any of that
// keeps its file from being removed or renamed under it, on this node or
// another.  Daemon only.
#ifndef QX_FS_NAMESPACESHARELOCK_H
#define QX_FS_NAMESPACESHARELOCK_H

#include "qx/classes/basic/Errno.h"

class OpenFile;
class OpenInstance;

// Whether a share mode a remove or rename is asked to take is one: 0
// (none) or the share marker 0x40 with any of the six share bits.
inline bool nsShareModeValid(int mode)
{
  return mode == 0 || (mode & ~0x3F) == 0x40;
}

class NsShareLock
{
 public:
  NsShareLock() = default;
  NsShareLock(const NsShareLock &) = delete;
  NsShareLock &operator=(const NsShareLock &) = delete;
  ~NsShareLock() { release(); }

  // Takes share mode `mode` (0: none asked, nothing taken) on the file for
  // the instance (or none), once: a second call while held answers 0.  The
  // answer is the share change's: 0 held, 13 or 708 refused (nothing
  // held), or a token error.
  [[nodiscard]] Errno take(OpenFile *ofP, int mode, OpenInstance *oiP);
  // Gives back what take holds (nothing when it holds nothing).
  void release();
  bool held() const { return ofP_ != nullptr; }

 private:
  OpenFile *ofP_ = nullptr;
  OpenInstance *oiP_ = nullptr;
  int mode_ = 0;
};

#endif
