// A DMAPI session's queue of events: kept in arrival order, mount events
// first, from their arrival until the application has received them and,
// for those that wait for an answer, responded.  The owner holds the
// session's queue mutex around every call; none takes a lock.
#ifndef QX_DMAPI_DMEVENTQUEUE_H
#define QX_DMAPI_DMEVENTQUEUE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/dmAccessRights.h"
#include "qx/dmapi/dmEventElement.h"
#include "qx/dmapi/shared/dmRecords.h"

enum dmEventStatus : int32_t
{
  EV_INACTIVE = 0,     // queued, not yet received by the application
  EV_VALID = 1,        // received and waiting for a response; its token is valid
  EV_INVALID = 2,      // answered; being unlinked
  EV_ISRESPONDED = 3,  // the answer is on its way to the origin node
  EV_ANY = 4,          // searches only
};

struct dmEventQueueElement
{
  dmEventElement event;
  dmEventStatus status = EV_INACTIVE;
  // The rights acquired through the event's token, and whether a change
  // of them is under way without the session mutex (an upgrade waiting
  // for its lock's token); every operation on the token waits it out.
  AccessRights rights;
  bool rightsBroadcasting = false;
  // The change under way is a right's lock changing mode: the release of
  // a file system's rights, which waits for no sending, waits for this.
  bool rightsLockChanging = false;
  uint32_t origin = 0xFFFFFFFF;  // NodeAddr where the event's box waits
  uint32_t repost = 0;
  bool sync = false;
  dmEventQueueElement *next = nullptr;
  dmEventQueueElement *prev = nullptr;
};

class dmEventQueue
{
 public:
  dmEventQueue() = default;
  ~dmEventQueue();
  dmEventQueue(const dmEventQueue &) = delete;
  dmEventQueue &operator=(const dmEventQueue &) = delete;

  // Queues a copy of the transport element `ev` with its variable data.
  // The errors of dmEventElement::copyData (E_NOMEM, E_INVAL); then nothing
  // is queued.
  [[nodiscard]] Errno AddElementToQ(const dmEventElement &ev, const uint8_t *var, uint32_t varLen,
                                    uint32_t origin, dmEventStatus status, bool repost);
  // Links an element unlinked from another session's queue.
  void MoveElementToQ(dmEventQueueElement *elP);
  // Unlinks an element without freeing it.
  void RemoveThisElementFromQ(dmEventQueueElement *elP);
  // The element records the move out of this queue.
  void noteMovedOut() { movedOut++; }

  // The first element with the token in that status (EV_ANY: any).
  dmEventQueueElement *GetEventQueueElement(const dmToken &token, dmEventStatus status) const;
  // Undoes a delivery while no rights were acquired through the token.
  void changeStatus(const dmToken &token);
  // A response to the outstanding element is on its way to the event's
  // origin node; then, once it went, the element leaves the queue (its
  // owner frees it).
  void beginResponse(dmEventQueueElement *elP);
  void endResponse(dmEventQueueElement *elP);

  // How many inactive events, from the head, one delivery takes, and their
  // length.  maxMsgs 0: as many as fit in maxLen, but at least one;
  // otherwise up to maxMsgs, maxLen not consulted.
  int GetGetEventsLen(uint32_t maxMsgs, uint32_t maxLen, uint32_t *lenP) const;
  // Lays `n` inactive events into `buf` (sized by GetGetEventsLen).  Without
  // `final` the n-th message links on when more inactive events wait.  The
  // delivered events become EV_VALID; those that wait for no answer leave
  // the queue.
  void FillGetEventsBuf(int n, uint8_t *buf, bool final);
  // The tokens of outstanding events, up to `capacity` stored; returns how
  // many there are.
  uint32_t GetAllTokens(dmToken *tokens, uint32_t capacity) const;

  int32_t numOnQueue() const { return numOnQ; }
  int32_t numInactive() const { return inactive; }
  int32_t numOutstanding() const { return outstanding; }
  int32_t numSync() const { return synchronous; }
  int32_t numReposted() const { return reposted; }
  int32_t numReceived() const { return received; }
  int32_t numAdded() const { return added; }
  int32_t numMovedIn() const { return movedIn; }
  int32_t numMovedOut() const { return movedOut; }
  int32_t numResponded() const { return responded; }
  int32_t numAddedSync() const { return addedSync; }
  int32_t numAddedReposted() const { return addedReposted; }
  int32_t numAddedUser() const { return addedUser; }
  const dmEventQueueElement *head() const { return first; }
  dmEventQueueElement *head() { return first; }

 private:
  void link(dmEventQueueElement *elP);
  void countIn(const dmEventQueueElement *elP);
  static const dmEventQueueElement *nextInactive(const dmEventQueueElement *elP);

  dmEventQueueElement *first = nullptr;
  dmEventQueueElement *last = nullptr;
  int32_t numOnQ = 0;
  int32_t inactive = 0;
  int32_t outstanding = 0;
  int32_t synchronous = 0;
  int32_t reposted = 0;
  int32_t responded = 0;
  int32_t received = 0;
  int32_t added = 0;
  int32_t addedSync = 0;
  int32_t addedReposted = 0;
  int32_t movedIn = 0;
  int32_t movedOut = 0;
  int32_t addedUser = 0;
};

#endif
