// No library calls: the module links this too.
#include "qx/dmapi/shared/dmKxSessionList.h"

void dmKxSessionList::construct(AllocFn alloc, FreeFn free)
{
  firstP = lastP = nullptr;
  num = 0;
  allocFn = alloc;
  freeFn = free;
}

void dmKxSessionList::destruct()
{
  for (dmKxSessionEntry *eP = firstP; eP != nullptr;)
  {
    dmKxSessionEntry *nextP = eP->nextP;
    freeFn(eP);
    eP = nextP;
  }
  firstP = lastP = nullptr;
  num = 0;
}

dmKxSessionEntry *dmKxSessionList::newEntry()
{
  return static_cast<dmKxSessionEntry *>(allocFn(sizeof(dmKxSessionEntry)));
}

void dmKxSessionList::freeEntry(dmKxSessionEntry *eP)
{
  if (eP != nullptr)
    freeFn(eP);
}

dmKxSessionEntry *dmKxSessionList::find(uint64_t sid) const
{
  for (dmKxSessionEntry *eP = firstP; eP != nullptr; eP = eP->nextP)
    if (eP->rec.sid.get() == sid)
      return eP;
  return nullptr;
}

void dmKxSessionList::fill(dmKxSessionEntry *eP, uint64_t sid, uint32_t regForMount, const char *info,
                           int32_t cleanup, int32_t state)
{
  eP->rec.sid.set(sid);
  eP->rec.regForMount = regForMount;
  for (int i = 0; i < 8; i++)
    eP->rec.info[i] = info[i];
  eP->rec.infoEnd = 0;
  eP->rec.cleanupCounter = cleanup;
  eP->rec.state = state;
  eP->rec.next = eP->rec.reserved36 = eP->rec.prev = eP->rec.reserved44 = 0;
}

void dmKxSessionList::append(dmKxSessionEntry *eP)
{
  eP->nextP = nullptr;
  eP->prevP = lastP;
  if (lastP != nullptr)
    lastP->nextP = eP;
  else
    firstP = eP;
  lastP = eP;
  num++;
}

void dmKxSessionList::AddSession(uint64_t sid, bool regForMount, const char *info, int32_t cleanup,
                                 int32_t state, dmKxSessionEntry *entryP)
{
  if (dmKxSessionEntry *eP = find(sid))
  {
    fill(eP, sid, regForMount ? 1 : 0, info, cleanup, state);
    freeFn(entryP);
    return;
  }
  fill(entryP, sid, regForMount ? 1 : 0, info, cleanup, state);
  append(entryP);
}

void dmKxSessionList::RemoveSession(uint64_t sid)
{
  dmKxSessionEntry *eP = find(sid);
  if (eP == nullptr)
    return;
  if (eP->prevP != nullptr)
    eP->prevP->nextP = eP->nextP;
  else
    firstP = eP->nextP;
  if (eP->nextP != nullptr)
    eP->nextP->prevP = eP->prevP;
  else
    lastP = eP->prevP;
  num--;
  freeFn(eP);
}

void dmKxSessionList::ChangeRegformount(uint64_t sid, bool regForMount)
{
  if (dmKxSessionEntry *eP = find(sid))
    eP->rec.regForMount = regForMount ? 1 : 0;
}

void dmKxSessionList::ChangeStatus(uint64_t sid, int32_t state)
{
  if (dmKxSessionEntry *eP = find(sid))
    eP->rec.state = state;
}

void dmKxSessionList::UpdateParms(uint64_t sid, bool regForMount, int32_t cleanup, int32_t state, uint32_t mask)
{
  dmKxSessionEntry *eP = find(sid);
  if (eP == nullptr)
    return;
  if (mask & DM_KXS_REGFORMOUNT)
    eP->rec.regForMount = regForMount ? 1 : 0;
  if (mask & DM_KXS_CLEANUP)
    eP->rec.cleanupCounter = cleanup;
  if (mask & DM_KXS_STATE)
    eP->rec.state = state;
}

Errno dmKxSessionList::FillBuf(uint8_t *buf, uint32_t bufLen) const
{
  if ((uint64_t)num * sizeof(dmList) > bufLen)
    return E_INVAL;
  uint32_t at = 0;
  for (const dmKxSessionEntry *eP = firstP; eP != nullptr; eP = eP->nextP, at += sizeof(dmList))
  {
    const uint8_t *src = reinterpret_cast<const uint8_t *>(&eP->rec);
    for (uint32_t i = 0; i < sizeof(dmList); i++)
      buf[at + i] = src[i];
  }
  return E_OK;
}

Errno dmKxSessionList::UpdateSessions(const dmRecoverySessInfo *recs, uint32_t count)
{
  // Entries are reused in order; a session's recorded state does not
  // matter: each waits to be taken over.
  dmKxSessionEntry *eP = firstP;
  dmKxSessionEntry *keptLast = nullptr;
  uint32_t placed = 0;
  for (; eP != nullptr && placed < count; eP = eP->nextP, placed++)
  {
    const dmRecoverySessInfo &r = recs[placed];
    fill(eP, r.sid.get(), r.regForMount, r.info, r.cleanupTicks, dmSessRecover);
    keptLast = eP;
  }
  while (eP != nullptr)
  {
    dmKxSessionEntry *nextP = eP->nextP;
    freeFn(eP);
    eP = nextP;
  }
  lastP = keptLast;
  if (keptLast != nullptr)
    keptLast->nextP = nullptr;
  else
    firstP = nullptr;
  num = placed;
  for (; placed < count; placed++)
  {
    dmKxSessionEntry *newP = newEntry();
    if (newP == nullptr)
      return E_NOMEM;
    const dmRecoverySessInfo &r = recs[placed];
    fill(newP, r.sid.get(), r.regForMount, r.info, r.cleanupTicks, dmSessRecover);
    append(newP);
  }
  return E_OK;
}
