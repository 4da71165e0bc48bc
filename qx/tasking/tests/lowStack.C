// Low stacks for test threads (lowStack.h), and the main of the tests that
// need them: every test runs on such a thread.
#include "qx/tasking/tests/lowStack.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <mutex>

#include "qx/tasking/linux/lowMemory.h"

namespace {

const uintptr_t kArea = 0x60000000u;
const size_t kPiece = 256 * 1024;
const size_t kPieces = 64;          // the runner takes the first 8
const size_t kRunnerPieces = 8;

std::mutex pieceMutex;
size_t nextPiece = kRunnerPieces;
bool reserved = false;

void reserve()
{
  if (reserved)
    return;
  void *p = mmap(reinterpret_cast<void *>(kArea), kPiece * kPieces, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != reinterpret_cast<void *>(kArea))
  {
    fprintf(stderr, "cannot place the test stacks at %#lx\n", static_cast<unsigned long>(kArea));
    abort();
  }
  reserved = true;
}

void *trampoline(void *arg)
{
  auto *fn = static_cast<std::function<void()> *>(arg);
  (*fn)();
  delete fn;
  return nullptr;
}

pthread_t startOn(void *stack, size_t size, std::function<void()> fn)
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, size);
  pthread_t t;
  int rc = pthread_create(&t, &attr, trampoline, new std::function<void()>(std::move(fn)));
  pthread_attr_destroy(&attr);
  if (rc != 0)
  {
    fprintf(stderr, "pthread_create: %d\n", rc);
    abort();
  }
  return t;
}

}  // namespace

pthread_t startOnTestStack(std::function<void()> fn)
{
  std::lock_guard<std::mutex> g(pieceMutex);
  reserve();
  // Pieces are handed out in turn; a test never has more threads alive.
  size_t piece = nextPiece;
  nextPiece = nextPiece + 1 < kPieces ? nextPiece + 1 : kRunnerPieces;
  return startOn(reinterpret_cast<void *>(kArea + piece * kPiece), kPiece, std::move(fn));
}

int main(int argc, char **argv)
{
  // The daemon's address map: the heap starts below the fixed areas.
  keepHeapStartFixed(argv);
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifndef __SANITIZE_ADDRESS__
  // Heap addresses go into 4-byte words too (a non-PIE image's main arena).
  keepHeapLow();
#endif
  {
    std::lock_guard<std::mutex> g(pieceMutex);
    reserve();
  }
  int rc = 1;
  pthread_t t = startOn(reinterpret_cast<void *>(kArea), kPiece * kRunnerPieces,
                        [&rc] { rc = RUN_ALL_TESTS(); });
  pthread_join(t, nullptr);
  return rc;
}
