// The service-1 messages with which nodes and the cluster manager talk about
// file system managers (types 1 to 9 and 11), their replies, and the
// records they carry.  Messages travel in the sender's byte order; each
// view checks that the data is there and long enough for what it reads,
// and converts in place only when the sender's byte order differs.  A
// failed check is E_BADMSG, which the handler answers as an error reply:
// nothing from a peer is read beyond the message's end.
//
// Record conversion: integers are swapped in place, a 64-bit field as a
// whole; a Boolean is made 0 or 1 instead; ids (DiskUID), texts and
// padding are left as they are.
#ifndef QX_CFGMGR_MGRMSGS_H
#define QX_CFGMGR_MGRMSGS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/cfgmgr/LoadStats.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/dmapi/shared/dmRecords.h"  // dmRecoverySessInfo

struct NodeChar;

// Message types of service 1 for file system managers.
enum CCMgrMsgType
{
  ccMsgQuerySGMgr = 1,
  ccMsgResignSGMgr = 2,
  ccMsgTakeoverQuery = 3,
  ccMsgNoMgr = 4,
  ccMsgGetAllSGNames = 5,
  ccMsgSGMgrRecovered = 6,
  ccMsgUpdateSgId = 7,
  ccMsgNewHomeForSg = 8,
  ccMsgNewHomeLocate = 9,
  ccMsgUpdateSgStats = 11,
};

// A DMAPI disposition table: per event type 0 to 23 the session (0 none)
// and its owner node (-1 none).  Only the layout lives here; with DMAPI off
// no table is ever filled.
struct dmDispEntry
{
  uint64_t sessionId;
  NodeAddr owner;
  uint32_t unused;
};
static_assert(sizeof(dmDispEntry) == 16 && offsetof(dmDispEntry, owner) == 8);
const int DM_DISP_EVENTS = 24;
struct dmDisp
{
  dmDispEntry entry[DM_DISP_EVENTS];
};
static_assert(sizeof(dmDisp) == 384);

// The 32- or 64-bit integer at `p` byte-swapped in place (a 64-bit field
// as one unit).
void swap32At(char *p);
void swap64At(char *p);

// Record converters (in place, for a sender of the other byte order).
void cnvSgNewHomeStats(char *p);
void cnvnewHomeStats(char *p);
void cnvdmDisp(char *p);
void cnvdmRecoverySessInfo(char *p);
// The owners inside a table get the receiver's cluster index for the
// sender's cluster (reserved addresses stay).
void setcidmDisp(char *p, const NodeChar *ncP);

// The base of every view: the data and its length as received.
class CCMgrMsgView
{
 public:
  CCMgrMsgView(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}
  char *msgDataP;
  size_t msgLen;

 protected:
  // The data is there and at least `min` bytes long.
  bool reaches(size_t min) const { return msgDataP != nullptr && msgLen >= min; }
  // The NUL-terminated text at `offset` ends inside the message.
  bool textAt(size_t offset) const;
  uint32_t word(size_t offset) const;
  void setWord(size_t offset, uint32_t v);
  void swapWord(size_t offset);
  void normaliseBool(size_t offset);
};

// Type 1: flag Boolean, file system name.
class rpc_ccMsgQuerySGMgr : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = 4 + 1;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  uint32_t flag() const { return word(0); }
  const char *name() const { return msgDataP + 4; }
};

// The replies to types 1 and 2: manager, appointment number.
class rpc_ccReplyQuerySGMgr : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = 4 + 4;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  NodeAddr mgr() const { return NodeAddr(static_cast<int32_t>(word(0))); }
  int32_t seq() const { return static_cast<int32_t>(word(4)); }
};
class rpc_ccReplyResignSGMgr : public rpc_ccReplyQuerySGMgr
{
 public:
  using rpc_ccReplyQuerySGMgr::rpc_ccReplyQuerySGMgr;
};

// Type 2: appoint-successor flag, reason, file system name.
class rpc_ccMsgResignSGMgr : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = 4 + 4 + 1;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  uint32_t flag() const { return word(0); }
  Errno reason() const { return static_cast<Errno>(word(4)); }
  const char *name() const { return msgDataP + 8; }
};

// Type 4: flag, last manager, error, file system name from byte 12.
class rpc_ccMsgNoMgr : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = 4 + 4 + 4 + 1;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  uint32_t flag() const { return word(0); }
  // The address of the last-manager word.
  char *lastMgrP() const { return msgDataP + 4; }
  NodeAddr lastMgr() const { return NodeAddr(static_cast<int32_t>(word(4))); }
  Errno error() const { return static_cast<Errno>(word(8)); }
  const char *name() const { return msgDataP + 12; }
};

