// The trace classes by number, shared by every layer that traces: the
// thread library's trace facility (qx/tasking/Trace.h) and the basic
// classes' trace points (qx/classes/basic/BasicTrace.h).
#ifndef QX_CLASSES_BASIC_TRACECLASS_H
#define QX_CLASSES_BASIC_TRACECLASS_H

// The trace classes: name (used by the trace command) and description.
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

// Turns one X-macro list into the numbers of the trace classes and declares the record that pairs
// a class's name with its description. TRACE_CLASS_TABLE is the single source: a user passes it a
// two-argument macro, which is applied to each row in order. The enum keeps the first argument and
// drops the second, while a table of TraceName built from the same list can keep both. A row's
// position is its number, so a row inserted or moved in the middle renumbers those after it, and
// code built with the old list then disagrees; a row added at the end leaves existing numbers
// alone.
enum TraceClass : int
{
// The ## operator pastes the row's name as written, without macro-expanding it first, so a macro
// that happens to be called log or block does not alter the enumerator.
#define TRACE_CLASS_ENUM(name, desc) TRACE_##name,
  // No row gives a value, so counting starts at 0: alloc becomes TRACE_alloc = 0, brl in the
  // fourth row TRACE_brl = 3, and the last row TRACE_bxpmon = 53. No enumerator holds the count.
  TRACE_CLASS_TABLE(TRACE_CLASS_ENUM)
#undef TRACE_CLASS_ENUM
};

// One entry of the class table (qx/tasking/Trace.h).
struct TraceName
{
  // A bare pointer that owns nothing: the text must outlive the entry, as a string literal does.
  const char *name;
  // Same lifetime rule as name. The texts of user1 and user2 form one sentence split over two
  // rows, so they read properly only when listed in table order.
  const char *desc;
};

#endif
