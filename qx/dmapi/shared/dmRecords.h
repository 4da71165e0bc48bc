// The records of the data-management calls (DMAPI), defined once for the
// daemon and the module: identifiers, handles and tokens, session records,
// the records daemons send one another, the get-events buffer, the kernel
// event boxes and the kernel requests 48 to 101.
//
// Byte order: every record is in the byte order of the node that wrote it
// (host order); a receiving daemon converts a peer's record in place when
// the sender's order differs (dmConvert.h).  The 16-byte export form of a
// handle is the only byte image with a fixed order, and only its encoder
// (dmFileHandle.h) writes or reads it.
//
// Alignment: the kernel requests and the event boxes place 64-bit values
// and tokens at offsets that are multiples of 4 only, so every 64-bit value
// that sits in such a record is a `dmWord64` (two host-order words, low
// word first) and a token is four words.  The records of user buffers that
// the standard gives 64-bit members (`dm_eventmsg`, `dm_region`,
// `dm_extent`, `dm_stat`) keep them, since such a buffer starts 8-aligned.
//
// Pointer fields are 4-byte addresses in the kernel's form of the shared
// segment (the daemon maps them to its own) or 32-bit user addresses;
// nothing read from them is trusted before it is checked.
#ifndef QX_DMAPI_SHARED_DMRECORDS_H
#define QX_DMAPI_SHARED_DMRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/dmEventBoxStatus.h"
#include "qx/tasking/SXPtr.h"

// ---- Scalars ------------------------------------------------------------

struct dmWord64
{
  uint32_t lo;
  uint32_t hi;

  uint64_t get() const { return (uint64_t)hi << 32 | lo; }
  void set(uint64_t v)
  {
    lo = (uint32_t)v;
    hi = (uint32_t)(v >> 32);
  }
};
static_assert(sizeof(dmWord64) == 8 && alignof(dmWord64) == 4);

// dm_token_t and dm_sequence_t.  A token: word 0 the address of the node
// that made it, word 1 0, words 2 and 3 a 64-bit sequence number, low half
// first; the low bit of word 2 is its parity.
struct dmScalar128
{
  uint32_t word[4];

  bool operator==(const dmScalar128 &o) const
  {
    return word[0] == o.word[0] && word[1] == o.word[1] && word[2] == o.word[2] && word[3] == o.word[3];
  }
};
static_assert(sizeof(dmScalar128) == 16 && alignof(dmScalar128) == 4);
using dmToken = dmScalar128;

constexpr dmScalar128 dmNoToken = {{0, 0, 0, 0}};
constexpr dmScalar128 dmInvalidToken = {{0, 0, 1, 0}};

// dm_vardata_t: a variable part of a record, its offset counted from the
// start of the record the standard names.
struct dmVardata
{
  uint32_t offset;
  uint32_t length;
};
static_assert(sizeof(dmVardata) == 8);

// An 8-character DM attribute name, NUL-padded, unterminated when full.
struct dmAttrName
{
  char name[8];
};
static_assert(sizeof(dmAttrName) == 8);

// The event types; an event set (`dmEventList`) has bit t-1 for type t.
enum dmEventType : uint32_t
{
  DM_EVENT_INVALID = 0,
  DM_EVENT_CLOSE = 1,
  DM_EVENT_MOUNT = 2,
  DM_EVENT_PREUNMOUNT = 3,
  DM_EVENT_UNMOUNT = 4,
  DM_EVENT_NOSPACE = 5,
  DM_EVENT_DEBUT = 6,
  DM_EVENT_CREATE = 7,
  DM_EVENT_POSTCREATE = 8,
  DM_EVENT_REMOVE = 9,
  DM_EVENT_POSTREMOVE = 10,
  DM_EVENT_RENAME = 11,
  DM_EVENT_POSTRENAME = 12,
  DM_EVENT_SYMLINK = 13,
  DM_EVENT_POSTSYMLINK = 14,
  DM_EVENT_LINK = 15,
  DM_EVENT_POSTLINK = 16,
  DM_EVENT_READ = 17,
  DM_EVENT_WRITE = 18,
  DM_EVENT_TRUNCATE = 19,
  DM_EVENT_ATTRIBUTE = 20,
  DM_EVENT_CANCEL = 21,
  DM_EVENT_DESTROY = 22,
  DM_EVENT_USER = 23,
  DM_EVENT_MAX = 24,
};
constexpr uint32_t dmAllEvents = 0x7FFFFF;

// dm_response_t: an application's answer to an event.
enum dmResponse : uint32_t
{
  DM_RESP_INVALID = 0,
  DM_RESP_CONTINUE = 1,
  DM_RESP_ABORT = 2,
  DM_RESP_DONTCARE = 3,
};

// RespondEventStatus: what a response message asks of the event's box.
enum dmRespondEventStatus : uint32_t
{
  dmRespResponse = 0,
  dmRespRepost = 1,
  dmRespFail = 2,
};

// dmSessionStatus; a lookup of an unknown session answers dmSessUnknown.
enum dmSessionStatus : int32_t
{
  dmSessValid = 0,
  dmSessDeleted = 1,
  dmSessCreated = 2,
  dmSessDown = 3,
  dmSessFailed = 4,
  dmSessRecover = 5,
  dmSessResuming = 6,
  dmSessRecovering = 7,
  dmSessUnknown = 8,
};

// ---- Handles and session records ----------------------------------------

// dmFileHandle as records carry it: the file system, the inode number (host
// order), the generation in the inode's stored (big-endian) byte order and
// a word that is never compared.
struct dmHandleRec
{
  DiskUID fsId;
  dmWord64 inode;
  uint32_t generation;
  uint32_t reserved;
};
static_assert(sizeof(dmHandleRec) == 24);
static_assert(offsetof(dmHandleRec, inode) == 8);
static_assert(offsetof(dmHandleRec, generation) == 16);
static_assert(offsetof(dmHandleRec, reserved) == 20);

// The export form a data-management application holds (16 bytes) and the
// longer form accepted on import (20 bytes).
const uint32_t DM_HANDLE_EXPORT_LEN = 16;
const uint32_t DM_HANDLE_LONG_LEN = 20;

struct dmSessionLocator
{
  dmWord64 sid;
  uint32_t node;  // NodeAddr of the session's node
  uint32_t pad;
};
static_assert(sizeof(dmSessionLocator) == 16);
static_assert(offsetof(dmSessionLocator, node) == 8);

struct dmSessionLocatorAndInfo
{
  dmWord64 sid;
  uint32_t node;
  char info[8];        // the first 8 characters of the information string
  uint8_t infoEnd[4];  // a zero byte and padding
  int32_t cleanupTicks;
  uint8_t local[12];  // the session list of a node keeps its own use here
};
static_assert(sizeof(dmSessionLocatorAndInfo) == 40);
static_assert(offsetof(dmSessionLocatorAndInfo, node) == 8);
static_assert(offsetof(dmSessionLocatorAndInfo, info) == 12);
static_assert(offsetof(dmSessionLocatorAndInfo, infoEnd) == 20);
static_assert(offsetof(dmSessionLocatorAndInfo, cleanupTicks) == 24);
static_assert(offsetof(dmSessionLocatorAndInfo, local) == 28);

