// fcMemoryPool: hands out many small byte blocks by bumping a counter in a
// chain of larger blocks, and frees them all at once.  Bytes come back to
// back without alignment, so the pool is for text and other byte data.
// One owner, one thread at a time.
#ifndef QX_PC_FC_FCMEMORYPOOL_H
#define QX_PC_FC_FCMEMORYPOOL_H

class fcMemoryPool
{
 public:
  // Empty chain, the auto extension clamped to at least 0, then
  // reset(initialSize).
  fcMemoryPool(int initialSize, int autoExtension);
  ~fcMemoryPool();
  fcMemoryPool(const fcMemoryPool &) = delete;
  fcMemoryPool &operator=(const fcMemoryPool &) = delete;

  // n contiguous bytes, uninitialised; null for n < 1.  When no block has
  // room, a block of max(auto extension, n) bytes is added in front.
  char *alloc(int n);
  // Frees every block; then adds one fresh block of n bytes when n > 0.
  fcMemoryPool &reset(int n);
  void setAutoExtension(int n) { autoExt = n < 0 ? 0 : n; }
  int autoExtension() const { return autoExt; }
  // The sum of the blocks' capacities and of the bytes handed out.
  void usage(int *totalP, int *usedP) const;

 private:
  struct Block
  {
    Block *next;
    int capacity;
    int used;
    char *data() { return reinterpret_cast<char *>(this + 1); }
  };

  Block *addBlock(int capacity);
  void freeBlocks();

  Block *head;  // the block added last first
  int autoExt;  // size of an added block; 0: exactly the request
};

#endif
