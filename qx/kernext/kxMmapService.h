// The memory-mapping service of the module: whether it runs (the daemon
// starts it with pager control command 0 and stops it with 1), and the
// count of mapped files.  Under FUSE the kernel keeps a mapping's pages
// itself and asks for them with reads and writes; no page request reaches
// the module's pager queue, so no pager process is started.
#ifndef QX_KERNEXT_KXMMAPSERVICE_H
#define QX_KERNEXT_KXMMAPSERVICE_H

#include <stdint.h>

// `mmIsRunning`: the service was started and not stopped.
bool mmIsRunning();
// `mmIncMappers` / `mmDecMappers`: a node got its mapping's open, or its
// mapping ended (never below 0).
void mmIncMappers();
void mmDecMappers();
// Files mapped now.
int32_t mmMappedFileCount();

// Pager control commands 0 (start: 16 when started) and 1 (stop); 0 for
// the others (2, the abort of queued work: none can be queued).
int mmServiceControl(long op);

#endif
