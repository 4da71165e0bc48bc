// Test hooks of the module's read entry (see kxTestHooks.C): slot 28
// called with what the layer never passes (negative offsets, records cut
// loose or of an old mount), on the first mount with a root, and the
// read statistics.  A test build only.
#include <errno.h>

#include "qx/kernext/BRV.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/kxTestHooks.h"

namespace {

bool is(const char *a, const char *b)
{
  return __builtin_strcmp(a, b) == 0;
}

kovaVfsData_t *firstMountWithRoot()
{
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
    if (v->gnRootP != nullptr)
      return v;
  return nullptr;
}

// rd args OFFSET COUNT RECORD: slot 28 on the root with a request of
// COUNT bytes at OFFSET and a record that is "none" (null), "gone" (cut
// loose from its instance), "version" (of an older mount) or "index" (a
// mount index out of range): "rc R resid N attr A" (A the post-operation
// attributes-not-valid word).
int argsHook(const char *offsetArg, const char *countArg, const char *record, char *out, int outLen)
{
  kovaVfsData_t *v = firstMountWithRoot();
  if (v == nullptr)
    return ENOENT;
  static char data[64];
  const long count = kxHookNum(countArg);
  if (count < -1 || count > static_cast<long>(sizeof data))
    return EINVAL;
  BRIXVInfo rec = {};
  rec.openMountIndex = 0;
  rec.openMountVersion = v->mountVersion[0];
  if (is(record, "gone"))
  {
    rec.disconnected = 1;
    rec.oiP = VINFO_OI_DISCONNECTED;
  }
  else if (is(record, "version"))
    rec.openMountVersion = v->mountVersion[0] - 1;
  else if (is(record, "index"))
    rec.openMountIndex = 32;
  else if (!is(record, "none"))
    return kxHookNoMatch;
  cxiIovec_t iov{data, sizeof data};
  cxiUio_t uio = {};
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_resid = static_cast<int32_t>(count);
  uio.uio_offset = kxHookNum(offsetArg);
  cxiVattr_t post = {};
  const int rc = kovaRead(v, nullptr, v->gnRootP, 1, &uio, is(record, "none") ? nullptr : &rec, nullptr, &post,
                          nullptr, 0, 0);
  kxHookPutSigned(out, outLen, "rc ", rc);
  kxHookPutSigned(out, outLen, " resid ", uio.uio_resid);
  kxHookPutSigned(out, outLen, " attr ", post.va_pad30);
  return 0;
}

}  // namespace

// rd args OFFSET COUNT none|gone|version|index; rd stats: the read
// statistics "rdc R r R br B c C bc B fast F full F".
int kxReadTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc == 5 && is(argv[1], "args"))
    return argsHook(argv[2], argv[3], argv[4], out, outLen);
  if (argc == 2 && is(argv[1], "stats"))
  {
    kxHookPut(out, outLen, "rdc ", kReadStats.rdc);
    kxHookPut(out, outLen, " r ", kReadStats.r);
    kxHookPut(out, outLen, " br ", kReadStats.br);
    kxHookPut(out, outLen, " c ", kReadStats.c);
    kxHookPut(out, outLen, " bc ", kReadStats.bc);
    kxHookPut(out, outLen, " fast ", kReadStats.fastReads);
    kxHookPut(out, outLen, " full ", kReadStats.fullReads);
    return 0;
  }
  return kxHookNoMatch;
}
