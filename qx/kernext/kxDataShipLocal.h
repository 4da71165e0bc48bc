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
class kovaNode_t;
struct BRIXVInfo;
struct ext_cred_t;

// The file's agent instance on this node, held (holdInst), when this node
// is one of its run's agents; null otherwise (also when it is closing).
// The caller gives it back with releaseInst.
OpenInstance *dsHoldLocalAgent(OpenFile *ofP);

// Whether the held agent agentP serves the pieces of client instance oiP
// here: still the file's agent, of the run the instance ships in.  A
// piece of another run goes to the daemon's agent, which refuses it.
bool dsAgentServesHere(const OpenFile *ofP, const OpenInstance *oiP, const OpenInstance *agentP);

// The buffer of a piece done here, still locked (ro for a read, xw for a
// write) for the piece's end-of-block steps (its prefetches); empty while
// bdP is null.
struct DSLocalBuffer
{
  BufferDesc *bdP = nullptr;
  cxiIOBufferAttachment_t att{};  // a read's
  bool written = false;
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

// What a local write needs of its call besides the piece.
struct DSLocalWriteCall
{
  BRIXVInfo *vinfoP = nullptr;  // the client's open: its instance is marked written
  kovaNode_t *nodeP = nullptr;  // refreshed when the size changes
  const ext_cred_t *credP = nullptr;  // the caller's quota flags for allocations
  int rwflag = 0;  // the call's open flags (0x400 append)
  bool appendPending = false;  // the first piece of an append: it places the whole append
  uint32_t appendLen = 0;  // the bytes of the whole append
};

// Whether a write piece of the request at its offset may be done here: no
// snapshot copy of the file's data is due (the daemon's agent does the
// copy-on-write) and an append's first piece has the run's only slot, so
// that wherever the end of the file is, this node serves it.
bool dsLocalWriteFits(KernelOperation *kopP, const OpenFile *ofP, const DSLocalWriteCall &c);

// len bytes of the request (inside one block of a partition this node
// serves) written through agentP into the file, the request moved on by
// the bytes written (*movedP).  The inode lock is raised to wo, wf for a
// piece reaching the file's last block, wa for an append or a piece
// growing a fragment, which is made a whole block first; 11 when the
// raise had to give the lock up first (the new mode held, nothing moved).
// An append's first piece takes the end of the file as its offset
// (*appendOffsetP) and raises the size over the whole append at once.
// The block is locked xw in the byte-range lock while it is written; on 0
// with bytes moved its buffer stays locked in *bufP.  27 (and the signal
// 25) at the largest file size.  *diagP: the step that failed.
[[nodiscard]] Errno dsLocalWrite(KernelOperation *kopP, OpenFile *ofP, OpenInstance *oiP, OpenInstance *agentP,
                                 cxiUio_t *uioP, const FileUID &fileId, int *lockModeP, int32_t len,
                                 const DSLocalWriteCall &c, int32_t *movedP, int64_t *appendOffsetP,
                                 DSLocalBuffer *bufP, int *diagP);

#endif
