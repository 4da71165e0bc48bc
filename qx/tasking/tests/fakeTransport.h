// A recording stand-in for the control-device transport: every call is
// kept with its command, form and argument words, and answered as the test
// says.  Calls may come from many threads at once; they are answered one
// at a time.
#ifndef QX_TASKING_TESTS_FAKETRANSPORT_H
#define QX_TASKING_TESTS_FAKETRANSPORT_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct FakeCall
{
  unsigned cmd = 0;
  unsigned long arg = 0;
  bool block = false;
  bool privateConn = false;  // made on a connection of the caller's own
  uint64_t w[5] = {};
};

struct FakeTransport
{
  std::vector<FakeCall> calls;
  int result = 0;        // answer of every call
  int err = 0;           // errno set with the answer when not 0
  int replyFd = -1;      // descriptor handed with the next answer
  bool openFails = false;
  int opens = 0, closes = 0, privateOpens = 0, privateCloses = 0;
  std::string lastPath;
  // When set, answers every call in place of `result` and `err` (a test's
  // stand-in for the module; it may write through the argument words and
  // set `replyFd`).
  // Read by every caller under the device's lock: a test that changes it
  // while threads of its own may still call goes through setHandler.
  std::function<int(const FakeCall &)> handler;
  // The time of day (command 120) is answered in place, as the real
  // transport does, and never recorded: from this when set, else from the
  // host's clock.
  std::function<void(uint32_t *secondsAndNanoseconds)> timeOfDay;

  void reset() { *this = FakeTransport(); }
  // The calls recorded so far, taken out under the device's lock: for a
  // test that looks while other threads may still be calling.
  std::vector<FakeCall> takeCalls();
  // Puts `h` in place of the handler under the device's lock, so that no
  // call is answered by a handler half replaced (a call in progress ends
  // first), and hands back the one it replaced.
  std::function<int(const FakeCall &)> setHandler(std::function<int(const FakeCall &)> h);
};

extern FakeTransport fakeTransport;

#endif
