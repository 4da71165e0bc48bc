// The workers of a mount's FUSE session: the loop that reads and serves
// its requests.
#include "qx/cxi/FuseWorkers.h"

#include <linux/fuse.h>
#include <stdlib.h>

#include <memory>
#include <mutex>

#include "qx/cxi/Context.h"
#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FuseOps.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/Memory.h"

namespace cxi {

namespace {

struct WorkerStart
{
  std::shared_ptr<HostMount> m;
};

void *workerMain(void *p);

// A worker's receive buffer, in the pinned arena: the data of a write
// follows the 80 bytes of the request and write headers, and the buffer
// starts that far before a page boundary, so that the data lies
// page-aligned where the module's direct transfers can take it to the
// disks as it is.  Null (libfuse's own buffer) when the arena is full.
class ReceiveBuffer
{
 public:
  static constexpr size_t kHeaders = sizeof(struct fuse_in_header) + sizeof(struct fuse_write_in);
  static_assert(kHeaders == 80);
  // libfuse reads a request of up to 256 pages of data and one page of
  // headers.
  static constexpr size_t kBytes = (256 + 1) * 4096 + 4096;

  ReceiveBuffer() : base_(static_cast<char *>(cxi::pinnedAlloc(kBytes + 4096)))
  {
    if (base_ != nullptr)
    {
      const uintptr_t data = (reinterpret_cast<uintptr_t>(base_) + kHeaders + 4095) & ~uintptr_t{4095};
      mem_ = reinterpret_cast<char *>(data - kHeaders);
    }
  }
  ~ReceiveBuffer() { cxi::pinnedFree(base_); }
  ReceiveBuffer(const ReceiveBuffer &) = delete;
  ReceiveBuffer &operator=(const ReceiveBuffer &) = delete;
  void *mem() const { return mem_; }

 private:
  char *base_;
  char *mem_ = nullptr;
};

}  // namespace

bool startWorker(const std::shared_ptr<HostMount> &m)
{
  auto *ws = new WorkerStart{m};
  if (startLowThread(workerMain, ws))
    return true;
  delete ws;
  return false;
}

namespace {

void *workerMain(void *p)
{
  std::unique_ptr<WorkerStart> ws(static_cast<WorkerStart *>(p));
  std::shared_ptr<HostMount> m = ws->m;
  RequestScope::workerTid = allocThreadId();
  struct fuse_buf buf = {};
  ReceiveBuffer recv;
  buf.mem = recv.mem();
  bool retired = false;
  for (;;)
  {
    int r = fuse_session_receive_buf(m->se, &buf);
    if (r == -EINTR)
      continue;
    // 0: the file system was unmounted (or the session ended).
    if (r <= 0 || fuse_session_exited(m->se))
      break;
    bool spare;
    {
      std::lock_guard<std::mutex> g(m->workersLock);
      spare = m->workerCount.took();
    }
    // This worker is counted still, so the count cannot reach 0 here.
    if (spare && !startWorker(m))
    {
      std::lock_guard<std::mutex> g(m->workersLock);
      m->workerCount.gone();
    }
    servedWriteFlags = writeFlagsOf(buf);
    servedReadFlags = readFlagsOf(buf);
    servedKillsSetIds = killsSetIdsOf(buf);
    fuse_session_process_buf(m->se, &buf);
    servedWriteFlags = 0;
    servedReadFlags = 0;
    servedKillsSetIds = false;
    {
      std::lock_guard<std::mutex> g(m->workersLock);
      // Uncounted at once when it ends, so that those finishing beside it
      // count it gone and the kept ones stay.
      retired = m->workerCount.finished();
    }
    if (retired || fuse_session_exited(m->se))
      break;
  }
  if (buf.mem != recv.mem())
    free(buf.mem);
  freeThreadId(RequestScope::workerTid);
  bool last = false;
  if (!retired)
  {
    std::lock_guard<std::mutex> g(m->workersLock);
    last = m->workerCount.left();
  }
  if (last)
  {
    KernelContextScope kctx;
    endMount(m);
  }
  return nullptr;
}

}  // namespace

}  // namespace cxi