// Types 6 and 7: (the new id and) the file system name.
class rpc_ccMsgSGMgrRecovered : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = 1;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const char *name() const { return msgDataP; }
};
class rpc_ccMsgUpdateSgId : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = sizeof(DiskUID) + 1;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  DiskUID id() const;
  const char *name() const { return msgDataP + sizeof(DiskUID); }
};

// The reply to type 6: a disposition table.
class rpc_ccReplySGMgrRecovered : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = sizeof(dmDisp);
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
};

// Type 8: a file system's statistics.
class rpc_ccMsgNewHomeForSg : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = sizeof(SgNewHomeStats);
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  SgNewHomeStats stats() const;
};

// Type 9: the request word (1 query, 2 shrink the token caches first).
class rpc_ccMsgNewHomeLocate : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = 4;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  int32_t request() const { return static_cast<int32_t>(word(0)); }
};

// Type 11: flags (bit 0 file system part, bit 1 node part), both records.
// The record of type 11: the flags word, then the file system's and the
// node's statistics, one after the other without padding.
struct CCUpdateSgStatsLayout
{
  uint32_t flags;
  char sgStats[sizeof(SgNewHomeStats)];
  char nodeStats[sizeof(newHomeStats)];
};
static_assert(offsetof(CCUpdateSgStatsLayout, sgStats) == 4);
static_assert(offsetof(CCUpdateSgStatsLayout, nodeStats) == 4 + sizeof(SgNewHomeStats));
static_assert(sizeof(CCUpdateSgStatsLayout) == 4 + sizeof(SgNewHomeStats) + sizeof(newHomeStats));

class rpc_ccMsgUpdateSgStats : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = sizeof(CCUpdateSgStatsLayout);
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  uint32_t flags() const { return word(0); }
  SgNewHomeStats sgStats() const;
  newHomeStats nodeStats() const;
};

// The reply to type 3, piece by piece over one buffer: the count, the
// entries, the DMAPI session part.  Each view starts where the previous
// one ended (`at`, advanced by what it consumed).
class rpc_ccReplyTakeoverQuery : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = 4;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  int32_t count() const { return static_cast<int32_t>(word(0)); }
};
// One file system entry: name with its NUL, id, manager, appointment number.
class rpc_ccReplyTakeoverSgEntry : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = 1 + sizeof(DiskUID) + 4 + 4;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  const char *name() const { return msgDataP; }
  DiskUID id() const;
  NodeAddr mgr() const { return NodeAddr(static_cast<int32_t>(word(mgrOffset()))); }
  void setMgr(NodeAddr a) { setWord(mgrOffset(), a.value()); }
  int32_t seq() const { return static_cast<int32_t>(word(mgrOffset() + 4)); }
  // The entry's length up to its disposition part.
  size_t length() const { return mgrOffset() + 8; }

 private:
  size_t mgrOffset() const;
};
// The disposition part of an entry: flag and, when set, a table.
// The disposition part of the takeover answer: the flag word, then (flag
// nonzero) the table; the session part: the count, then the records.
struct CCTakeoverDmDispLayout
{
  uint32_t hasTable;
  char table[sizeof(dmDisp)];
};
static_assert(offsetof(CCTakeoverDmDispLayout, table) == 4 && sizeof(CCTakeoverDmDispLayout) == 4 + sizeof(dmDisp));
struct CCTakeoverDmSessionsHead
{
  int32_t numSessions;
};
static_assert(sizeof(CCTakeoverDmSessionsHead) == 4);

class rpc_ccReplyTakeoverDmDisp : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = 4;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  bool hasTable() const { return word(0) != 0; }
  const char *table() const { return msgDataP + offsetof(CCTakeoverDmDispLayout, table); }
  size_t length() const { return hasTable() ? sizeof(CCTakeoverDmDispLayout) : offsetof(CCTakeoverDmDispLayout, table); }
};
// The DMAPI session part: count N and N records.
class rpc_ccReplyTakeoverDmSessions : public CCMgrMsgView
{
 public:
  using CCMgrMsgView::CCMgrMsgView;
  static const size_t MinLen = 4;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  int32_t numSessions() const { return static_cast<int32_t>(word(0)); }
};

// A manager address received from a node: the receiver's cluster index
// for the sender's cluster, unless the address is reserved or the sender's
// index is negative.
NodeAddr setciNodeAddr(NodeAddr a, const NodeChar *ncP);

#endif
