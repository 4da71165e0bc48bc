// Stand-ins for the System V queue calls and for what clean-up does outside
// the process (programs started, signals sent, sleeps), so that tests of
// the queue and of clean-up never touch the machine's own queues or run
// programs.  Every call is recorded; queues are kept in memory.
#ifndef QX_TASKING_TESTS_FAKEMSGQUEUE_H
#define QX_TASKING_TESTS_FAKEMSGQUEUE_H

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "qx/tasking/Cleanup.h"
#include "qx/tasking/MsgQueue.h"

struct FakeMsgQueues
{
  struct Msg
  {
    long type;
    std::string text;
  };
  std::map<int, std::deque<Msg>> queues;
  std::vector<std::pair<key_t, int>> gets;  // key, flags
  std::vector<int> removed;
  std::vector<std::string> events;  // "start ...", "kill PID SIG", "sleep N"
  int nextId = 7;
  int getErrno = 0;  // msgget fails with it when set
  // What IPC_STAT answers for every queue.
  uid_t ownerUid = geteuid(), creatorUid = geteuid();
  unsigned short mode = 0200;

  void reset() { *this = FakeMsgQueues(); }
};
inline FakeMsgQueues fakeQueues;

inline int fakeMsgget(key_t key, int flags)
{
  fakeQueues.gets.push_back({key, flags});
  if (fakeQueues.getErrno != 0)
  {
    errno = fakeQueues.getErrno;
    return -1;
  }
  int id = fakeQueues.nextId;
  if (fakeQueues.queues.count(id) != 0 && (flags & IPC_EXCL))
  {
    errno = EEXIST;
    return -1;
  }
  fakeQueues.queues[id];
  return id;
}

inline int fakeMsgsnd(int id, const void *recP, size_t textLen, int)
{
  auto it = fakeQueues.queues.find(id);
  if (it == fakeQueues.queues.end())
  {
    errno = EINVAL;
    return -1;
  }
  const auto *r = static_cast<const MsgQueueRecord *>(recP);
  const char *text = reinterpret_cast<const char *>(recP) + sizeof(long);
  it->second.push_back({r->mtype, std::string(text, textLen)});
  return 0;
}

inline ssize_t fakeMsgrcv(int id, void *recP, size_t textLen, long, int flags)
{
  auto it = fakeQueues.queues.find(id);
  if (it == fakeQueues.queues.end())
  {
    errno = EINVAL;
    return -1;
  }
  if (it->second.empty())
  {
    errno = (flags & IPC_NOWAIT) ? ENOMSG : EIDRM;  // nobody would ever send
    return -1;
  }
  FakeMsgQueues::Msg m = it->second.front();
  if (m.text.size() > textLen && !(flags & MSG_NOERROR))
  {
    errno = E2BIG;
    return -1;
  }
  it->second.pop_front();
  size_t n = std::min(m.text.size(), textLen);
  *static_cast<long *>(recP) = m.type;
  memcpy(static_cast<char *>(recP) + sizeof(long), m.text.data(), n);
  return static_cast<ssize_t>(n);
}

inline int fakeMsgctl(int id, int cmd, void *bufP)
{
  if (cmd == IPC_STAT && fakeQueues.queues.count(id) != 0)
  {
    auto *ds = static_cast<struct msqid_ds *>(bufP);
    *ds = {};
    ds->msg_perm.uid = fakeQueues.ownerUid;
    ds->msg_perm.cuid = fakeQueues.creatorUid;
    ds->msg_perm.mode = fakeQueues.mode;
    return 0;
  }
  if (cmd != IPC_RMID || fakeQueues.queues.erase(id) == 0)
  {
    errno = EINVAL;
    return -1;
  }
  fakeQueues.removed.push_back(id);
  fakeQueues.events.push_back("rmid " + std::to_string(id));
  return 0;
}

inline pid_t fakeStartProgram(char *const argv[], bool wait)
{
  std::string e = wait ? "run" : "start";
  for (int i = 0; argv[i] != nullptr; i++)
    e += std::string(" ") + argv[i];
  fakeQueues.events.push_back(e);
  return 4321;
}

inline unsigned fakeSleepSec(unsigned seconds)
{
  fakeQueues.events.push_back("sleep " + std::to_string(seconds));
  return 0;
}

inline int fakeKill(pid_t pid, int sig)
{
  fakeQueues.events.push_back("kill " + std::to_string(pid) + " " + std::to_string(sig));
  return 0;
}

// Puts the stand-ins in place.
inline void useFakeQueuesAndCleanup()
{
  fakeQueues.reset();
  msgQueuePlatform = {fakeMsgget, fakeMsgsnd, fakeMsgrcv, fakeMsgctl};
  cleanupPlatform = {fakeStartProgram, fakeSleepSec, fakeKill};
}

#endif
