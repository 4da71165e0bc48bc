// A last-in-first-out stack of byte-range tree nodes, used by every tree
// traversal.  The first block of 14 entries lies inside the stack object;
// further blocks come from the daemon heap, are chained, kept for reuse
// when the stack shrinks and freed with the stack.
#ifndef QX_TM_TOKEN_STACK_H
#define QX_TM_TOKEN_STACK_H

#include "qx/classes/basic/Errno.h"

class BRTreeNode;

const int STACK_BLOCK_ENTRIES = 14;

struct StackBlock
{
  StackBlock *nextP;
  StackBlock *prevP;
  BRTreeNode *entries[STACK_BLOCK_ENTRIES];
};

class Stack
{
 public:
  StackBlock *topBlockP = nullptr;  // null: empty
  int topIndex = 0;
  StackBlock first = {};

  Stack() = default;
  Stack(const Stack &) = delete;
  Stack &operator=(const Stack &) = delete;
  ~Stack();

  // 0, or 12 when a block is needed, none can be had and mayWait is clear;
  // with mayWait set it waits half a second at a time for one.
  [[nodiscard]] Errno push(BRTreeNode *btnP, bool mayWait);
  void pop(BRTreeNode **btnPP);
  bool isEmpty() const { return topBlockP == nullptr; }
};

#endif
