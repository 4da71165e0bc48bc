#include "qx/admin/SdrServHandshake.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "qx/admin/sdrProto.h"
#include "qx/admin/sdrServ.h"
#include "qx/classes/qxcomm/ConnHandshake.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"

namespace {

// Follows the attachment chain announced by `first`: the answer.
uint32_t readChain(int sock, uint32_t first, SdrHsPrintFn logFn)
{
  bool isClient = false;
  uint32_t next = first, total = 0;
  while (next != 0)
  {
    // A block too short for its head cannot name the next one.
    if (next > SDR_MAX_ATTACH || next < sizeof(ConnAttachHead) || next > SDR_HS_MAX_CHAIN - total)
    {
      logCommError(sock, 0);
      logFn("bxsdrserv: Invalid message format");
      return SDR_HS_BAD_FORMAT;
    }
    total += next;
    auto *block = static_cast<unsigned char *>(malloc(next));
    if (block == nullptr)
    {
      logFn("bxsdrserv: Out of memory");
      return SDR_HS_NO_BLOCK;
    }
    if (fullRecv(sock, block, next) != 0)
    {
      logCommError(sock, errno);
      free(block);
      return SDR_HS_NO_BLOCK;
    }
    const uint32_t type = LoadBe32(block + offsetof(ConnAttachHead, type));
    if (type == ConnAttachConnKind && next >= sizeof(ConnKindAttach) &&
        LoadBe32(block + offsetof(ConnKindAttach, kind)) == CONN_KIND_REPOSITORY)
      isClient = true;
    next = LoadBe32(block + offsetof(ConnAttachHead, nextSize));
    free(block);
  }
  return isClient ? SDR_HS_ACCEPTED : SDR_HS_NOT_CLIENT;
}

}  // namespace

bool sdrServerHandshake(int sock, SdrHsPrintFn logFn)
{
  ConnMsg head;
  if (fullRecv(sock, &head, sizeof head) != 0)
  {
    logCommError(sock, errno);
    return false;
  }
  uint32_t answer;
  if (head.magic.get() != CONN_MAGIC)
  {
    logCommError(sock, 0);
    logFn("bxsdrserv: Invalid message format");
    answer = SDR_HS_BAD_FORMAT;
  }
  else
    answer = readChain(sock, head.firstAttachSize.get(), logFn);
  ConnReply reply;
  memset(static_cast<void *>(&reply), 0, sizeof reply);
  reply.magic.set(CONN_MAGIC);
  reply.answer.set(answer);
  reply.my_version.set(QXC_DAEMON_VERSION);
  if (fullSend(sock, &reply, sizeof reply) != 0)
  {
    logCommError(sock, errno);
    return false;
  }
  return answer == SDR_HS_ACCEPTED;
}
