// The request "n": edits and shows a connection's node list.  It is always
// answered here, never sent to other nodes.
#ifndef QX_PMON_BXPMONNODELISTCMD_H
#define QX_PMON_BXPMONNODELISTCMD_H

#include "qx/classes/basic/Errno.h"
#include "qx/pmon/exporter/EEReply.h"
#include "qx/pmon/exporter/StrLLItem.h"

class BxpmonNodeList;
class ClusterConfiguration;

// `BxpmonNodeListCmd`: the subcommands of "n".
enum BxpmonNodeListCmd : int
{
  nlAdd = 0,       // "+"
  nlDelete = 1,    // "~"
  nlNew = 2,       // "!"
  nlSubtract = 3,  // "-"
  nlQuery = 4,     // "?"
  nlPopulate = 5,  // "populate"
};

// Runs "n" with subcommand `sub` and the words after it (null: none) on
// `listP`; 216 for a missing or unknown subcommand or words missing or in
// excess.
[[nodiscard]] Errno processBxpmon_nodeListRequest(BxpmonNodeList *listP, const char *request, const char *sub,
                                                  const char *rest, EEReply *replyP);

// The names of every node of the local cluster that takes broadcasts, this
// one included, in the configuration's order, one StrLLItem each after a
// head the caller owns; adds their number to *countP.  False (with *errP
// 12) when memory runs out, nothing appended then.
bool expandStarNodes(ClusterConfiguration *ccP, StrLLItem *headP, int *countP, Errno *errP);

#endif
