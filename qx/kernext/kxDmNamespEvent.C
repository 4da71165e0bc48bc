// The namespace events of the directory operations (kxDmNamespEvent.h).
#include "qx/kernext/kxDmNamespEvent.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmAttrEvent.h"
#include "qx/kernext/kxDmDataEvent.h"
#include "qx/kernext/kxDmEventSend.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const uint32_t kEveryEvent = 0x7FFFFFu;
// The most name bytes an event carries: a name and a path with their NULs.
const uint32_t kMaxNameBytes = 255 + 1024;

// Per type 7 to 16: handles, names, whether the mode goes with it.
struct TypeShape
{
  uint8_t handles;
  uint8_t names;
  uint8_t hasMode;
};
const TypeShape kShapes[10] = {
    {1, 1, 1}, {2, 1, 1}, {1, 1, 1}, {1, 1, 1}, {2, 2, 0}, {2, 2, 0}, {1, 2, 0}, {2, 2, 0}, {2, 1, 0}, {2, 1, 0},
};

bool isPostEvent(uint32_t type)
{
  return type == DM_EVENT_POSTCREATE || type == DM_EVENT_POSTREMOVE || type == DM_EVENT_POSTRENAME ||
         type == DM_EVENT_POSTSYMLINK || type == DM_EVENT_POSTLINK;
}

struct NamespEvent
{
  uint32_t type;
  KernelOperation *kopP;
  dmKxSyncMode mode;
  FileUID dir1;
  const FileUID *obj2P;
  const char *name1;
  const char *name2;
  uint32_t objMode;
  int32_t retcode;
  dmHandleRec h1;
  dmHandleRec h2;
  char *namesP = nullptr;
  uint32_t len1 = 0;
  uint32_t len2 = 0;
};

dmHandleRec handleOf(const DiskUID &fsId, const FileUID &id)
{
  dmHandleRec h = {};
  h.fsId = fsId;
  h.inode.set(static_cast<uint64_t>(static_cast<int64_t>(id.inodeNum)));
  h.generation = HostToBe32(id.gen.get());
  return h;
}

// A directory's own list, read with it locked: *ownP whether it has one.
Errno ownListOf(KernelOperation *kopP, const FileUID &id, uint32_t *listP, bool *ownP)
{
  *listP = 0;
  *ownP = false;
  WhatLocked wl;
  wl.reset();
  OpenFile *ofP = nullptr;
  Errno err = lockFile(kopP, opLockInternal, id, lm_ro, &ofP, &wl, 0);
  if (err != E_OK)
    return err;
  err = dmKxOwnEventList(kopP, ofP, listP, ownP);
  unlockFile(ofP, wl);
  return err;
}

Errno decideNamesp(void *ctxP, dmKxAttempt *aP)
{
  NamespEvent &e = *static_cast<NamespEvent *>(ctxP);
  const uint32_t bit = 1u << (e.type - 1);
  uint32_t list1 = 0, list2 = 0;
  bool own1 = false, own2 = false;
  Errno err = ownListOf(e.kopP, e.dir1, &list1, &own1);
  // A rename into another directory asks its list too when the first
  // does not decide.
  if (err == E_OK && e.type == DM_EVENT_RENAME && e.obj2P != nullptr && (!own1 || (list1 & bit) == 0))
    err = ownListOf(e.kopP, *e.obj2P, &list2, &own2);
  if (err == E_DAEMON_DEATH)
    return err;
  aP->stateError = err != E_OK;
  uint32_t set = aP->stateError ? kEveryEvent : (own1 ? list1 : 0) | (own2 ? list2 : 0);
  const bool bothOwn = e.type == DM_EVENT_RENAME && own1 && own2;
  if ((set & bit) == 0 && !bothOwn)
    set = e.kopP->getSGP()->sgDesc.dmSGEventList;
  aP->enabled = (set & bit) != 0;
  if (!aP->enabled)
    return E_OK;
  return dmKxDispForEvent(e.kopP->getSGP(), e.type, &aP->loc);
}

void fillNamesp(void *ctxP, MailboxHeader *mbP, const dmToken &token)
{
  const NamespEvent &e = *static_cast<const NamespEvent *>(ctxP);
  const TypeShape &s = kShapes[e.type - DM_EVENT_CREATE];
  auto *boxP = reinterpret_cast<MBdmNamespEventbox *>(mbP);
  dmNamespEventImage &n = boxP->element;
  n.base.type = e.type;
  n.base.token = token;
  n.base.sequence = token;
  n.base.nodeid = static_cast<uint32_t>(kSharedSeg()->dmNodeNumber);
  n.mode = s.hasMode != 0 ? e.objMode : 0;
  n.handle1 = e.h1;
  n.handle2 = s.handles > 1 ? e.h2 : dmAbsentHandle();
  n.retcode = e.mode == dmKxASync ? e.retcode : 0;
  n.name1Len = e.len1;
  n.name2Len = e.len2;
  boxP->namesP = kAddr(e.namesP);
}

