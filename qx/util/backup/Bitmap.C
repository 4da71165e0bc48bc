// The inode bit maps (Bitmap.h).
#include "qx/util/backup/Bitmap.h"

#include <errno.h>
#include <string.h>

#include <new>

namespace backup {

std::unique_ptr<Bitmap> Bitmap::create(int64_t nBits, bool initial)
{
  if (nBits <= 0)
    return nullptr;
  const int64_t n = calcNWords(nBits);
  std::unique_ptr<uint32_t[]> w(new (std::nothrow) uint32_t[static_cast<size_t>(n)]);
  if (!w)
    return nullptr;
  memset(w.get(), initial ? 0xFF : 0, static_cast<size_t>(n) * sizeof(uint32_t));
  if (initial && nBits % 32 != 0)
    w[n - 1] = ~((UINT32_C(0xFFFFFFFF)) >> (nBits % 32));
  return std::unique_ptr<Bitmap>(new (std::nothrow) Bitmap(nBits, std::move(w)));
}

bool Bitmap::test(int64_t n) const
{
  if (n < 0 || n >= nBits)
    return false;
  return (words[n / 32] & (UINT32_C(0x80000000) >> (n % 32))) != 0;
}

int Bitmap::set(int64_t n, bool *wasSetP)
{
  if (n < 0 || n >= nBits)
    return EINVAL;
  const uint32_t bit = UINT32_C(0x80000000) >> (n % 32);
  if (wasSetP != nullptr)
    *wasSetP = (words[n / 32] & bit) != 0;
  words[n / 32] |= bit;
  return 0;
}

}  // namespace backup
