// Byte-range trees: which byte ranges of one file are held by which nodes
// in which byte-range mode.  A red-black tree of disjoint ranges ordered by
// start, with its sentinel inside the tree object.  The token server keeps
// one per file (many read-only holders per range); each client keeps one
// per file with itself as the only holder.  Trees and nodes lie in the
// shared segment (the module reads client trees); their links are stored
// pointers.
//
//   BRTreeNode (36)                        BRTree (52)
//   +0  btnStart (u64)                     +0  btNRanges (i32)
//   +8  btnEnd (u64, all ones: "INF")      +4  btIsClient (u32)
//   +16 btnParentP  +20 btnRightP          +8  btRootP (the sentinel: empty)
//   +24 btnLeftP (stored pointers)         +12 btFastTrackP (server fast path)
//   +28 btnHolders: a holder id, or the    +16 btNil, the sentinel: [0, 0],
//       address of a HolderList or             no holder, black
//       HolderBitmap, by btnHolderType
//   +32 btnHolderType  +33 btnColor (1 red)  +34 btnIsClient
//
// Insertion merges a new range with touching neighbours that have the same
// holders; btInsertRange and btDowngradeRange cut existing ranges at a
// range's ends and raise or lower one holder's mode inside it.  Counters:
// btNRanges, the caller's counter and totalBRTreeNodes of the segment, the
// last two shared and changed by compare-and-swap.
#ifndef QX_TM_TOKEN_BRTREE_H
#define QX_TM_TOKEN_BRTREE_H

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tm/Conflict.h"
#include "qx/tm/token/HolderBitmap.h"
#include "qx/tm/token/Stack.h"

class Copyset;

const uint64_t BR_INF = 0xFFFFFFFFFFFFFFFFull;

// Holder kinds of a node.
enum BRHolderType : int
{
  HOLDER_NONE = 0,       // nl for every node
  HOLDER_XW = 1,         // btnHolders: the xw holder
  HOLDER_RO = 2,         // btnHolders: the one ro holder
  HOLDER_RO_LIST = 3,    // a HolderList of 2 to 7 ro holders
  HOLDER_RO_BITMAP = 4,  // a HolderBitmap of ro holders
};

const int BTN_BLACK = 0;
const int BTN_RED = 1;

#pragma pack(push, 4)
class BRTreeNode
{
 public:
  uint64_t btnStart;
  uint64_t btnEnd;
  SXPtr<BRTreeNode> btnParentP;
  SXPtr<BRTreeNode> btnRightP;
  SXPtr<BRTreeNode> btnLeftP;
  uint32_t btnHolders;
  uint8_t btnHolderType;
  uint8_t btnColor;
  uint8_t btnIsClient;
  uint8_t rsvd35;

  // A detached black node: nl gives no holder (btnHolders -1), ro and xw
  // the holder in that mode.
  BRTreeNode(uint64_t start, uint64_t end, int mode, int holder, int isClient);
  // A detached node without holders (temporary copies).
  explicit BRTreeNode(int isClient);
  BRTreeNode(const BRTreeNode &) = delete;
  BRTreeNode &operator=(const BRTreeNode &) = delete;
  // Frees the node's list or bitmap.
  ~BRTreeNode() { btnFreeHolders(); }

  // Memory of a node from the subpool its side names ("Client BRTreeNode",
  // "Server BRTreeNode"), or null when the subpool has none.
  static void *btnAllocMem(int isClient);
  // Destroys the node and returns it to the subpool btnIsClient names.
  static void btnFree(BRTreeNode *btnP);

  // ---- holders
  int btnGetMode(int16_t node) const;
  void btnAddHolder(int mode, int node);
  void btnRemoveHolder(int mode, int node);
  void btnMergeROHolders(const BRTreeNode *p);
  // Read-only holders one by one: start with *cursorP 0, stop at -1.
  void btnNextROHolder(int *cursorP, int16_t *nodeP) const;
  void btnSetRangeAndCopyHoldersFrom(uint64_t start, uint64_t end, const BRTreeNode *p);
  bool btnIsSameModeAndHolders(const BRTreeNode *p) const;
  void btnFreeHolders();
  int btnNROHolders() const;
  // The dump form of the node, one line (more for many holders).
  void btnPrint() const;