// The cached-token records of a node: one for every session of another
// node in the node's session list, linked into one list in the segment,
// each recording the index of its session's entry in that list so that the
// module reaches a remote session's owner and information from it.  The
// token copies themselves come with the cached access rights; until then
// every record holds none.
struct dmCachedSessionTokens
{
  uint32_t tokenHead;  // the token copies (none yet)
  uint32_t tokenTail;
  int32_t numTokens;
  SXPtr<dmCachedSessionTokens> next;
  SXPtr<dmCachedSessionTokens> prev;
  int32_t sessIndex;  // the session's entry in the node's session list
};
static_assert(sizeof(dmCachedSessionTokens) == 24);
static_assert(offsetof(dmCachedSessionTokens, next) == 12);
static_assert(offsetof(dmCachedSessionTokens, sessIndex) == 20);

struct dmCachedSessionTokensList
{
  SXPtr<dmCachedSessionTokens> recordHead;
  SXPtr<dmCachedSessionTokens> recordTail;
  int32_t numRecords;
};
static_assert(sizeof(dmCachedSessionTokensList) == 12);

// A list entry's reference to its cached-token record: the segment form
// of the record's address, at byte 32 of the entry (0: none).
const size_t DM_SESS_TOKENS_REF_AT = offsetof(dmSessionLocatorAndInfo, local) + 4;
static_assert(DM_SESS_TOKENS_REF_AT == 32);

inline uint32_t dmTokensRef(const dmSessionLocatorAndInfo &e)
{
  uint32_t w;
  __builtin_memcpy(&w, reinterpret_cast<const char *>(&e) + DM_SESS_TOKENS_REF_AT, sizeof w);
  return w;
}

inline void dmSetTokensRef(dmSessionLocatorAndInfo &e, uint32_t w)
{
  __builtin_memcpy(reinterpret_cast<char *>(&e) + DM_SESS_TOKENS_REF_AT, &w, sizeof w);
}

// A session information string: at most 256 characters and its NUL, in a
// field of 260 bytes.
const int DM_SESSION_INFO_LEN = 256;
const int DM_SESSION_INFO_FIELD = 260;

// The module's session list entry and the record of command 104.
struct dmList
{
  dmWord64 sid;
  uint32_t regForMount;  // Boolean
  char info[8];
  uint32_t infoEnd;  // 0
  int32_t cleanupCounter;
  int32_t state;  // dmSessionStatus
  uint32_t next;  // the module's links; no meaning outside it
  uint32_t reserved36;
  uint32_t prev;
  uint32_t reserved44;
};
static_assert(sizeof(dmList) == 48);
static_assert(offsetof(dmList, regForMount) == 8);
static_assert(offsetof(dmList, info) == 12);
static_assert(offsetof(dmList, infoEnd) == 20);
static_assert(offsetof(dmList, cleanupCounter) == 24);
static_assert(offsetof(dmList, state) == 28);
static_assert(offsetof(dmList, next) == 32);
static_assert(offsetof(dmList, prev) == 40);

// One session of the array of command 105 and of session recovery.
struct dmRecoverySessInfo
{
  dmWord64 sid;
  char info[DM_SESSION_INFO_FIELD];
  uint32_t regForMount;  // Boolean
  int32_t cleanupTicks;
  int32_t state;  // dmSessionStatus
};
static_assert(sizeof(dmRecoverySessInfo) == 280);
static_assert(offsetof(dmRecoverySessInfo, info) == 8);
static_assert(offsetof(dmRecoverySessInfo, regForMount) == 268);
static_assert(offsetof(dmRecoverySessInfo, cleanupTicks) == 272);
static_assert(offsetof(dmRecoverySessInfo, state) == 276);

// ---- The session registry ----------------------------------------------

// The registry's records lie in the shared segment, and the daemon and the
// module both read them: a list of session records with its two ends and
// its count.  Plain records (no virtual functions, no constructor): the
// module follows the same links, and what a record of the node's own
// sessions owns beyond them (its event queue) the daemon reaches through
// `localP`, telling the two kinds apart by `isLocal`.
struct dmSessInfo
{
  int32_t status;  // dmSessionStatus
  dmWord64 sid;
  char sessInfo[DM_SESSION_INFO_FIELD];  // NUL-terminated, at most 256 characters
  uint32_t node;                         // NodeAddr of the owner
  uint32_t regformount;                  // Boolean
  int32_t cleanupTicks;  // the clean-up ticks and one more: not counting
  SXPtr<dmSessInfo> next;
  SXPtr<dmSessInfo> prev;
  uint32_t isLocal;  // Boolean: a session hosted here, with its queue
  uint32_t localP;   // daemon address of that queue's state; 0 otherwise
};
static_assert(sizeof(dmSessInfo) == 300);
static_assert(offsetof(dmSessInfo, sid) == 4);
static_assert(offsetof(dmSessInfo, sessInfo) == 12);
static_assert(offsetof(dmSessInfo, node) == 272);
static_assert(offsetof(dmSessInfo, regformount) == 276);
static_assert(offsetof(dmSessInfo, cleanupTicks) == 280);
static_assert(offsetof(dmSessInfo, next) == 284);
static_assert(offsetof(dmSessInfo, prev) == 288);
static_assert(offsetof(dmSessInfo, isLocal) == 292);
static_assert(offsetof(dmSessInfo, localP) == 296);

struct dmSessionsAtNodeRec
{
  SXPtr<dmSessInfo> firstSession;
  SXPtr<dmSessInfo> lastSession;  // new records are appended here
  int32_t dmNumSessions;
};
static_assert(sizeof(dmSessionsAtNodeRec) == 12);
static_assert(offsetof(dmSessionsAtNodeRec, lastSession) == 4);
static_assert(offsetof(dmSessionsAtNodeRec, dmNumSessions) == 8);

// ---- Records daemons send one another -----------------------------------

// Head of a posted event message.
struct EventMsgDescriptor
{
  dmWord64 sid;
  uint32_t eventType;
  uint32_t repost;  // Boolean
};
static_assert(sizeof(EventMsgDescriptor) == 16);
static_assert(offsetof(EventMsgDescriptor, eventType) == 8);
static_assert(offsetof(EventMsgDescriptor, repost) == 12);

struct RespondEventStruct
{
  dmToken token;
  uint32_t response;  // dm_response_t
  int32_t reterror;
  uint32_t status;  // RespondEventStatus
  uint32_t pad;
};
static_assert(sizeof(RespondEventStruct) == 32);
static_assert(offsetof(RespondEventStruct, response) == 16);
static_assert(offsetof(RespondEventStruct, reterror) == 20);
static_assert(offsetof(RespondEventStruct, status) == 24);

// Which waiting events a recovery acts on and how: the low two bits
// match every box (0), a session id (1), a session node (2) or a file
// system (3); 0 to 3 fail the events, 4 to 7 post them again, 8 to 11
// start their session-failure countdown.
enum dmEventRecoveryMode : int32_t
{
  dmRecoverFail = 0,
  dmRecoverRepost = 4,
  dmRecoverCountdown = 8,
  dmRecoverMaxMode = 11,
  dmRecoverMatchAll = 0,
  dmRecoverMatchSession = 1,
  dmRecoverMatchNode = 2,
  dmRecoverMatchFs = 3,
};

