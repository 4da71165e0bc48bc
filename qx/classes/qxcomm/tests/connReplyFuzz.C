// Fuzz entry of the connecting side of the handshake: any bytes taken as a
// connect reply are decoded as TcpConn::readReply does it (the fixed part,
// then each attachment in a buffer of exactly its announced size, which
// announces the next), then mapped to the answer's error and the peer's
// characteristics.  Every step ends in a result, never in a read past the
// input or a crash.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qx/classes/qxcomm/ConnHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < sizeof(ConnReply) || size > (1u << 20))
    return 0;
  ConnReply rep;
  memcpy(&rep, data, sizeof rep);
  size_t off = sizeof rep;
  ConnAttachments atts;
  uint32_t want = rep.firstAttachSize.get();
  while (want != 0)
  {
    if (!connAttachSizeValid(want))
      return 0;  // a peer's length we do not trust
    if (want > size - off)
      return 0;  // the peer has not sent it
    std::vector<uint8_t> buf(data + off, data + off + want);
    off += want;
    if (connParseAttachment(buf.data(), want, &atts, &want) != E_OK)
      return 0;
    if (atts.clusterName != nullptr || atts.authText != nullptr)
    {
      // Text attachments point into the buffer just parsed, NUL-ended.
      const char *t = atts.authText != nullptr ? atts.authText : atts.clusterName;
      if (strlen(t) >= buf.size())
        abort();
      atts.clusterName = atts.authText = nullptr;
    }
  }
  int answer = int(rep.answer.get());
  (void)connAnswerErrno(answer);
  (void)connAnswerRetries(answer);
  (void)ConnAnswerName(answer);
  (void)connCheckVersions(int(rep.my_version.get()), atts.lowest, atts.highest, 0);
  if (atts.haveAttrs)
    (void)connDecodeFeatures(atts.features, int(rep.my_version.get()));
  return 0;
}
