// Fuzz entry of the token messages a peer sends and the reply records it
// answers with: the first byte of the input chooses the record and, in its
// top bit, a peer of the other byte order; the rest is the message.
//   0-8   the views of the tell, range request, revoke, revoke entries,
//         query, cleanup, multi tell, change cache size and its reply
//   9-13  the replies: object, range, range revoke, sequence, multi acquire
//   14    a copyset revoke; 15 a copyset read into revoke entries
//   16    a revoke message as the holder judges it before queueing: the
//         request (a range request for byte-range types), its type,
//         mode, ranges and entry count; the entries it accepts are read
//   17    a tell as the server takes it: converted, then its own fields
//         checked; 18 a holder-state transfer: every record the message's
//         length counts, converted and made into the request it stands for
// Each is read as its handler reads it (cnvmsg, then what the handler
// reads of a converted message; an import, then the bytes it says it used).
// Every step ends in a result, never in a read past the message or a crash.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "qx/classes/basic/DiskUID.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmrpc/Copyset.h"
#include "qx/tm/tmrpc/TokenMsgViews.h"
#include "qx/tm/tmrpc/TokenRequest.h"

namespace {

volatile uint32_t sink;

void touch(const void *p, size_t n)
{
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    sink = sink + b[i];
}

template <class V>
Errno view(char *msg, size_t len, const NodeChar *nc, size_t touched)
{
  V v;
  v.msgLen = static_cast<int>(len);
  v.msgDataP = msg;
  Errno err = v.cnvmsg(nc);
  if (err == E_OK)
  {
    if (len < touched)
      abort();  // cnvmsg accepted less than the handler reads
    touch(msg, touched);
  }
  return err;
}

// An import, and the bytes it says it used, which must lie in the message.
template <class R, class F>
Errno import(char *msg, size_t len, const NodeChar *nc, F f)
{
  static std::unique_ptr<R> rP(new R());
  int used = -1;
  Errno err = f(rP.get(), msg, static_cast<int>(len), nc, &used);
  if (err == E_OK && (used < 0 || static_cast<size_t>(used) > len))
    abort();
  return err;
}

// A revoke message converted and judged as the holder's handler does;
// the entries of one it accepts must lie in the message.
Errno judgedRevoke(char *msg, size_t len, const NodeChar *nc)
{
  if (view<rpc_tmMsgRevoke>(msg, len, nc, sizeof(Request)) != E_OK)
    return E_INVAL;
  const int n = static_cast<int>(len);
  Request r;
  memcpy(&r, msg, sizeof r);
  size_t head = sizeof(Request);
  bool fits;
  if (r.id.tokType == objTypeBR || r.id.tokType == objTypeFcntl)
  {
    head = sizeof(RangeRequest);
    if (len < head || view<rpc_tmMsgRangeRequest>(msg + sizeof(Request), len - sizeof(Request), nc,
                                                   2 * sizeof(ByteRangeData)) != E_OK)
      return E_INVAL;
    RangeRequest rr;
    memcpy(&rr, msg, sizeof rr);
    fits = rangeRevokeRequestFits(rr, n);
  }
  else
    fits = revokeRequestFits(r, n);
  if (!fits)
    return E_INVAL;
  if (head + static_cast<size_t>(r.count) * sizeof(revokeEntry) > len)
    abort();  // accepted entries the message does not hold
  touch(msg + head, static_cast<size_t>(r.count) * sizeof(revokeEntry));
  return E_OK;
}

// The records of a holder-state transfer, as its handler takes them: as
// many as the length holds, each converted in an aligned copy and made
// into its request; the first that is not one ends it.
Errno multiTell(const char *msg, size_t len, const NodeChar *nc)
{
  int n = rpc_tmMsgMultiTellServer::nEntries(static_cast<int>(len));
  if (n == 0)
    return E_INVAL;
  const DiskUID uid = {{0x0100007Fu, 0x5F000001u}};
  for (int i = 0; i < n; i++)
  {
    MultiRequest m;
    memcpy(&m, msg + static_cast<size_t>(i) * sizeof m, sizeof m);
    rpc_tmMsgMultiTellServer v{{static_cast<int>(sizeof m), reinterpret_cast<char *>(&m)}};
    Errno err = v.cnvmsg(nc);
    RangeRequest rr;
    int reqLen = 0;
    if (err == E_OK)
      err = multiEntryRequest(m, uid, &rr, &reqLen);
    if (err != E_OK)
      return err;
    if (reqLen < static_cast<int>(sizeof(Request)) || reqLen > static_cast<int>(sizeof rr))
      abort();
    touch(&rr, static_cast<size_t>(reqLen));
  }
  return E_OK;
}

Errno decodeOne(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (1u << 20))
    return E_INVAL;
  int which = data[0] & 0x7F;
  NodeChar nc = {};
  nc.daemonVersion = 902;
  nc.otherByteOrder = (data[0] & 0x80) != 0 ? 1 : 0;
  // An exact-size copy, which the views convert in place.
  size_t len = size - 1;
  char *msg = static_cast<char *>(malloc(len > 0 ? len : 1));
  if (len > 0)
    memcpy(msg, data + 1, len);
  Errno err = E_INVAL;
  switch (which)
  {
    case 0:
      err = view<rpc_tmMsgTellServer>(msg, len, &nc, sizeof(Request));
      break;
    case 1:
      err = view<rpc_tmMsgRangeRequest>(msg, len, &nc, 2 * sizeof(ByteRangeData));
      break;
    case 2:
      err = view<rpc_tmMsgRevoke>(msg, len, &nc, sizeof(Request));
      break;
    case 3:
      err = view<rpc_tmMsgRevokeEntries>(msg, len, &nc, sizeof(revokeEntry));
      break;
    case 4:
      err = view<rpc_tmMsgQueryServer>(msg, len, &nc, sizeof(Request));
      break;
    case 5:
      err = view<rpc_tmMsgCleanup>(msg, len, &nc, sizeof(Request));
      break;
    case 6:
      err = view<rpc_tmMsgMultiTellServer>(msg, len, &nc, sizeof(MultiRequest));
      if (err == E_OK)
        touch(msg, static_cast<size_t>(rpc_tmMsgMultiTellServer::nEntries(static_cast<int>(len))) * 56);
      break;
    case 7:
    {
      rpc_tmMsgChangeCacheSize v;
      v.msgLen = static_cast<int>(len);
      v.msgDataP = msg;
      if ((err = v.cnvmsg(&nc)) == E_OK)
        touch(msg + 12, static_cast<size_t>(v.nNodes()) * sizeof(ChangeCacheReq));
      break;
    }
    case 8:
      err = view<rpc_tmReplyChangeCacheSize>(msg, len, &nc, sizeof(actEntry));
      break;
    case 9:
      err = import<ReturnableObject>(msg, len, &nc, [](ReturnableObject *r, const char *b, int n,
                                                       const NodeChar *c, int *u) { return r->roImport(b, n, c, u); });
      break;
    case 10:
      err = import<ReturnableRange>(msg, len, &nc, [](ReturnableRange *r, const char *b, int n, const NodeChar *c,
                                                      int *u) { return r->rrImport(b, n, c, u); });
      break;
    case 11:
      err = import<ReturnableRangeRevoke>(msg, len, &nc,
                                          [](ReturnableRangeRevoke *r, const char *b, int n, const NodeChar *c,
                                             int *u) { return r->rrrImport(b, n, c, u); });
      break;
    case 12:
      err = import<ReturnableSeq>(msg, len, &nc, [](ReturnableSeq *r, const char *b, int n, const NodeChar *c,
                                                    int *u) { return r->rsImport(b, n, c, u); });
      break;
    case 13:
      err = import<ReturnableMultiAcquire>(msg, len, &nc,
                                           [](ReturnableMultiAcquire *r, const char *b, int n, const NodeChar *c,
                                              int *u) { return r->rmaImport(b, n, c, u); });
      break;
    case 14:
      err = import<CopysetRevoke>(msg, len, &nc, [](CopysetRevoke *r, const char *b, int n, const NodeChar *c,
                                                    int *u) { return r->csrImport(b, n, c, u); });
      break;
    case 15:
      err = import<CopysetRevoke>(msg, len, &nc, [](CopysetRevoke *r, const char *b, int n, const NodeChar *c,
                                                    int *u) { return r->csrImportCopyset(b, n, c, u); });
      break;
    case 16:
      err = judgedRevoke(msg, len, &nc);
      break;
    case 17:
      err = view<rpc_tmMsgTellServer>(msg, len, &nc, sizeof(Request));
      if (err == E_OK)
      {
        Request r;
        memcpy(&r, msg, sizeof r);
        err = checkRequestShape(&r, static_cast<int>(len));
      }
      break;
    case 18:
      err = multiTell(msg, len, &nc);
      break;
    default:
      break;
  }
  free(msg);
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  (void)decodeOne(data, size);
  return 0;
}

#if !defined(KOVA_LIBFUZZER) && defined(KOVA_FUZZ_CORPUS)
#include <gtest/gtest.h>

#include "tests/support/FuzzCorpus.h"

// The seeds are valid records: each whole corpus file is taken.
TEST(tokenwire_fuzz, SeedsAreValidRecords)
{
  auto files = readFuzzCorpus(KOVA_FUZZ_CORPUS);
  EXPECT_FALSE(files.empty());
  for (const auto &[name, in] : files)
    EXPECT_EQ(decodeOne(in.data(), in.size()), E_OK) << name;
}
#endif
