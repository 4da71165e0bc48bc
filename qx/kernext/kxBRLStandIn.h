// STAND-IN for the module's copy of the byte-range lock code
// (`BRL::brLock`, `BRL::brUnlock`) over the open file's `brl`.  The
// daemon's side is built (the daemon's own reads, writes and size
// changes lock their ranges); the module's is not, so its read and write
// paths ask openFileBRL and, finding none, lock no range; on one node
// each block is still read and written under its buffer's lock mode.
#ifndef QX_KERNEXT_KXBRLSTANDIN_H
#define QX_KERNEXT_KXBRLSTANDIN_H

class BRL;
class OpenFile;

// The file's byte-range lock state as the module's lock code reaches
// it: none while that code is not built (null).
BRL *openFileBRL(OpenFile *ofP);

#endif
