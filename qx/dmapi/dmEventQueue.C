#include "qx/dmapi/dmEventQueue.h"

#include <new>

#include "qx/dmapi/shared/dmIdentifiers.h"

dmEventQueue::~dmEventQueue()
{
  while (last != nullptr)
  {
    dmEventQueueElement *elP = last;
    last = elP->prev;
    delete elP;
  }
  first = nullptr;
}

// Mount events go to the head, every other at the tail.
void dmEventQueue::link(dmEventQueueElement *elP)
{
  if (elP->event.type() == DM_EVENT_MOUNT)
  {
    elP->prev = nullptr;
    elP->next = first;
    if (first != nullptr)
      first->prev = elP;
    else
      last = elP;
    first = elP;
    return;
  }
  elP->next = nullptr;
  elP->prev = last;
  if (last != nullptr)
    last->next = elP;
  else
    first = elP;
  last = elP;
}

// The counts of the list as it is, and the accumulated ones every
// arrival raises.
void dmEventQueue::countIn(const dmEventQueueElement *elP)
{
  numOnQ++;
  if (elP->status == EV_INACTIVE)
    inactive++;
  else if (elP->status == EV_VALID)
    outstanding++;
  if (elP->sync)
  {
    synchronous++;
    addedSync++;
  }
  if (elP->repost != 0)
    reposted++;
  added++;
}

Errno dmEventQueue::AddElementToQ(const dmEventElement &ev, const uint8_t *var, uint32_t varLen,
                                  uint32_t origin, dmEventStatus status, bool repost)
{
  dmEventQueueElement *elP = new (std::nothrow) dmEventQueueElement;
  if (elP == nullptr)
    return E_NOMEM;
  Errno err = elP->event.copyData(ev, var, varLen);
  if (err != E_OK)
  {
    delete elP;
    return err;
  }
  elP->status = status;
  elP->origin = origin;
  elP->repost = repost ? 1 : 0;
  // Decided on the original token: the queued copy of an event that waits
  // for no answer carries the invalid token.
  elP->sync = isSync(ev.type(), ev.token());
  link(elP);
  countIn(elP);
  if (ev.type() == DM_EVENT_USER)
    addedUser++;
  if (repost)
    addedReposted++;
  return E_OK;
}

void dmEventQueue::MoveElementToQ(dmEventQueueElement *elP)
{
  link(elP);
  countIn(elP);
  movedIn++;
}

void dmEventQueue::RemoveThisElementFromQ(dmEventQueueElement *elP)
{
  if (elP->prev != nullptr)
    elP->prev->next = elP->next;
  else
    first = elP->next;
  if (elP->next != nullptr)
    elP->next->prev = elP->prev;
  else
    last = elP->prev;
  elP->next = elP->prev = nullptr;
  numOnQ--;
  if (elP->status == EV_INACTIVE)
    inactive--;
  else if (elP->status == EV_VALID)
    outstanding--;
  if (elP->sync)
    synchronous--;
  if (elP->repost != 0)
    reposted--;
}

dmEventQueueElement *dmEventQueue::GetEventQueueElement(const dmToken &token, dmEventStatus status) const
{
  for (dmEventQueueElement *elP = first; elP != nullptr; elP = elP->next)
    if (elP->event.token() == token && (status == EV_ANY || elP->status == status))
      return elP;
  return nullptr;
}

void dmEventQueue::changeStatus(const dmToken &token)
{
  dmEventQueueElement *elP = GetEventQueueElement(token, EV_ANY);
  if (elP == nullptr || elP->status != EV_VALID || elP->rights.numAR != 0 || elP->rightsBroadcasting)
    return;
  elP->status = EV_INACTIVE;
  inactive++;
  outstanding--;
}

void dmEventQueue::beginResponse(dmEventQueueElement *elP)
{
  if (elP->status == EV_VALID)
    outstanding--;
  elP->status = EV_ISRESPONDED;
}

void dmEventQueue::endResponse(dmEventQueueElement *elP)
{
  responded++;
  elP->status = EV_INVALID;
  RemoveThisElementFromQ(elP);
}

const dmEventQueueElement *dmEventQueue::nextInactive(const dmEventQueueElement *elP)
{
  while (elP != nullptr && elP->status != EV_INACTIVE)
    elP = elP->next;
  return elP;
}

int dmEventQueue::GetGetEventsLen(uint32_t maxMsgs, uint32_t maxLen, uint32_t *lenP) const
{
  int count = 0;
  uint64_t len = 0;
  uint32_t gap = 0;
  for (const dmEventQueueElement *elP = nextInactive(first); elP != nullptr; elP = nextInactive(elP->next))
  {
    uint32_t share = elP->event.getLenForGetEvents(&gap);
    len += share;
    count++;
    if (maxMsgs == 0 && len > maxLen)
    {
      if (count > 1)
      {
        count--;
        len -= share;
      }
      break;
    }
    if (maxMsgs != 0 && (uint32_t)count == maxMsgs)
      break;
  }
  // The variable data of one event is bounded, and a delivery's length is
  // checked against the caller's 32-bit buffer before it is filled.
  *lenP = len > UINT32_MAX ? UINT32_MAX : (uint32_t)len;
  return count;
}

void dmEventQueue::FillGetEventsBuf(int n, uint8_t *buf, bool final)
{
  uint8_t *pos = buf;
  uint32_t gap = 0;
  int written = 0;
  dmEventQueueElement *elP = first;
  while (written < n && elP != nullptr)
  {
    dmEventQueueElement *nextP = elP->next;
    if (elP->status != EV_INACTIVE)
    {
      elP = nextP;
      continue;
    }
    written++;
    bool isLast = (written == n && final) || nextInactive(nextP) == nullptr;
    elP->event.fillGetEventsBuf(&pos, isLast, &gap);
    elP->status = EV_VALID;
    inactive--;
    outstanding++;
    received++;
    if (!elP->sync)
    {
      RemoveThisElementFromQ(elP);
      delete elP;
    }
    elP = nextP;
  }
}

uint32_t dmEventQueue::GetAllTokens(dmToken *tokens, uint32_t capacity) const
{
  uint32_t count = 0;
  for (const dmEventQueueElement *elP = first; elP != nullptr; elP = elP->next)
  {
    if (elP->status != EV_VALID)
      continue;
    if (count < capacity)
      tokens[count] = elP->event.token();
    count++;
  }
  return count;
}
