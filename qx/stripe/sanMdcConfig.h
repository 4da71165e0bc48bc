// The SAN metadata controller of a file system on this node: the files
// whose block maps SAN clients hold through this node (the instance list)
// and the files whose SAN state this node keeps as their metanode (the
// metanode instance list), each with a lease.  The controller holds a use
// of its stripe group while an instance exists; the cleanup thread
// (sanCleanup.h) drops expired instances every `FluxarLease` seconds and,
// with the pass that empties both lists, that use.
//
// Lock order: the stripe group's "Fluxar SG data mutex", then the
// configuration lock (a flag under the configuration mutex, which a holder
// may keep while it blocks); an open file's mutex may be taken under it.
#ifndef QX_STRIPE_SANMDCCONFIG_H
#define QX_STRIPE_SANMDCCONFIG_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/synch.h"

class OpenFile;
class StripeGroup;

// Whether two generations (host order) match in an instance search: both
// with a non-zero upper half and equal, or, when either upper half is 0,
// equal in their lower halves.
constexpr bool fluxarGenMatch(uint32_t a, uint32_t b)
{
  if ((a >> 16) != 0 && (b >> 16) != 0)
    return a == b;
  return (a & 0xFFFFu) == (b & 0xFFFFu);
}

// A file's SAN state on this node (`sanState`, and the metanode's
// `sanMNState`).
enum : int
{
  sanNoFluxarMDC = 0,
  sanEnteringActiveMap = 1,
  sanInActiveMap = 2,
  sanUpdatingMNState = 3,
  sanExitingActiveMap = 4,
};
// "noFluxarMDC" to "exitingFluxarActiveMap"; "??" for another value.
const char *sanStateName(int state);

struct FluxarInstance
{
  OpenFile *ofP = nullptr;
  int32_t inodeNum = -1;
  uint32_t genNum = 0xFFFFFFFFu;  // host order
  HiResTime leaseExpiration = *HiResTime::neverP;  // never: no lease held
  FluxarInstance *next = nullptr;
};

// What the controller asks of a cached open file; the file layer, which
// keeps the open file's SAN state, registers them.  Reaching one while
// none is registered fails its assertion.
struct SanOpenFileCalls
{
  int (*sanState)(OpenFile *ofP);                    // its `sanState`
  FluxarInstance *(*sanInst)(OpenFile *ofP);         // its `sanInstP`
  void (*resetState)(OpenFile *ofP);                 // `FluxarOpenFileState::init`
  bool (*isValid)(OpenFile *ofP);                    // still a valid open file
  // Its metanode state: 0 none, 1 one that may go, 2 one with a command in
  // progress or pinned.
  int (*mnState)(OpenFile *ofP);
  void (*clearMNState)(OpenFile *ofP);               // under the state's lock
  bool (*isMetanode)(OpenFile *ofP);                 // this node is its metanode
  uint32_t (*mnOpenInst)(OpenFile *ofP);             // the metanode state's open instance, 0 none
};
void setSanOpenFileCalls(const SanOpenFileCalls *callsP);
const SanOpenFileCalls &sanOpenFileCalls();

// A list of instances, searched by inode number and generation.
class FluxarInstanceList
{
 public:
  FluxarInstanceList() = default;
  ~FluxarInstanceList() { freeList(nullptr); }
  FluxarInstanceList(const FluxarInstanceList &) = delete;
  FluxarInstanceList &operator=(const FluxarInstanceList &) = delete;

  // A new instance (not in the list): null without memory.
  static FluxarInstance *allocItem();
  void insert(FluxarInstance *iP);
  FluxarInstance *search(int32_t inodeNum, uint32_t genNum) const;
  // Removes each instance select() picks, handing it to release() (which
  // frees it): how many were removed.
  int selectRemove(HiResTime cutoff, bool (*select)(FluxarInstance *, HiResTime), void (*release)(FluxarInstance *));
  // Removes and releases every instance (release null: freed only).
  void freeList(void (*release)(FluxarInstance *));
  int count() const { return n; }
  bool empty() const { return head == nullptr; }
  // The dump's lines: the title, the queue's line with its instances, the
  // totals.
  void display(const char *title) const;

 private:
  FluxarInstance *head = nullptr;
  FluxarInstance *tail = nullptr;
  int n = 0;
};

struct sanMdcConfig
{
  FluxarInstanceList *sanInstListP = nullptr;
  FluxarInstanceList *sanMNInstListP = nullptr;
  StripeGroup *sgP;
  ThMutex mutex;
  ThCond cond;
  int32_t sanMdcConfigLocked = 0;
  int32_t sanSGInUse = 0;

  explicit sanMdcConfig(StripeGroup *sgArgP);
  ~sanMdcConfig();
  sanMdcConfig(const sanMdcConfig &) = delete;
  sanMdcConfig &operator=(const sanMdcConfig &) = delete;

  void lockMdcConfig();
  void unlockMdcConfig();
  // With the configuration lock held, when an instance goes into an empty
  // instance list: a use of the stripe group, once.
  void sanStartSGUse();
  void sanEndSGUse();
  // One expiry pass, called with the stripe group's "Fluxar SG data mutex"
  // held; *releasedP becomes 1 when the pass gave that mutex up itself.
  void sanCleanupExpired(int *releasedP);
  // The dump of the file system's lists.
  void sanDumpFluxar() const;
};

// Where the two lock orders on a file's metanode state and the
// configuration lock meet, for the test that races them (null, the real
// path, elsewhere): where 1, a grant holding ofP's state lock is about to
// take the configuration lock; where 2, the cleanup holds the
// configuration lock (ofP null) and is about to look at the metanode
// instances, whose files' state locks it may take.
extern void (*sanLockOrderGateP)(int where, OpenFile *ofP);

// What isFluxarActive answers besides the controller's use: 0, or 1 where
// a test sets it (the debug command's test word).
extern int fluxarActiveAnswer;

// The controller of a file system given back with its stripe group.
void destroyFluxarMdc(StripeGroup *sgP);
// The expiry pass of every open file system exported to SAN clients that
// has a controller (one round of the cleanup thread).
void sanCleanupAllExpired();
// The dump section of every open file system exported to SAN clients.
void sanDumpAllFluxar();

#endif
