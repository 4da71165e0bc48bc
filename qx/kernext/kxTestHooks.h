// Test hooks of the module (see kxTestHooks.C); a test build only.
#ifndef QX_KERNEXT_KXTESTHOOKS_H
#define QX_KERNEXT_KXTESTHOOKS_H

// Runs the hook argv[0] names; its text in out.  EINVAL and the usage for
// an unknown hook or arguments that no entry of the name takes.
int kxTestHook(int argc, const char *const *argv, char *out, int outLen);

// What the hook files share: a test of two names being the same; a
// decimal, hex ("0x") or negative number; a number appended to out after
// its label; a holding time (milliseconds or "gN", until gate N opens)
// checked and held.  A hook answers kxHookNoMatch for arguments it does
// not take.
const int kxHookNoMatch = -1;
inline bool kxHookIs(const char *a, const char *b)
{
  return __builtin_strcmp(a, b) == 0;
}
long kxHookNum(const char *s);
void kxHookPut(char *out, int outLen, const char *label, unsigned long v, bool hex = false);
void kxHookPutSigned(char *out, int outLen, const char *label, long v);
bool kxHookValidHold(const char *arg);
void kxHookHoldFor(const char *arg);

// The mount hooks (kxMountTestHooks.C): `sg ...` and `mnt ...`.
int kxMountTestHook(int argc, const char *const *argv, char *out, int outLen);
// The lock-object cache's hooks (kxLockTestHooks.C): `lk ...`.
int kxLockTestHook(int argc, const char *const *argv, char *out, int outLen);
// The name-space entries' hooks (kxNsTestHooks.C): `ns ...`.
int kxNsTestHook(int argc, const char *const *argv, char *out, int outLen);
// The first mount with a root (null: none), and the node of inode ino of
// mount v with a reference when one was taken (*osNodePP not null; the
// root is the mount's): an Errno (kxReadTestHooks.C).
struct kovaVfsData_t;
class kovaNode_t;
kovaVfsData_t *kxHookFirstMount();
int kxHookNodeOfInode(kovaVfsData_t *v, long ino, kovaNode_t **nodePP, void **osNodePP);
// Appends a text to out.
void kxHookAppend(char *out, int outLen, const char *text);
// The first mount's node of the file numbered inoArg, when the kernel
// holds one: the find's result with a reference on the node (0), -1 with
// "no mount" said when there is no mount (kxTestHooks.C).
int kxHookFirstMountNode(const char *inoArg, kovaVfsData_t **vP, void **osNodePP, kovaNode_t **nodePP, char *out,
                         int outLen);
// The attribute entries' hooks (kxAttrTestHooks.C): `sa ...`.
int kxAttrTestHook(int argc, const char *const *argv, char *out, int outLen);
// The read entry's hooks (kxReadTestHooks.C): `rd ...`.
int kxReadTestHook(int argc, const char *const *argv, char *out, int outLen);
// The write entries' hooks (kxWriteTestHooks.C): `wr stats|args|data`.
int kxWriteTestHook(int argc, const char *const *argv, char *out, int outLen);
// Slot 28 (write false) or 29 on the root of the first mount with a
// request of COUNT bytes at OFFSET and a made-up record (kxReadTestHooks.C).
int kxRdWrArgsHook(bool write, const char *offsetArg, const char *countArg, const char *record, char *out,
                   int outLen);
// Where the page-pool buffer of a block of the open's file stands in the
// pool's queues: " queue Q front F" (kxReadTestHooks.C).
struct BRIXVInfo;
void kxHookBufferPlace(kovaVfsData_t *v, BRIXVInfo *vinfoP, long block, char *out, int outLen);
// The open and close hooks (kxOpenTestHooks.C): `open ...`.
int kxOpenTestHook(int argc, const char *const *argv, char *out, int outLen);
// The file-lock hooks (kxOpenTestHooks.C): `flock ...`.
int kxFileLockTestHook(int argc, const char *const *argv, char *out, int outLen);
// The share-mode hooks of a file server's calls (kxSmbTestHooks.C): `smb ...`.
int kxSmbTestHook(int argc, const char *const *argv, char *out, int outLen);
// The DMAPI identifiers' hooks (kxDmTestHooks.C): `dm ...`.
int kxDmTestHook(int argc, const char *const *argv, char *out, int outLen);
// The NFS hooks (kxNfsTestHooks.C): `nfs ...`, `nfscache`, `nfsiget ...`
// and `grace ...`.
int kxNfsTestHook(int argc, const char *const *argv, char *out, int outLen);
// The pager pool's and page I/O's hooks (kxPagerTestHooks.C): `pager ...`.
int kxPagerTestHook(int argc, const char *const *argv, char *out, int outLen);
// Where an asynchronous clump's pager waits, its buffers done and the
// file not yet given up, while `pager stall G` keeps gate G closed.
void kxPagerStallPoint();

#endif
