// The fsync of one file of the active file system: every other node that
// may hold dirty state of the file asked to write it back (for a
// whole-file fsync without options, while this node does not hold the
// file's token in xw), then the file's own flush here.
#ifndef QX_FS_SYNCFILE_H
#define QX_FS_SYNCFILE_H

#include "qx/classes/basic/Errno.h"
#include "qx/tm/Conflict.h"

class OpenFile;
class OpenInstance;
class StripeGroup;
struct QxcReply;

// The kernel's options: 0 for fsync (of the file or a range),
// FLUSH_INODE_ONLY with an empty range for the network file server's
// sync, FLUSH_SKIP_INODE_IF_SYNCHED for synchronous writes.  A file that
// no longer exists gives 0; a lock error comes back without any flush;
// when the other nodes' flush fails, the local one is skipped and that
// error returned.  A durable sync fails with E_IO too when writes of the
// file a failed flush lost are found (they were made before it began,
// their disk taken down since): once to each open instance attached
// before they were found (oiP, the caller's open; null: none, and the
// loss is reported only to the sync that finds it).
[[nodiscard]] Errno PVXSyncFile(StripeGroup *sgP, int inodeNum, int options, const ByteRange &range,
                                OpenInstance *oiP = nullptr);
// PVXSyncFile's work on a file whose inode lock the caller holds in ro.
[[nodiscard]] Errno syncLockedFile(OpenFile *ofP, int options, const ByteRange &range, OpenInstance *oiP = nullptr);
// Whether the fsync asks the other nodes first.
bool syncFileAsksOthers(int options, const ByteRange &range, int effTokenMode);
// The result of a sync request sent to n nodes with the given failure
// count: the first error a reply of a node that did not fail carries, or
// 5 when none carries one and not every failure was a node's (0 then).
[[nodiscard]] Errno syncRepliesError(int failures, int n, const QxcReply *repliesP);

#endif
