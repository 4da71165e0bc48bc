// A token server's record of one node that holds, or is being granted,
// something of a token: per sub-token slot (0 Inode, 1 Mnode, 2 DMAPI,
// 3 SMBOpen, 4 SMBOpLk, 5 BR) its sequence number, mode and state, and
// the byte ranges of the token's tree charged to the node.  Kept in the
// token's client list; objects from the "ClientNode" subpool.
//
//   +0 seqNums[6] (i64)  +48 modes[6]  +54 states[6]  +60 cliNode (i16)
//   +62 flags (bit 0: keep)  +64 link of the client list (stored pointer)
//   +68 byte ranges charged (i32)
#ifndef QX_TM_TOKEN_CLIENTNODE_H
#define QX_TM_TOKEN_CLIENTNODE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tm/Conflict.h"

const int SUBTOKEN_SLOTS = 6;
const uint8_t CLI_KEEP = 0x1;

#pragma pack(push, 4)
class ClientNode
{
 public:
  int64_t clSeqNums[SUBTOKEN_SLOTS];
  uint8_t clModes[SUBTOKEN_SLOTS];
  uint8_t clStates[SUBTOKEN_SLOTS];
  int16_t cliNode;
  uint8_t clFlags;
  uint8_t rsvd63;
  SXPtr<ClientNode> clNextP;
  // The ranges the node's own changes added to the tree of the token's
  // byte-range sub-token, less those they removed (never below 0): their
  // sum over the holders bounds the tree, and a node's sum over its
  // tokens counts against what one node may hold (clientRangesCharged).
  int32_t clBRRanges;

  explicit ClientNode(int node) : cliNode(static_cast<int16_t>(node)), clFlags(0), rsvd63(0), clBRRanges(0)
  {
    for (int i = 0; i < SUBTOKEN_SLOTS; i++)
    {
      clSeqNums[i] = 0;
      clModes[i] = lm_nl;
      clStates[i] = STABLE;
    }
    clNextP = nullptr;
  }

  bool clIsUnused() const
  {
    if (clFlags & CLI_KEEP)
      return false;
    for (int i = 0; i < SUBTOKEN_SLOTS; i++)
      if (clModes[i] != lm_nl || clStates[i] != STABLE)
        return false;
    return true;
  }

  static int slotOf(int tokType)
  {
    LOGASSERT_TEXT(tokType >= 0 && tokType < objTypeMax && SubTokTypeToIndex[tokType] != 15,
                   "SubTokTypeToIndex[stType] != (14+1)");
    return SubTokTypeToIndex[tokType];
  }
  int getClMode(int tokType) const { return clModes[slotOf(tokType)]; }
  int64_t getClSeqNum(int tokType) const { return clSeqNums[slotOf(tokType)]; }
};
#pragma pack(pop)
static_assert(sizeof(ClientNode) == 72);
static_assert(offsetof(ClientNode, clModes) == 48);
static_assert(offsetof(ClientNode, clStates) == 54);
static_assert(offsetof(ClientNode, cliNode) == 60);
static_assert(offsetof(ClientNode, clFlags) == 62);
static_assert(offsetof(ClientNode, clNextP) == 64);
static_assert(offsetof(ClientNode, clBRRanges) == 68);

#endif