  bool btnHasROHolder() const { return btnHolderType >= HOLDER_RO && btnHolderType <= HOLDER_RO_BITMAP; }
  bool btnHasXWHolder() const { return btnHolderType == HOLDER_XW; }
  bool btnHasZeroOrOneHolders() const { return btnHolderType <= HOLDER_RO; }
  HolderList *btnList() const
  {
    return reinterpret_cast<HolderList *>(static_cast<uintptr_t>(btnHolders));
  }
  HolderBitmap *btnBitmap() const
  {
    return reinterpret_cast<HolderBitmap *>(static_cast<uintptr_t>(btnHolders));
  }

  // ---- range
  bool btnOverlaps(const BRTreeNode *p) const { return btnEnd >= p->btnStart && p->btnEnd >= btnStart; }

  BRTreeNode *left() const { return btnLeftP.get(); }
  BRTreeNode *right() const { return btnRightP.get(); }
  BRTreeNode *parent() const { return btnParentP.get(); }
};
#pragma pack(pop)
static_assert(sizeof(BRTreeNode) == 36);
static_assert(alignof(BRTreeNode) == 4);
static_assert(offsetof(BRTreeNode, btnEnd) == 8);
static_assert(offsetof(BRTreeNode, btnParentP) == 16);
static_assert(offsetof(BRTreeNode, btnRightP) == 20);
static_assert(offsetof(BRTreeNode, btnLeftP) == 24);
static_assert(offsetof(BRTreeNode, btnHolders) == 28);
static_assert(offsetof(BRTreeNode, btnHolderType) == 32);
static_assert(offsetof(BRTreeNode, btnColor) == 33);
static_assert(offsetof(BRTreeNode, btnIsClient) == 34);

// Traversal callbacks: function (node, argument, value).
typedef void (*BRTraverseFunc)(BRTreeNode *btnP, void *argP, int value);

// The token server's check of a request against the holders.
struct ServerRangeCheckInfo
{
  int32_t mode;
  int32_t node;
  uint64_t reqStart;
  uint64_t reqEnd;
  uint64_t desStart;  // narrowed in place
  uint64_t desEnd;
  Copyset *copysetP;  // created on the first conflicting holder
};

// The token server's conflict test.
struct ServerPrefetchTraversalInfo_t
{
  int32_t mode;
  int32_t node;
  uint64_t start;
  uint64_t end;
  int32_t conflict;
};

// The client's cached-range test.
struct ClientCachedRangeInfo
{
  uint64_t position;  // first byte not yet shown to be cached
  uint64_t end;
  int32_t tiMode;
  int32_t node;
  int32_t nodesSeen;
  uint64_t coveredEnd;
};

#pragma pack(push, 4)
class BRTree
{
 public:
  int32_t btNRanges;
  uint32_t btIsClient;
  SXPtr<BRTreeNode> btRootP;
  SXPtr<BRTreeNode> btFastTrackP;
  BRTreeNode btNil;

  // From "Client BRTree" or "Server BRTree"; null when the subpool has none.
  static void *operator new(size_t size, int isClient) noexcept;
  // Runs the destructor and returns the object to its side's subpool.
  static void operator delete(BRTree *p, std::destroying_delete_t);

  explicit BRTree(int isClient);
  // Frees the fast-path node, every node and the sentinel's holders.
  ~BRTree();
  BRTree(const BRTree &) = delete;
  BRTree &operator=(const BRTree &) = delete;

