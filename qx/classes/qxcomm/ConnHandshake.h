// The first exchange on a new connection between two daemons: the connect
// message of the connecting side and the accepting side's connect reply,
// with their attachments, the version rules and the meaning of the answers.
//
// Connect message, 28 bytes, then attachments:
//   +0  magic 0xF3689038
//   +4  sender's primary address       (network order, as kept in memory)
//   +8  receiver's primary address     (network order; -1: not known)
//   +12 sender's daemon version        902
//   +16 lowest version it accepts      901
//   +20 size of the first attachment   0: none
//   +24 0
// Connect reply, 20 bytes, then attachments:
//   +0 magic, +4 answer, +8 replier's version, +12 first attachment size, +16 0
// Every attachment starts with its type and the size of the attachment
// after it (0: last); a size counts the two head words too.  Every word
// except the addresses is big-endian.
#ifndef QX_CLASSES_QXCOMM_CONNHANDSHAKE_H
#define QX_CLASSES_QXCOMM_CONNHANDSHAKE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/qxcomm/RpcContext.h"

const uint32_t CONN_MAGIC = 0xF3689038u;
const int COMPATIBLE_DAEMON_VERSION_NO = 901;
const int MAX_COMPATIBLE_DAEMON_VERSION_NO = 99999;
const uint32_t CONN_MAX_ATTACH_SIZE = 0x1000000u;
// The feature word this release sends: value 32, bit 25.
const uint32_t CONN_FEATURE_WORD = 0x02000020u;
const uint32_t CONN_FEATURE_VORIX = 1u << 26;
const uint32_t CONN_FEATURE_BIG_ENDIAN = 1u << 31;

// Results of a failed handshake.
const Errno E_CONN_REFUSED_FINAL = 693;  // what the connecting side reports for several below
const Errno E_CONN_VERSION = 673;        // bad magic or incompatible versions
const Errno E_CONN_BAD_ADDR = 694;       // our address not the peer's idea of us
const Errno E_CONN_GROUP = 698;          // group ids differ
const Errno E_CONN_QUORUM = 699;         // the peer is handling a loss of quorum
const Errno E_CONN_NOT_LISTED = 717;     // we are not in the peer's node list
const Errno E_CONN_PEER_BROKEN = 718;    // the peer's connection to us is broken
const Errno E_CONN_CLUSTER_NAME = 719;   // the peer cannot tell which cluster is meant
const Errno E_CONN_AUTH = 720;           // authentication refused or misconfigured
const Errno E_CONN_NOT_AUTHORIZED = 726; // the peer's key is not registered for its cluster
const Errno E_CONN_HANDSHAKE = 727;      // the key handshake could not run
const Errno E_CONN_INFO_CHANGE = 732;    // the peer's cluster information is changing
const Errno E_CONN_PEER_NOCONN = 79;     // the peer could not set the connection up

struct ConnMsg
{
  Be32 magic;
  uint32_t senderAddr;    // IpAddr word
  uint32_t receiverAddr;  // IpAddr word
  Be32 version;
  Be32 lowVersion;
  Be32 firstAttachSize;
  Be32 rsvd24;
};
static_assert(sizeof(ConnMsg) == 28);
static_assert(offsetof(ConnMsg, senderAddr) == 4);
static_assert(offsetof(ConnMsg, receiverAddr) == 8);
static_assert(offsetof(ConnMsg, version) == 12);
static_assert(offsetof(ConnMsg, lowVersion) == 16);
static_assert(offsetof(ConnMsg, firstAttachSize) == 20);

