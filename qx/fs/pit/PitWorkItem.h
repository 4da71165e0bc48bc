// The work of a parallel inode traversal: ranges of inodes (or the blocks
// of one large inode) of one inode file, kept in doubly linked lists.
// Items live in the daemon's heap; every number is host order (the wire
// form is PitWorkStruct, PitMsgs.h).
#ifndef QX_FS_PIT_PITWORKITEM_H
#define QX_FS_PIT_PITWORKITEM_H

#include <stdint.h>

#include "qx/classes/basic/NodeAddr.h"

// What a traversal does with each item (the per-inode step).
enum PitForWhat : int32_t
{
  PitForDebug = 0,        // each item held 0.1 s
  PitForRestripe = 1,     // repair or restripe the range's files
  PitForDelSnapshot = 3,  // nothing
  PitForResSnapshot = 4,  // nothing
  PitForLsSnapshot = 5,   // nothing
  PitForDelFileset = 6,   // delete the range's files of the fileset
};
// "PitForDebug" ... "PitForDelFileset"; "??" for 2 and any other value.
const char *PitForWhatName(int pitWhat);

// The user flags the traversal itself reads (the caller's repair flags,
// passed to every worker unchanged).
const int32_t PitGatherFreeSpace = 0x20;   // each thread first gathers the repair pools' free space
const int32_t PitReportBroken = 0x200;     // unreadable addresses are sent to the master
const int32_t PitFileIdRun = 0x800;        // a file-id search: one thread a node, found addresses sent
const int32_t PitUnderTraversal = 0x4000;  // always added by ParallelInodeTraverse

struct PitWorkItem
{
  int32_t startInode = -1;
  int32_t endInode = -1;    // exclusive
  int64_t startBlock = -1;  // -1: an inode range
  int64_t endBlock = -1;    // exclusive; -1: an inode range
  int32_t snapId = -1;      // 0 the active file system, else the snapshot's inode file
  NodeAddr node = NodeAddr(-1);  // -1: unassigned
  int32_t childCount = 0;   // outstanding pieces cut from this item
  PitWorkItem *parentP = nullptr;  // whose childCount counts this item
  PitWorkItem *nextP = nullptr;
  PitWorkItem *prevP = nullptr;

  // The empty item: every number -1, no pieces, no links.
  PitWorkItem() = default;
  static PitWorkItem empty() { return PitWorkItem(); }
  bool isEmpty() const { return node == NodeAddr(-1) && startInode == -1 && endInode == -1; }
  bool isBlockItem() const { return startBlock != -1 || endBlock != -1; }
  bool isAssigned() const { return !(node == NodeAddr(-1)); }
  int64_t inodeCount() const { return static_cast<int64_t>(endInode) - startInode; }
  int64_t blockCount() const { return endBlock - startBlock; }
  // The same range, snapshot and node (what a completion names).
  bool sameWork(const PitWorkItem &o) const
  {
    return startInode == o.startInode && endInode == o.endInode && startBlock == o.startBlock &&
           endBlock == o.endBlock && snapId == o.snapId && node == o.node;
  }
  // The fields without the accounting: childCount 0, no links.
  PitWorkItem copyOut() const;
};

// A doubly linked list of items it does not own (the traversal frees
// them).  Each operation checks the links it relies on: a violation is an
// internal error (an assertion: the lists are this node's own).
class PitWorkList
{
 public:
  PitWorkItem *headP = nullptr;
  PitWorkItem *tailP = nullptr;

  bool isEmpty() const { return headP == nullptr; }
  // At the head.
  void enqueue(PitWorkItem *itemP);
  void enqueueTail(PitWorkItem *itemP);
  // Takes a member out.
  void dequeue(PitWorkItem *itemP);
  // The head taken out, or null.
  PitWorkItem *dequeueHead();
  bool contains(const PitWorkItem *itemP) const;
  int length() const;
  // Frees every member.
  void freeAll();
};

#endif
