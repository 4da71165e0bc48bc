// The memory-mapping service of the module: whether it runs (the daemon
// starts it with the pager pool, kxPager.h), the count of mapped files,
// and whether a file may be mapped on any node.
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

class KernelOperation;
struct FileUID;
// `mmIsFileMapped`, for the module's own callers: 1 when a process of this
// node (the open file's mapping word) or of another node may map the
// file, also when that cannot be told (the lock or the daemon's answer,
// request 96, failed); 0 when none does, at once when this node holds
// the file's inode token xw.  The file locked ro meanwhile.
int mmIsFileMapped(KernelOperation *kopP, const FileUID &fileId);

#endif
