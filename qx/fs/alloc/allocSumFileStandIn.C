// STAND-IN: see allocSumFileStandIn.h.
#include "qx/fs/alloc/allocSumFileStandIn.h"

#include <errno.h>

namespace {

class AllocSumFileIOStandIn : public AllocSumFileIO
{
 public:
  Errno create(StripeGroup *, int, int, int32_t *inodeP) override
  {
    *inodeP = -1;
    return KovaErrno(ENOSYS);
  }
  Errno finishAllocation(StripeGroup *, int32_t) override { return KovaErrno(ENOSYS); }
  void discard(StripeGroup *, int32_t) override {}
  Errno open(StripeGroup *, int32_t, int, int, void **handleP) override
  {
    *handleP = nullptr;
    return KovaErrno(ENOSYS);
  }
  void close(void *) override {}
  Errno fileBlocks(void *, int64_t *, int *) override { return KovaErrno(ENOSYS); }
  Errno readBlock(void *, int, char *, int) override { return KovaErrno(ENOSYS); }
  Errno writeBlock(void *, int, const char *, int) override { return KovaErrno(ENOSYS); }
  Errno setTimes(void *) override { return KovaErrno(ENOSYS); }
  Errno markToBeDeleted(void *) override { return KovaErrno(ENOSYS); }
  void unlink(void *) override {}
};

}  // namespace

AllocSumFileIO *allocSumFileIO()
{
  static AllocSumFileIOStandIn standIn;
  return &standIn;
}
