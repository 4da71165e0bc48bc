// Test hooks of the module's requests to the daemon (`hook kreq ...` on
// the host's admin socket): they send the real requests on a kernel thread
// of the host, so that a test sees what the daemon's handlers answer.
// Built only into a test build.
#include "qx/kernext/kxRequestTestHooks.h"

#include <errno.h>

#include "qx/fs/OpenFile.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/pools/MemoryPool.h"

namespace {


long num(const char *s)
{
  long v = 0;
  bool neg = *s == '-';
  if (neg)
    s++;
  for (; *s >= '0' && *s <= '9'; s++)
    v = v * 10 + (*s - '0');
  return neg ? -v : v;
}

// Appends " label value" (the first without the space) to out.
void putField(char *out, int outLen, const char *label, long v)
{
  int n = static_cast<int>(__builtin_strlen(out));
  if (n > 0 && n < outLen - 1)
    out[n++] = ' ';
  for (; *label != '\0' && n < outLen - 1; label++)
    out[n++] = *label;
  if (n < outLen - 1)
    out[n++] = ' ';
  char digits[24];
  int d = 0;
  unsigned long m = v < 0 ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do
  {
    digits[d++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (v < 0 && n < outLen - 1)
    out[n++] = '-';
  while (d > 0 && n < outLen - 1)
    out[n++] = digits[--d];
  out[n < outLen ? n : outLen - 1] = '\0';
}

// kreq mount NAME OPTS|- PID ID RO [LEN]: with LEN the name is NAME's first
// letter repeated LEN times.
int mount(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 7 && argc != 8)
    return kxHookNoMatch;
  static char longName[kMountStringMax + 8];
  const char *name = argv[2];
  if (argc == 8)
  {
    long len = num(argv[7]);
    if (len < 0 || len > kMountStringMax + 4)
      return EINVAL;
    for (long i = 0; i < len; i++)
      longName[i] = argv[2][0];
    longName[len] = '\0';
    name = longName;
  }
  const char *opts = kxHookIs(argv[3], "-") ? nullptr : argv[3];
  Errno err = kPVXMount(MBMountBegin, name, opts, static_cast<int32_t>(num(argv[4])),
                        static_cast<uint32_t>(num(argv[5])), static_cast<uint32_t>(num(argv[6])), E_OK);
  putField(out, outLen, "rc", err);
  return 0;
}

// kreq unmount ID FORCE
int unmount(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 4)
    return kxHookNoMatch;
  Errno err = kPVXUnmount(nullptr, static_cast<uint32_t>(num(argv[2])), static_cast<uint32_t>(num(argv[3])));
  putField(out, outLen, "rc", err);
  return 0;
}

// kreq sync WAIT FSID
int syncReq(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 4)
    return kxHookNoMatch;
  Errno err = kPVXSyncFS(nullptr, static_cast<uint32_t>(num(argv[2])), static_cast<int32_t>(num(argv[3])));
  putField(out, outLen, "rc", err);
  return 0;
}

// kreq syncfull: takes every free sync record, then syncs; frees them.
int syncFull(int argc, const char *const *, char *out, int outLen)
{
  if (argc != 2)
    return kxHookNoMatch;
  const int kMax = 64;
  KernelMailbox *taken[kMax];
  int n = 0;
  while (n < kMax && KernelMailbox::getFree(nullptr, MBKernelSync, false, &taken[n], MBSync) == E_OK)
    n++;
  Errno err = kPVXSyncFS(nullptr, 1, -1);
  for (int i = 0; i < n; i++)
    taken[i]->kFree();
  putField(out, outLen, "taken", n);
  putField(out, outLen, "rc", err);
  return 0;
}

// kreq mtime: the modification-time refresh of a stand-in open file (a
// zeroed block of the segment with its mutex made and held, which the
// daemon's handler only names); the result and whether the mutex is held
// again afterwards.
int mtime(int argc, const char *const *, char *out, int outLen)
{
  if (argc != 2)
    return kxHookNoMatch;
  MemoryPool *poolP = kEphemeralPool();
  if (poolP == nullptr)
    return EINVAL;
  Errno err;
  auto *ofP = static_cast<OpenFile *>(poolP->shAlloc(sizeof(OpenFile), mdTemp, muGeneral, &err, "test OpenFile"));
  if (ofP == nullptr)
    return ENOMEM;
  __builtin_memset(static_cast<void *>(ofP), 0, sizeof(OpenFile));
  ofP->mutex.construct(1);
  err = ofP->mutex.kAcquire();
  if (err == E_OK)
  {
    err = kPVXUpdateMtime(nullptr, ofP);
    bool held = ofP->mutex.lockWord != 0;
    putField(out, outLen, "rc", err);
    putField(out, outLen, "held", held ? 1 : 0);
    if (held)
      ofP->mutex.release();
  }
  else
    putField(out, outLen, "acquire", err);
  ofP->mutex.destruct();
  poolP->shFree(ofP, muGeneral);
  return 0;
}

