// The clients waiting for the manager's leave to send a step's results:
// only one client ships at a time, and the list is served newest first.
// The manager's parallel side holds one, under its mutex.
#ifndef QX_PFSCK_PFSCKWAITLIST_H
#define QX_PFSCK_PFSCKWAITLIST_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class PfsckWaitList
{
 public:
  static const int MaxWaiters = 4096;

  // *errP E_NOMEM when the list cannot be had.
  explicit PfsckWaitList(Errno *errP);
  ~PfsckWaitList();
  PfsckWaitList(const PfsckWaitList &) = delete;
  PfsckWaitList &operator=(const PfsckWaitList &) = delete;

  // The node asks to send: 22 when it is the one sending now or already
  // waits (a client asks once per step), 12 when the list is full.
  [[nodiscard]] Errno queue(NodeAddr node, NodeAddr sending);
  // With -1 the newest entry, else that node's entry, taken out; -1 when
  // there is none.
  NodeAddr dequeue(NodeAddr node);
  // The node's entry (unless it is -1) and every entry of a node that is
  // not up go.
  void cleanFailed(NodeAddr node, bool (*nodeUpP)(NodeAddr));

  int lastIndex() const { return last; }
  NodeAddr at(int i) const { return entriesP[i]; }

 private:
  NodeAddr *entriesP = nullptr;
  int last = -1;  // the position of the newest entry
};

#endif
