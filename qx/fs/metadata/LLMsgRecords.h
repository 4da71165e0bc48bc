// The records of the metadata-file message service (service 5): what the
// file system manager tells the nodes that mount a file system about its
// reserved metadata files (address and inode changes, record locks), and
// what a mounting node asks the manager (a file's lock state, the
// snapshot copy-on-write of inode-file blocks).
//
// Messages travel in the sender's byte order.  Each view wraps the data
// and its length as received; its cnvmsg checks that the record is whole
// (the fixed part, then every variable part against what remains, and no
// byte beyond it) and converts in place only when the sender's byte order
// differs.  A failed check is 22.  The views of types 0, 1, 2, 5 and 6
// convert their body only: the common prefix is the prefix view's, which
// the handler runs first.
//
// Never converted: the file system's DiskUID (its words travel as
// stored), replicated disk addresses (their words are big-endian in
// memory too), the inode image of a failure update (on-disk form) and
// padding.  Booleans are made 0 or 1.
#ifndef QX_FS_METADATA_LLMSGRECORDS_H
#define QX_FS_METADATA_LLMSGRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/disk/fsDiskAddr.h"

struct NodeChar;

// Service 5, its version and message types.
const int LLMsgService = 5;
const int LLMsgVersion = 1;
enum LLMsgType
{
  llMsgIndBlockUpdate = 0,
  llMsgInodeStatUpdate = 1,
  llMsgFailureUpdate = 2,
  llMsgLockRangeOrSet = 3,
  llMsgQueryLlLock = 4,
  llMsgCopyInodeBlock = 5,
  llMsgCheckInodeAddr = 6,
  llMsgNTypes = 7,
};

// Operations of a lock message.
const int32_t llLockOp = 0;
const int32_t llUnlockOp = 1;

// The daemon version from which a failure update carries its flags word.
const int LLFailureFlagsVersion = 900;

// ---- Layouts (packed: the wire has 64-bit fields at 4-byte offsets)

// The common prefix of types 0, 1, 2, 5 and 6: the file the message is
// about (the handlers use the low 32 bits of inodeNum).
struct __attribute__((packed)) LLMsgPrefixLayout
{
  DiskUID uid;
  int32_t snapId;
  uint32_t pad32;
  uint64_t inodeNum;
};
static_assert(sizeof(LLMsgPrefixLayout) == 24);
static_assert(offsetof(LLMsgPrefixLayout, snapId) == 8 && offsetof(LLMsgPrefixLayout, pad32) == 12 &&
              offsetof(LLMsgPrefixLayout, inodeNum) == 16);

// One changed pointer of an indirect block (for a level-1 block: the
// data block's position in it) and its new replicated address.
struct __attribute__((packed)) LLAddrUpdate96
{
  int32_t index;
  char addr[sizeof(RepDiskAddr)];
};
static_assert(sizeof(LLAddrUpdate96) == 32 && offsetof(LLAddrUpdate96, addr) == 4);
// Its in-memory form.
struct LLAddrUpdate
{
  int32_t index;
  RepDiskAddr addr;
};
// Converts one entry in place: the index only.
void cnvLLAddrUpdate96(char *entryP);

// Type 0 after the prefix; nUpdates entries follow.
struct __attribute__((packed)) LLIndBlockUpdateLayout
{
  LLMsgPrefixLayout prefix;
  int64_t nFullBlocks;
  int32_t indirectionLevel;
  int32_t indLevel;
  int64_t indIndex;
  int32_t nUpdates;
};
static_assert(sizeof(LLIndBlockUpdateLayout) == 52);
static_assert(offsetof(LLIndBlockUpdateLayout, nFullBlocks) == 24 &&
              offsetof(LLIndBlockUpdateLayout, indirectionLevel) == 32 &&
              offsetof(LLIndBlockUpdateLayout, indLevel) == 36 && offsetof(LLIndBlockUpdateLayout, indIndex) == 40 &&
              offsetof(LLIndBlockUpdateLayout, nUpdates) == 48);

// Type 1: the inode flags a repair changed (bits of statFlags below).
struct __attribute__((packed)) LLInodeStatUpdateLayout
{
  LLMsgPrefixLayout prefix;
  uint32_t statFlags;
  uint16_t currentMetadataReplicas;
  uint16_t currentDataReplicas;
};
static_assert(sizeof(LLInodeStatUpdateLayout) == 32);
static_assert(offsetof(LLInodeStatUpdateLayout, statFlags) == 24 &&
              offsetof(LLInodeStatUpdateLayout, currentMetadataReplicas) == 28 &&
              offsetof(LLInodeStatUpdateLayout, currentDataReplicas) == 30);
