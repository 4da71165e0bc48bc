// The dump command: one text interpreter that takes a keyword (or "all")
// and prints the matching sections of the daemon's state, each through the
// dump operation of the subsystem that owns it.  Output goes through
// dprintf: into the thread's dump file when one is set, otherwise to the
// command client the thread serves.  The command itself allocates nothing:
// its tables and texts are static data.
#ifndef QX_CFGMGR_DUMPCOMMAND_H
#define QX_CFGMGR_DUMPCOMMAND_H

#include <stdint.h>
#include <time.h>
#include <ucontext.h>

// Seconds of the last statistics reset, 0 for never; the debug command's
// "resetstats" sets it.
extern time_t statsResetTime;

// The NSD section: the NSD table and server, set by the NSD layer when it
// starts (the dump command's library does not link it); null prints only
// the header.
extern void (*nsdDumpP)();
// The "disk" section after its reset line: every disk object of the
// daemon and its scheduler, set by the disk layer when it starts; null
// prints only the reset line.
extern void (*disksDumpP)();
// The "filesets" section: the fileset object cache and every file
// system's fileset metadata file, set by the file system layer when it
// starts; null prints only the header.
extern void (*filesetsDumpP)();
// The parallel inode traversals of every file system (PVXDumpPit).
extern void (*pitDumpP)();
// The "fsck" section: every check a manager of this node holds (verbose 0
// for the keyword alone); set by the check when it is part of the
// daemon, null prints nothing.
extern void (*fsckDumpP)(int verbose);
// The "alloc", "dealloc" and "allocmgr" sections: the allocation map
// sets, deallocation queues and allocation managers, set by the
// allocation layer when it starts; null prints only the headers.
extern void (*allocDumpP)(int mapLevel, int stats, int hist);
extern void (*deallocDumpP)(int level, int stats);
extern void (*allocMgrDumpP)(int level, int stats, int hist);

// The "files", "instances", "buffers" and "ialloc" sections: the open
// files (verbose: with their indirect blocks' addresses; those of one
// inode, or all for -1) and the stat cache, the open instances and cached
// buffers of the open files and the inode allocation maps of the file
// systems mounted here, set by the file system layer when it starts; null
// prints only the headers.
extern void (*filesDumpP)(unsigned verbose, int inodeNum);
extern void (*instancesDumpP)();
extern void (*buffersDumpP)();
extern void (*iallocDumpP)(int level);
// The "fs" section after its reset line: the file system layer's dump,
// set by the file system layer when it starts.
extern void (*fsDumpP)();
// The "sizes" section: the shared types' sizes of daemon and module, set
// by the file system layer when it starts; null prints only the header.
extern void (*sizesDumpP)();
// The "llfile" section: the reserved files of every file system, set by
// the file system layer when it starts; null prints only the header.
extern void (*llfilesDumpP)();
// The "vcm" section: the NFS state of the open instances of the file
// systems mounted here (those of one inode, or all for -1), set by the
// file system layer when it starts; null prints nothing.
extern void (*vcmDumpP)(int inodeNum);

// The "quota" section: the quota managers of the file systems managed
// here, set by the quota layer when it starts; null prints only the
// header.
extern void (*quotaDumpP)(int cede);
// The "dmapi" section, set by DMAPI's start-up; null prints only the
// header.
extern void (*dmapiDumpP)(unsigned flags);
// The "tokenmgr", "tokens" and "tmstats" sections: the token domains
// (those of one file system when its name or uid is given) and the
// token-server load sampler (its header line first when asked), set by
// the token manager before main; null prints only the headers.
extern void (*tmDumpP)(unsigned withLocks, const char *fsName);
extern void (*tmDumpTokensP)(unsigned withLocks, const char *fsName);
extern void (*tmDumpStatsP)(unsigned header);
// The lock manager's parts of the "lock", "brt" and "lstat" sections: its
// hash tables (those of the class named by `which`, or all when it is null,
// at `level`), its byte-range revokes and statistics, and its objects' lock
// statistics.  The lock manager sets them before main in every program that
// has its hash tables (SharedHashTab.C); they are defined in the run-time
// library, which holds the lock manager (DumpRuntimeHooks.C).  Null prints
// only the header.
extern void (*lockTablesDumpP)(const char *which, int cede, int level);
extern void (*brtDumpP)();
extern void (*lkObjLockStatDumpP)();
// Runs the sections that `arg` selects (null, "" and "all": every section
// with headers and the trailer).  ctx: the signal context of a fatal
// signal, or null; cede: yield after each section; dmapiFlag goes to the
// DMAPI dump.  1 when at least one section ran, else 0.
int DoDumpCommand(const char *arg, ucontext_t *ctx, int cede, int dmapiFlag);

// A complete dump into a new file "internaldump.<time>.<reason>.<pid>.<node>"
// of `dir`; best effort.
void PrintInternalDataStructures(ucontext_t *ctx, const char *reason, const char *dir,
                                 unsigned cede);

// The text after the first word of `text` and the blanks after it; null
// when `text` is null or nothing follows.
const char *nextArgsP(const char *text);

// The VFS statistics the module keeps, as the kernel call copies them out
// (native byte order).
struct VfsStatEntry
{
  uint32_t calls;
  int32_t sec;
  int32_t nsec;
};
struct VfsStatRecord
{
  VfsStatEntry entries[64];
  int32_t enabled;
  int32_t startSec, startNsec;  // 0 seconds: never started
  int32_t endSec, endNsec;      // 0 seconds: still running
};
static_assert(sizeof(VfsStatRecord) == 788);

// The "vfsstats" section: copies the record from the module and prints it.
void DumpVfsstats();
// Prints a copied record; `now` stands for the end while counting runs.
// `all`: also the entries without calls.
void printVfsstats(const VfsStatRecord &rec, time_t nowSec, long nowNsec, bool all = false);

// The internal dump file's path for the given time, reason, pid and node
// name, into buf (256 bytes); the node name comes from the local
// configuration, else the host name, else ".localhost" when nodeName is
// null.
void internalDumpPath(char *buf, const char *dir, const struct tm &t, const char *reason,
                      int pid, const char *nodeName);

#endif
