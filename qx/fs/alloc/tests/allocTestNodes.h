// The nodes the allocation tests play: this node and another.
#ifndef QX_FS_ALLOC_TESTS_ALLOCTESTNODES_H
#define QX_FS_ALLOC_TESTS_ALLOCTESTNODES_H

#include "qx/classes/basic/NodeAddr.h"

inline const NodeAddr Me(3);
inline const NodeAddr Other(5);

#endif  // QX_FS_ALLOC_TESTS_ALLOCTESTNODES_H
