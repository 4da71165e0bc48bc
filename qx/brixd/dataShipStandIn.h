// STAND-IN until shipped transfers exist: the data-shipping buffer queue
// that start-up creates in the shared segment, whose byte budget the
// module's shipped transfers would draw on.
#ifndef QX_BRIXD_DATASHIPSTANDIN_H
#define QX_BRIXD_DATASHIPSTANDIN_H

#include <stddef.h>
#include <stdint.h>

// The queue of data-shipping buffers (56 bytes in the segment's unpinned
// pool): words 6 and 7 are the buffer size and the current size; the rest
// (the queue and its mutex) stays zero here.
class dsBufferQ
{
 public:
  dsBufferQ() = default;
  static void *operator new(size_t size) noexcept;
  void setBufSize(int32_t size)
  {
    words[6] = size;
    words[7] = size;
  }
  int32_t bufSize() const { return words[6]; }

 private:
  int32_t words[14] = {};
};
static_assert(sizeof(dsBufferQ) == 56);

#endif
