// The OS inodes of one mount as FUSE sees them: node id = the external
// inode number, except that the root is node id 1 (and an external inode
// number 1, if a file had it, takes the root's number: the mapping stays
// one to one), and except for a file that comes under a number while the
// kernel still holds the node id of the number's earlier file: that one
// gets a node id above the 32-bit numbers, as long as it has an entry
// (a node id names one file while the kernel holds it).  A file of a
// snapshot shares its inode number with the active file it was copied
// from, so its node id (and the inode number users see) carries the
// snapshot too: bit 63, the snapshot's key in bits 32 to 62 and the
// number below, apart from every active file's.  Each entry holds the module's node, the generation, the
// kernel's lookup count and the requests in progress on it.  The module's
// node is released (slot 36) once the kernel forgot the last lookup and no
// request uses it any more, and the module holds no reference it took on
// the node (cxiRefOSNode): the call that makes it so gets the node back,
// with whether the file had no link left when the layer last heard of it
// (such a node goes through the module's inode delete).
#ifndef QX_CXI_OSINODETABLE_H
#define QX_CXI_OSINODETABLE_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace cxi {

class OsInodeTable
{
 public:
  static constexpr uint64_t kRootNodeId = 1;
  static constexpr uint64_t kSnapshotIdBit = uint64_t(1) << 63;

  // The key of a snapshot id in node ids: 0 for the active file system,
  // the id for a snapshot and the largest key for the snapshot link
  // directories (id -2); 0 for any other negative id.
  static uint32_t snapKeyOf(int32_t snapId);
  // The number of a file: its external number, with the snapshot's key
  // for a snapshot's file; the node id it has by default.
  static uint64_t numberOf(uint32_t extIno, uint32_t snapKey);
  // Whether a node id is a snapshot's file's.
  static bool isSnapshotNodeId(uint64_t nodeId) { return (nodeId & kSnapshotIdBit) != 0; }

  struct Entry
  {
    uint32_t extIno = 0;
    uint32_t snapKey = 0;  // 0 the active file system, else snapKeyOf's
    uint32_t gen = 0;
    void *nodeP = nullptr;   // the module's node
    uint64_t lookups = 0;    // references the kernel holds
    uint32_t busy = 0;       // requests in progress
    uint32_t pageOuts = 0;   // of them, the kernel's write-backs of mapped pages
    uint32_t pageFree = 0;   // ... and requests that hold no page (Paging::none)
    uint32_t pageIns = 0;    // ... and reads of mapped pages (Paging::in)
    uint32_t holds = 0;      // references the module took on the node
    bool unlinked = false;   // the link count the layer last saw was 0
    bool paged = true;       // the kernel may keep pages of it (not known to be other than a regular file)
    bool pagedIn = false;    // a read or write-back of mapped pages of it was served
    uint64_t life = 0;       // tells this entry from earlier ones of its node id
  };

  // The FUSE node id of an external inode number (its latest file's) and
  // back; 0 is no node.
  uint64_t nodeIdOf(uint32_t extIno) const;
  uint32_t extInoOf(uint64_t nodeId) const;
  // The node id of the entry that holds the module's node; 0 for none.
  uint64_t nodeIdOfNode(const void *nodeP) const;

  // The root: node id 1, one reference the mount holds until drain().
  // false when a root is already set.
  bool setRoot(uint32_t extIno, uint32_t gen, void *nodeP);
  uint32_t rootExtIno() const;
  // The root's node changes (the daemon mounted again): the old node.
  void *setRootNode(void *nodeP);

  // A lookup reply about to be sent, with a new reference on the module's
  // node: the entry gains one lookup and keeps one node reference.  The
  // reference it does not keep comes back in *extraNodePP to be released:
  // the new one when the entry had that node already, the old node when
  // the module made a new node of the same file (same generation: the
  // entry takes the new node); null for a new entry.  Another file (a
  // generation and a node both new) under a number whose entry the kernel
  // still holds gets a new entry of its own.  snapKey: the snapshot's key
  // of a snapshot's file (snapKeyOf), whose number is that snapshot's.
  // The node id.
  uint64_t addLookup(uint32_t extIno, uint32_t gen, void *nodeP, void **extraNodePP, uint32_t snapKey = 0);

  // The life of the node id's entry: the same number as long as the
  // kernel holds the node id for the same node, 0 for no entry.
  uint64_t lifeOf(uint64_t nodeId) const;

