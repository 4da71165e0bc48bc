// STAND-IN until the indirect-block cache exists: `IndBlockHashTab` (object
// class 6), an empty table that creates no object and whose fetch answers
// "not supported"; the lock-object type of indirect blocks (12) registered
// at the offset of the lock object after the cached-object header, and
// `indBlockDesc::classInit`, which does nothing.
#ifndef QX_FS_INDBLOCKCACHESTANDIN_H
#define QX_FS_INDBLOCKCACHESTANDIN_H

#include "qx/classes/basic/Errno.h"

class SharedHashTab;

SharedHashTab *newIndBlockHashTab(int fileCacheMax);
[[nodiscard]] Errno registerIndBlockObjType();
void indBlockDesc_classInit();

#endif