// The body of dmMsgRecoverEvents and the argument of a local recovery, in
// the sender's byte order (the file system id never converted).
struct EventRecoveryStruct
{
  int32_t mode;  // dmEventRecoveryMode
  dmWord64 sid;
  uint32_t node;
  DiskUID sgId;
};
static_assert(sizeof(EventRecoveryStruct) == 24);
static_assert(offsetof(EventRecoveryStruct, sid) == 4);
static_assert(offsetof(EventRecoveryStruct, node) == 12);
static_assert(offsetof(EventRecoveryStruct, sgId) == 16);

struct dmSidTokVer
{
  dmWord64 sid;
  dmToken token;
  uint32_t version;
  uint32_t pad;
};
static_assert(sizeof(dmSidTokVer) == 32);
static_assert(offsetof(dmSidTokVer, token) == 8);
static_assert(offsetof(dmSidTokVer, version) == 24);

struct dmFileHandleAndAR
{
  dmHandleRec handle;
  uint32_t right;  // dm_right_t
  uint32_t pad;
};
static_assert(sizeof(dmFileHandleAndAR) == 32);
static_assert(offsetof(dmFileHandleAndAR, right) == 24);

struct dmUpdateARStruct
{
  dmWord64 sid;
  dmToken token;
  dmFileHandleAndAR handleAndAR;
  uint32_t version;
  uint32_t pad;
};
static_assert(sizeof(dmUpdateARStruct) == 64);
static_assert(offsetof(dmUpdateARStruct, token) == 8);
static_assert(offsetof(dmUpdateARStruct, handleAndAR) == 24);
static_assert(offsetof(dmUpdateARStruct, version) == 56);

// dm_fileattr64 (and the caller's dm_fileattr, which has the same bytes).
struct dmFileattr64
{
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint32_t pad;
  dmWord64 atime;
  dmWord64 mtime;
  dmWord64 ctime;
  dmWord64 dtime;
  dmWord64 size;
};
static_assert(sizeof(dmFileattr64) == 56);
static_assert(offsetof(dmFileattr64, uid) == 4);
static_assert(offsetof(dmFileattr64, gid) == 8);
static_assert(offsetof(dmFileattr64, atime) == 16);
static_assert(offsetof(dmFileattr64, mtime) == 24);
static_assert(offsetof(dmFileattr64, ctime) == 32);
static_assert(offsetof(dmFileattr64, dtime) == 40);
static_assert(offsetof(dmFileattr64, size) == 48);

// The fixed part of a mount event and of a dm_get_mountinfo record; the
// offsets count from the start of the record.
struct dmMountEventRec
{
  uint32_t mode;
  dmVardata handle1;
  dmVardata handle2;
  dmVardata name1;
  dmVardata name2;
  dmVardata rootHandle;
};
static_assert(sizeof(dmMountEventRec) == 44);
static_assert(offsetof(dmMountEventRec, handle1) == 4);
static_assert(offsetof(dmMountEventRec, handle2) == 12);
static_assert(offsetof(dmMountEventRec, name1) == 20);
static_assert(offsetof(dmMountEventRec, name2) == 28);
static_assert(offsetof(dmMountEventRec, rootHandle) == 36);

// ---- Event elements: the export form, also the image in an event box -----

struct dmEventImage
{
  uint32_t type;
  dmToken token;
  dmScalar128 sequence;
  uint32_t nodeid;  // the generating node's number
};
static_assert(sizeof(dmEventImage) == 40);
static_assert(offsetof(dmEventImage, token) == 4);
static_assert(offsetof(dmEventImage, sequence) == 20);
static_assert(offsetof(dmEventImage, nodeid) == 36);

struct dmCancelEventImage
{
  dmEventImage base;
  dmToken ceToken;
  dmScalar128 ceSequence;
};
static_assert(sizeof(dmCancelEventImage) == 72);
static_assert(offsetof(dmCancelEventImage, ceToken) == 40);
static_assert(offsetof(dmCancelEventImage, ceSequence) == 56);

struct dmDataEventImage
{
  dmEventImage base;
  dmHandleRec handle;
  dmWord64 offset;  // signed
  dmWord64 length;
};
static_assert(sizeof(dmDataEventImage) == 80);
static_assert(offsetof(dmDataEventImage, handle) == 40);
static_assert(offsetof(dmDataEventImage, offset) == 64);
static_assert(offsetof(dmDataEventImage, length) == 72);

struct dmMountEventImage
{
  dmEventImage base;
  uint32_t mode;
  dmHandleRec handle1;
  dmHandleRec handle2;
  dmHandleRec rootHandle;
  uint32_t name1Len;
  uint32_t name2Len;
};
static_assert(sizeof(dmMountEventImage) == 124);
static_assert(offsetof(dmMountEventImage, mode) == 40);
static_assert(offsetof(dmMountEventImage, handle1) == 44);
static_assert(offsetof(dmMountEventImage, handle2) == 68);
static_assert(offsetof(dmMountEventImage, rootHandle) == 92);
static_assert(offsetof(dmMountEventImage, name1Len) == 116);
static_assert(offsetof(dmMountEventImage, name2Len) == 120);

struct dmNamespEventImage
{
  dmEventImage base;
  uint32_t mode;
  dmHandleRec handle1;
  dmHandleRec handle2;
  int32_t retcode;
  uint32_t name1Len;
  uint32_t name2Len;
};
static_assert(sizeof(dmNamespEventImage) == 104);
static_assert(offsetof(dmNamespEventImage, mode) == 40);
static_assert(offsetof(dmNamespEventImage, handle1) == 44);
static_assert(offsetof(dmNamespEventImage, handle2) == 68);
static_assert(offsetof(dmNamespEventImage, retcode) == 92);
static_assert(offsetof(dmNamespEventImage, name1Len) == 96);
static_assert(offsetof(dmNamespEventImage, name2Len) == 100);

struct dmDestroyEventImage
{
  dmEventImage base;
  dmHandleRec handle;
  dmAttrName attrName;
  uint32_t attrCopyLen;
};
static_assert(sizeof(dmDestroyEventImage) == 76);
static_assert(offsetof(dmDestroyEventImage, handle) == 40);
static_assert(offsetof(dmDestroyEventImage, attrName) == 64);
static_assert(offsetof(dmDestroyEventImage, attrCopyLen) == 72);

struct dmUserEventImage
{
  dmEventImage base;
  uint32_t msgLen;
};
static_assert(sizeof(dmUserEventImage) == 44);
static_assert(offsetof(dmUserEventImage, msgLen) == 40);
// The most message bytes a user event carries.
const uint32_t DM_USER_MSG_MAX = 4096;

// ---- Kernel event boxes -------------------------------------------------

// The status of an event box: qx/tasking/dmEventBoxStatus.h.