  // What a request does with the kernel's pages of the node: not known
  // (the kernel may hold pages or the node's write-backs across it), a
  // write-back of mapped pages, a read of them (the kernel holds the pages
  // it fills locked until the answer), or nothing: the kernel holds no
  // page of the node and lets its write-backs go on while it is served.
  enum class Paging
  {
    unknown,
    out,
    in,
    none
  };
  // Marks a request in progress on the node; false when the kernel names a
  // node id it holds no lookup of.  release says the same paging again.
  bool acquire(uint64_t nodeId, Entry &out, Paging paging = Paging::unknown);
  // Ends a request: true (and the node in *nodePP) when it was the last
  // use of a forgotten node.
  bool release(uint64_t nodeId, void **nodePP, bool *unlinkedP = nullptr, Paging paging = Paging::unknown);
  // Whether a request is in progress on the node; with butPageOuts, one
  // other than a write-back of mapped pages.
  bool inRequest(uint64_t nodeId, bool butPageOuts = false) const;
  // Whether a request is in progress on the node that may hold up a drop
  // of its pages in the kernel: one neither a write-back of mapped pages
  // (the drop waits for those) nor one that holds no page, nor a read of
  // mapped pages (the host follows those itself: PageInServed).
  bool holdsPages(uint64_t nodeId) const;
  // Whether the kernel may keep pages of the node's file: it keeps only a
  // regular file's (no directory listing, no link target is kept), and a
  // node id whose type is not known yet counts as one.
  bool keepsPages(uint64_t nodeId) const;
  void setPageless(uint64_t nodeId);
  // Whether the kernel may hold pages of the node now: every open is
  // direct, so it holds only pages a mapping read in (a page-in or a
  // write-back of them was served); an unknown node id counts as one.
  bool mayHoldPages(uint64_t nodeId) const;

  // The kernel forgets `n` lookups: true (and the node in *nodePP) when the
  // node is no longer referenced.  A count above the lookups held is taken
  // as all of them; an unknown node id changes nothing.
  bool forget(uint64_t nodeId, uint64_t n, void **nodePP, bool *unlinkedP = nullptr);

  // The module takes a reference on the node of an entry the kernel still
  // holds: true with the node's references then (lookups, requests and
  // the module's); false for a node no entry has or one the kernel forgot
  // (it is going).
  bool hold(const void *nodeP, uint64_t *refsP);
  // The module gives one back: true (and the node in *nodePP) when it was
  // the last use of a node the kernel forgot.  False for a node without
  // the module's references.
  bool unhold(const void *nodeP, void **nodePP, bool *unlinkedP = nullptr);

  // The link count the module reported for the node (0: no name is left).
  void setLinkCount(const void *nodeP, uint32_t nlink);

  // Updates the generation the module reported for the node.
  void setGen(uint64_t nodeId, uint32_t gen);

  // A node that leaves the table, and whether its file had no link left.
  struct Gone
  {
    void *nodeP;
    bool unlinked;
  };
  // The mount ends: every entry leaves the table; their nodes, once each.
  // An entry the module still holds a reference of stays, forgotten by
  // the kernel, until the module gives the last one back (unhold).
  std::vector<Gone> drain();
  // The kernel's session ended: every entry but the root's leaves the
  // table (the kernel forgets nothing more), as drain() has them leave.
  std::vector<Gone> drainAllButRoot();

  size_t size() const;
  std::string dump() const;

 private:
  // The entry's node, kept in the index of nodes (the module names its
  // nodes when their attributes change).
  void setNode(uint64_t nodeId, Entry &e, void *nodeP);
  void unindex(uint64_t nodeId, const Entry &e);
  // The nodes of the entries taken out; the root's entry stays when asked.
  std::vector<Gone> takeEntries(bool keepRoot);
  // The entry leaves when nothing uses it any more: true with its node.
  bool leaveIfUnused(std::unordered_map<uint64_t, Entry>::iterator it, void **nodePP, bool *unlinkedP);
  // The node id a number has by default, and the one its latest file
  // has (a moved one while it has an entry); a new moved id.
  uint64_t defaultIdOf(uint64_t number) const;
  uint64_t currentIdOf(uint64_t number) const;
  uint64_t newMovedId();
  // An entry leaves the table and its indexes.
  void erase(std::unordered_map<uint64_t, Entry>::iterator it);
  // The entry of a module's node, or null.
  std::unordered_map<uint64_t, Entry>::iterator entryOfNode(const void *nodeP);

  mutable std::mutex lock;
  std::unordered_map<uint64_t, Entry> entries;
  std::unordered_map<const void *, uint64_t> byNode;
  std::unordered_map<uint64_t, uint64_t> movedIds;  // number -> moved node id
  uint64_t nextMovedId = uint64_t(1) << 32;
  uint64_t lives = 0;  // entries made
  uint32_t rootIno = 0;  // 0 until the root is set
};

}  // namespace cxi

#endif
