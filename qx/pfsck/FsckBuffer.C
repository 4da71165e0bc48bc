// The check's page-pool buffers (FsckBuffer.h).
#include "qx/pfsck/FsckBuffer.h"

#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"

namespace {

// Two rounds of the search with the pool's wait between them: buffers
// just given back are free again by the second.
const int SearchPasses = 6;

}  // namespace

Buffer *newFsckBuffer(int bytes, uint32_t type)
{
  return bytes > 0 ? newBuffer(bytes, type, 0, nullptr, 0, SearchPasses) : nullptr;
}
