// A test program's heap whose allocations without exceptions can be made
// to fail: the program that links FailingHeap.C has its operator new and
// delete replaced by ones over malloc and free, so that the failure path
// of code that allocates with `new (std::nothrow)` (a null result, then
// an error code) can be driven.  The throwing forms never fail on
// purpose.
#ifndef QX_CLASSES_BASIC_TESTS_FAILINGHEAP_H
#define QX_CLASSES_BASIC_TESTS_FAILINGHEAP_H

// The calling thread's allocations without exceptions fail once n more
// have succeeded (-1: never); other threads' are not touched.
void failHeapAfter(int n);

// The heap fails after n allocations of this thread while it lives.
class HeapFailGuard
{
 public:
  explicit HeapFailGuard(int n) { failHeapAfter(n); }
  ~HeapFailGuard() { failHeapAfter(-1); }
  HeapFailGuard(const HeapFailGuard &) = delete;
  HeapFailGuard &operator=(const HeapFailGuard &) = delete;
};

#endif
