// Test hooks of the module's write entries (see kxTestHooks.C): the write
// statistics and the VFS statistics items of the write path.  A test build
// only.
#include <errno.h>

#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/kxWrite.h"

// wr stats: "wc W fast F full F commits C fsyncs S vfs51 N vfs53 N ...
// vfs63 N" (the VFS items count only while the statistics are enabled).
// wr args OFFSET COUNT none|gone|version|index: slot 29 with what the
// layer never passes (see kxRdWrArgsHook).
int kxWriteTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc == 5 && __builtin_strcmp(argv[1], "args") == 0)
    return kxRdWrArgsHook(true, argv[2], argv[3], argv[4], out, outLen);
  if (argc != 2 || __builtin_strcmp(argv[1], "stats") != 0)
    return kxHookNoMatch;
  kxHookPut(out, outLen, "wc ", kWriteStats.wc);
  kxHookPut(out, outLen, " fast ", kWriteStats.fastWrites);
  kxHookPut(out, outLen, " full ", kWriteStats.fullWrites);
  kxHookPut(out, outLen, " commits ", kWriteStats.commitFlushes);
  kxHookPut(out, outLen, " fsyncs ", kWriteStats.fsyncCalls);
  kxHookPut(out, outLen, " wb ", kWriteStats.writebehind);
  static const char *const labels[] = {" vfs51 ", " vfs52 ", " vfs53 ", " vfs54 ", " vfs55 ", " vfs56 ", " vfs57 ",
                                       " vfs58 ", " vfs59 ", " vfs60 ", " vfs61 ", " vfs62 ", " vfs63 "};
  for (int i = 0; i < 13; i++)
    kxHookPut(out, outLen, labels[i], vfsStats.items[VFS_STAT_FAST_WRITE + i].count);
  return 0;
}