const uint32_t LLStatExposed = 0x1;
const uint32_t LLStatIllReplicated = 0x2;
const uint32_t LLStatUnbalanced = 0x4;
const uint32_t LLStatIllPlaced = 0x8;

// Type 2 after the prefix: the inode image (inodeSize bytes), nUpdates
// entries and, from a sender of version 900 on, the flags word follow.
struct __attribute__((packed)) LLFailureUpdateLayout
{
  LLMsgPrefixLayout prefix;
  int64_t indIndex;
  int32_t nUpdates;
  int32_t inodeSize;
};
static_assert(sizeof(LLFailureUpdateLayout) == 40);
static_assert(offsetof(LLFailureUpdateLayout, indIndex) == 24 && offsetof(LLFailureUpdateLayout, nUpdates) == 32 &&
              offsetof(LLFailureUpdateLayout, inodeSize) == 36);
// Bits of the flags word.
const int32_t LLIMAddrsUpdated = 0x1;
const int32_t LLIMKeepRangeLock = 0x2;

// Type 3 (no prefix): the lock or unlock; then 4 x setSize record
// numbers, or the range's first record and end when setSize < 0.
struct __attribute__((packed)) LLLockRangeOrSetLayout
{
  DiskUID uid;
  uint64_t iNum;
  int32_t snapId;
  uint32_t lockNode;
  int32_t operation;
  int32_t setSize;
  uint32_t migrate;
  uint32_t outOfBandUpdates;
};
static_assert(sizeof(LLLockRangeOrSetLayout) == 40);
static_assert(offsetof(LLLockRangeOrSetLayout, iNum) == 8 && offsetof(LLLockRangeOrSetLayout, snapId) == 16 &&
              offsetof(LLLockRangeOrSetLayout, lockNode) == 20 && offsetof(LLLockRangeOrSetLayout, operation) == 24 &&
              offsetof(LLLockRangeOrSetLayout, setSize) == 28 && offsetof(LLLockRangeOrSetLayout, migrate) == 32 &&
              offsetof(LLLockRangeOrSetLayout, outOfBandUpdates) == 36);

// Type 4 (no prefix).
struct __attribute__((packed)) LLQueryLlLockLayout
{
  DiskUID uid;
  uint64_t inodeNum;
  int32_t snapId;
};
static_assert(sizeof(LLQueryLlLockLayout) == 20);
static_assert(offsetof(LLQueryLlLockLayout, inodeNum) == 8 && offsetof(LLQueryLlLockLayout, snapId) == 16);

// The reply to type 4; lockSetSize record numbers follow.
struct __attribute__((packed)) LLReplyQueryLlLockLayout
{
  uint32_t lockRangeNode;
  uint32_t lockSetNode;
  int32_t lockSetSize;
  uint32_t lockFrom;
  uint32_t lockTo;
};
static_assert(sizeof(LLReplyQueryLlLockLayout) == 20);
static_assert(offsetof(LLReplyQueryLlLockLayout, lockSetNode) == 4 &&
              offsetof(LLReplyQueryLlLockLayout, lockSetSize) == 8 &&
              offsetof(LLReplyQueryLlLockLayout, lockFrom) == 12 && offsetof(LLReplyQueryLlLockLayout, lockTo) == 16);

// Type 5.
struct __attribute__((packed)) LLCopyInodeBlockLayout
{
  LLMsgPrefixLayout prefix;
  uint64_t inodeNum;
  int32_t filesetId;
};
static_assert(sizeof(LLCopyInodeBlockLayout) == 36);
static_assert(offsetof(LLCopyInodeBlockLayout, inodeNum) == 24 && offsetof(LLCopyInodeBlockLayout, filesetId) == 32);

// Type 6; senders add 4 bytes that carry nothing.
struct __attribute__((packed)) LLCheckInodeAddrLayout
{
  LLMsgPrefixLayout prefix;
  uint64_t inodeNum;
};
static_assert(sizeof(LLCheckInodeAddrLayout) == 32 && offsetof(LLCheckInodeAddrLayout, inodeNum) == 24);
const size_t LLCheckInodeAddrSent = 36;

// ---- Views

