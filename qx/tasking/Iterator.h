// Iteration over a mutex-guarded linked list that stays valid while
// elements are removed: the list's owner moves every iterator standing on
// an element (IteratorAnchor::fix) before it unlinks that element.  Every
// call is made with the anchor's mutex held.
#ifndef QX_TASKING_ITERATOR_H
#define QX_TASKING_ITERATOR_H

class ThMutex;
class Iterator;

// Given an element, the next one of the list, or null.
typedef void *(*IteratorSuccessor)(void *element);

class IteratorAnchor
{
 public:
  IteratorAnchor(ThMutex *mutexP, IteratorSuccessor successor);
  ~IteratorAnchor() {}
  IteratorAnchor(const IteratorAnchor &) = delete;
  IteratorAnchor &operator=(const IteratorAnchor &) = delete;

  // A new iterator standing on start (null when memory runs out).
  Iterator *newIterator(void *start);
  // Moves every iterator standing on removed to replacement (normally
  // removed's successor).
  void fix(void *removed, void *replacement);

 private:
  friend class Iterator;
  void checkHeld() const;

  ThMutex *mutexP;
  IteratorSuccessor successor;
  Iterator *iterators;
};

class Iterator
{
 public:
  // The element it stands on, moving on to that element's successor; null
  // at the end.
  void *getNext();
  // Unregisters and deletes the iterator.
  void end();
  // Deleting an iterator that was not ended is a programming error.
  ~Iterator();

 private:
  friend class IteratorAnchor;
  Iterator(IteratorAnchor *anchor, void *start) : anchorP(anchor), current(start), next(nullptr) {}

  IteratorAnchor *anchorP;
  void *current;
  Iterator *next;
};

#endif
