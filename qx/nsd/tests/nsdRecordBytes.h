// The bytes of a fixed NSD record as a sender of this node's order writes
// them, for the tests that play the other nodes.
#ifndef QX_NSD_TESTS_NSDRECORDBYTES_H
#define QX_NSD_TESTS_NSDRECORDBYTES_H

#include <string>

#include "qx/nsd/NsdRecords.h"

template <class R>
std::string nsdRecordBytes(const R &r)
{
  return std::string(reinterpret_cast<const char *>(&r), static_cast<size_t>(R::MinLen));
}

#endif
