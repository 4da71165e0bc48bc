// SGPoolIdList: the storage pools of one file system that an operation
// applies to (restripe, repair, allocation-map rebuild, placement): at most
// 8 distinct pool ids, or the single id AllPoolsId standing for every pool.
#ifndef QX_CLASSES_BASIC_SGPOOLIDLIST_H
#define QX_CLASSES_BASIC_SGPOOLIDLIST_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

typedef int32_t SGPoolId;

// Never a member.
constexpr SGPoolId InvalidPoolId = -1;
// Every pool of the file system.
constexpr SGPoolId AllPoolsId = -2;

class SGPoolIdList
{
 public:
  static constexpr int MaxPools = 8;

  int32_t nPools = 0;           // ids held, 0 to MaxPools
  SGPoolId *poolIdsP = nullptr; // MaxPools ids, allocated on the first addition

  SGPoolIdList() = default;
  ~SGPoolIdList();
  SGPoolIdList(const SGPoolIdList &) = delete;
  SGPoolIdList &operator=(const SGPoolIdList &) = delete;

  // Adds a pool id unless the list already holds it or stands for all
  // pools; AllPoolsId replaces the whole list.  0, or ENOMEM when the ids
  // cannot be allocated.  A ninth distinct id is an assertion failure.
  [[nodiscard]] Errno addToList(SGPoolId poolId);

  // "nPools %d poolIds:" and a word per id (" ALL", " INVALID",
  // " SYSTEM", " %d") on the dump output.
  void display() const;
  // "poolIds[%d]:" and the same words into buf, always shorter than len:
  // when the next word would not fit with four characters to spare, "..."
  // ends the text.  buf.
  char *printValue(char *buf, int len) const;
};

#endif