// The base of every view: the data and its length as received, with the
// 32-bit word helpers of the manager messages' views; the 16- and 64-bit
// fields these records have besides.
class LLMsgView : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;

 protected:
  uint32_t get32(size_t offset) const { return word(offset); }
  void put32(size_t offset, uint32_t v) { setWord(offset, v); }
  void swap32(size_t offset) { swapWord(offset); }
  uint64_t get64(size_t offset) const;
  void swap16(size_t offset);
  void swap64(size_t offset);
  // Swaps the `n` words at `offset`.
  void swapWords(size_t offset, int64_t n);
};

// The prefix of types 0, 1, 2, 5 and 6.
class rpc_llMsgMetadataUpdate : public LLMsgView
{
 public:
  using LLMsgView::LLMsgView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  DiskUID uid() const;
  int32_t snapId() const { return static_cast<int32_t>(get32(offsetof(LLMsgPrefixLayout, snapId))); }
  uint64_t inodeNum() const { return get64(offsetof(LLMsgPrefixLayout, inodeNum)); }
};

// Type 0 (its body).
class rpc_llMsgIndBlockUpdate : public LLMsgView
{
 public:
  using LLMsgView::LLMsgView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  int64_t nFullBlocks() const { return static_cast<int64_t>(get64(offsetof(LLIndBlockUpdateLayout, nFullBlocks))); }
  int32_t indirectionLevel() const
  {
    return static_cast<int32_t>(get32(offsetof(LLIndBlockUpdateLayout, indirectionLevel)));
  }
  int32_t indLevel() const { return static_cast<int32_t>(get32(offsetof(LLIndBlockUpdateLayout, indLevel))); }
  int64_t indIndex() const { return static_cast<int64_t>(get64(offsetof(LLIndBlockUpdateLayout, indIndex))); }
  int32_t nUpdates() const { return static_cast<int32_t>(get32(offsetof(LLIndBlockUpdateLayout, nUpdates))); }
  // Entry i (below nUpdates, after a successful cnvmsg).
  LLAddrUpdate update(int32_t i) const;

  static size_t length(int32_t nUpdates)
  {
    return sizeof(LLIndBlockUpdateLayout) + sizeof(LLAddrUpdate96) * static_cast<size_t>(nUpdates);
  }
  // The whole message in this node's byte order.
  static void build(char *p, const LLIndBlockUpdateLayout &fixed, const LLAddrUpdate *updatesP);
};

// Type 1 (its body).
class rpc_llMsgInodeStatUpdate : public LLMsgView
{
 public:
  using LLMsgView::LLMsgView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  uint32_t statFlags() const { return get32(offsetof(LLInodeStatUpdateLayout, statFlags)); }
  uint16_t currentMetadataReplicas() const;
  uint16_t currentDataReplicas() const;
};

// Type 2 (its body).
class rpc_llMsgFailureUpdate : public LLMsgView
{
 public:
  using LLMsgView::LLMsgView;
  // The sender's version (in *ncP, or this node's without one) says
  // whether the flags word is there.
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  int64_t indIndex() const { return static_cast<int64_t>(get64(offsetof(LLFailureUpdateLayout, indIndex))); }
  int32_t nUpdates() const { return static_cast<int32_t>(get32(offsetof(LLFailureUpdateLayout, nUpdates))); }
  int32_t inodeSize() const { return static_cast<int32_t>(get32(offsetof(LLFailureUpdateLayout, inodeSize))); }
  const char *inodeImage() const { return msgDataP + sizeof(LLFailureUpdateLayout); }
  LLAddrUpdate update(int32_t i) const;
  // 0 from a sender below version 900.
  int32_t imFlags() const { return hasFlags ? static_cast<int32_t>(get32(flagsOffset())) : 0; }

  static size_t length(int32_t inodeSize, int32_t nUpdates)
  {
    return sizeof(LLFailureUpdateLayout) + static_cast<size_t>(inodeSize) +
           sizeof(LLAddrUpdate96) * static_cast<size_t>(nUpdates) + 4;
  }
  // The whole message in this node's byte order, with the flags word.
  static void build(char *p, const LLFailureUpdateLayout &fixed, const char *inodeP, const LLAddrUpdate *updatesP,
                    int32_t imFlags);

 private:
  size_t flagsOffset() const;
  bool hasFlags = false;
};

