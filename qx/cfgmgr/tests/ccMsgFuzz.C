// Fuzz entry of the records of service 1 that a peer sends: the first
// byte of the input chooses the decoder, in its top bit a peer of the
// other byte order; the rest is the message or reply.
//   0 remote command (type 12)       1 its reply
//   2 remote assertion (type 19)     3 relayed command request (type 10)
//   4 the same from a peer that is not a Linux node
//   5 lease request (type 14)        6 feature level (type 18)
//   7 a Boolean setting (types 15 to 17)   8 the lease reply's Errno
// The expel notice (type 30) is the group messages' entry's.  What a
// decoder returns lies inside the message and in its range.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/CCMsgs.h"
#include "qx/cfgmgr/DiskLease.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

volatile uint32_t sink;

// A text the decoder returned: it must start and end inside the message.
void checkText(const char *t, const char *msg, size_t len)
{
  if (t < msg || t >= msg + len)
    abort();
  size_t n = strnlen(t, static_cast<size_t>(msg + len - t));
  if (t + n >= msg + len)
    abort();
  for (size_t i = 0; i < n; i++)
    sink = sink + static_cast<uint8_t>(t[i]);
}

// The decoder's result for one input.
Errno decodeOne(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (1u << 20))
    return E_BADMSG;
  int which = data[0] & 0x7F;
  bool swap = (data[0] & 0x80) != 0;
  size_t len = size - 1;
  char *msg = static_cast<char *>(malloc(len > 0 ? len : 1));
  if (len > 0)
    memcpy(msg, data + 1, len);
  int32_t v = 0;
  Errno err = E_BADMSG;
  switch (which)
  {
    case 0:
    {
      BXRemoteMsg m;
      if ((err = decodeBXRemote(msg, len, swap, &m)) == E_OK)
      {
        if ((m.flags & ~1u) != 0)
          abort();
        checkText(m.text, msg, len);
      }
      break;
    }
    case 1:
    {
      BXRemoteReply r;
      if ((err = decodeBXRemoteReply(msg, len, swap, &r)) == E_OK && r.out != nullptr)
      {
        if (r.out < msg || r.outLen > static_cast<size_t>(msg + len - r.out))
          abort();
        for (size_t i = 0; i < r.outLen; i++)
          sink = sink + static_cast<uint8_t>(r.out[i]);
      }
      break;
    }
    case 2:
    {
      RemoteAssertMsg m;
      if ((err = decodeRemoteAssert(msg, len, swap, &m)) == E_OK)
      {
        checkText(m.file, msg, len);
        checkText(m.text, msg, len);
      }
      break;
    }
    case 3:
    case 4:
    {
      InitMessage m;
      if ((err = decodeRelayRequest(msg, len, swap, which == 3, &m)) == E_OK)
      {
        if (m.hdr.kind != MSG_KIND_COMMAND || strnlen(m.routing, sizeof m.routing) >= sizeof m.routing)
          abort();
      }
      break;
    }
    case 5:
      if ((err = decodeLeaseRequest(msg, len, swap, &v)) == E_OK && v < 0)
        abort();
      break;
    case 6:
      if ((err = decodeFeatureLevel(msg, len, swap, &v)) == E_OK && (v < 0 || v > MAX_FEATURE_LEVEL_ALLOWED))
        abort();
      break;
    case 7:
      if ((err = ccMsgWord(msg, len, swap, true, &v)) == E_OK && v != 0 && v != 1)
        abort();
      break;
    case 8:
      err = ccMsgWord(msg, len, swap, false, &v);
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

// The seeds are valid messages: each whole corpus file is taken.
TEST(ccmsg_fuzz, SeedsAreValidMessages)
{
  auto files = readFuzzCorpus(KOVA_FUZZ_CORPUS);
  EXPECT_FALSE(files.empty());
  for (const auto &[name, in] : files)
    EXPECT_EQ(decodeOne(in.data(), in.size()), E_OK) << name;
}
#endif
