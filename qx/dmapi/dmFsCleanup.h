// Data management's share of a file system going from this node at a
// forced unmount or a panic: every access right this node's sessions hold
// on files of the file system is given up, so that the file locks and
// opens they hold go with it, and the events of the file system waiting
// here for an answer are failed.  The nodes that keep copies of those
// rights learn it from this node at a forced unmount (`arDropFileSystem`)
// and through the manager's panic notice at a panic.
#ifndef QX_DMAPI_DMFSCLEANUP_H
#define QX_DMAPI_DMFSCLEANUP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class StripeGroup;

// What a clean-up collected: the nodes to tell, each once, and one token
// (session, token, version after the release) per event that lost rights.
struct dmFsCleanupLists
{
  dmFsCleanupLists() = default;
  ~dmFsCleanupLists();
  dmFsCleanupLists(const dmFsCleanupLists &) = delete;
  dmFsCleanupLists &operator=(const dmFsCleanupLists &) = delete;

  uint32_t *nodes = nullptr;  // malloc
  int32_t nNodes = 0;
  dmSidTokVer *tokens = nullptr;  // malloc
  int32_t nTokens = 0;
};

// The rights on `sgP`'s files given up and the lists filled: 0, or 12
// without memory for them (nothing given up then).  Waits only for a
// right's lock changing mode, never for the sending of a change.
[[nodiscard]] Errno dmapiCleanup(StripeGroup *sgP, dmFsCleanupLists *outP);

// Sets the forced-unmount and panic hooks of the file system layers.
void dmRegisterFsCleanup();

#endif
