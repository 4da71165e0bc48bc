// segtool: the daemon's and the tools' side of the shared segment inside a
// node, for the whole-system tests.  Operations run in order in one
// process:
//
//   open                  kxOpenKova
//   cleanold              CleanOldSharedMemory (may end the process)
//   create NAME           InitMainProcess as the daemon's start-up calls it
//                         (the page pool's end set as the stack area would)
//   register              kxRegisterBRIXDaemon(own pid)
//   hold                  print "holding" and sleep until killed
//   attach                cxiMapShSeg, as a tool connects
//   unmap                 cxiUnmapShSeg
//   window                the conversion values
//   tokens                which 64 MB pieces from 0x30000000 are mapped
//   peek                  attach without any check; print magic, version
//                         and daemon pid words, detach
//   poke OFFSET VALUE     attach without any check; write a word, detach
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/startupStandIn.h"

namespace {

bool isMapped(uintptr_t addr)
{
  unsigned char v;
  return mincore(reinterpret_cast<void *>(addr), 4096, &v) == 0;
}

unsigned long num(const char *s)
{
  return strtoul(s, nullptr, 0);
}

// The segment's first piece through the window, without checking it.
uint32_t *rawAttach(cxiMemoryMapping_t *m)
{
  *m = {0, 0, 0, -1, 0};
  int rc = initPtrSwizzling(0);
  if (rc == 0)
    rc = kxAttachSharedMemory(m, 1);
  if (rc != 0)
  {
    printf("raw attach result=%d\n", rc);
    return nullptr;
  }
  return reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(m->vaddr));
}

void create(char *name)
{
  LinuxPoolUpperBoundary = reinterpret_cast<char *>(0x8FFFF000);
  char *ppStart = nullptr, *ppEnd = nullptr;
  InitMainProcess(name, &ppStart, &ppEnd);
  SharedSeg *seg = shSeg();
  printf("created base=%p magic=0x%x version=%u generation=0x%x pid=%d launch=%u "
         "pagepool=%p-%p entry1=0x%x\n",
         static_cast<void *>(SharedSegmentBase), seg->magic, seg->version, seg->daemonGeneration,
         seg->daemonPid, launchTime.tv_sec, static_cast<void *>(ppStart),
         static_cast<void *>(ppEnd), seg->memMapping[1].vaddr);
}

}  // namespace

int main(int argc, char **argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc;)
  {
    std::string op = argv[i++];
    if (op == "open")
      printf("open=%d\n", kxOpenKova() >= 0 ? 1 : 0);
    else if (op == "cleanold")
    {
      CleanOldSharedMemory();
      printf("cleanold done\n");
    }
    else if (op == "create" && i < argc)
      create(argv[i++]);
    else if (op == "register")
      printf("register result=%d\n", kxRegisterBRIXDaemon(getpid()));
    else if (op == "hold")
    {
      printf("holding\n");
      fflush(stdout);
      for (;;)
        pause();
    }
    else if (op == "attach")
    {
      int rc = cxiMapShSeg();
      printf("attach result=%d mapped=%d", rc, isMapped(kxWindowBase) ? 1 : 0);
      if (rc == 0)
        printf(" magic=0x%x version=%u generation=0x%x pid=%d", shSeg()->magic, shSeg()->version,
               shSeg()->daemonGeneration, shSeg()->daemonPid);
      printf("\n");
    }
    else if (op == "unmap")
    {
      int rc = cxiUnmapShSeg();
      printf("unmap result=%d mapped=%d\n", rc, isMapped(kxWindowBase) ? 1 : 0);
    }
    else if (op == "window")
      printf("window kbase=0x%x size=0x%x kmax=0x%x ubase=0x%x umax=0x%x offset=0x%x\n",
             SharedSegmentKernelBase, SharedSegmentSwizzledSize, SharedSegmentKernelMax,
             SharedSegmentSwizzledBase, SharedSegmentSwizzledMax, SharedSegmentOffset);
    else if (op == "tokens")
    {
      printf("tokens");
      for (uintptr_t a = TOKEN_MEM_BASE; a <= TOKEN_MEM_BASE + 4 * uintptr_t(TOKEN_MEM_PIECE);
           a += TOKEN_MEM_PIECE)
        printf(" 0x%lx:%d", static_cast<unsigned long>(a), isMapped(a) ? 1 : 0);
      printf("\n");
    }
    else if (op == "peek")
    {
      cxiMemoryMapping_t m;
      if (const uint32_t *w = rawAttach(&m))
      {
        printf("peek magic=0x%x version=%u pid=%d\n", w[0], w[1],
               static_cast<int32_t>(w[offsetof(SharedSeg, daemonPid) / 4]));
        kxDetachSharedMemory(&m, 1);
      }
    }
    else if (op == "poke" && i + 1 < argc)
    {
      unsigned long off = num(argv[i]), value = num(argv[i + 1]);
      i += 2;
      cxiMemoryMapping_t m;
      if (uint32_t *w = rawAttach(&m))
      {
        w[off / 4] = static_cast<uint32_t>(value);
        kxDetachSharedMemory(&m, 1);
        printf("poke done\n");
      }
    }
    else
    {
      fprintf(stderr, "segtool: bad operation %s\n", op.c_str());
      return 2;
    }
  }
  return 0;
}