struct ConnReply
{
  enum ConnAnswer
  {
    Accepted = 0,
    BadMagic = 1,
    BadReceiverAddr = 2,
    VersionIncompatible = 3,
    CrossedConnections = 4,
    NotInNodeList = 5,
    ConnectionBroken = 6,
    InfoChanging = 7,
    NotAuthorized = 8,
    KeyChanged = 9,
    Unused10 = 10,
    AuthRequired = 11,
    AuthNotRequired = 12,
    ClusterNameMismatch = 13,
    GroupIdMismatch = 14,
    QuorumLoss = 15,
    RemoteNotEnabled = 16,
    SetupFailed = 17,
    NotSent18 = 18,
  };
  Be32 magic;
  Be32 answer;
  Be32 my_version;
  Be32 firstAttachSize;
  Be32 rsvd16;
};
static_assert(sizeof(ConnReply) == 20);
static_assert(offsetof(ConnReply, answer) == 4);
static_assert(offsetof(ConnReply, my_version) == 8);
static_assert(offsetof(ConnReply, firstAttachSize) == 12);

const char *ConnAnswerName(int answer);

enum ConnAttachType
{
  ConnAttachAttributes = 2,
  ConnAttachClusterName = 4,
  ConnAttachVersionRange = 5,
  ConnAttachAuth = 6,
  ConnAttachConnKind = 7,
};

struct ConnAttachHead
{
  Be32 type;
  Be32 nextSize;
};
static_assert(sizeof(ConnAttachHead) == 8);

// Flags of the attributes attachment.
const uint32_t CONN_ATTR_DUMMY = 0x1;
const uint32_t CONN_ATTR_CROSS_CLUSTER = 0x2;
const uint32_t CONN_ATTR_AUTH_REQUIRED = 0x4;

struct ConnAttrAttach
{
  ConnAttachHead head;
  Be32 flags;
  Be32 rsvd12;
  Be32 features;
  Be32 rsvd20;
  Be32 clusterIdHigh;
  Be32 clusterIdLow;
  Be32 groupIdHigh;
  Be32 groupIdLow;
  Be32 incarnation;
  Be32 rsvd44[7];
};
static_assert(sizeof(ConnAttrAttach) == 72);
static_assert(offsetof(ConnAttrAttach, flags) == 8);
static_assert(offsetof(ConnAttrAttach, features) == 16);
static_assert(offsetof(ConnAttrAttach, clusterIdHigh) == 24);
static_assert(offsetof(ConnAttrAttach, groupIdHigh) == 32);
static_assert(offsetof(ConnAttrAttach, incarnation) == 40);

struct ConnVersionAttach
{
  ConnAttachHead head;
  Be32 highest;
  Be32 lowest;
};
static_assert(sizeof(ConnVersionAttach) == 16);

struct ConnKindAttach
{
  ConnAttachHead head;
  Be32 kind;
};
static_assert(sizeof(ConnKindAttach) == 12);

// The fixed words of the authentication attachment; its text follows.
struct ConnAuthAttach
{
  ConnAttachHead head;
  Be32 keyGeneration;
};
static_assert(sizeof(ConnAuthAttach) == 12);

// Connection kinds of non-daemon clients; 3 and above are refused.
const int CONN_KIND_REPOSITORY = 1;
const int CONN_KIND_ANY_VERSION = 2;

// What a connect message or reply carries besides its fixed part.  Text
// pointers point into the attachment buffer they were parsed from.
struct ConnAttachments
{
  bool haveAttrs = false;
  uint32_t flags = 0;
  uint32_t features = 0;
  uint64_t clusterId = 0;
  uint64_t groupId = 0;
  uint32_t incarnation = 0;
  const char *clusterName = nullptr;  // type 4
  bool haveRange = false;
  int32_t highest = 0;  // 0 when not sent
  int32_t lowest = 0;
  bool haveAuth = false;
  uint32_t keyGeneration = 0;
  const char *authText = nullptr;  // cluster name (request) or cipher list (reply)
  int32_t kind = 0;                // 0: a daemon
};

// What the connecting side puts in its connect message.
struct ConnMsgParams
{
  IpAddr sender;
  IpAddr receiver;  // none: the receiver is not in our node table
  uint32_t flags = 0;
  uint64_t clusterId = 0;
  uint64_t groupId = 0;
  uint32_t incarnation = 0;
  const char *clusterName = nullptr;  // sent only while clusterId is 0
  bool auth = false;
  uint32_t keyGeneration = 0;
  const char *authName = nullptr;
  int32_t kind = 0;  // non-daemon clients only
};

