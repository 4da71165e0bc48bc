// Kernel shared memory: the segment window at 0xC0000000, one sparse memfd
// that the daemon and tools map at 0x90000000 with the descriptor handed to
// them in the replies of the allocate and attach commands.
#ifndef QX_CXI_SHAREDMEM_H
#define QX_CXI_SHAREDMEM_H

#include <stddef.h>
#include <stdint.h>

namespace cxi {

constexpr uintptr_t kSegmentBase = 0xC0000000u;
constexpr size_t kSegmentSize = 0x10000000u;  // up to 0xCFFFFFFF

// Creates and maps the window; `kernelRangeMB` is the range reported to
// the module (normally the window's 256 MB).
bool sharedMemInit(unsigned kernelRangeMB);
size_t sharedBytesInUse();
int sharedPieces();

// Command 29: a page-pool chunk of `len` bytes at `addr`; 0 or a host errno.
int mapPrivateChunk(uint64_t addr, uint64_t len, uint32_t *gotP);
// Whether [addr, addr + len) lies inside one mapped page-pool chunk.
bool chunkRangeMapped(uint64_t addr, uint64_t len);
// Whether [addr, addr + len) lies inside a range the module pinned for a
// direct transfer (cxiKibdPin from a kernel thread).
bool kernelPinCovers(uint64_t addr, uint64_t len);

}  // namespace cxi

#endif
