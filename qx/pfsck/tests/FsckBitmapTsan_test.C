// The check's bitmap under ThreadSanitizer: eight plain threads setting
// and clearing interleaved bits of the same words, the map's code
// instrumented with the test, lose no update of the words or of the
// count, and the race detector finds no unordered access.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <new>
#include <thread>
#include <vector>

#include "qx/pfsck/FsckBitmap.h"

namespace {

TEST(FsckBitmapTsan, EightThreadsLoseNoUpdate)
{
  const int64_t span = 1 << 16;
  Errno err = -1;
  // The daemon's mutexes live below 4 GB, as its heap does: the map's own
  // mutex is made there.
  void *roomP = mmap(nullptr, sizeof(FsckBitmap), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                     -1, 0);
  ASSERT_NE(roomP, MAP_FAILED);
  FsckBitmap &m = *new (roomP) FsckBitmap(span, 4096, &err);
  ASSERT_EQ(err, E_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&m, t, span] {
      for (int64_t b = t; b < span; b += 8)
        m.set(b);
      for (int64_t b = t; b < span; b += 16)
        m.clear(b);
      // Reads beside the writers of other threads.
      for (int64_t b = t; b < span; b += 64)
        (void)m.test(b);
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(m.getBitsSet(), span / 2);
  for (int64_t b = 0; b < span; b++)
    ASSERT_EQ(m.test(b), (b % 16) < 8 ? 0 : 1) << b;
  m.~FsckBitmap();
  munmap(roomP, sizeof(FsckBitmap));
}

}  // namespace
