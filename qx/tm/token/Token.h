// A token server's token: one per object that some node holds a token on,
// in the object's token domain.  It carries a reference count, a mutex
// and a condition variable, the client records of the nodes that hold or
// are being granted something, and one sub-token (a plain token) or six (a
// super token: Inode, Mnode, byte range, DMAPI, SMBOpen, SMBOpLk), each
// with a state that says whether a grant is in transition.
//
//   +0 next, prev (stored)  +8 tRefCount  +12 id (key words 2, 3)
//   +20 majType  +21 minType  +22 two zero bytes
//   +24 tMutex "aTokenMutex" (24)  +48 tCondvar "Token condvar" (16)
//   +64 tClients (12)  +76 main sub-token (4)                    80 bytes
//   super token: +80 Mnode  +84 byte-range sub-token (8: with its tree)
//   +92 DMAPI  +96 SMBOpen  +100 SMBOpLk                        104 bytes
//
// Every client record, every parked request, a sub-token in COPYSET and
// whoever found or created the token through the domain hold it; the last
// release unhashes and frees it.  Lock order: the token's mutex, then the
// domain lock, then GlobalClassTableMutex.
#ifndef QX_TM_TOKEN_TOKEN_H
#define QX_TM_TOKEN_TOKEN_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"
#include "qx/tm/Conflict.h"
#include "qx/tm/token/ClientNodeList.h"

class TokenClass;
class TokenHashTable;
class Token;
class BRTree;
struct Request;
struct multiEntry;
struct ReturnableMultiAcquire;
class ClientNode;
struct RpcContext;

// stFlags bits.
const uint8_t ST_BR_HOLDS_REF = 0x01;   // the byte-range sub-token holds a token reference
const uint8_t ST_LOCAL_WAITER = 0x02;   // a local thread sleeps on tCondvar for it
const uint8_t ST_RECLAIMING = 0x04;     // the server's storage monitor reclaims its ranges
const uint8_t ST_DESIG_MNODE = 0x08;    // a designated metanode is in force
const uint8_t ST_DESIG_PENDING = 0x10;  // a designation was found needed during recovery
const uint8_t ST_DESIG_QUERY_CS = 0x20; // a designation query passed while in COPYSET
const uint8_t ST_XW_MANY = 0x40;        // an xw request met several holders (byte ranges: SX mode)
const uint8_t ST_PARKED = 0x80;         // requests are parked for it on a transition queue

// The requester a storage monitor's own request stands for: no real node.
const int TM_NO_REAL_NODE = 4097;

// The result of a request that was parked: answered later.
const int MSG_QUEUED = -1;

class SubToken
{
 public:
  uint8_t stFlags;
  uint8_t typeState;  // type in bits 3 to 7, state in bits 0 to 2
  int16_t stTransNode;

  void init(int type);
  int stType() const { return typeState >> 3; }
  int stState() const { return typeState & 0x7; }
  void setState(int s) { typeState = static_cast<uint8_t>((typeState & 0xF8) | (s & 0x7)); }

  // Stores the state: entering COPYSET holds the token, leaving it drops
  // the hold; STABLE clears the transition and wakes one waiter; NO_CHANGE
  // only wakes.
  void stChangeState(TokenClass *tcP, Token *tokP, int newState, int node);
  // 0 when the caller may go on; MSG_QUEUED when another node's request
  // was parked; 242 stale, 82 recovery began, 5 domain disabled, 12 no
  // memory to park.  Called with tMutex held.
  int stAwaitStable(Token *tokP, RpcContext *ctxP, int node, const Request *reqP, int reqLen, TokenClass *tcP,
                    uint32_t flags);
  void stAwakenOneWaiter(TokenClass *tcP, Token *tokP);
  void wakeToken(TokenClass *tcP, Token *tokP, bool makeStable);
  void cleanToken(TokenClass *tcP, Token *tokP);
  void cleanTokenBR(TokenClass *tcP, Token *tokP);
};
static_assert(sizeof(SubToken) == 4);

class BRSubToken : public SubToken
{
 public:
  SXPtr<BRTree> treeP;
};
static_assert(sizeof(BRSubToken) == 8);

class Token
{
 public:
  SXPtr<Token> next;
  SXPtr<Token> prev;
  int32_t tRefCount;
  smallTokenID_t id;
  uint8_t majType;
  uint8_t minType;
  uint8_t spare[2];
  ThMutex tMutex;
  ThCond tCondvar;
  ClientNodeList tClients;
  SubToken subToken;

