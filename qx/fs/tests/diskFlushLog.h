// Tests' record of what disks' schedulers are told of their writes and
// flushes, in order.
#ifndef QX_FS_TESTS_DISKFLUSHLOG_H
#define QX_FS_TESTS_DISKFLUSHLOG_H

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qx/disk/DiskSched.h"

// What the two disks' schedulers are told of their writes and flushes
// (DiskSched::flushRecordP), as "W1 " (a data or fresh write on disk 1
// counted done; "B1 " a write made behind, "O1 " an overwrite), "P2 " (a
// flush point's write on disk 2 done before its own flush), "F1 " (disk 1
// flushed).
struct DiskFlushLog
{
  static inline DiskFlushLog *current = nullptr;
  std::mutex m;
  const DiskSched *scheds[2];
  std::string seen;

  DiskFlushLog(const DiskSched *s1, const DiskSched *s2) : scheds{s1, s2}
  {
    current = this;
    DiskSched::flushRecordP = [](const DiskSched *s, char event) {
      std::lock_guard<std::mutex> g(current->m);
      for (int i = 0; i < 2; i++)
        if (current->scheds[i] == s)
          current->seen += std::string(1, event) + std::to_string(i + 1) + " ";
    };
  }
  ~DiskFlushLog()
  {
    DiskSched::flushRecordP = nullptr;
    current = nullptr;
  }
  std::string take()
  {
    std::lock_guard<std::mutex> g(m);
    std::string s = seen;
    seen.clear();
    return s;
  }
  // The same, the events in the order of their names (the replicas of a
  // block go to the disks in either order).
  std::string takeSorted()
  {
    std::istringstream in(take());
    std::vector<std::string> events;
    for (std::string e; in >> e;)
      events.push_back(e);
    std::sort(events.begin(), events.end());
    std::string s;
    for (const std::string &e : events)
      s += e + " ";
    return s;
  }
};

#endif
