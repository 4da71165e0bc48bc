// The hung-thread report of one node: how many of its threads have waited
// longer than the cut-off, and the longest waiter.  It is also the record
// of the cluster-configuration message that carries it to the cluster
// manager, in the sender's byte order:
//
//   +0   NodeAddr  node
//   +4   i32       hung count (0: none)
//   +8   u32       handle of the longest waiter
//   +12  i32       its ThreadName
//   +16  u32 u32   when its wait began (seconds, nanoseconds)
//   +24  i32       HangType
//   +28  4 bytes   padding, not converted
//   +32  u64       detail: the condition variable's or mutex's address
//   +40  128 chars message naming an auxiliary wait's object, NUL-ended
#ifndef QX_TASKING_HUNGTHREADINFO_H
#define QX_TASKING_HUNGTHREADINFO_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"

enum HangType : int32_t
{
  waitCond = 0,
  waitMutex = 1,
  auxWait = 2,
  hangTypeUndefined = 2147483647,
};

struct HungThreadInfo
{
  NodeAddr node;
  int32_t hungCount;
  uint32_t handle;
  int32_t name;
  HiResTime waitStart;
  int32_t hangType;
  uint32_t pad28;
  uint64_t detail;
  char msg[128];

  // The report of a node with no hung thread.
  static HungThreadInfo empty(NodeAddr node);
  // Whether both tell of the same wait: all but node and message.
  bool sameWait(const HungThreadInfo &o) const;
  // The report's lines, each beginning with `prefix`, on the debug output.
  void dump(const char *prefix) const;
};
static_assert(sizeof(HungThreadInfo) == 168);
static_assert(offsetof(HungThreadInfo, hungCount) == 4);
static_assert(offsetof(HungThreadInfo, name) == 12);
static_assert(offsetof(HungThreadInfo, waitStart) == 16);
static_assert(offsetof(HungThreadInfo, hangType) == 24);
static_assert(offsetof(HungThreadInfo, detail) == 32);
static_assert(offsetof(HungThreadInfo, msg) == 40);

int32_t cnvHangType(int32_t t);
// The report of a peer of the other byte order in this node's; the
// message stays as it is.
void cnvHungThreadInfo(HungThreadInfo *hP);

#endif