// An attachment size as a peer gave it: 0 or 8..CONN_MAX_ATTACH_SIZE.
bool connAttachSizeValid(uint32_t size);

// Builds a connect message into buf: its length, 0 when `room` is short.
size_t connEncodeMsg(const ConnMsgParams &p, uint8_t *buf, size_t room);

// Which attachments follow a connect reply's fixed part.
enum ConnReplyAttach
{
  ConnReplyNone,       // refused while reading or setting up, or a client kind
  ConnReplyRangeOnly,  // refused after the message was parsed
  ConnReplyFull,       // accepted: attributes, version range, [authentication]
};
struct ConnReplyParams
{
  int answer = 0;
  ConnReplyAttach attach = ConnReplyNone;
  uint64_t clusterId = 0;
  uint64_t groupId = 0;
  uint32_t incarnation = 0;
  bool auth = false;
  uint32_t keyGeneration = 0;
  const char *cipherList = nullptr;
};
// Builds a connect reply into buf: its length, 0 when `room` is short.
size_t connEncodeReply(const ConnReplyParams &p, uint8_t *buf, size_t room);

// Parses the fixed part of a connect message (sizeof(ConnMsg) bytes).
// E_BADMSG (answer 1) for a bad magic or first attachment size.
[[nodiscard]] Errno connParseMsg(const uint8_t *buf, ConnMsg *outP);

// Parses one attachment of `size` bytes (as announced before it) into
// *aP and returns the size of the next one.  The last byte of a text
// attachment is overwritten with a NUL.  E_BADMSG when the attachment is
// shorter than its type needs or the next size is not valid; unknown types
// are skipped.
[[nodiscard]] Errno connParseAttachment(uint8_t *buf, uint32_t size, ConnAttachments *aP, uint32_t *nextSizeP);

// Parses a whole chain of attachments lying in buf[0..len): E_BADMSG when
// the chain does not end exactly at len.
[[nodiscard]] Errno connParseAttachments(uint8_t *buf, size_t len, uint32_t firstSize, ConnAttachments *aP);

// The accepting side's version check: Accepted or VersionIncompatible.
int connCheckVersions(int version, int lowest, int highest, int kind);

// The connecting side's result for an answer (0 for Accepted), before the
// final mapping, and whether it may try a second time.
[[nodiscard]] Errno connAnswerErrno(int answer);
bool connAnswerRetries(int answer);
// What the connecting side finally reports for a failed handshake.
[[nodiscard]] Errno connFinalErrno(Errno err);

// The accepting side's reason text for a refusal (null: the generic text;
// for answer 4 nothing is printed) and its error code for a refusal
// decided after the connect message was parsed.
const char *connAnswerReason(int answer);
[[nodiscard]] Errno connAnswerServerErrno(int answer);

// The peer's characteristics from a feature word (0: absent) and its
// version.
NodeChar connDecodeFeatures(uint32_t featureWord, int version);

// Version names for messages.
struct ReleaseToVersionItem
{
  int32_t version;
  char name[36];
};
void mapReleaseToProductVersion(int count, ReleaseToVersionItem *items);
// Explains an incompatible version exchange on standard output and error,
// with the versions' names from the administration script.
void incompatibleVersionMessages(const char *nodeText, int peerVersion, int peerLowest,
                                 int peerHighest);
// The same for the accepting side, which must not wait for a program on
// behalf of a peer: names looked up before, else the numbers in brackets;
// the missing names are looked up on a thread of their own (at most one
// look-up at a time, at most one every 10 seconds) for the next time.
void incompatibleVersionMessagesCached(const char *nodeText, int peerVersion, int peerLowest,
                                       int peerHighest);
// Starts that look-up for `count` (at most 6) items; false when one runs,
// one started less than 10 seconds ago, or no thread could be started.
bool startVersionNameLookup(const ReleaseToVersionItem *items, int count);
// Traces a compatible exchange with a peer of another version.
void compatibleVersionTraces(const char *nodeText, int peerVersion, int peerLowest,
                             int peerHighest);

#endif