  // A token of no type and no identity (for the containers' own tests).
  Token();
  // Type 0 to 31; an error already in *errP stops after the locks.
  Token(const TokenID_t &tid, int type, Errno *errP);
  ~Token();
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;

  bool isSuperToken() const { return majType == 1; }

  // Inserts the token at the head of its bucket.
  void tHash(TokenHashTable *thtP);
  // Unlinks it; the table's cursor moves on when it was the next token.
  void tUnhash(TokenHashTable *thtP);

  void tHold();
  // The caller holds the domain lock.  The last release unhashes and
  // frees the token.
  void tRelease(TokenClass *tcP);
  void tLock() { tMutex.acquire(); }
  void tUnlock() { tMutex.release(); }

  // The sub-token a request of this identifier works on.
  SubToken *getSubToken(const TokenID_t &tid);
  SubToken *getSubTokenOfType(int tokType);
  ClientNode *clLocate(int node) const { return tClients.clLocate(node); }
  // A new client record of `node`, with the token hold every record
  // keeps; null when the subpool is exhausted or the node holds as many
  // records as one node may (clientRecordCap).
  ClientNode *clAdd(int node);

  void tPrint() const;
};

class SuperToken : public Token
{
 public:
  SubToken mnodeSubToken;
  BRSubToken brSubToken;
  SubToken dmapiSubToken;
  SubToken smbOpenSubToken;
  SubToken smbOpLkSubToken;

  SuperToken(const TokenID_t &tid, Errno *errP);
  ~SuperToken();

  // The sub-token a prefetch or release row names by type (types 0 to 2:
  // the main one); null for byte ranges and beyond.
  SubToken *subTokenOfRowType(int type);
  // Grants the prefetch row of the request's operation code to the
  // requester: one reply entry per column (mode 0: nothing granted).
  void getMoreTokens(TokenClass *tcP, const Request *reqP, const int64_t *seqs, ClientNode *cliP, int mainType,
                     ReturnableMultiAcquire *replyP);
  void acquireSubToken(TokenClass *tcP, SubToken *stP, int mode, int fallback, ClientNode *cliP, int reqNode,
                       int64_t seq, int mainType, multiEntry *entryP, ReturnableMultiAcquire *replyP);
  void acquireSubTokenBR(TokenClass *tcP, int mode, int fallback, ClientNode *cliP, int reqNode, uint32_t flags,
                         multiEntry *entryP, int64_t seq);
  // Applies the release row of the request's operation code for the
  // requester.
  void releaseAllTokens(TokenClass *tcP, const Request *reqP);
  // The release row `row` for one holder; with `seqs` (revoke results) a
  // column whose number is 0 is skipped, as is the column of `skipType`.
  void applyReleaseRow(TokenClass *tcP, int row, int skipType, ClientNode *cliP, int node, const int64_t *seqs);
  void releaseSubToken(SubToken *stP, ClientNode *cliP, int mode, int64_t seq);
  void releaseSubTokenBR(TokenClass *tcP, ClientNode *cliP, int mode, int node, int64_t seq);

  // The designated metanode: whether the inode holders still need one,
  // making a node the metanode holder (null without memory), and the
  // re-examination after holders gave up modes.
  int designatedMnodeNeeded(TokenClass *tcP);
  ClientNode *setDesignatedMnode(TokenClass *tcP, int16_t node);
  void updateDesignatedMnode(TokenClass *tcP, bool droppedInode, ClientNode *candidateP);
};

// What one record costs the server at most: a file's token of its own
// and the record.
const int kClientRecordBytes = static_cast<int>(sizeof(SuperToken) + sizeof(ClientNode));
// The most client records and byte ranges one node may have on the
// tokens this node serves: pctTokenMgrStorageUse percent of the token
// memory, at kClientRecordBytes each (a range costs less).  A node past
// it is refused new tokens and new ranges with 12 until it gives some
// back; a node that only caches what its file cache holds stays far
// below it.
int32_t clientRecordCap();
// Whether `node` may have one more record or range; the first refusal
// (after the node was last below the cap) is reported on the console.
bool tokenRecordRoom(int node);

// "none" for -1, else "<%d>" (one of four static buffers in turn).
const char *NodeIdToString(int node);

#endif
