#include "tests/support/Eventually.h"

#include <algorithm>
#include <thread>

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const auto deadline = start + limit;
  auto pause = milliseconds(1);
  for (;;)
  {
    if (condition())
      return true;
    const auto now = steady_clock::now();
    if (now >= deadline)
      return condition();
    std::this_thread::sleep_for(pause);
    // Most states come within a few milliseconds and are seen at once.  A
    // wait that has gone on for seconds is for something slow (a sync of
    // once a minute, a lease running out), and its checks, which often
    // start programs, would take the processors from the very work it
    // waits for: the pause then grows with the time waited, to a tenth of
    // it and half a second at most, so a state is seen that much later.
    const auto waited = duration_cast<milliseconds>(now - start);
    const auto most = std::clamp(waited / 10, milliseconds(50), milliseconds(500));
    pause = std::min(pause * 2, most);
  }
}
