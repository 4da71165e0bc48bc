// The two records of a panic's propagation (service 2): a node's report
// of its own panic to the manager (type 8) and the manager's notice to
// the other mounting nodes (type 29).  Both are the file system's id, one
// 32-bit word (type 8: the panic code; type 29: the panicked node's
// address), a count and that many 32-byte data-management tokens, in the
// sender's byte order.  The decoder checks the length before every field
// and the count against what is left: 22 for a record that does not hold
// what it claims, never a read past the data.
#ifndef QX_CFGMGR_SGMGR_SGMPANICRECORDS_H
#define QX_CFGMGR_SGMGR_SGMPANICRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

// The record's fixed head; the tokens follow it.
struct SgmPanicHead
{
  DiskUID uid;
  uint32_t word;
  uint32_t nTokens;
};
static_assert(sizeof(SgmPanicHead) == 16);
static_assert(offsetof(SgmPanicHead, word) == 8 && offsetof(SgmPanicHead, nTokens) == 12);

// More tokens than any node could hold sessions for.
const uint32_t SgmMaxPanicTokens = 4096;

struct SgmPanicRec
{
  DiskUID uid = {};
  uint32_t word = 0;
  uint32_t nTokens = 0;
  // The tokens as received (nTokens of them, each converted on reading).
  const char *tokensP = nullptr;
  bool swap = false;
};
static_assert(sizeof(dmSidTokVer) == 32);

// What a panic's data-management clean-up gave up: one token per event
// that lost rights (for the report) and the nodes keeping copies of them.
struct SgmPanicTokens
{
  SgmPanicTokens() = default;
  ~SgmPanicTokens()
  {
    delete[] tokensP;
    delete[] nodesP;
  }
  SgmPanicTokens(const SgmPanicTokens &) = delete;
  SgmPanicTokens &operator=(const SgmPanicTokens &) = delete;

  uint32_t nTokens = 0;
  dmSidTokVer *tokensP = nullptr;  // new[]
  uint32_t nNodes = 0;
  uint32_t *nodesP = nullptr;  // new[], NodeAddr values
};

// The whole data of a type 8 or 29 message.
[[nodiscard]] Errno decodePanicRecord(const char *dataP, uint32_t len, bool swap, SgmPanicRec *outP);
// Token i of a decoded record, in this node's byte order.
dmSidTokVer sgmPanicToken(const SgmPanicRec &r, uint32_t i);
// The whole message into bufP, which holds sgmPanicRecordSize(n) bytes;
// its length.
uint32_t sgmPanicRecordSize(uint32_t nTokens);
uint32_t encodePanicRecord(char *bufP, const DiskUID &uid, uint32_t word, uint32_t nTokens, const dmSidTokVer *tokensP);

#endif
