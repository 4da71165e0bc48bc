// A process a test started elsewhere (inside a node), known by its pid and
// its start time: pids are reused quickly on a busy machine (the host's
// pid_max may be 32768), so a signal sent to a pid whose process has ended
// could reach another test's host or daemon.  A signal goes only to the
// process with the same start time.
#ifndef TESTS_SUPPORT_STARTEDPROCESS_H
#define TESTS_SUPPORT_STARTEDPROCESS_H

#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

// The start time of process pid (clock ticks since boot), 0 when there is
// no such process.
inline uint64_t processStartTime(int pid)
{
  if (pid <= 0)
    return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t end = s.rfind(") ");
  if (end == std::string::npos)
    return 0;
  std::istringstream rest(s.substr(end + 2));
  std::string field;
  // After the name: state and 18 more fields, then the start time (the
  // 22nd field of the line).
  for (int i = 0; i < 19 && rest >> field; i++)
  {
  }
  uint64_t start = 0;
  rest >> start;
  return start;
}

// Sends sig to pid when it is still the process that started at `start`;
// false when that process has ended.
inline bool signalIfSame(int pid, uint64_t start, int sig)
{
  if (pid <= 0 || start == 0 || processStartTime(pid) != start)
    return false;
  return kill(pid, sig) == 0;
}

#endif
