// The memory-mapping service of the module: whether it runs (the daemon
// starts it with the pager pool, kxPager.h), and the count of mapped
// files.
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

// The service runs (the pager pool started) or not.
void mmSetSupported(bool on);

#endif
