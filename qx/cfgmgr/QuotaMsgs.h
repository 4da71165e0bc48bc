// The quota service of node messaging (service 12): its number, version
// and types, every record its messages carry, and the views through which
// a receiver checks and converts them.  The service's handlers come with
// the quota manager.
//
// Request data starts with the file system's name and its zero byte; the
// records follow without padding.  Replies carry records only.  Records
// travel in the sender's byte order: a receiver of the other order swaps
// every 32-bit word and every 64-bit field as one unit, makes a Boolean 0
// or 1 instead, rewrites a socket address's family to AF_INET and leaves
// fillers (and the last word of FlagsQuEdit) as they are.  Nothing from a
// peer is read beyond the message's end: a view whose data is missing,
// too short for its records or for the count it carries is refused with
// E_INVAL, which the handler answers as an error reply.
#ifndef QX_CFGMGR_QUOTAMSGS_H
#define QX_CFGMGR_QUOTAMSGS_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/classes/basic/Errno.h"

struct NodeChar;

const int QuotaService = 12;
const int QuotaVersion = 1;
const int QuotaNTypes = 29;

struct RpcContext;
// Puts the handler of one type of service 12 into the service's table
// (SGMgrService.C); the types without one are refused.  Called at daemon
// start, before any message comes.
void setQuotaMsgHandler(int type, Errno (*handler)(RpcContext *rctxP, char *dataP));

enum QuotaMsgType
{
  quotaMsgRequestShare = 0,
  quotaMsgUpdateUsage = 1,
  quotaMsgRelinquish = 2,
  quotaMsgPrefetchShare = 3,
  quotaMsgQueryMgr = 4,
  quotaMsgEndClient = 5,
  quotaMsgOn = 6,
  quotaMsgOff = 7,
  quotaMsgRevoke = 8,
  quotaMsgWantUpdate = 9,
  quotaMsgReplyPrefetch = 10,
  quotaMsgSLExceeded = 11,
  quotaMsgSLReleased = 12,
  quotaMsgOnlineQuotacheck = 13,
  quotaMsgSGOn = 14,
  quotaMsgSGOff = 15,
  quotaMsgSGList = 16,
  quotaMsgSGReport = 17,
  quotaMsgSGEdit = 18,
  quotaMsgSGCheck = 19,
  quotaMsgGetQuotaCheckPos = 20,
  quotaMsgShadowUpdate = 21,
  quotaMsgCheckQuotaOnOff = 22,
  quotaMsgSyncClt = 23,
  quotaMsgSGReplaceInodes = 24,
  quotaMsgDefaultOnOff = 25,
  quotaMsgSGDefaultOnOff = 26,
  quotaMsgSGEditDefault = 27,
  quotaMsgSGSync = 28,
};

// ---- Records (32-bit words unless noted; Booleans are 0 or 1)

// One id's share or usage change; blocks in subblocks.
struct QuotaShare
{
  uint32_t quoId;
  int32_t type;  // 0 user, 1 group, 2 fileset
  int64_t blockShare;
  int64_t blockUsage;
  int32_t inodeShare;
  int32_t inodeUsage;
};
static_assert(sizeof(QuotaShare) == 32 && offsetof(QuotaShare, blockShare) == 8);
static_assert(offsetof(QuotaShare, blockUsage) == 16 && offsetof(QuotaShare, inodeUsage) == 28);

// The limits and usage of one id as the commands see them.
struct QuotaInfo
{
  int64_t blockUsage;
  int64_t blockHardLimit;
  int64_t blockSoftLimit;
  int64_t blockInDoubt;
  int32_t inodeUsage;
  int32_t inodeHardLimit;
  int32_t inodeSoftLimit;
  int32_t inodeInDoubt;
  uint32_t quoId;
  int32_t entryType;
  int32_t blockGraceTime;
  int32_t inodeGraceTime;
};
static_assert(sizeof(QuotaInfo) == 64 && offsetof(QuotaInfo, inodeUsage) == 32);
static_assert(offsetof(QuotaInfo, quoId) == 48 && offsetof(QuotaInfo, inodeGraceTime) == 60);

