// The page pool command of this node (code 27).
#ifndef QX_FS_PAGEPOOLCMD_H
#define QX_FS_PAGEPOOLCMD_H

#include "qx/classes/basic/Errno.h"

// "-s <bytes>" (K, M or G allowed; at least 4194304) changes the pool's
// size, no option shows it; "-h" and anything else print the usage: 22.
[[nodiscard]] Errno runQXChangePool(int fd, int argc, char **argv);
void registerPagePoolCommand();

#endif
