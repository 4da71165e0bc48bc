// kxtool: makes kernel calls and writes trace records inside a node, for
// the whole-system tests.  Operations run in order in one process:
//
//   open | close                        kxOpenKova / kxCloseKova
//   call NAME ARGS...                   one kernel call (table below)
//   checkbuildtime DATE TIME            kxCheckBuildTime
//   ktrace TEXT                         ktrace("%s", TEXT)
//   tracedev                            open the trace device
//   strace-mixed HOOK A STR B           _STrace(HOOK, 2, 1, A, STR, B)
//   strace-words HOOK N                 _STrace(HOOK, N, 250, 1, 2, .., N)
//   strace-long HOOK LEN                _STrace(HOOK, 5, 2, 1, 2, LEN x 's', 3, 4, 5)
//   strace-double HOOK A D              _STrace(HOOK, 1, 251, A, D)
//   xtrace HOOK TEXT | xtrace-long HOOK LEN
//   tracecmd TEXT                       traceCommand(TEXT)
//   point CLASS LEVEL HOOK              a trace point whose argument counts
//                                       its evaluations
//   mkseg                               create and register a segment as the
//                                       daemon does, through the window
//   attachseg                           attach as a tool does; print the
//                                       segment's first two words
//
// Each call prints "NAME result=R errno=E".
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/tests/testSegment.h"
#include "qx/tasking/traceCommand.h"

