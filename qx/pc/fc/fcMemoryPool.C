#include "qx/pc/fc/fcMemoryPool.h"

#include "qx/pc/fc/fcAlloc.h"

fcMemoryPool::fcMemoryPool(int initialSize, int autoExtension) : head(nullptr), autoExt(0)
{
  setAutoExtension(autoExtension);
  reset(initialSize);
}

fcMemoryPool::~fcMemoryPool()
{
  freeBlocks();
}

void fcMemoryPool::freeBlocks()
{
  while (head != nullptr) {
    Block *next = head->next;
    fcFree(head);
    head = next;
  }
}

fcMemoryPool::Block *fcMemoryPool::addBlock(int capacity)
{
  Block *b = static_cast<Block *>(
    fcAlloc("qx/pc/fc/fcmemorypool", 154, sizeof(Block) + (size_t)capacity, fcAllocFail_Stop));
  b->next = head;
  b->capacity = capacity;
  b->used = 0;
  head = b;
  return b;
}

char *fcMemoryPool::alloc(int n)
{
  if (n < 1)
    return nullptr;
  Block *b = head;
  while (b != nullptr && b->capacity - b->used < n)
    b = b->next;
  if (b == nullptr)
    b = addBlock(autoExt > n ? autoExt : n);
  char *p = b->data() + b->used;
  b->used += n;
  return p;
}

fcMemoryPool &fcMemoryPool::reset(int n)
{
  freeBlocks();
  if (n > 0)
    addBlock(n);
  return *this;
}

void fcMemoryPool::usage(int *totalP, int *usedP) const
{
  int total = 0, used = 0;
  for (const Block *b = head; b != nullptr; b = b->next) {
    total += b->capacity;
    used += b->used;
  }
  *totalP = total;
  *usedP = used;
}
