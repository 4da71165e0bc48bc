// The count of one mount's FUSE workers: how many there are and how many
// are inside a request.  A worker that takes a request while every other
// one is inside a request starts one more (so that one is always reading:
// the kernel's interrupt of a parked request comes as a request of its
// own), up to a maximum.  Idle workers are kept up to a number: a lone
// caller's next request often comes before the worker that answered the
// last one has counted itself out, and a spare started then and ended at
// once made every such call start a thread.  The caller serialises all
// calls (the mount's workers lock).
#ifndef QX_CXI_FUSEWORKERS_H
#define QX_CXI_FUSEWORKERS_H

namespace cxi {

class FuseWorkerCount
{
 public:
  // Workers a mount starts with.
  static constexpr int kBase = 2;
  // Workers a mount may have at once (operations parked at a quiesced
  // file system stay inside a request).
  static constexpr int kMax = 32;
  // Idle workers kept; more end as they finish.
  static constexpr int kIdleKept = 8;
  static_assert(kBase <= kIdleKept && kIdleKept <= kMax);

  // The workers about to be started.
  void starting(int n) { workers += n; }
  // A worker that was counted and did not start (or left for good).
  void gone() { workers--; }

  // A worker took a request; true when it is to start a spare, which is
  // counted already (gone() if it does not start).
  bool took()
  {
    busy++;
    if (busy < workers || workers >= kMax)
      return false;
    workers++;
    return true;
  }

  // A worker finished its request; true when it is to end (it is counted
  // gone already).  Never the last: the kept idle ones stay.
  bool finished()
  {
    busy--;
    if (workers - busy <= kIdleKept)
      return false;
    workers--;
    return true;
  }

  // A worker left its loop for good (the session ended); true for the
  // last one.
  bool left() { return --workers == 0; }

  int count() const { return workers; }
  int inside() const { return busy; }

 private:
  int workers = 0;
  int busy = 0;
};

}  // namespace cxi

#endif