namespace {

using Args = std::vector<unsigned long>;

const std::map<std::string, std::pair<int, std::function<int(const Args &)>>> calls = {
  {"kxRegisterBRIXDaemon", {1, [](const Args &a) { return kxRegisterBRIXDaemon(static_cast<int>(a[0])); }}},
  {"kxEnableIO", {1, [](const Args &a) { return kxEnableIO(static_cast<int>(a[0])); }}},
  {"kxGetMapCount", {0, [](const Args &) { return kxGetMapCount(); }}},
  {"kxAcquireMutex", {2, [](const Args &a) { return kxAcquireMutex(static_cast<kxKernAddr_t>(a[0]), a[1]); }}},
  {"kxRegisterObjType", {4, [](const Args &a) {
     return kxRegisterObjType(static_cast<int>(a[0]), static_cast<int>(a[1]), a[2], a[3]);
   }}},
  {"kxStartIO", {3, [](const Args &a) {
     return kxStartIO(static_cast<kxKernAddr_t>(a[0]), static_cast<uint32_t>(a[1]),
                      static_cast<uint32_t>(a[2]));
   }}},
  {"kxStopDMS", {1, [](const Args &a) { return kxStopDMS(static_cast<int>(a[0])); }}},
  {"kxSetTraceLevel", {2, [](const Args &a) {
     return kxSetTraceLevel(static_cast<int>(a[0]), static_cast<int>(a[1]));
   }}},
  {"kxVFSStatCtl", {3, [](const Args &a) {
     return kxVFSStatCtl(static_cast<int>(a[0]), reinterpret_cast<void *>(a[1]), static_cast<int>(a[2]));
   }}},
  {"kxNoOp", {2, [](const Args &a) { return kxNoOp(static_cast<int>(a[0]), static_cast<int>(a[1])); }}},
  {"kxSetMaxspin", {1, [](const Args &a) { return kxSetMaxspin(static_cast<int>(a[0])); }}},
};

void attachSegment()
{
  int rc = initPtrSwizzling(0);
  cxiMemoryMapping_t m = {0, 0, 0, -1, 0};
  if (rc == 0)
    rc = kxAttachSharedMemory(&m, 1);
  if (rc != 0)
  {
    printf("attachseg result=%d\n", rc);
    return;
  }
  auto *seg = reinterpret_cast<const SharedSeg *>(static_cast<uintptr_t>(m.vaddr));
  printf("attachseg vaddr=0x%x magic=0x%x version=%u\n", m.vaddr, seg->magic, seg->version);
  printf("detach=%d\n", kxDetachSharedMemory(&m, 1));
}

unsigned long num(const char *s)
{
  return strtoul(s, nullptr, 0);
}

void print(const char *name, int rc)
{
  printf("%s result=%d errno=%d\n", name, rc, rc == -1 ? errno : 0);
  fflush(stdout);
}

int evaluated = 0;
unsigned countEval()
{
  return static_cast<unsigned>(++evaluated);
}

bool need(int i, int n, int argc)
{
  if (i + n > argc)
  {
    fprintf(stderr, "kxtool: missing arguments\n");
    exit(2);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv)
{
  for (int i = 1; i < argc;)
  {
    std::string op = argv[i++];
    if (op == "open")
      printf("open=%d\n", kxOpenKova() >= 0 ? 1 : 0);
    else if (op == "close")
      kxCloseKova();
    else if (op == "call" && need(i, 1, argc))
    {
      auto it = calls.find(argv[i]);
      if (it == calls.end())
      {
        fprintf(stderr, "kxtool: unknown call %s\n", argv[i]);
        return 2;
      }
      const char *name = argv[i++];
      int arity = it->second.first;
      need(i, arity, argc);
      Args a;
      for (int k = 0; k < arity; k++)
        a.push_back(num(argv[i++]));
      errno = 0;
      print(name, it->second.second(a));
    }
    else if (op == "checkbuildtime" && need(i, 2, argc))
    {
      errno = 0;
      print("kxCheckBuildTime", kxCheckBuildTime(argv[i], argv[i + 1]));
      i += 2;
    }
    else if (op == "ktrace" && need(i, 1, argc))
    {
      errno = 0;
      int rc = ktrace("%s", argv[i++]);
      printf("\n");
      print("ktrace", rc);
    }
    else if (op == "mkseg")
      makeTestSegment(42);
    else if (op == "attachseg")
      attachSegment();
    else if (op == "tracedev")
      printf("tracedev=%d\n", TraceDevOpen() >= 0 ? 1 : 0);
    else if (op == "strace-mixed" && need(i, 4, argc))
    {
      _STrace(num(argv[i]), 2, 1, static_cast<unsigned>(num(argv[i + 1])), argv[i + 2],
              static_cast<unsigned>(num(argv[i + 3])));
      i += 4;
    }
    else if (op == "strace-words" && need(i, 2, argc))
    {
      // Always 21 words given; the writer reads N of them.
      _STrace(num(argv[i]), static_cast<int>(num(argv[i + 1])), 250, 1u, 2u, 3u, 4u, 5u, 6u, 7u,
              8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u);
      i += 2;
    }
    else if (op == "strace-long" && need(i, 2, argc))
    {
      std::string s(num(argv[i + 1]), 's');
      _STrace(num(argv[i]), 5, 2, 1u, 2u, s.c_str(), 3u, 4u, 5u);
      i += 2;
    }
    else if (op == "strace-double" && need(i, 3, argc))
    {
      _STrace(num(argv[i]), 1, 251, static_cast<unsigned>(num(argv[i + 1])), strtod(argv[i + 2], nullptr));
      i += 3;
    }
    else if (op == "xtrace" && need(i, 2, argc))
    {
      _XTrace(num(argv[i]), "%s", argv[i + 1]);
      i += 2;
    }
    else if (op == "xtrace-long" && need(i, 2, argc))
    {
      std::string s(num(argv[i + 1]), 'x');
      _XTrace(num(argv[i]), "%s", s.c_str());
      i += 2;
    }
    else if (op == "tracecmd" && need(i, 1, argc))
    {
      int rc = traceCommand(argv[i++]);
      fflush(stderr);
      printf("tracecmd=%d\n", rc);
    }
    else if (op == "point" && need(i, 3, argc))
    {
      int cls = static_cast<int>(num(argv[i]));
      int level = static_cast<int>(num(argv[i + 1]));
      TRACE_S(cls, level, num(argv[i + 2]), 1, 250, countEval());
      printf("evaluated=%d\n", evaluated);
      i += 3;
    }
    else
    {
      fprintf(stderr, "kxtool: bad operation %s\n", op.c_str());
      return 2;
    }
    fflush(stdout);
  }
  return 0;
}
