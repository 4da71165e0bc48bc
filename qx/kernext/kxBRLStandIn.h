// STAND-IN for the open file's byte-range lock state (`BRL`) and the
// module's copy of the byte-range lock code (`BRL::brLock`,
// `BRL::brUnlock`).  Open files keep no byte-range lock state yet, on the
// daemon's side neither (qx/lockmgr/BR/openFileBRTStandIn.h): a file
// without one holds no byte-range locks.  The read and write paths ask
// openFileBRL and, finding none, lock no range; on one node each block is
// still read and written under its buffer's lock mode.
#ifndef QX_KERNEXT_KXBRLSTANDIN_H
#define QX_KERNEXT_KXBRLSTANDIN_H

class BRL;
class OpenFile;

// The file's byte-range lock state: none yet (null).
BRL *openFileBRL(OpenFile *ofP);

#endif
