// The module's local transfer of a data-shipping run: a piece of a
// partition this node serves is done by the module itself through this
// node's agent instance (its buffers, its prefetch window), with no
// message to the daemon unless the block has to be fetched.
#ifndef QX_KERNEXT_KXDATASHIPLOCAL_H
#define QX_KERNEXT_KXDATASHIPLOCAL_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/fs/FileUID.h"
#include "qx/kernext/linux/cxiUXfer.h"

class BufferDesc;
class KernelOperation;
class OpenFile;
class OpenInstance;

// The file's agent instance on this node, held (holdInst), when this node
// is one of its run's agents; null otherwise (also when it is closing).
// The caller gives it back with releaseInst.
OpenInstance *dsHoldLocalAgent(OpenFile *ofP);

// Whether the held agent agentP serves the pieces of client instance oiP
// here: still the file's agent, of the run the instance ships in.  A
// piece of another run goes to the daemon's agent, which refuses it.
bool dsAgentServesHere(const OpenFile *ofP, const OpenInstance *oiP, const OpenInstance *agentP);

// The buffer of a piece read here, still locked in ro for the piece's
// end-of-block steps (its prefetches); empty while bdP is null.
struct DSLocalBuffer
{
  BufferDesc *bdP = nullptr;
  cxiIOBufferAttachment_t att{};
};
// Detaches and unlocks it; nothing for an empty one.
void dsLocalRelease(DSLocalBuffer *bufP);

// len bytes at the request's offset (inside one block of a partition this
// node serves) read through agentP into the request, which moves on; a
// piece reaching the end of the file stops there (*movedP the bytes
// moved, 0 at or past it).  *lockModeP: the inode mode held, raised to ro,
// or rf for a piece of the file's last block; 11 when the raise had to
// give the lock up first (the new mode is held, nothing moved: the caller
// looks at the file again).  The block is locked ro in the byte-range
// lock while it is read; on 0 with bytes moved its buffer stays locked in
// *bufP for the caller to release.  *diagP: the step that failed
// (DSRdWrDiag).
[[nodiscard]] Errno dsLocalRead(KernelOperation *kopP, OpenFile *ofP, OpenInstance *oiP, OpenInstance *agentP,
                                cxiUio_t *uioP, const FileUID &fileId, int *lockModeP, int32_t len, int32_t *movedP,
                                DSLocalBuffer *bufP, int *diagP);

#endif
