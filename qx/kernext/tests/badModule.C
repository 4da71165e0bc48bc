// Module code that calls the C library's allocator directly.
#include <stdlib.h>

extern "C" __attribute__((visibility("default"))) int init_module()
{
  return malloc(16) == nullptr;
}
