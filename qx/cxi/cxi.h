// Services of the portability layer (cxihost) that the module `brix` calls,
// and the two entry tables the module fills at load.  Everything here has C
// linkage: the module is a shared object resolved against the host program.
#ifndef QX_CXI_CXI_H
#define QX_CXI_CXI_H

#include <stddef.h>
#include <stdint.h>

#define KOVA_OPS_COUNT 63
#define SS_IOCTL_SLOTS 124

#include "qx/cxi/ssBlock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*cxiFunc_t)(void);
typedef int (*ssIoctlEntry_t)(unsigned int cmd, unsigned long arg);
typedef int (*ssDirectEntry_t)(unsigned long arg);
typedef int (*kovaConfigEntry_t)(int cmd);
typedef int (*kovaCleanupEntry_t)(void);

// Tables owned by the layer, filled by the module.
extern cxiFunc_t kova_ops[KOVA_OPS_COUNT];
extern cxiFunc_t ss_ioctl_op[SS_IOCTL_SLOTS];

// The module object handed to cxiExportModuleStruct: what the layer may look
// at for status and crash analysis.
typedef struct cxiModule_t {
  const char *name;
  const volatile int32_t *initStateP;  // brixInitState
  const void *symbolTableP;            // Symbol_table (DbgSyms)
  const char *buildDate;
  const char *buildTime;
} cxiModule_t;

// Module load protocol.
int kova_init(void);
void kova_clean(void);
void reset_kova_operations(void);
void cxiExportModuleStruct(void *modP);

// Kernel log and panic.
// Trace level per class, 54 signed bytes like the daemon's levels.
#define CXI_TRACE_CLASSES 54
extern signed char *TraceFlagsP;

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void cxiPanic(const char *msg) __attribute__((noreturn));

// The calling context (the process on whose behalf module code runs).
int cxiIsSuperUser(void);
int cxiGetPid(void);
int cxiGetThreadId(void);
int cxiIsKovaThread(void);
void cxiRegisterCleanup(void);
void cxiIncModuleCounter(int up);
void cxiSetErrno(int err);
int cxiGetErrno(void);

// Copies between the caller's memory and module memory: 0 or a host errno.
int cxiCopyIn(const void *userSrc, void *kernDst, unsigned long len);
int cxiCopyOut(const void *kernSrc, void *userDst, unsigned long len);
int cxiCopyInstr(const void *userSrc, void *kernDst, unsigned long len,
                 unsigned long *lenCopiedP);

// Pinned kernel memory below 4 GB.
void *cxiMallocPinned(unsigned long len);
void cxiFreePinned(void *p);

// Mount services and the dead-man timers.
int cxiInitVFS(int how);
void cxiInitDMS(void);
void cxiShutdownDMS(void);

// Control commands answered by the layer's own handlers.
int kxPoll(unsigned long w0, unsigned long w1, unsigned long w2);
int qxfattr(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3);
int qxfsattr(unsigned long w0, unsigned long w1);
int qxattr(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3);
int kxGetACL(unsigned long w0, unsigned long w1, unsigned long w2);
int kxPutACL(unsigned long w0, unsigned long w1, unsigned long w2);
int qxfstat(unsigned long w0, unsigned long w1);
int qxstat(unsigned long w0, unsigned long w1);
int kxMadvise(unsigned long w0, unsigned long w1, unsigned long w2);
int kxQuotactl(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3);
int kxGetShare(unsigned long w0, unsigned long w1, unsigned long w2);
int kxGetDelegation(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3);
int kxGetThreadID(unsigned long arg);
int kxUMount(unsigned long w0, unsigned long w1, unsigned long w2, unsigned long w3);

#ifdef __cplusplus
}
#endif

#endif