// The names in one buffer of the segment, name 1 then name 2.
Errno buildNames(NamespEvent &e)
{
  const TypeShape &s = kShapes[e.type - DM_EVENT_CREATE];
  const size_t l1 = e.name1 != nullptr ? strlen(e.name1) : 0;
  const size_t l2 = s.names > 1 && e.name2 != nullptr ? strlen(e.name2) : 0;
  if (l1 == 0 || (s.names > 1 && l2 == 0) || l1 + l2 + 2 > kMaxNameBytes)
    return E_INVAL;
  e.len1 = static_cast<uint32_t>(l1 + 1);
  e.len2 = s.names > 1 ? static_cast<uint32_t>(l2 + 1) : 0;
  MemoryPool *poolP = kEphemeralPool();
  Errno err = E_NOMEM;
  e.namesP = poolP != nullptr ? static_cast<char *>(poolP->shAlloc(static_cast<int>(e.len1 + e.len2), mdTemp, muGeneral,
                                                                   &err, "dmGenerateNamespaceEvent buffer"))
                              : nullptr;
  if (e.namesP == nullptr)
    return E_NOMEM;
  memcpy(e.namesP, e.name1, e.len1);
  if (e.len2 > 0)
    memcpy(e.namesP + e.len1, e.name2, e.len2);
  return E_OK;
}

}  // namespace

Errno dmGenerateNamespaceEvent(uint32_t type, KernelOperation *kopP, uint32_t dmFlags, const FileUID &dir1,
                               const FileUID *obj2P, const char *name1, const char *name2, uint32_t mode,
                               int32_t *dmrcP, int32_t retcode)
{
  if (type < DM_EVENT_CREATE || type > DM_EVENT_POSTLINK)
    kAssertFailed("qx/kernext/kxDmNamespEvent", __LINE__, "Invalid event type");
  StripeGroup *sgP = kopP->getSGP();
  if (sgP == nullptr)
    kAssertFailed("qx/kernext/kxDmNamespEvent", __LINE__, "sgP != NULL");
  const bool post = isPostEvent(type);
  NamespEvent e{type, kopP, post ? dmKxASync : (dmFlags & DM_FLAG_FORCED_ASYNC) != 0 ? dmKxForcedAsync : dmKxSync,
                dir1, obj2P, name1, name2, mode, retcode, {}, {}};
  e.h1 = handleOf(sgP->sgUid, dir1);
  e.h2 = obj2P != nullptr ? handleOf(sgP->sgUid, *obj2P) : dmAbsentHandle();
  Errno err = buildNames(e);
  if (err == E_OK)
  {
    int32_t ownDmrc = 0;
    dmKxEvent ev;
    ev.kopP = kopP;
    ev.type = type;
    ev.mode = e.mode;
    ev.code = e.mode == dmKxSync ? kDmNamespEventSync : kDmNamespEventASync;
    ev.boxSize = sizeof(MBdmNamespEventbox);
    ev.dmFlags = dmFlags;
    ev.dmrcP = dmrcP != nullptr ? dmrcP : &ownDmrc;
    ev.noSession = E_DM_NO_NAMESP_DISP;
    ev.decide = decideNamesp;
    ev.fill = fillNamesp;
    ev.ctxP = &e;
    ev.sgIdP = &sgP->sgUid;
    err = dmKxSendEvent(ev);
  }
  if (e.namesP != nullptr)
    if (MemoryPool *poolP = kEphemeralPool())
      poolP->shFree(e.namesP, muGeneral);
  // A post event tells of a change already made: nothing it meets undoes
  // it.
  return post ? E_OK : err;
}

Errno dmNamespEventBefore(uint32_t type, KernelOperation *kopP, const FileUID &dir1, const FileUID *obj2P,
                          const char *name1, const char *name2, uint32_t mode)
{
  if (!dmKxEventsOn(kopP))
    return E_OK;
  int32_t dmrc = 0;
  Errno err = dmGenerateNamespaceEvent(type, kopP, 0, dir1, obj2P, name1, name2, mode, &dmrc, 0);
  return err == E_OK ? E_OK : dmEventFailure(err, dmrc);
}

void dmNamespEventAfter(uint32_t type, KernelOperation *kopP, const FileUID &dir1, const FileUID *obj2P,
                        const char *name1, const char *name2, uint32_t mode, Errno retcode)
{
  if (dmKxEventsOn(kopP))
    (void)dmGenerateNamespaceEvent(type, kopP, 0, dir1, obj2P, name1, name2, mode, nullptr,
                                   PelixToVorixErrno(retcode));
}

uint32_t dmObjectMode(KernelOperation *kopP, const FileUID &id)
{
  if (!dmKxEventsOn(kopP))
    return 0;
  WhatLocked wl;
  wl.reset();
  OpenFile *ofP = nullptr;
  if (lockFile(kopP, opLockInternal, id, lm_ro, &ofP, &wl, 0) != E_OK)
    return 0;
  // The file's type and permissions, as stat gives them: the stored word
  // keeps flags of its own above them.
  const uint32_t mode = static_cast<uint32_t>(ofP->metadata.inode.mode) & 0xFFFFu;
  unlockFile(ofP, wl);
  return mode;
}
