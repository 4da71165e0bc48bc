// What every handler of the SAN file-sharing requests (111 to 119) does
// around its operation: a request that comes while the daemon does not
// serve is answered 52 at once; the credentials of the map, size and
// unlock requests and the result buffers of the map and volume-list
// requests are taken into the daemon's mapping (a word outside the shared
// segment is refused with 22); the thread's quota exemption follows the
// caller's ids (user 0, group 0) while the operation runs; the operation's
// result goes into the record's result field.  The operations live in the
// SAN service above this library, which sets them at its start; until
// then a request answers "not supported".
#ifndef QX_TASKING_SANFRAME_H
#define QX_TASKING_SANFRAME_H

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBSanParms.h"

// The record's words in the daemon's mapping.
struct SanFrameArgs
{
  ext_cred_t *credP = nullptr;  // types 112, 118, 119
  char *bufP = nullptr;         // types 112 and 115; null when the word is 0
};

// An operation: the record and its words; its result is stored.
typedef Errno (*SanRequestOp)(MailboxHeader *mbP, const SanFrameArgs &args);
// By type - 111.
extern SanRequestOp sanRequestOps[MB_SAN_NTYPES];

// The result field of a SAN request's record; null for another type.
int32_t *sanResultField(MailboxHeader *mbP);

#endif
