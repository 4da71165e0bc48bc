// The identifiers of the data-management calls: sequence numbers with a
// chosen parity, event tokens, which events wait for a response, and the
// printable form of attribute names.  One code serves the daemon and the
// module, which hand out numbers from the same counters of the shared
// segment; the callers hold the segment's sequence-number mutex around
// dmNextSeqNum64 and dmNextSeqNum32 and store what they return.
#ifndef QX_DMAPI_SHARED_DMIDENTIFIERS_H
#define QX_DMAPI_SHARED_DMIDENTIFIERS_H

#include <stdint.h>

#include "qx/dmapi/shared/dmRecords.h"

// The low bit of a generated number.  The names are the standard's and
// read against their effect: parityOdd forces the bit to 1.
enum parity_t : int
{
  parityOdd = 0,
  parityEven = 1,
  parityAny = 2,
};

// The 64-bit number after `last` at `nowSeconds`: the second in the high
// word when that is later than `last`, else `last` + 1; then the parity.
uint64_t dmNextSeqNum64(uint64_t last, uint32_t nowSeconds, parity_t parity);

// The 32-bit number after `last`: the second when later, else `last` + 1;
// then the parity.
uint32_t dmNextSeqNum32(uint32_t last, uint32_t nowSeconds, parity_t parity);

// A token of node `nodeAddr` from a 64-bit sequence number.
dmToken dmTokenOf(uint32_t nodeAddr, uint64_t seq);

// Whether an event of `type` with `token` waits for a response; false for
// a type outside 0 to 23.  A user event waits when its token is real and
// made with parityEven.
bool isSync(uint32_t type, const dmToken &token);

// The event type's name, "??INVALID??" outside 1 to 23.
const char *dmEventTypeName(uint32_t type);

// `len` bytes of `src` as text in `buf` (`len` + 1 bytes), every byte
// outside 0x20 to 0x7E a space; "***ERROR***" for a null pointer or a
// negative length.
const char *toPrintableStr(const void *src, char *buf, int len);

// "0x%08X-%08X-%08X-%08X" of the four words (38 bytes with the NUL).
const int DM_SCALAR128_TEXT = 38;
void dmScalar128Text(const dmScalar128 &s, char buf[DM_SCALAR128_TEXT]);

#endif
