// The module's side of the open-file table: a lookup that finds a file
// compacted into the stat cache rebuilds the full file in an object it
// took from the table's free list, without a request to the daemon.
#ifndef QX_KERNEXT_KXFILEHASHTAB_H
#define QX_KERNEXT_KXFILEHASHTAB_H

#include "qx/classes/basic/Errno.h"

class SharedHashTab;
class CompactOpenFile;
class CacheObj;

// What expandObject answers when only the daemon can rebuild the file: a
// byte-range token that held the whole file comes back as a tree in the
// daemon's token memory, which the module cannot allocate.  Nothing was
// changed; the lookup asks the daemon instead.
const Errno E_EXPAND_IN_DAEMON = 109;

class FileHashTab
{
 public:
  // The full file `cP` (its mutex and the table mutex held, its lock
  // objects prepared) from the compacted `coP`: the inode header and what
  // goes with it, then the token states of every lock object of the
  // class.  E_INVAL (nothing changed) when either object is not what the
  // table says it is.
  [[nodiscard]] static Errno expandObject(SharedHashTab *htP, CompactOpenFile *coP, CacheObj *cP);
};

#endif
