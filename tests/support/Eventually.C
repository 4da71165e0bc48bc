#include "tests/support/Eventually.h"

#include <algorithm>
#include <thread>

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;)
  {
    if (condition())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return condition();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}
