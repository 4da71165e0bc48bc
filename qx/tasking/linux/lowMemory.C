#include "qx/tasking/linux/lowMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <ucontext.h>

#include "qx/classes/basic/logAssert.h"

char *stack_first = reinterpret_cast<char *>(StackAreaStart);
char *stack_current = reinterpret_cast<char *>(StackAreaStart);
char *const StackAreaEndP = reinterpret_cast<char *>(StackAreaEnd);

namespace {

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