// The fields of every event box between the mailbox header and the element;
// the element's class slot is a reserved word (no object with virtual
// functions lives in the segment).
struct dmEventBoxHead
{
  MailboxHeader hdr;
  int32_t status;  // dmEventBoxStatus
  int32_t doTimeout;
  int32_t timeoutCount;
  int32_t doRecovery;
  int32_t recoveryCount;
  int32_t doOrphanTimeout;
  int32_t orphanTimeoutCount;
  dmToken eventToken;
  uint32_t eventType;
  dmSessionLocator sessLoc;
  DiskUID sgId;
  uint32_t repost;
  uint32_t response;  // dm_response_t
  int32_t dmrc;
  uint32_t flags;      // data events: 4, the orphan search tests it
  uint32_t classSlot;  // reserved
};
static_assert(sizeof(dmEventBoxHead) == 136);
static_assert(offsetof(dmEventBoxHead, status) == DM_EB_STATUS_OFFSET);
static_assert(offsetof(dmEventBoxHead, doTimeout) == 48);
static_assert(offsetof(dmEventBoxHead, timeoutCount) == 52);
static_assert(offsetof(dmEventBoxHead, doRecovery) == 56);
static_assert(offsetof(dmEventBoxHead, recoveryCount) == 60);
static_assert(offsetof(dmEventBoxHead, doOrphanTimeout) == 64);
static_assert(offsetof(dmEventBoxHead, orphanTimeoutCount) == 68);
static_assert(offsetof(dmEventBoxHead, eventToken) == 72);
static_assert(offsetof(dmEventBoxHead, eventType) == 88);
static_assert(offsetof(dmEventBoxHead, sessLoc) == 92);
static_assert(offsetof(dmEventBoxHead, sgId) == 108);
static_assert(offsetof(dmEventBoxHead, repost) == 116);
static_assert(offsetof(dmEventBoxHead, response) == 120);
static_assert(offsetof(dmEventBoxHead, dmrc) == 124);
static_assert(offsetof(dmEventBoxHead, flags) == 128);
static_assert(offsetof(dmEventBoxHead, classSlot) == 132);

// Codes 67 (synchronous) and 68.
struct MBdmDataEventbox
{
  dmEventBoxHead head;
  dmDataEventImage element;
};
static_assert(sizeof(MBdmDataEventbox) == 216);
static_assert(offsetof(MBdmDataEventbox, element) == 136);
static_assert(offsetof(MBdmDataEventbox, element.handle) == 176);
static_assert(offsetof(MBdmDataEventbox, element.offset) == 200);
static_assert(offsetof(MBdmDataEventbox, element.length) == 208);

// Codes 69 (synchronous) and 70; also the daemon's attribute and close
// events.
struct MBdmNamespEventbox
{
  dmEventBoxHead head;
  dmNamespEventImage element;
  uint32_t namesP;  // name 1 then name 2, each with its NUL; 0 for none
};
static_assert(sizeof(MBdmNamespEventbox) == 244);
static_assert(offsetof(MBdmNamespEventbox, element.mode) == 176);
static_assert(offsetof(MBdmNamespEventbox, element.handle1) == 180);
static_assert(offsetof(MBdmNamespEventbox, element.handle2) == 204);
static_assert(offsetof(MBdmNamespEventbox, element.retcode) == 228);
static_assert(offsetof(MBdmNamespEventbox, element.name1Len) == 232);
static_assert(offsetof(MBdmNamespEventbox, element.name2Len) == 236);
static_assert(offsetof(MBdmNamespEventbox, namesP) == 240);

// Code 71.
struct MBdmCancelEventbox
{
  dmEventBoxHead head;
  dmCancelEventImage element;
};
static_assert(sizeof(MBdmCancelEventbox) == 208);
static_assert(offsetof(MBdmCancelEventbox, element.ceToken) == 176);

// Code 72.
struct MBdmMountEventbox
{
  dmEventBoxHead head;
  dmMountEventImage element;
  uint32_t namesP;  // mount point, then device name, each with its NUL
};
static_assert(sizeof(MBdmMountEventbox) == 264);
static_assert(offsetof(MBdmMountEventbox, element.mode) == 176);
static_assert(offsetof(MBdmMountEventbox, element.handle1) == 180);
static_assert(offsetof(MBdmMountEventbox, element.handle2) == 204);
static_assert(offsetof(MBdmMountEventbox, element.rootHandle) == 228);
static_assert(offsetof(MBdmMountEventbox, element.name1Len) == 252);
static_assert(offsetof(MBdmMountEventbox, element.name2Len) == 256);
static_assert(offsetof(MBdmMountEventbox, namesP) == 260);

// Codes 73 (synchronous) and 74.
struct MBdmUserEventbox
{
  dmEventBoxHead head;
  dmUserEventImage element;
  uint32_t msgP;  // the message copy; 0 when its length is 0
};
static_assert(sizeof(MBdmUserEventbox) == 184);
static_assert(offsetof(MBdmUserEventbox, element.msgLen) == 176);
static_assert(offsetof(MBdmUserEventbox, msgP) == 180);

// The destroy event, which the daemon builds in its own memory.
struct MBdmDestroyEventbox
{
  dmEventBoxHead head;
  dmDestroyEventImage element;
  uint32_t bufP;  // daemon address of the attribute copy; 0 when none
};
static_assert(sizeof(MBdmDestroyEventbox) == 216);
static_assert(offsetof(MBdmDestroyEventbox, element.handle) == 176);
static_assert(offsetof(MBdmDestroyEventbox, element.attrName) == 200);
static_assert(offsetof(MBdmDestroyEventbox, element.attrCopyLen) == 208);
static_assert(offsetof(MBdmDestroyEventbox, bufP) == 212);

// ---- User buffers ---------------------------------------------------------

// dm_eventmsg: one message of a get-events buffer, 8-aligned from the
// buffer's start; the event's own part follows at offset 56.
struct dmEventMsg
{
  uint64_t link;  // to the next message, 0 in the last
  uint32_t type;
  dmToken token;
  dmScalar128 sequence;
  uint32_t nodeid;
  dmVardata data;
};
static_assert(sizeof(dmEventMsg) == 56);
static_assert(offsetof(dmEventMsg, type) == 8);
static_assert(offsetof(dmEventMsg, token) == 12);
static_assert(offsetof(dmEventMsg, sequence) == 28);
static_assert(offsetof(dmEventMsg, nodeid) == 44);
static_assert(offsetof(dmEventMsg, data) == 48);

// The event-specific parts of a message.
struct dmCancelEventMsg
{
  dmScalar128 sequence;
  dmToken token;
};
static_assert(sizeof(dmCancelEventMsg) == 32);

struct dmDataEventMsg
{
  dmVardata handle;
  int64_t offset;
  uint64_t length;
};
static_assert(sizeof(dmDataEventMsg) == 24);
static_assert(offsetof(dmDataEventMsg, offset) == 8);
static_assert(offsetof(dmDataEventMsg, length) == 16);

struct dmNamespEventMsg
{
  uint32_t mode;
  dmVardata handle1;
  dmVardata handle2;
  dmVardata name1;
  dmVardata name2;
  int32_t retcode;
};
static_assert(sizeof(dmNamespEventMsg) == 40);
static_assert(offsetof(dmNamespEventMsg, handle1) == 4);
static_assert(offsetof(dmNamespEventMsg, name2) == 28);
static_assert(offsetof(dmNamespEventMsg, retcode) == 36);

