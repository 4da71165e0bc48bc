// Stand-in for the kernel's expansion of a compacted file into a full one
// (`FileHashTab::expandObject` of the open-file layer's kernel side, not
// built yet): "not supported", so a lookup that would expand a compacted
// file undoes its new object and fails instead.
#ifndef QX_KERNEXT_KXFILEHASHTABSTANDIN_H
#define QX_KERNEXT_KXFILEHASHTABSTANDIN_H

#include "qx/classes/basic/Errno.h"

class SharedHashTab;
class CompactOpenFile;
class CacheObj;

class FileHashTab
{
 public:
  [[nodiscard]] static Errno expandObject(SharedHashTab *, CompactOpenFile *, CacheObj *) { return 109; }
};

#endif
