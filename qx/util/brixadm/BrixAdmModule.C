// brixadm's commands on memory and on the module: dumpmem reads the
// tool's own mapping of the daemon's segment, vfsstats and debughook are
// answered by the module through the control device, which they open
// without mapping the segment.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <initializer_list>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/classes/basic/DumpMemory.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/util/brixadm/BrixAdm.h"

namespace {

// Whether [from, from + len) lies in one piece of the segment this tool
// has mapped (the first piece and the chunks of the window), and in one
// readable mapping of the process: nothing else is read.
bool inMappedSegment(unsigned long from, unsigned long len)
{
  const SharedSeg *segP = shSeg();
  if (segP == nullptr || len == 0 || from + len < from)
    return false;
  bool inPiece = false;
  auto within = [&](unsigned long start, unsigned long kBytes) {
    inPiece = inPiece || (kBytes > 0 && from >= start && from + len <= start + kBytes * 1024);
  };
  within(reinterpret_cast<uintptr_t>(SharedSegmentBase), segP->memMapping[0].kBytes);
  const int n = segP->segMemMapCnt < 0 ? 0 : segP->segMemMapCnt > SHSEG_SEG_MEM_MAPPINGS ? SHSEG_SEG_MEM_MAPPINGS
                                                                                         : segP->segMemMapCnt;
  for (int i = 0; i < n; i++)
    within(segP->segMemMapping[i].vaddr, segP->segMemMapping[i].kBytes);
  if (!inPiece)
    return false;
  FILE *f = fopen("/proc/self/maps", "re");
  if (f == nullptr)
    return false;
  bool readable = false;
  unsigned long lo = 0, hi = 0;
  char perms[8];
  char line[512];
  while (!readable && fgets(line, sizeof line, f) != nullptr)
    readable = sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && perms[0] == 'r' && from >= lo && from + len <= hi;
  fclose(f);
  return readable;
}

}  // namespace

bool parseDumpMemArgs(const char *args, unsigned long *addrP, int *lenP, int *widthP)
{
  char *end = nullptr;
  while (isspace(static_cast<unsigned char>(*args)))
    args++;
  if (!isxdigit(static_cast<unsigned char>(*args)))
    return false;
  const unsigned long addr = strtoul(args, &end, 16);
  if (*end != '\0' && !isspace(static_cast<unsigned char>(*end)))
    return false;
  long len = 256, width = 1;
  const char *p = end;
  char *e = nullptr;
  for (long *out : {&len, &width})
  {
    while (isspace(static_cast<unsigned char>(*p)))
      p++;
    if (*p == '\0')
      break;
    *out = strtol(p, &e, 10);
    if (e == p || (*e != '\0' && !isspace(static_cast<unsigned char>(*e))))
      return false;
    p = e;
  }
  while (isspace(static_cast<unsigned char>(*p)))
    p++;
  if (*p != '\0' || len <= 0 || len > 0x7FFFFFFF)
    return false;
  *addrP = addr;
  *lenP = static_cast<int>(len);
  *widthP = width == 1 || width == 2 || width == 4 || width == 8 ? static_cast<int>(width) : 15;
  return true;
}

void admDumpMem(const AdmContext &, const char *, const char *args)
{
  unsigned long addr = 0;
  int len = 0, width = 0;
  if (!parseDumpMemArgs(args, &addr, &len, &width))
  {
    printf("missing or invalid address/length arguments\n");
    return;
  }
  if (!inMappedSegment(addr, static_cast<unsigned long>(len)))
  {
    printf("invalid address 0x%lx: %d bytes there are not in the mapped shared segment\n", addr, len);
    return;
  }
  // The default output prints each line as it is.
  DumpMemory(nullptr, nullptr, reinterpret_cast<const void *>(addr), len, addr, width | DUMPMEM_ALIGN);
  fflush(stdout);
}

bool parseVfsStatsArgs(const char *args, int *flagsP, bool *allP, const char **badP, size_t *badLenP)
{
  int flags = 0;
  bool all = false;
  for (const char *p = args; *p != '\0';)
  {
    p += strspn(p, " \t\n");
    const size_t n = strcspn(p, " \t\n");
    if (n == 0)
      break;
    auto is = [&](const char *w) { return strlen(w) == n && strncmp(p, w, n) == 0; };
    if (is("enable"))
      flags |= 1;
    else if (is("disable"))
      flags |= 2;
    else if (is("reset"))
      flags |= 4;
    else if (is("show"))
      flags |= 8;
    else if (is("all"))
      all = true, flags |= 8;
    else
    {
      *badP = p;
      *badLenP = n;
      return false;
    }
    p += n;
  }
  *flagsP = flags == 0 ? 8 : flags;
  *allP = all;
  return true;
}

void admVfsStats(const AdmContext &ctx, const char *, const char *args)
{
  int flags = 0;
  bool all = false;
  const char *bad = nullptr;
  size_t badLen = 0;
  if (!parseVfsStatsArgs(args, &flags, &all, &bad, &badLen))
  {
    printf("unknown keyword \"%.*s\" for vfsstats command\n", static_cast<int>(badLen), bad);
    printf("valid keywords are: enable disable reset show\n");
    return;
  }
  if (kxOpenKova() < 0)
  {
    fprintf(stderr, "%s: the control device could not be opened: %s\n", ctx.progName, strerror(errno));
    return;
  }
  VfsStatRecord rec = {};
  const int rc = kxVFSStatCtl(flags, &rec, sizeof rec);
  HiResTime now;
  if (rc == 0 && (flags & 8) != 0 && kxGetTimeOfDay(&now) != 0)
  {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    now.tv_sec = static_cast<uint32_t>(t.tv_sec);
    now.tv_nsec = static_cast<uint32_t>(t.tv_nsec);
  }
  kxCloseKova();
  if (rc != 0)
  {
    printf("kxVFSStatCtl call returned error %d\n", rc);
    return;
  }
  if ((flags & 8) != 0)
    printVfsstats(rec, now.tv_sec, now.tv_nsec, all);
  fflush(stdout);
}

void admDebugHook(const AdmContext &ctx, const char *, const char *args)
{
  char *end = nullptr;
  const long v = strtol(args, &end, 10);
  if (end == args || *end != '\0' || v < 0 || v > 0x0FFFFFFF)
  {
    fprintf(stderr, "%s: debughook needs a number from 0 to %d, not \"%s\"\n", ctx.progName, 0x0FFFFFFF, args);
    return;
  }
  if (kxOpenKova() < 0)
  {
    fprintf(stderr, "%s: the control device could not be opened: %s\n", ctx.progName, strerror(errno));
    return;
  }
  const int rc = kxVFSStatCtl(static_cast<int>(v << 4), nullptr, 0);
  kxCloseKova();
  printf("kxDebugHook(%d) returns %d\n", static_cast<int>(v & 0x0FFFFFFF), rc);
}
