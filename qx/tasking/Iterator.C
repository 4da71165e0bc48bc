#include "qx/tasking/Iterator.h"

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/synch.h"

IteratorAnchor::IteratorAnchor(ThMutex *mutex, IteratorSuccessor succ)
  : mutexP(mutex), successor(succ), iterators(nullptr)
{
}

void IteratorAnchor::checkHeld() const
{
  if (!daemonShuttingDown() && Thread::currentThP() != nullptr)
    LOGASSERT_TEXT(mutexP->isLockedByCaller(), "mutexP->isLockedByCaller()");
}

Iterator *IteratorAnchor::newIterator(void *start)
{
  checkHeld();
  auto *it = new (std::nothrow) Iterator(this, start);
  if (it == nullptr)
    return nullptr;
  it->next = iterators;
  iterators = it;
  return it;
}

void IteratorAnchor::fix(void *removed, void *replacement)
{
  checkHeld();
  for (Iterator *it = iterators; it != nullptr; it = it->next)
    if (it->current == removed)
      it->current = replacement;
}

Iterator::~Iterator()
{
  LOGASSERT_TEXT(anchorP == nullptr, "anchorP == NULL");
}

void *Iterator::getNext()
{
  LOGASSERT_TEXT(anchorP != nullptr, "anchorP != __null");
  anchorP->checkHeld();
  void *e = current;
  if (e != nullptr)
    current = anchorP->successor(e);
  return e;
}

void Iterator::end()
{
  LOGASSERT_TEXT(anchorP != nullptr, "anchorP != __null");
  anchorP->checkHeld();
  Iterator **iterPP = &anchorP->iterators;
  while (*iterPP != nullptr && *iterPP != this)
    iterPP = &(*iterPP)->next;
  LOGASSERT_TEXT(*iterPP != nullptr, "*iterPP != NULL");
  *iterPP = next;
  anchorP = nullptr;
  delete this;
}
