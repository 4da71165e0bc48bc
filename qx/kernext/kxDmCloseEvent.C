// The module's close event (kxDmCloseEvent.h).
#include "qx/kernext/kxDmCloseEvent.h"

#include <string.h>

#include "qx/fs/OpenFile.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDmAttrEvent.h"
#include "qx/kernext/kxDmEventSend.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxRequests.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const uint32_t kCloseEventBit = 1u << (DM_EVENT_CLOSE - 1);

// The file's identity as its inode names it.
FileUID idOf(const OpenFile *ofP)
{
  FileUID id;
  id.inodeNum = static_cast<int32_t>(ofP->getInodeNum());
  id.gen = ofP->metadata.inode.generation.gen;
  id.snapId = ofP->getSnapId();
  id.filesetId = ofP->filesetId;
  return id;
}

// What the close event needs, read with the file locked ro: false when it
// is not wanted.
bool closeEventInfo(KernelOperation *kopP, OpenFile *ofP, uint32_t *setP, dmHandleRec *hP, dmSessionLocator *locP)
{
  StripeGroup *sgP = kopP->getSGP();
  const FileUID id = idOf(ofP);
  if (sgP == nullptr || lockFileHeld(kopP, ofP, id, lm_ro, 0) != E_OK)
    return false;
  *hP = {};
  hP->fsId = sgP->sgUid;
  hP->inode.set(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ofP->getInodeNum()))));
  static_assert(sizeof(ofP->metadata.inode.generation) == sizeof(hP->generation));
  memcpy(&hP->generation, &ofP->metadata.inode.generation, sizeof hP->generation);
  uint32_t list = 0;
  bool own = false;
  if (dmKxOwnEventList(kopP, ofP, &list, &own) != E_OK || !own)
    list = sgP->sgDesc.dmSGEventList;
  if (ofP->mutex.kAcquire() == E_OK)
  {
    unlockFileHeld(ofP, lm_ro);
    ofP->mutex.release();
  }
  *setP = list;
  if ((list & kCloseEventBit) == 0)
    return false;
  return dmKxDispForEvent(sgP, DM_EVENT_CLOSE, locP) == E_OK && dmKxNamesSession(*locP);
}

uint32_t openCount(const OpenFile *ofP)
{
  return __atomic_load_n(&ofP->openInstCount, __ATOMIC_SEQ_CST);
}

}  // namespace

Errno kPVXdmCloseEvent(KernelOperation *kopP, OpenFile *ofP, uint32_t query, uint32_t *eventSetP,
                       dmHandleRec *handleP, dmSessionLocator *locP, uint32_t *lastCloseP)
{
  if (openCount(ofP) >= 2)
    return E_OK;
  KernelRequest req(kopP, kDmCloseEvent);
  Errno err = req.err;
  if (err != E_OK)
    return err;
  auto *p = req.parms<MBdmCloseEventParm>();
  p->openFileP = kAddr(ofP);
  p->queryOnly = query;
  p->handle = *handleP;
  p->eventSet = *eventSetP;
  p->sessLoc = *locP;
  p->lastClose = 1;
  err = req.sendWithReply(p->result);
  if (err != E_OK)
    return err;
  if (query != 0)
  {
    *lastCloseP = p->lastClose;
    *eventSetP = p->eventSet;
    *handleP = p->handle;
    *locP = p->sessLoc;
  }
  else
    kopP->setDmEvents(0);
  return E_OK;
}

void dmCloseEventOfClose(KernelOperation *kopP, OpenFile *ofP)
{
  if (ofP == nullptr || !dmKxEventsOn(kopP))
    return;
  uint32_t set = 0;
  dmHandleRec h = {};
  dmSessionLocator loc = {};
  if (!closeEventInfo(kopP, ofP, &set, &h, &loc))
    return;
  // Still open at another node: the close there raises it.
  uint32_t last = 1;
  if (kPVXdmCloseEvent(kopP, ofP, 1, &set, &h, &loc, &last) != E_OK || last == 0)
    return;
  if (openCount(ofP) == 1)
    (void)kPVXdmCloseEvent(kopP, ofP, 0, &set, &h, &loc, &last);
}
