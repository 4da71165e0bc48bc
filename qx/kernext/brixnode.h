// The kernel inode object (`kovaNode_t`) behind each OS inode of a mounted
// file system, and the module's table of them by file id.  The object
// grows with the file operations; what is here is the table, the swapper's
// chain and what the daemon's requests on nodes use.
#ifndef QX_KERNEXT_BRIXNODE_H
#define QX_KERNEXT_BRIXNODE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/fs/FileUID.h"

class KernelOperation;
class OpenFile;
struct BRIXVInfo;
struct ext_cred_t;
struct kovaVfsData_t;

// A generation as FileUID and the inode keep it (big-endian) in the
// machine's order, as the requests carry it.
inline uint32_t fileGenToHost(uint32_t stored)
{
  const auto *b = reinterpret_cast<const unsigned char *>(&stored);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

// A link of a bucket's circular chain; an empty bucket points to itself.
struct kovaNodeLink
{
  kovaNodeLink *nextP;
  kovaNodeLink *prevP;
};

// The table's bucket locks: one lock guards every 63rd bucket.
const int KOVA_NODE_HASH_LOCKS = 63;
// The table never has fewer buckets.
const int KOVA_NODE_HASH_MIN = 1023;

// Bits of `what` of a volatile-node pass: only the daemon's reason.
const uint32_t kVolatileReasons = 0x200000 | 0x400000 | 0x800000 | 0x1000000 | 0x2000000;

// The node type of a regular file.
const uint32_t kNodeRegularType = 1;

class kovaNode_t
{
 public:
  kovaNodeLink hashLink = {&hashLink, &hashLink};  // first: the link is the node
  void *osNodeP = nullptr;
  uint32_t nType = 0;      // kNodeRegularType, 2 a directory
  uint8_t stateFlags = 0;  // 0x2 volatile
  uint8_t inTransition = 0;
  // A directory's: the hash-tree level of the block its last full search
  // found a name's place in, where a lookup from the cached blocks starts
  // (-1 none yet).  Read and set without a lock, as one byte.
  int8_t hashLevelHint = -1;
  uint32_t flags = 0;  // bitFlags: 4 marks a table-wide pass
  kovaNode_t *pruneNextP = this;  // circular prune chain; self when not queued
  kovaNode_t *prunePrevP = this;
  cxiBlockingMutex_t nodeMutex = {};
  int32_t sgLocalId = 0;
  FileUID fileId = {};
  // The per-node mmap lock: bits under MmapLockWord, waiters on the event
  // (0x1 the pager's read, 0x2 its write and a mapping's end, 0x4 reads
  // and page flushes).
  uint8_t mmapLockBits = 0;
  cxiWaitEvent_t mmapEvent = {};
  // Under FUSE the OS inode of a node is the layer's entry for it in the
  // mount's OsInodeTable, which holds the node's address; the module
  // allocates the node itself, and osNodeP is the node.  osRefs counts the
  // references handed to the layer (each find or create gives one, each
  // release, slot 36, takes one); the last one frees the node.
  uint32_t osRefs = 0;
  // Successful opens of the node not yet closed (changed atomically); the
  // node's mappings together count as one.
  int32_t openCount = 0;
  // The node's mappings (kxMmap.h): without and with write access, under
  // mmap lock bit 0x1; mapped once a writable one came; the mapping's own
  // open (its record, mount and credential copy), null while none.
  int32_t mapRdCount = 0;
  int32_t mapWrCount = 0;
  uint8_t mapped = 0;
  BRIXVInfo *mmapVinfoP = nullptr;
  kovaVfsData_t *mmapVfsP = nullptr;
  ext_cred_t *mmapCredP = nullptr;

  static void classInit();
  static void classHashInit();
  static void classHashTerm();
  // 0 with a reference on the OS inode, 2 none, 16 busy.
  static int findButDontCreate(int32_t sgLocalId, const FileUID &fileId, void **osNodePP, kovaNode_t **nodePP,
                               bool noWait);
  // The daemon's requests (commands 69, 75 and 100).
  static int invalidateOSNodeByUID(unsigned long sgW, const void *fileUidP, unsigned long what);
  static int updateOSNode(unsigned long openFileW, unsigned long flags);
  static int invalidateVolatileOSNodes(unsigned long sgW, unsigned long what);
  // The daemon's flush of a file's mapped pages (command 68): the 48-byte
  // request, already copied in.
  static int mmapFlush(const unsigned char *requestP);
  // Every node into the trace (trace dump kind 1).
  static int dumpCache();
  // The mapping figures of the node at addr (ioctl 63's selector 1):
  // false when no node of the table lies there.
  static bool mappingFigures(uintptr_t addr, struct MmapNodeRecord *rP);

  // What the kernel caches of the node dropped, as the what bits say: 0x1
  // its permissions, 0x10000 its directory-cache entries, 0x20000 its
  // negative entries, 0x40000 their pruning, 0x80000 the file deleted
  // and its OS node destroyed, 0x100000 the OS node destroyed once no
  // entry is busy.  0, or 16 when entries were still busy.
  int invalidateOSNode(int what);

  // Waits while any bit of waitMask is held and *cancelP (when given) is
  // 0, then takes bits: 0; 1 when cancelled, nothing taken.
  int mmapLock(uint8_t waitMask, uint8_t bits, const volatile int *cancelP);
  void mmapUnlock(uint8_t bits);

  // A file's node with one reference for the layer, found or made with
  // the attributes the caller loaded (ofP: the file's open file, which
  // gets its kernel reference; null only for the snapshot link
  // directory).  The OS node is the node itself.
  [[nodiscard]] static Errno findOrCreateLinux(KernelOperation *kopP, kovaVfsData_t *vfsP, const FileUID &fileId,
                                               OpenFile *ofP, const cxiVattr_t *vaP, void **osNodePP,
                                               kovaNode_t **nodePP);
  // The same after loading the attributes with the getattr lock (a
  // mount's root); detailsP a LookupDetails, or null for the initial ones.
  // attrOutP, when given, receives those attributes as the getattr would
  // answer them (the file counts as used by the kernel).
  [[nodiscard]] static Errno findOrCreateWithAttrs(KernelOperation *kopP, kovaVfsData_t *vfsP, const FileUID &fileId,
                                                   void **osNodePP, kovaNode_t **nodePP, void *detailsP,
                                                   cxiVattr_t *attrOutP = nullptr);
  // The layer's new OS inode of a file it names by number only (slot 12):
  // the file read with the getattr lock (any generation; the snapshot and
  // fileset ids from argsP, else the active file system and any fileset)
  // and its node found or made with one reference for the layer.  A file
  // with no links left is E_STALE and gets no node.  argsP's attributes
  // must be none: a caller that has them has the file's open file too and
  // uses findOrCreateLinux.
  [[nodiscard]] static Errno readOSNode(kovaVfsData_t *vfsP, uint32_t inodeNum, kovaNodeCreateArgs *argsP,
                                        void **osNodePP, kovaNode_t **nodePP);
  // Drops one of the layer's references on the node; the last one takes
  // it out of the table, frees it and, with notify, tells the daemon's
  // open file that the kernel holds the file no more.  A node that is not
  // in the table is counted and left alone.  Always 0.
  static int rele(KernelOperation *kopP, kovaVfsData_t *vfsP, void *osNodeP, int notify);
  // A mount the daemon failed: the root the layer was told of is the only
  // node it can have (its session was never served), and the layer leaves
  // its reference to the module.
  static void unCache(KernelOperation *kopP, kovaVfsData_t *vfsP);
  // Invalidates every OS node of a local stripe group (-1: of all) with
  // the what bits of invalidateOSNode: 0, or 16 when a node's entries
  // were still busy.
  static int invalidateAllOSNode(int32_t sgLocalId, uint32_t what);
};

#include "qx/kernext/kxMmapFlush.h"

// The table: its size (0 until command 87) and the statistics.
extern int32_t HashTabSize;
extern uint64_t kovaNodeStats[10];

#endif
