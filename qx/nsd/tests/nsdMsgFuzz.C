// Fuzz entry of the NSD service's records: the first byte of the input
// chooses the record and, in its top bit, a peer of the other byte order;
// the rest is the message.  Each converter ends in success or 22, never
// in a read past the message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/nsd/NsdMsg.h"
#include "qx/nsd/NsdPackedRecord.h"

namespace {
volatile uint32_t sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  int kind = data[0] & 0x7F;
  const NodeChar peer = {902, 32, (data[0] & 0x80) != 0 ? 1 : 0, 1, 2};
  // A copy of exactly the message's length, so that ASan sees any read
  // beyond it.
  std::vector<char> msg(data + 1, data + size);
  const char *p = msg.empty() ? nullptr : msg.data();
  int len = static_cast<int>(msg.size());
  switch (kind % 10)
  {
    case 0:
    {
      // Converted, then judged as the server judges it before queueing.
      rpc_nsdMsgRdwr r;
      if (rpc_nsdMsgRdwr::cnvmsg(p, len, &peer, &r) == E_OK && r.servable(1u << 24))
        sink = sink + r.nBytes + static_cast<uint32_t>(r.bufType);
      break;
    }
    case 1:
    {
      rpc_nsdMsgIOVerify r;
      if (rpc_nsdMsgIOVerify::cnvmsg(p, len, &peer, &r) == E_OK)
        sink = sink + static_cast<uint32_t>(r.nBytes);
      break;
    }
    case 2:
    {
      rpc_nsdMsgStartServer r;
      if (rpc_nsdMsgStartServer::cnvmsg(p, len, &peer, &r) == E_OK)
        sink = sink + nsdFixClusterIdx(r.serverNode, &peer).value();
      break;
    }
    case 3:
    {
      rpc_nsdReplyGetInfo r;
      if (rpc_nsdReplyGetInfo::cnvmsg(p, len, &peer, &r) == E_OK)
        sink = sink + static_cast<uint32_t>(r.info.sectorSize);
      break;
    }
    case 4:
    {
      rpc_nsdReplyQueryServer a;
      NsdId id;
      if (rpc_nsdReplyQueryServer::cnvmsg(p, len, &peer, &a) == E_OK && nsdTakeId(p, len, &id))
        sink = sink + a.activeServer.value() + id.b[7];
      break;
    }
    case 5:
    {
      rpc_nsdMsgFence f(p, len);
      if (f.cnvmsg(&peer) == E_OK)
      {
        for (int i = 0; i < f.nNsdIds(); i++)
          sink = sink + f.nsdId(i).b[0];
        for (int i = 0; i < f.nUnFenceNodes(); i++)
          sink = sink + f.unFenceNode(i).value();
      }
      break;
    }
    case 6:
    {
      rpc_nsdMsgUnfenceServer r;
      if (rpc_nsdMsgUnfenceServer::cnvmsg(p, len, &peer, &r) == E_OK)
        sink = sink + r.primary.value();
      break;
    }
    case 7:
    {
      NsdPackedInfo info;
      if (nsdUnpackRecord(p, len, peer.otherByteOrder != 0, &info) > 0)
        sink = sink + static_cast<uint32_t>(info.nServers);
      break;
    }
    default:
    {
      rpc_nsdReplyFence r(p, len);
      if (r.cnvmsg(&peer) == E_OK)
        for (int i = 0; i < r.nerrnos(); i++)
          sink = sink + static_cast<uint32_t>(r.errnoAt(i));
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
  std::vector<char> buf;
  rpc_nsdMsgFence::build(std::vector<NsdId>(3), std::vector<NodeAddr>(2), &buf);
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
