// The kernel's sleep state of the shared mutexes and condition variables:
// per bucket a blocking mutex, the disabled flag and the bucket's event
// words.  The module keeps it in the layer's wait area, which the daemon
// maps at the same address, so that daemon threads sleep and wake on these
// words themselves and the kernel's slow paths find them there.  Layout
// shared by the module and the daemon.
#ifndef QX_TASKING_SYNCHWAITSTATE_H
#define QX_TASKING_SYNCHWAITSTATE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/cxi/cxi.h"

constexpr int kSynchBuckets = 64;
constexpr int kSynchEntriesPerBlock = 63;
constexpr uint32_t kSynchBlockMagic = 0x6620F30B;
constexpr uint32_t kSynchBlockMagicDead = 0x66F7DEAD;
// Wake code of a sleeper whose daemon is gone: 4096 + 307.
constexpr int kSynchWakeDaemonDeath = 4096 + 307;

#ifdef KOVA_KERNEL
// While set, the module's sleep state hands out no event words, so that
// every sleeper shares the overflow word (the module's tests set it).
void kSynchFailEventAllocs(bool fail);
#endif

struct KernelSynchState
{
  cxiBlockingMutex_t lock;
  int32_t kssDisabled;  // nonzero while no daemon serves
  uint32_t blocks;      // SynchEventWordBlock list
  uint32_t freeList;    // free SynchEventEntry list
};
static_assert(sizeof(KernelSynchState) == 56);
static_assert(offsetof(KernelSynchState, kssDisabled) == 44);

struct SynchEventEntry
{
  uint32_t data;  // the condition variable using the entry, or the free link
  cxiWaitEvent_t event;
};
static_assert(sizeof(SynchEventEntry) == 20);

struct SynchEventWordBlock
{
  uint32_t next;
  uint32_t magic;
  SynchEventEntry entries[kSynchEntriesPerBlock];
};
static_assert(sizeof(SynchEventWordBlock) == 1268);

// The root record of the wait area: where the module keeps its sleep
// state, valid while `magic` is set.
constexpr uint32_t kSynchWaitRootMagic = 0x4B535752;
struct SynchWaitRoot
{
  uint32_t magic;
  uint32_t buckets;   // KernelSynchState[kSynchBuckets]
  uint32_t overflow;  // SynchEventEntry shared by all when no block can be had
  uint32_t spare;
};
static_assert(sizeof(SynchWaitRoot) == 16);

#endif