// kreq ireadx: the read of a file's changes between snapshots (110)
// naming no file system, which the daemon refuses before any look-up.
int ireadx(int argc, const char *const *, char *out, int outLen)
{
  if (argc != 2)
    return kxHookNoMatch;
  KernelRequest req(nullptr, 110);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBIReadXParms>();
    p->sgP = nullptr;
    err = req.sendWithReply(p->result);
  }
  putField(out, outLen, "rc", err);
  return 0;
}

// kreq diskaddr: the disk address of a block of no file (121), which the
// daemon refuses before any lookup.
int diskAddr(int argc, const char *const *, char *out, int outLen)
{
  if (argc != 2)
    return kxHookNoMatch;
  KernelRequest req(nullptr, 121);
  Errno err = req.err;
  if (err == E_OK)
  {
    auto *p = req.parms<MBRetrieveDiskAddrParms>();
    p->ofP = nullptr;
    p->blockNum = 0;
    p->unused = 0;
    err = req.sendWithReply(p->result);
  }
  putField(out, outLen, "rc", err);
  return 0;
}

// kreq cred NGROUPS: attaches a credential of that many groups to a
// record; where it went, its size and whether the copy is whole, and the
// segment buffers allocated and freed by the request.
int cred(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 3)
    return kxHookNoMatch;
  long ngroups = num(argv[2]);
  if (ngroups < 0 || ngroups > 64)
    return EINVAL;
  // A credential of 12 bytes and up to 64 groups.
  uint32_t words[3 + 64];
  auto *credP = reinterpret_cast<ext_cred_t *>(words);
  credP->uid = 10;
  credP->gid = 20;
  credP->ngroups = static_cast<uint16_t>(ngroups);
  credP->pad = 0;
  for (long i = 0; i < ngroups; i++)
    words[3 + i] = static_cast<uint32_t>(100 + i);
  MemoryPool *poolP = kEphemeralPool();
  if (poolP == nullptr)
    return EINVAL;
  long allocs0 = poolP->nAllocs, frees0 = poolP->nFrees;
  Errno err;
  {
    KernelRequest req(nullptr, 12);
    err = req.err;
    if (err == E_OK)
    {
      auto *p = req.parms<MBOpenFileParms>();
      err = req.attachCred(p->credArea, p->credP, credP);
      if (err == E_OK)
      {
        const ext_cred_t *copyP = p->credP.get();
        int bytes = 12 + 4 * static_cast<int>(ngroups);
        putField(out, outLen, "inline", copyP == &p->credArea ? 1 : 0);
        putField(out, outLen, "same", __builtin_memcmp(copyP, credP, static_cast<unsigned long>(bytes)) == 0 ? 1 : 0);
        putField(out, outLen, "allocs", poolP->nAllocs - allocs0);
      }
    }
  }
  putField(out, outLen, "frees", poolP->nFrees - frees0);
  putField(out, outLen, "rc", err);
  return 0;
}

}  // namespace

int kxRequestTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc < 2 || !kxHookIs(argv[0], "kreq"))
    return kxHookNoMatch;
  if (kxHookIs(argv[1], "mount"))
    return mount(argc, argv, out, outLen);
  if (kxHookIs(argv[1], "unmount"))
    return unmount(argc, argv, out, outLen);
  if (kxHookIs(argv[1], "sync"))
    return syncReq(argc, argv, out, outLen);
  if (kxHookIs(argv[1], "syncfull"))
    return syncFull(argc, argv, out, outLen);
  if (kxHookIs(argv[1], "ireadx"))
    return ireadx(argc, argv, out, outLen);
  if (kxHookIs(argv[1], "diskaddr"))
    return diskAddr(argc, argv, out, outLen);
  if (kxHookIs(argv[1], "mtime"))
    return mtime(argc, argv, out, outLen);
  if (kxHookIs(argv[1], "cred"))
    return cred(argc, argv, out, outLen);
  return kxHookNoMatch;
}