struct QuRevokeRequest
{
  uint32_t quoId;
  int32_t type;
  uint32_t forced;  // Boolean
  int32_t percent;  // 50 or 100
};
static_assert(sizeof(QuRevokeRequest) == 16 && offsetof(QuRevokeRequest, percent) == 12);

// One Errno per quota type (237: that type is not enabled).
struct OnOffReply
{
  Errno userErr, groupErr, filesetErr;
};
static_assert(sizeof(OnOffReply) == 12 && offsetof(OnOffReply, filesetErr) == 8);

struct QCheckDiff
{
  uint32_t quoId;
  int32_t type;
  int64_t newBlockUsage;
  int64_t oldBlockUsage;
  int32_t newInodeUsage;
  int32_t oldInodeUsage;
};
static_assert(sizeof(QCheckDiff) == 32 && offsetof(QCheckDiff, oldBlockUsage) == 16);
static_assert(offsetof(QCheckDiff, oldInodeUsage) == 28);

// Booleans per type (user, group, fileset); the check position words mean
// something only while an online check runs.
struct StartQuotaCltReply
{
  uint32_t quotaInstalled[3];
  uint32_t quotaOn[3];
  int32_t currCheckRegion;
  int32_t currCheckSegment;
  uint32_t onlineQuotacheckRunning;
  int32_t currCheckPos;
  uint32_t defaultQuotaOn[3];
};
static_assert(sizeof(StartQuotaCltReply) == 52 && offsetof(StartQuotaCltReply, quotaOn) == 12);
static_assert(offsetof(StartQuotaCltReply, currCheckRegion) == 24);
static_assert(offsetof(StartQuotaCltReply, onlineQuotacheckRunning) == 32);
static_assert(offsetof(StartQuotaCltReply, defaultQuotaOn) == 40);

// The reply to type 22 after its Errno word: which quota types a file
// system enforces and which have default quotas (Booleans).
struct CheckQuotaOnOffReply
{
  uint32_t quotaOn[3];
  uint32_t defaultQuotaOn[3];
};
static_assert(sizeof(CheckQuotaOnOffReply) == 24 && offsetof(CheckQuotaOnOffReply, defaultQuotaOn) == 12);

// Step 0 start, 1 lock a region (region and segment words follow), 2 end,
// 3 clean up.
struct onlineQuotacheckMsg
{
  int32_t step;
};
static_assert(sizeof(onlineQuotacheckMsg) == 4);

struct FlagsDefClt
{
  int32_t type;
  uint32_t on;  // Boolean
};
static_assert(sizeof(FlagsDefClt) == 8 && offsetof(FlagsDefClt, on) == 4);

// The option records of the commands: how often each option was given.
struct FlagsQuOnOff
{
  int32_t aflag, gflag, uflag, vflag, jflag;
};
static_assert(sizeof(FlagsQuOnOff) == 20 && offsetof(FlagsQuOnOff, jflag) == 16);

struct FlagsDefQuOnOff
{
  int32_t aflag, gflag, uflag, jflag, vflag, dflag;
  uint32_t on;  // Boolean
};
static_assert(sizeof(FlagsDefQuOnOff) == 28 && offsetof(FlagsDefQuOnOff, on) == 24);

struct FlagsQuList
{
  int32_t uflag, gflag, jflag, vflag, qflag, eflag, dflag;
};
static_assert(sizeof(FlagsQuList) == 28 && offsetof(FlagsQuList, dflag) == 24);

struct IdQuList
{
  uint32_t userId, groupId, filesetId;
};
static_assert(sizeof(IdQuList) == 12 && offsetof(IdQuList, filesetId) == 8);

struct FlagsQuReport
{
  int32_t uflag, gflag, jflag, vflag, eflag, aflag, qflag, nflag;
};
static_assert(sizeof(FlagsQuReport) == 32 && offsetof(FlagsQuReport, nflag) == 28);

struct FlagsQuEdit
{
  int32_t uflag, gflag, jflag, pflag, tflag, dflag;
  int32_t setUsage;  // set the usage fields too (kernel quota control)
  int32_t unused;    // sent as 0, never converted
};
static_assert(sizeof(FlagsQuEdit) == 32 && offsetof(FlagsQuEdit, setUsage) == 24);

