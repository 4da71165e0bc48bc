#include "qx/tasking/linux/lowMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <unistd.h>
#include <ucontext.h>

#include "qx/classes/basic/logAssert.h"

char *stack_first = reinterpret_cast<char *>(StackAreaStart);
char *stack_current = reinterpret_cast<char *>(StackAreaStart);
char *const StackAreaEndP = reinterpret_cast<char *>(StackAreaEnd);

namespace {

// What a free leaves at the top of the heap before it gives memory back.
const int HEAP_TOP_KEPT = 8 << 20;

bool areaReserved = false;

struct LowStackCall
{
  int (*fn)(int, char **);
  int argc;
  char **argv;
  int rc;
  ucontext_t caller;
  ucontext_t callee;
};
LowStackCall lowCall;

void lowStackStart()
{
  lowCall.rc = lowCall.fn(lowCall.argc, lowCall.argv);
}

}  // namespace

bool saveStackStorage()
{
  if (areaReserved)
    return true;
  void *p = mmap(reinterpret_cast<void *>(StackAreaStart), StackAreaEnd - StackAreaStart,
                 PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                 -1, 0);
  if (p == MAP_FAILED)
    return false;
  if (p != reinterpret_cast<void *>(StackAreaStart))
  {
    munmap(p, StackAreaEnd - StackAreaStart);
    return false;
  }
  areaReserved = true;
  stack_first = stack_current = reinterpret_cast<char *>(StackAreaStart);
  return true;
}

char *get_next_stack_frame()
{
  if (stack_current + DaemonStackSize >= StackAreaEndP)
    return nullptr;
  stack_current += DaemonStackSize;
  return stack_current;
}

void protectStackGuard(char *top)
{
  int rc = mprotect(top - DaemonStackSize, StackGuardSize, PROT_NONE);
  LOGASSERT_RC(rc == 0, rc, 0);
}

void keepHeapLow()
{
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  // With every block on the heap, a free at its top would give the memory
  // back at once: a request's large buffers (a copyset of 4096 holders is
  // 229 KB) would then shrink and grow the heap, and fault its pages in
  // again, at every request.  The top keeps up to this much free.
  mallopt(M_TRIM_THRESHOLD, HEAP_TOP_KEPT);
}

void keepHeapStartFixed(char **argv)
{
  int pers = personality(0xffffffff);
  if (pers == -1 || (pers & ADDR_NO_RANDOMIZE) != 0)
    return;
  if (personality(static_cast<unsigned long>(pers) | ADDR_NO_RANDOMIZE) == -1)
    return;
  execv("/proc/self/exe", argv);
}

int runOnLowStack(int (*fn)(int, char **), int argc, char **argv)
{
  keepHeapLow();
  bool placed = saveStackStorage();
  LOGASSERT_TEXT(placed, "stack area placed at 0xA8000000");
  protectStackGuard(StackAreaEndP);
  lowCall.fn = fn;
  lowCall.argc = argc;
  lowCall.argv = argv;
  int rc = getcontext(&lowCall.callee);
  LOGASSERT_RC(rc == 0, rc, 0);
  lowCall.callee.uc_stack.ss_sp = StackAreaEndP - DaemonStackSize + StackGuardSize;
  lowCall.callee.uc_stack.ss_size = DaemonStackSize - StackGuardSize;
  lowCall.callee.uc_link = &lowCall.caller;
  makecontext(&lowCall.callee, lowStackStart, 0);
  rc = swapcontext(&lowCall.caller, &lowCall.callee);
  LOGASSERT_RC(rc == 0, rc, 0);
  return lowCall.rc;
}
