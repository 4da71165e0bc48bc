// STAND-IN for the remove that a node sends whole to a file's metanode on
// another node until the metanode message service carries it:
// `mnMsgRemoveFile` answers "not supported".  On one node it is never
// reached (every file's metanode is this node).
#ifndef QX_FS_REMOVEFORWARDSTANDIN_H
#define QX_FS_REMOVEFORWARDSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class StripeGroup;
struct FileUID;

// Removes `name` of `dir` (the target file `target`) on the metanode at
// `mnode`; *removedInoP the inode the metanode removed.
[[nodiscard]] Errno mnMsgRemoveFile(StripeGroup *sgP, NodeAddr mnode, const FileUID &dir, const FileUID &target,
                                    uint32_t smbLockMode, uint32_t removeFlags, const char *name,
                                    int32_t *removedInoP);

#endif