struct RepReply
{
  Errno userErr, groupErr, filesetErr;
  int32_t numUsers, numGroups, numFilesets;
  uint32_t quotaOn[3];
  uint32_t defaultQuotaOn[3];
};
static_assert(sizeof(RepReply) == 48 && offsetof(RepReply, numUsers) == 12);
static_assert(offsetof(RepReply, quotaOn) == 24 && offsetof(RepReply, defaultQuotaOn) == 36);

// Record converters: in place, for a sender of the other byte order.
void cnvQuotaShare(char *p);
void cnvQuotaInfo(char *p);
void cnvQuRevokeRequest(char *p);
void cnvOnOffReply(char *p);
void cnvQCheckDiff(char *p);
void cnvStartQuotaCltReply(char *p);
void cnvCheckQuotaOnOffReply(char *p);
void cnvonlineQuotacheckMsg(char *p);
void cnvFlagsDefClt(char *p);
void cnvFlagsQuOnOff(char *p);
void cnvFlagsDefQuOnOff(char *p);
void cnvFlagsQuList(char *p);
void cnvIdQuList(char *p);
void cnvFlagsQuReport(char *p);
void cnvFlagsQuEdit(char *p);
void cnvRepReply(char *p);
// A call-back address: the family becomes AF_INET, address and port stay
// in network order.
void cnvsockaddr_in(char *p);

// ---- Views

// The parts of a message as a sequence of records.  Scalars (Int32,
// UInt32, Errno, Boolean, Pad32) count as records of one word.
enum class QuPart : uint8_t
{
  None,
  Word,
  Bool,
  Pad,
  SockAddr,
  Share,
  Info,
  Revoke,
  OnOff,
  CheckDiff,
  StartClt,
  CheckOnOff,
  CheckStep,
  DefClt,
  QuOnOff,
  DefQuOnOff,
  QuList,
  IdList,
  QuReport,
  QuEdit,
  Rep,
};

// A message's layout: up to six fixed parts, then up to three arrays whose
// counts are words of the fixed parts (-1: no array).
struct QuMsgLayout
{
  QuPart fixed[6];
  QuPart element;
  int countAt[3];
};

// The layouts of the requests (after the name) and of the replies.
const QuMsgLayout &quotaRequestLayout(int type);
const QuMsgLayout &quotaReplyLayout(int type);
// The optional second QuotaShare of types 1 and 5 (from byte 32), and the
// region and segment words after step 1 of type 13 (from byte 4).
extern const QuMsgLayout QuotaSecondShareLayout;
extern const QuMsgLayout QuotaCheckRegionLayout;
// The bytes of the fixed parts of a layout.
size_t quotaFixedLen(const QuMsgLayout &l);

// The received data of one message part, checked and converted against
// its layout by cnvmsg, then read through the accessors.
class QuotaMsgView : public CCMgrMsgView
{
 public:
  QuotaMsgView(const QuMsgLayout &layout, char *dataP, size_t len) : CCMgrMsgView(dataP, len), lay(layout) {}
  // E_INVAL when the data is missing or does not hold the fixed parts and
  // every element its counts announce; converts when the sender's byte
  // order differs.  A count below 0 is refused too.
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  // The bytes the fixed parts and the arrays occupy (after cnvmsg).
  size_t neededLen() const;
  // The 32-bit word at `offset` of the fixed parts.
  int32_t wordAt(size_t offset) const { return static_cast<int32_t>(word(offset)); }
  // The offset of element `i` of array `a` (0, 1, 2).
  size_t elementAt(int a, int32_t i) const;

 private:
  int32_t count(int a) const;
  const QuMsgLayout &lay;
};

// The start of a request: the file system's name, which must end inside
// the data and fit `nameSize` bytes with its zero byte, is copied into
// `nameOut` and the records are moved down to the start of the data;
// *restLenP is their length.  E_INVAL when the name does not fit or has no
// zero byte inside the data.
[[nodiscard]] Errno takeQuotaRequestName(char *dataP, size_t len, char *nameOut, size_t nameSize, size_t *restLenP);

#endif