struct dmDestroyEventMsg
{
  dmVardata handle;
  dmAttrName attrName;
  dmVardata attrCopy;
};
static_assert(sizeof(dmDestroyEventMsg) == 24);
static_assert(offsetof(dmDestroyEventMsg, attrName) == 8);
static_assert(offsetof(dmDestroyEventMsg, attrCopy) == 16);

// dm_region: size 0 reaches the end of the file.
struct dmRegion
{
  uint64_t offset;
  uint64_t size;
  uint32_t flags;  // 0x1 read, 0x2 write, 0x4 truncate
  uint32_t reserved;
};
static_assert(sizeof(dmRegion) == 24);
static_assert(offsetof(dmRegion, size) == 8);
static_assert(offsetof(dmRegion, flags) == 16);
static_assert(offsetof(dmRegion, reserved) == 20);
const int DM_MAX_MANAGED_REGIONS = 32;

// dm_extent.
struct dmExtent
{
  uint32_t type;  // dm_extenttype_t
  uint32_t pad;
  int64_t offset;
  uint64_t length;
};
static_assert(sizeof(dmExtent) == 24);
static_assert(offsetof(dmExtent, offset) == 8);
static_assert(offsetof(dmExtent, length) == 16);

// dm_stat, also the fixed part of every record of the attribute scans.
struct dmStat
{
  uint64_t link;
  dmVardata handle;
  dmVardata name;
  uint32_t eventMask;
  uint32_t eventCount;
  uint32_t persistent;
  uint32_t managedRegions;
  int32_t dtime;
  uint32_t changeCounter;
  uint64_t dev;
  uint64_t ino;
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint64_t rdev;
  uint64_t size;
  int32_t atime;
  int32_t mtime;
  int32_t ctime;
  uint32_t blksize;
  uint64_t blocks;
  int32_t opaqueAttr1;
  int32_t opaqueAttr2;
};
static_assert(sizeof(dmStat) == 128);
static_assert(offsetof(dmStat, handle) == 8);
static_assert(offsetof(dmStat, name) == 16);
static_assert(offsetof(dmStat, eventMask) == 24);
static_assert(offsetof(dmStat, eventCount) == 28);
static_assert(offsetof(dmStat, persistent) == 32);
static_assert(offsetof(dmStat, managedRegions) == 36);
static_assert(offsetof(dmStat, dtime) == 40);
static_assert(offsetof(dmStat, changeCounter) == 44);
static_assert(offsetof(dmStat, dev) == 48);
static_assert(offsetof(dmStat, ino) == 56);
static_assert(offsetof(dmStat, mode) == 64);
static_assert(offsetof(dmStat, nlink) == 68);
static_assert(offsetof(dmStat, uid) == 72);
static_assert(offsetof(dmStat, gid) == 76);
static_assert(offsetof(dmStat, rdev) == 80);
static_assert(offsetof(dmStat, size) == 88);
static_assert(offsetof(dmStat, atime) == 96);
static_assert(offsetof(dmStat, mtime) == 100);
static_assert(offsetof(dmStat, ctime) == 104);
static_assert(offsetof(dmStat, blksize) == 108);
static_assert(offsetof(dmStat, blocks) == 112);
static_assert(offsetof(dmStat, opaqueAttr1) == 120);
static_assert(offsetof(dmStat, opaqueAttr2) == 124);

// ---- Kernel requests 48 to 101 ----------------------------------------------

// Every request is one synchronous kernel mailbox record: the module writes
// the fields, the daemon answers into the same record.  "out" marks what
// the daemon writes; `result` is 0 or an errno, 52 while the daemon's DMAPI
// service is not running.
enum dmRequestCode : uint32_t
{
  kDmCreateSession = 48,
  kDmDestroySession = 49,
  kDmSetDisp = 50,
  kDmSetEventList = 51,
  kDmGetEventList = 53,
  kDmGetAllDisp = 54,
  kDmGetAllSessions = 55,
  kDmCloseEvent = 56,
  kDmCheckAccessRights = 57,
  kDmRespondEvent = 58,
  kDmGetEvents = 60,
  kDmFindEventmsg = 61,
  kDmCreateUserevent = 62,
  kDmIsMountedSG = 63,
  kDmGetAllTokens = 64,
  kDmSetDmattr = 65,
  kDmGetDmattr = 66,
  kDmDataEventSync = 67,
  kDmDataEventASync = 68,
  kDmNamespEventSync = 69,
  kDmNamespEventASync = 70,
  kDmCancelEvent = 71,
  kDmMountEvent = 72,
  kDmUserEventSync = 73,
  kDmUserEventASync = 74,
  kDmRequestRight = 75,
  kDmReleaseRight = 76,
  kDmUpgradeRight = 77,
  kDmDowngradeRight = 78,
  kDmQueryRight = 79,
  kDmRemoveDmattr = 80,
  kDmSetRegion = 81,
  kDmGetRegion = 82,
  kDmGetAllDispForMount = 83,
  kDmSetReturnOnDestroy = 84,
  kDmGetAllDmattr = 85,
  kDmGetBulkattr = 87,
  kDmGetBulkall = 88,
  kDmSyncByHandle = 89,
  kDmGetDirAttrs = 90,
  kDmGetAllocinfo = 94,
  kDmGetMountinfo = 95,
  kDmMoveEvent = 97,
  kDmGetSessLocAndInfo = 100,
  kDmSetFileattr = 101,
};

// The result a daemon writes while its DMAPI service is not running.
const int32_t DM_RESULT_NOT_SERVING = 52;

struct MBdmCreateSessionParm
{
  MailboxHeader hdr;
  dmWord64 oldSid;
  uint32_t keepInfo;
  dmWord64 newSid;       // out
  uint32_t regForMount;  // out
  char info[DM_SESSION_INFO_FIELD];  // in and out, NUL-terminated
  int32_t result;
};
static_assert(sizeof(MBdmCreateSessionParm) == 332);
static_assert(offsetof(MBdmCreateSessionParm, oldSid) == 44);
static_assert(offsetof(MBdmCreateSessionParm, keepInfo) == 52);
static_assert(offsetof(MBdmCreateSessionParm, newSid) == 56);
static_assert(offsetof(MBdmCreateSessionParm, regForMount) == 64);
static_assert(offsetof(MBdmCreateSessionParm, info) == 68);
static_assert(offsetof(MBdmCreateSessionParm, result) == 328);

struct MBdmDestroySessionParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  int32_t result;
};
static_assert(sizeof(MBdmDestroySessionParm) == 56);
static_assert(offsetof(MBdmDestroySessionParm, sid) == 44);
static_assert(offsetof(MBdmDestroySessionParm, result) == 52);

struct MBdmSetDispParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmHandleRec handle;
  uint32_t eventSet;
  dmToken token;
  uint32_t knownHere;
  int32_t result;
};
static_assert(sizeof(MBdmSetDispParm) == 104);
static_assert(offsetof(MBdmSetDispParm, handle) == 52);
static_assert(offsetof(MBdmSetDispParm, eventSet) == 76);
static_assert(offsetof(MBdmSetDispParm, token) == 80);
static_assert(offsetof(MBdmSetDispParm, knownHere) == 96);
static_assert(offsetof(MBdmSetDispParm, result) == 100);