  // ---- tree operations
  // 0: linked or absorbed (then freed); -1: overlaps a node (nothing
  // changed, the node is not freed).
  int btInsertNode(BRTreeNode *btnP, int32_t *rangeCounter);
  // 0 linked (*outPP: the node to rebalance from), 1 absorbed, -1 overlap.
  int btInternalInsert(BRTreeNode *btnP, BRTreeNode **outPP, bool second, int32_t *rangeCounter);
  // Removes the node that the key's range overlaps.  With doFree clear the
  // removed object comes back detached with stale links and colour (it may
  // be the successor of the node that held the key's range).
  BRTreeNode *btDeleteNode(const BRTreeNode *keyP, bool doFree, int32_t *rangeCounter);
  // Removes every range of a tree whose ranges have at most one holder
  // each (a client's tree, a server's with one client left): with a
  // counter, a range of several holders is the program's own fault.
  void btDeleteAll(int32_t *rangeCounter);
  // Removes every range whatever its holders: the token goes with all its
  // clients, any number of which may share a range in ro.
  void btDropAll(int32_t *rangeCounter);
  bool btLookup(const BRTreeNode *keyP, BRTreeNode **foundPP, BRTreeNode **parentPP);
  BRTreeNode *btMinimum(BRTreeNode *btnP);
  BRTreeNode *btSuccessor(BRTreeNode *btnP);
  void btRotateLeft(BRTreeNode *xP);
  void btRotateRight(BRTreeNode *xP);
  void btDeleteFixup(BRTreeNode *xP);
  // 0 empty; 1 [0, all ones] read-only; 2 [0, all ones] xw; 3 otherwise.
  int btClassify();

  // ---- range operations
  // Gives holder at least mode on every byte; 0, or 12 when no node can be
  // had for the range.
  [[nodiscard]] Errno btInsertRange(uint64_t start, uint64_t end, int mode, int holder,
                                    int32_t *rangeCounter);
  // Lowers holder's mode to mode wherever it holds more; 0, or -2 when it
  // holds nothing but nl in the range.
  [[nodiscard]] Errno btDowngradeRange(uint64_t start, uint64_t end, int mode, int holder,
                                       int32_t *rangeCounter);
  [[nodiscard]] Errno btPrepareStack(uint64_t start, uint64_t end, int mode, int holder,
                                     bool isDowngrade, int32_t *rangeCounter);
  Errno btProcessStack(uint64_t start, uint64_t end, int mode, int holder, Stack *stackP,
                       bool isDowngrade, int32_t *rangeCounter);
  // Calls fn for every node that overlaps [start, end], ascending; fn must
  // not change the tree.
  Errno btTraverse(uint64_t start, uint64_t end, BRTraverseFunc fn, void *argP, int value);
  // The same; stops after the first call that sets the conflict flag (1).
  int btTraverseConflict(uint64_t start, uint64_t end, BRTraverseFunc fn,
                         ServerPrefetchTraversalInfo_t *infoP, int value);

  BRTreeNode *nil() { return &btNil; }
  BRTreeNode *root() const { return btRootP.get(); }

 private:
  void btCount(int delta, int32_t *rangeCounter);
  void btFreeAll(int32_t *rangeCounter, bool oneHolderEach);
  void btInsertFixup(BRTreeNode *zP);
  int btWalk(uint64_t start, uint64_t end, BRTraverseFunc fn, void *argP, int value,
             const int32_t *stopFlagP);
  // Takes a node out of the tree: the removed object (which may be another
  // one, btDeleteNode) comes back detached and black with the node's range
  // and holders.
  BRTreeNode *btTakeOut(BRTreeNode *btnP, int32_t *rangeCounter);
};
#pragma pack(pop)
static_assert(sizeof(BRTree) == 52);
static_assert(offsetof(BRTree, btRootP) == 8);
static_assert(offsetof(BRTree, btFastTrackP) == 12);
static_assert(offsetof(BRTree, btNil) == 16);

// Atomic change of a shared 32-bit counter (compare-and-swap loop).
void brCounterAdd(int32_t *counterP, int delta);

// Traversal callbacks.
void PushIfNodeMatch(BRTreeNode *btnP, void *stackP, int holder);
void btnCheckAndTrimServerRange(BRTreeNode *btnP, void *infoP, int value);
void btnCheckServerRange(BRTreeNode *btnP, void *infoP, int value);
void btnCheckClientCachedRange(BRTreeNode *btnP, void *infoP, int value);

#endif