// Type 3.
class rpc_llMsgLockRangeOrSet : public LLMsgView
{
 public:
  using LLMsgView::LLMsgView;
  // Also gives lockNode the receiver's cluster index for the sender's.
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  DiskUID uid() const;
  uint64_t iNum() const { return get64(offsetof(LLLockRangeOrSetLayout, iNum)); }
  int32_t snapId() const { return static_cast<int32_t>(get32(offsetof(LLLockRangeOrSetLayout, snapId))); }
  NodeAddr lockNode() const
  {
    return NodeAddr(static_cast<int32_t>(get32(offsetof(LLLockRangeOrSetLayout, lockNode))));
  }
  int32_t operation() const { return static_cast<int32_t>(get32(offsetof(LLLockRangeOrSetLayout, operation))); }
  int32_t setSize() const { return static_cast<int32_t>(get32(offsetof(LLLockRangeOrSetLayout, setSize))); }
  bool migrate() const { return get32(offsetof(LLLockRangeOrSetLayout, migrate)) != 0; }
  bool outOfBandUpdates() const { return get32(offsetof(LLLockRangeOrSetLayout, outOfBandUpdates)) != 0; }
  bool isRange() const { return setSize() < 0; }
  // The message's length for setSize; and the message in this node's
  // order, of that length.
  static size_t length(int32_t setSize)
  {
    return sizeof(LLLockRangeOrSetLayout) + 4 * static_cast<size_t>(setSize < 0 ? 2 : setSize);
  }
  static void build(char *p, const DiskUID &uid, uint64_t iNum, int32_t snapId, NodeAddr lockNode, int32_t operation,
                    int32_t setSize, bool migrate, bool outOfBandUpdates, const uint32_t *setP);
  // The records (2 for a range: first and end); aligned as received.
  uint32_t record(int32_t i) const { return get32(sizeof(LLLockRangeOrSetLayout) + 4 * static_cast<size_t>(i)); }
  int32_t nRecords() const { return isRange() ? 2 : setSize(); }
};

// Type 4.
class rpc_llMsgQueryLlLock : public LLMsgView
{
 public:
  using LLMsgView::LLMsgView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  DiskUID uid() const;
  uint64_t inodeNum() const { return get64(offsetof(LLQueryLlLockLayout, inodeNum)); }
  int32_t snapId() const { return static_cast<int32_t>(get32(offsetof(LLQueryLlLockLayout, snapId))); }
};

// The reply to type 4.
class rpc_llReplyQueryLlLock : public LLMsgView
{
 public:
  using LLMsgView::LLMsgView;
  // The reply's length for a set of n records.
  static size_t length(int32_t n) { return sizeof(LLReplyQueryLlLockLayout) + 4 * static_cast<size_t>(n); }
  // Fills a reply of length(setSize) bytes in this node's order.
  static void build(char *p, NodeAddr rangeNode, NodeAddr setNode, int32_t setSize, uint32_t from, uint32_t to,
                    const uint32_t *setP);
  // Converts and gives both node addresses the receiver's cluster index.
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  NodeAddr lockRangeNode() const { return NodeAddr(static_cast<int32_t>(get32(0))); }
  NodeAddr lockSetNode() const { return NodeAddr(static_cast<int32_t>(get32(4))); }
  int32_t lockSetSize() const { return static_cast<int32_t>(get32(8)); }
  uint32_t lockFrom() const { return get32(12); }
  uint32_t lockTo() const { return get32(16); }
  uint32_t record(int32_t i) const { return get32(sizeof(LLReplyQueryLlLockLayout) + 4 * static_cast<size_t>(i)); }
  // The lockSetNode word, for a remapping of its own.
  char *LockSetNodeP() const { return msgDataP + offsetof(LLReplyQueryLlLockLayout, lockSetNode); }
};

// Type 5 (its body).
class rpc_llMsgCopyInodeBlock : public LLMsgView
{
 public:
  using LLMsgView::LLMsgView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  uint64_t inodeNum() const { return get64(offsetof(LLCopyInodeBlockLayout, inodeNum)); }
  int32_t filesetId() const { return static_cast<int32_t>(get32(offsetof(LLCopyInodeBlockLayout, filesetId))); }
};

// Type 6 (its body): 32 bytes, or the 36 senders send.
class rpc_llMsgCheckInodeAddr : public LLMsgView
{
 public:
  using LLMsgView::LLMsgView;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  uint64_t inodeNum() const { return get64(offsetof(LLCheckInodeAddrLayout, inodeNum)); }
};

#endif