struct MBdmSetEventlistParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmHandleRec handle;
  uint32_t eventSet;
  dmToken token;
  int32_t result;
};
static_assert(sizeof(MBdmSetEventlistParm) == 100);
static_assert(offsetof(MBdmSetEventlistParm, handle) == 52);
static_assert(offsetof(MBdmSetEventlistParm, eventSet) == 76);
static_assert(offsetof(MBdmSetEventlistParm, token) == 80);
static_assert(offsetof(MBdmSetEventlistParm, result) == 96);

struct MBdmGetEventlistParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmHandleRec handle;
  uint32_t eventSet;  // out
  dmToken token;
  uint32_t nelem;  // out
  int32_t result;
};
static_assert(sizeof(MBdmGetEventlistParm) == 104);
static_assert(offsetof(MBdmGetEventlistParm, eventSet) == 76);
static_assert(offsetof(MBdmGetEventlistParm, token) == 80);
static_assert(offsetof(MBdmGetEventlistParm, nelem) == 96);
static_assert(offsetof(MBdmGetEventlistParm, result) == 100);

struct MBdmGetAllDispParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmWord64 bufLen;  // high word 0
  uint32_t bufP;
  dmWord64 retLen;  // out
  int32_t result;
};
static_assert(sizeof(MBdmGetAllDispParm) == 76);
static_assert(offsetof(MBdmGetAllDispParm, bufLen) == 52);
static_assert(offsetof(MBdmGetAllDispParm, bufP) == 60);
static_assert(offsetof(MBdmGetAllDispParm, retLen) == 64);
static_assert(offsetof(MBdmGetAllDispParm, result) == 72);

struct MBdmGetAllSessionsParm
{
  MailboxHeader hdr;
  uint32_t capacity;  // in session ids
  uint32_t bufP;      // array of 8-byte ids
  uint32_t nsessions;  // out
  int32_t result;
};
static_assert(sizeof(MBdmGetAllSessionsParm) == 60);
static_assert(offsetof(MBdmGetAllSessionsParm, capacity) == 44);
static_assert(offsetof(MBdmGetAllSessionsParm, bufP) == 48);
static_assert(offsetof(MBdmGetAllSessionsParm, nsessions) == 52);
static_assert(offsetof(MBdmGetAllSessionsParm, result) == 56);

struct MBdmCloseEventParm
{
  MailboxHeader hdr;
  uint32_t openFileP;
  uint32_t queryOnly;
  dmHandleRec handle;
  uint32_t eventSet;
  dmSessionLocator sessLoc;
  int32_t result;
  uint32_t lastClose;  // out
};
static_assert(sizeof(MBdmCloseEventParm) == 104);
static_assert(offsetof(MBdmCloseEventParm, openFileP) == 44);
static_assert(offsetof(MBdmCloseEventParm, queryOnly) == 48);
static_assert(offsetof(MBdmCloseEventParm, handle) == 52);
static_assert(offsetof(MBdmCloseEventParm, eventSet) == 76);
static_assert(offsetof(MBdmCloseEventParm, sessLoc) == 80);
static_assert(offsetof(MBdmCloseEventParm, result) == 96);
static_assert(offsetof(MBdmCloseEventParm, lastClose) == 100);

struct MBdmCheckAccessRightParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmToken token;
  dmHandleRec handle;
  uint32_t right;
  int32_t result;
};
static_assert(sizeof(MBdmCheckAccessRightParm) == 100);
static_assert(offsetof(MBdmCheckAccessRightParm, token) == 52);
static_assert(offsetof(MBdmCheckAccessRightParm, handle) == 68);
static_assert(offsetof(MBdmCheckAccessRightParm, right) == 92);
static_assert(offsetof(MBdmCheckAccessRightParm, result) == 96);

struct MBdmRespondEventParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmToken token;
  uint32_t response;
  int32_t reterror;
  int32_t result;
};
static_assert(sizeof(MBdmRespondEventParm) == 80);
static_assert(offsetof(MBdmRespondEventParm, token) == 52);
static_assert(offsetof(MBdmRespondEventParm, response) == 68);
static_assert(offsetof(MBdmRespondEventParm, reterror) == 72);
static_assert(offsetof(MBdmRespondEventParm, result) == 76);

// Mode 0 fetches events; mode 1 hands fetched events back to the queue.
struct MBdmGetEventsParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  uint32_t maxMsgs;  // in: the batch's message limit; out: more events wait
  uint32_t flags;
  uint32_t bufLen;
  uint32_t mode;
  uint32_t lastBatch;
  uint32_t bufP;
  uint32_t retLen;  // out; the module writes 0 first
  int32_t result;
};
static_assert(sizeof(MBdmGetEventsParm) == 84);
static_assert(offsetof(MBdmGetEventsParm, maxMsgs) == 52);
static_assert(offsetof(MBdmGetEventsParm, flags) == 56);
static_assert(offsetof(MBdmGetEventsParm, bufLen) == 60);
static_assert(offsetof(MBdmGetEventsParm, mode) == 64);
static_assert(offsetof(MBdmGetEventsParm, lastBatch) == 68);
static_assert(offsetof(MBdmGetEventsParm, bufP) == 72);
static_assert(offsetof(MBdmGetEventsParm, retLen) == 76);
static_assert(offsetof(MBdmGetEventsParm, result) == 80);

struct MBdmFindEventmsgParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmToken token;
  uint32_t bufLen;
  uint32_t bufP;
  uint32_t retLen;  // out
  int32_t result;
};
static_assert(sizeof(MBdmFindEventmsgParm) == 84);
static_assert(offsetof(MBdmFindEventmsgParm, token) == 52);
static_assert(offsetof(MBdmFindEventmsgParm, bufLen) == 68);
static_assert(offsetof(MBdmFindEventmsgParm, bufP) == 72);
static_assert(offsetof(MBdmFindEventmsgParm, retLen) == 76);
static_assert(offsetof(MBdmFindEventmsgParm, result) == 80);

struct MBdmCreateUsereventParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  uint32_t msgP;
  uint32_t msgLen;
  dmToken token;  // out
  int32_t result;
};
static_assert(sizeof(MBdmCreateUsereventParm) == 80);
static_assert(offsetof(MBdmCreateUsereventParm, msgP) == 52);
static_assert(offsetof(MBdmCreateUsereventParm, msgLen) == 56);
static_assert(offsetof(MBdmCreateUsereventParm, token) == 60);
static_assert(offsetof(MBdmCreateUsereventParm, result) == 76);

struct MBdmIsMountedSGParm
{
  MailboxHeader hdr;
  DiskUID fsId;
  uint32_t mounted;  // out
  int32_t result;
};
static_assert(sizeof(MBdmIsMountedSGParm) == 60);
static_assert(offsetof(MBdmIsMountedSGParm, fsId) == 44);
static_assert(offsetof(MBdmIsMountedSGParm, mounted) == 52);
static_assert(offsetof(MBdmIsMountedSGParm, result) == 56);

