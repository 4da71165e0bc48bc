// The node stack of tree traversals (see Stack.h).
#include "qx/tm/token/Stack.h"

#include <new>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Thread.h"

Stack::~Stack()
{
  StackBlock *bP = first.nextP;
  while (bP != nullptr)
  {
    StackBlock *nextP = bP->nextP;
    delete bP;
    bP = nextP;
  }
}

Errno Stack::push(BRTreeNode *btnP, bool mayWait)
{
  LOGASSERT_TEXT(btnP != nullptr, "btnP != __null");
  if (topBlockP == nullptr)
  {
    topBlockP = &first;
    topIndex = 0;
  }
  else if (topIndex < STACK_BLOCK_ENTRIES - 1)
  {
    topIndex++;
  }
  else
  {
    StackBlock *nextP = topBlockP->nextP;
    while (nextP == nullptr)
    {
      nextP = new (std::nothrow) StackBlock{};
      if (nextP != nullptr)
      {
        nextP->prevP = topBlockP;
        topBlockP->nextP = nextP;
        break;
      }
      if (!mayWait)
        return E_NOMEM;
      Thread::delayFor(HiResTime(0u, 500000000u), 33793, "Stack::push waiting for memory");
    }
    topBlockP = nextP;
    topIndex = 0;
  }
  topBlockP->entries[topIndex] = btnP;
  return E_OK;
}

void Stack::pop(BRTreeNode **btnPP)
{
  LOGASSERT_TEXT(topBlockP != nullptr, "topBlockP != NULL");
  *btnPP = topBlockP->entries[topIndex];
  if (topIndex > 0)
  {
    topIndex--;
    return;
  }
  topBlockP = topBlockP->prevP;
  topIndex = STACK_BLOCK_ENTRIES - 1;
}
