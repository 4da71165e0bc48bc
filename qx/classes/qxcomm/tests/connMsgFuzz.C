// Fuzz entry of the accepting side of the handshake: any bytes taken as a
// connect message are decoded as ActiveSocket does it (the fixed part
// first, then the attachments part by part as each announces the next,
// within the largest size a message may have, then the whole chain), then
// judged by the version rules and the feature word.  Every step ends in a
// result, never in a read past the input or a crash.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qx/classes/qxcomm/ConnHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < sizeof(ConnMsg) || size > (1u << 20))
    return 0;
  ConnMsg m;
  if (connParseMsg(data, &m) != E_OK)
    return 0;
  // The parts as the receive state machine reads them: each announces the
  // next; the message ends where a part announces none.
  const uint8_t *rest = data + sizeof(ConnMsg);
  size_t avail = size - sizeof(ConnMsg);
  uint32_t want = m.firstAttachSize.get();
  size_t off = 0;
  while (want != 0)
  {
    if (want > avail - off)
      return 0;  // not sent (yet)
    const uint8_t *part = rest + off;
    off += want;
    uint32_t next = LoadBe32(part + 4);
    if (next != 0 && (!connAttachSizeValid(next) || off + next > CONN_MAX_ATTACH_SIZE))
      return 0;  // refused
    want = next;
  }
  // The whole chain as read, in an exact-size buffer the parser writes its
  // NULs to.
  std::vector<uint8_t> chain(rest, rest + off);
  ConnAttachments a;
  if (connParseAttachments(chain.data(), chain.size(), m.firstAttachSize.get(), &a) != E_OK)
    return 0;
  if (a.clusterName != nullptr && strlen(a.clusterName) >= chain.size())
    abort();
  if (a.authText != nullptr && strlen(a.authText) >= chain.size())
    abort();
  int low = a.haveRange ? a.lowest : int(m.lowVersion.get());
  (void)connCheckVersions(int(m.version.get()), low, a.highest, a.kind);
  (void)connDecodeFeatures(a.features, int(m.version.get()));
  return 0;
}