struct MBdmGetAllTokensParm
{
  MailboxHeader hdr;
  uint32_t capacity;  // in tokens
  dmWord64 sid;
  uint32_t bufP;
  uint32_t ntokens;  // out
  int32_t result;
};
static_assert(sizeof(MBdmGetAllTokensParm) == 68);
static_assert(offsetof(MBdmGetAllTokensParm, capacity) == 44);
static_assert(offsetof(MBdmGetAllTokensParm, sid) == 48);
static_assert(offsetof(MBdmGetAllTokensParm, bufP) == 56);
static_assert(offsetof(MBdmGetAllTokensParm, ntokens) == 60);
static_assert(offsetof(MBdmGetAllTokensParm, result) == 64);

struct MBdmSetDmattrParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmToken token;
  dmHandleRec handle;
  dmAttrName attrName;
  uint32_t valueP;
  uint32_t valueLen;
  uint32_t setDtime;
  int32_t result;
};
static_assert(sizeof(MBdmSetDmattrParm) == 116);
static_assert(offsetof(MBdmSetDmattrParm, token) == 52);
static_assert(offsetof(MBdmSetDmattrParm, handle) == 68);
static_assert(offsetof(MBdmSetDmattrParm, attrName) == 92);
static_assert(offsetof(MBdmSetDmattrParm, valueP) == 100);
static_assert(offsetof(MBdmSetDmattrParm, valueLen) == 104);
static_assert(offsetof(MBdmSetDmattrParm, setDtime) == 108);
static_assert(offsetof(MBdmSetDmattrParm, result) == 112);

struct MBdmGetDmattrParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmToken token;
  dmHandleRec handle;
  dmAttrName attrName;
  uint32_t bufLen;
  uint32_t bufP;
  uint32_t retLen;  // out
  int32_t result;
};
static_assert(sizeof(MBdmGetDmattrParm) == 116);
static_assert(offsetof(MBdmGetDmattrParm, attrName) == 92);
static_assert(offsetof(MBdmGetDmattrParm, bufLen) == 100);
static_assert(offsetof(MBdmGetDmattrParm, bufP) == 104);
static_assert(offsetof(MBdmGetDmattrParm, retLen) == 108);
static_assert(offsetof(MBdmGetDmattrParm, result) == 112);

struct MBdmRequestRightParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmHandleRec handle;
  dmToken token;
  uint32_t right;
  uint32_t flags;
  int32_t result;
};
static_assert(sizeof(MBdmRequestRightParm) == 104);
static_assert(offsetof(MBdmRequestRightParm, handle) == 52);
static_assert(offsetof(MBdmRequestRightParm, token) == 76);
static_assert(offsetof(MBdmRequestRightParm, right) == 92);
static_assert(offsetof(MBdmRequestRightParm, flags) == 96);
static_assert(offsetof(MBdmRequestRightParm, result) == 100);

// Codes 76, 77 and 78.
struct MBdmRightParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmHandleRec handle;
  dmToken token;
  int32_t result;
};
static_assert(sizeof(MBdmRightParm) == 96);
static_assert(offsetof(MBdmRightParm, handle) == 52);
static_assert(offsetof(MBdmRightParm, token) == 76);
static_assert(offsetof(MBdmRightParm, result) == 92);
using MBdmReleaseRightParm = MBdmRightParm;
using MBdmUpgradeRightParm = MBdmRightParm;
using MBdmDowngradeRightParm = MBdmRightParm;

struct MBdmQueryRightParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmHandleRec handle;
  dmToken token;
  int32_t result;
  uint32_t right;  // out
};
static_assert(sizeof(MBdmQueryRightParm) == 100);
static_assert(offsetof(MBdmQueryRightParm, result) == 92);
static_assert(offsetof(MBdmQueryRightParm, right) == 96);

struct MBdmRemoveDmattrParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmToken token;
  dmHandleRec handle;
  dmAttrName attrName;
  uint32_t setDtime;
  int32_t result;
};
static_assert(sizeof(MBdmRemoveDmattrParm) == 108);
static_assert(offsetof(MBdmRemoveDmattrParm, handle) == 68);
static_assert(offsetof(MBdmRemoveDmattrParm, attrName) == 92);
static_assert(offsetof(MBdmRemoveDmattrParm, setDtime) == 100);
static_assert(offsetof(MBdmRemoveDmattrParm, result) == 104);

struct MBdmSetRegionParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmHandleRec handle;
  dmToken token;
  uint32_t nregions;
  uint32_t regionsP;  // dmRegion records
  int32_t result;
  uint32_t exact;  // out
};
static_assert(sizeof(MBdmSetRegionParm) == 108);
static_assert(offsetof(MBdmSetRegionParm, token) == 76);
static_assert(offsetof(MBdmSetRegionParm, nregions) == 92);
static_assert(offsetof(MBdmSetRegionParm, regionsP) == 96);
static_assert(offsetof(MBdmSetRegionParm, result) == 100);
static_assert(offsetof(MBdmSetRegionParm, exact) == 104);

struct MBdmGetRegionParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmHandleRec handle;
  dmToken token;
  uint32_t capacity;  // in regions
  uint32_t bufP;
  int32_t result;
  uint32_t nregions;  // out; may exceed the capacity
};
static_assert(sizeof(MBdmGetRegionParm) == 108);
static_assert(offsetof(MBdmGetRegionParm, capacity) == 92);
static_assert(offsetof(MBdmGetRegionParm, bufP) == 96);
static_assert(offsetof(MBdmGetRegionParm, result) == 100);
static_assert(offsetof(MBdmGetRegionParm, nregions) == 104);

struct MBdmGetAllDispForMountParm
{
  MailboxHeader hdr;
  uint32_t locatorsP;  // out: dmSessionLocator array
  uint32_t nlocators;  // out
  int32_t result;
  uint32_t sgP;  // the file system's stripe group, or 0
};
static_assert(sizeof(MBdmGetAllDispForMountParm) == 60);
static_assert(offsetof(MBdmGetAllDispForMountParm, locatorsP) == 44);
static_assert(offsetof(MBdmGetAllDispForMountParm, nlocators) == 48);
static_assert(offsetof(MBdmGetAllDispForMountParm, result) == 52);
static_assert(offsetof(MBdmGetAllDispForMountParm, sgP) == 56);

struct MBdmSetReturnOnDestroyParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmHandleRec fsHandle;
  dmAttrName attrName;
  uint32_t enable;  // dm_boolean_t
  int32_t result;
};
static_assert(sizeof(MBdmSetReturnOnDestroyParm) == 92);
static_assert(offsetof(MBdmSetReturnOnDestroyParm, fsHandle) == 52);
static_assert(offsetof(MBdmSetReturnOnDestroyParm, attrName) == 76);
static_assert(offsetof(MBdmSetReturnOnDestroyParm, enable) == 84);
static_assert(offsetof(MBdmSetReturnOnDestroyParm, result) == 88);

struct MBdmGetAllDmattrParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmToken token;
  dmHandleRec handle;
  uint32_t bufLen;
  uint32_t bufP;
  uint32_t retLen;  // out
  int32_t result;
};
static_assert(sizeof(MBdmGetAllDmattrParm) == 108);
static_assert(offsetof(MBdmGetAllDmattrParm, bufLen) == 92);
static_assert(offsetof(MBdmGetAllDmattrParm, bufP) == 96);
static_assert(offsetof(MBdmGetAllDmattrParm, retLen) == 100);
static_assert(offsetof(MBdmGetAllDmattrParm, result) == 104);

struct MBdmGetBulkattrParm
{
  MailboxHeader hdr;
  dmHandleRec fsHandle;
  uint32_t mask;
  dmWord64 cookie;  // in and out
  uint32_t bufP;
  uint32_t bufLen;
  uint32_t retLen;  // out
  int32_t result;
};
static_assert(sizeof(MBdmGetBulkattrParm) == 96);
static_assert(offsetof(MBdmGetBulkattrParm, mask) == 68);
static_assert(offsetof(MBdmGetBulkattrParm, cookie) == 72);
static_assert(offsetof(MBdmGetBulkattrParm, bufP) == 80);
static_assert(offsetof(MBdmGetBulkattrParm, bufLen) == 84);
static_assert(offsetof(MBdmGetBulkattrParm, retLen) == 88);
static_assert(offsetof(MBdmGetBulkattrParm, result) == 92);

struct MBdmGetBulkallParm
{
  MailboxHeader hdr;
  dmHandleRec fsHandle;
  uint32_t mask;
  dmAttrName attrName;
  dmWord64 cookie;  // in and out
  uint32_t bufP;
  uint32_t bufLen;
  uint32_t retLen;  // out
  int32_t result;
};
static_assert(sizeof(MBdmGetBulkallParm) == 104);
static_assert(offsetof(MBdmGetBulkallParm, attrName) == 72);
static_assert(offsetof(MBdmGetBulkallParm, cookie) == 80);
static_assert(offsetof(MBdmGetBulkallParm, bufP) == 88);
static_assert(offsetof(MBdmGetBulkallParm, bufLen) == 92);
static_assert(offsetof(MBdmGetBulkallParm, retLen) == 96);
static_assert(offsetof(MBdmGetBulkallParm, result) == 100);

struct MBdmSyncByHandleParm
{
  MailboxHeader hdr;
  dmHandleRec handle;
  dmWord64 sid;
  dmToken token;
  int32_t result;
};
static_assert(sizeof(MBdmSyncByHandleParm) == 96);
static_assert(offsetof(MBdmSyncByHandleParm, sid) == 68);
static_assert(offsetof(MBdmSyncByHandleParm, token) == 76);
static_assert(offsetof(MBdmSyncByHandleParm, result) == 92);

struct MBdmGetDirAttrsParm
{
  MailboxHeader hdr;
  uint32_t mask;
  dmWord64 cookie;   // in and out
  uint32_t entriesP;  // the directory entries read
  uint32_t bufLen;    // of the result buffer
  uint32_t entriesLen;
  DiskUID fsId;
  uint32_t rootDir;
  uint32_t retLen;  // out
  uint32_t bufP;    // the result buffer
  int32_t result;
};
static_assert(sizeof(MBdmGetDirAttrsParm) == 92);
static_assert(offsetof(MBdmGetDirAttrsParm, cookie) == 48);
static_assert(offsetof(MBdmGetDirAttrsParm, entriesP) == 56);
static_assert(offsetof(MBdmGetDirAttrsParm, bufLen) == 60);
static_assert(offsetof(MBdmGetDirAttrsParm, entriesLen) == 64);
static_assert(offsetof(MBdmGetDirAttrsParm, fsId) == 68);
static_assert(offsetof(MBdmGetDirAttrsParm, rootDir) == 76);
static_assert(offsetof(MBdmGetDirAttrsParm, retLen) == 80);
static_assert(offsetof(MBdmGetDirAttrsParm, bufP) == 84);
static_assert(offsetof(MBdmGetDirAttrsParm, result) == 88);

struct MBdmGetAllocinfoParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmHandleRec handle;
  dmToken token;
  dmWord64 offset;   // in and out
  uint32_t extentsP;  // dmExtent records
  uint32_t capacity;
  uint32_t nextents;  // out
  int32_t result;
};
static_assert(sizeof(MBdmGetAllocinfoParm) == 116);
static_assert(offsetof(MBdmGetAllocinfoParm, offset) == 92);
static_assert(offsetof(MBdmGetAllocinfoParm, extentsP) == 100);
static_assert(offsetof(MBdmGetAllocinfoParm, capacity) == 104);
static_assert(offsetof(MBdmGetAllocinfoParm, nextents) == 108);
static_assert(offsetof(MBdmGetAllocinfoParm, result) == 112);

struct MBdmGetMountinfoParm
{
  MailboxHeader hdr;
  dmHandleRec fsHandle;
  dmWord64 bufLen;  // high word 0
  dmWord64 retLen;  // out
  uint32_t nnodes;  // out
  uint32_t bufP;
  int32_t result;
};
static_assert(sizeof(MBdmGetMountinfoParm) == 96);
static_assert(offsetof(MBdmGetMountinfoParm, bufLen) == 68);
static_assert(offsetof(MBdmGetMountinfoParm, retLen) == 76);
static_assert(offsetof(MBdmGetMountinfoParm, nnodes) == 84);
static_assert(offsetof(MBdmGetMountinfoParm, bufP) == 88);
static_assert(offsetof(MBdmGetMountinfoParm, result) == 92);

struct MBdmMoveEventParm
{
  MailboxHeader hdr;
  dmWord64 srcSid;
  dmWord64 targetSid;
  dmToken token;
  dmToken newToken;  // out
  int32_t result;
};
static_assert(sizeof(MBdmMoveEventParm) == 96);
static_assert(offsetof(MBdmMoveEventParm, targetSid) == 52);
static_assert(offsetof(MBdmMoveEventParm, token) == 60);
static_assert(offsetof(MBdmMoveEventParm, newToken) == 76);
static_assert(offsetof(MBdmMoveEventParm, result) == 92);

struct MBdmGetSessLocAndInfoParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmSessionLocatorAndInfo locAndInfo;  // out
  int32_t result;
};
static_assert(sizeof(MBdmGetSessLocAndInfoParm) == 96);
static_assert(offsetof(MBdmGetSessLocAndInfoParm, locAndInfo) == 52);
static_assert(offsetof(MBdmGetSessLocAndInfoParm, result) == 92);

struct MBdmSetFileattrParm
{
  MailboxHeader hdr;
  dmWord64 sid;
  dmHandleRec handle;
  dmToken token;
  dmFileattr64 attr;
  uint32_t mask;
  int32_t result;
};
static_assert(sizeof(MBdmSetFileattrParm) == 156);
static_assert(offsetof(MBdmSetFileattrParm, token) == 76);
static_assert(offsetof(MBdmSetFileattrParm, attr) == 92);
static_assert(offsetof(MBdmSetFileattrParm, mask) == 148);
static_assert(offsetof(MBdmSetFileattrParm, result) == 152);


#endif
