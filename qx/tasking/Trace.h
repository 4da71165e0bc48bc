// Trace classes, their levels and trace points.
//
// A trace point of class c at level L records when the class's level is at
// least L.  The test is made at the point itself, before any argument is
// computed, so a disabled point costs one byte compare.
#ifndef QX_TASKING_TRACE_H
#define QX_TASKING_TRACE_H

#include "qx/tasking/linux/kovalinux.h"
#include "qx/tasking/linux/traceRecord.h"

// The trace classes by number: name (used by the trace command) and
// description.
#define TRACE_CLASS_TABLE(X)                                   \
  X(alloc, "disk space allocation")                            \
  X(allocmgr, "allocation manager")                            \
  X(basic, "'basic' classes")                                  \
  X(brl, "byte range locks")                                   \
  X(cleanup, "cleanup routines")                               \
  X(cmd, "QX commands")                                        \
  X(defrag, "defragmentation")                                 \
  X(dfs, "DFS export")                                         \
  X(disk, "physical disk I/O")                                 \
  X(dmapi, "data management")                                  \
  X(ds, "data shipping")                                       \
  X(errlog, "error logging")                                   \
  X(fs, "file system")                                         \
  X(fsck, "online multinode fsck")                             \
  X(entryexit, "routine entry/exit")                           \
  X(io, "physical I/O")                                        \
  X(klockl, "low-level VFS locking")                           \
  X(kxvfs, "generic kernel VFS stuff")                         \
  X(lock, "interprocess locking")                              \
  X(log, "recovery log")                                       \
  X(malloc, "malloc/free in shared segment")                   \
  X(mb, "mailbox message handling")                            \
  X(memmgr, "memory manager")                                  \
  X(mnode, "mnode operations")                                 \
  X(msg, "calls to routines in PelixMsg")                      \
  X(mutex, "mutexes and condition variables")                  \
  X(perfmon, "performance monitors")                           \
  X(pgalloc, "page allocator tracing")                         \
  X(pin, "pinning to real memory")                             \
  X(pit, "parallel inode traversal")                           \
  X(quota, "quota management")                                 \
  X(zyq, "ZYQ message handling")                               \
  X(tasking, "tasking system but not Thread operations")       \
  X(thread, "operations in Thread class")                      \
  X(tm, "token manager")                                       \
  X(qx, "Corvo Pelix specific code")                           \
  X(user1, "Used for miscellaneous tracing and")               \
  X(user2, "debugging purposes")                               \
  X(vnode, "vnode layer of VFS kernel support")                \
  X(vnop, "concise vnop description")                          \
  X(block, "block_operations")                                 \
  X(dentry, "dentry_operations")                               \
  X(ialloc, "inode allocation")                                \
  X(file, "file_operations")                                   \
  X(super, "super_operations")                                 \
  X(shared, "shared memory")                                   \
  X(nsd, "network shared disk")                                \
  X(disklease, "disk lease")                                   \
  X(smb, "SMB Locks")                                          \
  X(eventsExporter, "Events Exporter")                         \
  X(sec, "Cluster Security Specific Trace")                    \
  X(fluxar, "Fluxar")                                          \
  X(kernel, "kernel")                                          \
  X(bxpmon, "bxpmon")

enum TraceClass : int
{
#define TRACE_CLASS_ENUM(name, desc) TRACE_##name,
  TRACE_CLASS_TABLE(TRACE_CLASS_ENUM)
#undef TRACE_CLASS_ENUM
};
static_assert(TRACE_bxpmon + 1 == TRACE_CLASS_COUNT);

// The class table, ended by a pair of nulls.
struct TraceName
{
  const char *name;
  const char *desc;
};
extern const TraceName TraceNamesP[TRACE_CLASS_COUNT + 1];

// The level array: the process's own until the shared segment exists,
// then the segment's copy; trace points always read through the pointer.
extern signed char PrivateTraceFlagsArray[TRACE_CLASS_COUNT];
extern signed char *TraceFlagsP;

inline bool traceEnabled(int traceClass, int level)
{
  return TraceFlagsP[traceClass] >= level;
}

// Trace points: a record of words (and at most one string) and a text
// record.  Arguments are evaluated only when the point is enabled.
#define TRACE_S(cls, level, hook, nWords, pos, ...)                          \
  do                                                                         \
  {                                                                          \
    if (traceEnabled((cls), (level)))                                        \
      _STrace((hook), (nWords), (pos) __VA_OPT__(, ) __VA_ARGS__);           \
  } while (0)

#define TRACE_X(cls, level, hook, ...)                                       \
  do                                                                         \
  {                                                                          \
    if (traceEnabled((cls), (level)))                                        \
      _XTrace((hook), __VA_ARGS__);                                          \
  } while (0)

#endif
