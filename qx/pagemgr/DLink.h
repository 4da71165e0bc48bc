// DLink_t: a doubly linked list link of the shared segment, two stored-form
// words (next, prev).  A list head is a DLink_t of its own; an unlinked
// link, and an empty head, point to themselves.
#ifndef QX_PAGEMGR_DLINK_H
#define QX_PAGEMGR_DLINK_H

#include "qx/tasking/SXPtr.h"

struct DLink_t
{
  SXPtr<DLink_t> next;
  SXPtr<DLink_t> prev;

  void init()
  {
    next = this;
    prev = this;
  }
  bool isEmpty() const { return next.get() == this; }
  DLink_t *getNext() const { return next.get(); }
  DLink_t *getPrev() const { return prev.get(); }

  // Links this (unlinked) element directly after `at`.
  void insertAfter(DLink_t *at)
  {
    DLink_t *n = at->next.get();
    next = n;
    prev = at;
    n->prev = this;
    at->next = this;
  }
  // Links this (unlinked) element directly before `at`.
  void insertBefore(DLink_t *at) { insertAfter(at->prev.get()); }
  // Unlinks this element and leaves it pointing to itself.
  void remove()
  {
    DLink_t *n = next.get();
    DLink_t *p = prev.get();
    p->next = n;
    n->prev = p;
    init();
  }
};
static_assert(sizeof(DLink_t) == 8);

// The record that holds `link` as its member at byte `off`.
template <class T>
inline T *dlinkOwner(DLink_t *link, size_t off)
{
  return reinterpret_cast<T *>(reinterpret_cast<char *>(link) - off);
}

#endif
