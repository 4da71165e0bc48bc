// Fuzz entry of the NSD service's records: the first byte of the input
// chooses the record and, in its top bit, a peer of the other byte order;
// the rest is the message.  Each decoder ends in true or false, never in a
// read past the message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qx/nsd/NsdMsg.h"

namespace {
volatile uint32_t sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  int kind = data[0] & 0x7F;
  bool swap = (data[0] & 0x80) != 0;
  // A copy of exactly the message's length, so that ASan sees any read
  // beyond it.
  std::vector<char> msg(data + 1, data + size);
  const char *p = msg.empty() ? nullptr : msg.data();
  int len = static_cast<int>(msg.size());
  switch (kind % 8)
  {
    case 0:
    {
      // Decoded, then judged as the server judges it before queueing.
      NsdRdwr r;
      if (nsdDecodeRdwr(p, len, swap, &r) && nsdRdwrServable(r, 1u << 24))
        sink = sink + r.nBytes + static_cast<uint32_t>(r.bufType);
      break;
    }
    case 1:
    {
      NsdIOVerify r;
      if (nsdDecodeIOVerify(p, len, swap, &r))
        sink = sink + static_cast<uint32_t>(r.nBytes);
      break;
    }
    case 2:
    {
      NsdIdAddr r;
      if (nsdDecodeIdAddr(p, len, swap, &r))
        sink = sink + r.node.value();
      break;
    }
    case 3:
    {
      NsdDiskInfo r;
      if (nsdDecodeDiskInfo(p, len, swap, &r))
        sink = sink + static_cast<uint32_t>(r.sectorSize);
      break;
    }
    case 4:
    {
      NodeAddr a;
      NsdId id;
      if (nsdDecodeNodeAddr(p, len, swap, &a) && nsdDecodeId(p, len, &id))
        sink = sink + a.value() + id.b[7];
      break;
    }
    case 5:
    {
      NsdFence f;
      if (nsdDecodeFence(p, len, swap, &f))
        for (const NsdId &id : f.ids)
          sink = sink + id.b[0];
      break;
    }
    default:
    {
      std::vector<Errno> errs;
      if (nsdDecodeFenceReply(p, len, swap, &errs))
        for (Errno e : errs)
          sink = sink + static_cast<uint32_t>(e);
      break;
    }
  }
  return 0;
}

#ifndef KOVA_LIBFUZZER
#include <gtest/gtest.h>

// Every kind over a fence record with a count near the limit and its
// truncations.
TEST(NsdMsgFuzz, TruncatedFence)
{
  NsdFence f;
  f.ids.resize(3);
  f.unfenceNodes.resize(2);
  std::vector<char> buf;
  nsdEncodeFence(f, &buf);
  for (int kind = 0; kind < 256; kind++)
    for (size_t n = 0; n <= buf.size(); n++)
    {
      std::vector<uint8_t> in(1 + n);
      in[0] = static_cast<uint8_t>(kind);
      memcpy(in.data() + 1, buf.data(), n);
      LLVMFuzzerTestOneInput(in.data(), in.size());
    }
}
#endif
