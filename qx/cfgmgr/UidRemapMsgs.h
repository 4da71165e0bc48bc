// The user-id remapping messages of service 1, in the sender's byte order:
//   type 28 (ccMsgUidRemap): uidRemapArgs (intent 0, nUids 1, nGids n),
//     then the names text with its NUL; the reply: a count k and k
//     numbers (user, group, the supplementary groups);
//   type 29 (ccMsgUidReverseMap): uidRemapArgs (intent 1, nUids and nGids
//     each 0 or 1), then nUids user and nGids group numbers; the reply:
//     the names text with its NUL.
// The readers check every length against the message before they use it
// and turn the words of a peer of the other byte order.
#ifndef QX_CFGMGR_UIDREMAPMSGS_H
#define QX_CFGMGR_UIDREMAPMSGS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "qx/classes/basic/Errno.h"

struct ext_cred_t;

struct uidRemapArgs
{
  uint8_t intent;
  uint8_t reserved[3];
  uint32_t nUids;
  uint32_t nGids;
};
static_assert(sizeof(uidRemapArgs) == 12);
static_assert(offsetof(uidRemapArgs, nUids) == 4);
static_assert(offsetof(uidRemapArgs, nGids) == 8);

// A type-28 request: its arguments and names text (pointing into the
// message).  22 for a message shorter than 13 bytes or a text without its
// NUL inside the message.
struct UidRemapRequest
{
  uidRemapArgs args;
  const char *namesP;
};
[[nodiscard]] Errno readUidRemap(const char *dataP, uint32_t len, bool swap, UidRemapRequest *outP);

// A type-29 request: its arguments and numbers.  22 for a message shorter
// than 12 bytes, counts above 1, or numbers that do not fit in it.
struct UidReverseMapRequest
{
  uidRemapArgs args;
  std::vector<uint32_t> uids;
  std::vector<uint32_t> gids;
};
[[nodiscard]] Errno readUidReverseMap(const char *dataP, uint32_t len, bool swap, UidReverseMapRequest *outP);

// A type-28 reply's numbers: 22 for a reply shorter than its count says.
[[nodiscard]] Errno readUidRemapReply(const char *dataP, uint32_t len, bool swap, std::vector<uint32_t> *numbersP);

// The owning cluster's numbers put into a credential: user, group, then at
// most 32 supplementary groups; 22, and the credential unchanged, for
// fewer than two numbers.
[[nodiscard]] Errno applyRemappedIds(const std::vector<uint32_t> &numbers, ext_cred_t *credP);

// The requests' data, in this node's byte order.
std::string buildUidRemap(uint32_t nGids, const std::string &names);
std::string buildUidReverseMap(const std::vector<uint32_t> &uids, const std::vector<uint32_t> &gids);

#endif
