// The one request a token client sends the server of an object's token,
// whole-object or byte-range, sent again until the server settles it.
// The steps every tell takes are run once, by runServerTell: the wait for
// a recovery of the domain, the message, the answer settled against a
// recovery or a change of the object's server, the refresh after 82 or
// 242 (a new sequence number and a first request again, a copyset state
// back to acquiring) and the pause after 301.  What a kind of token
// decides of its own (the request, how its answer reads, the grant, the
// copyset, its sequence number) is its ServerTell.
//
// Private to the token clients (ClientToken.C, ClientRangeToken.C).
#ifndef QX_TM_CLIENT_SERVERTELL_H
#define QX_TM_CLIENT_SERVERTELL_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class Message;
class TokenClass;
struct ObjKey;

class ServerTell
{
 public:
  virtual ~ServerTell() = default;
  // The request as it stands: its message type, length and bytes.
  virtual int type() const = 0;
  virtual int length() const = 0;
  virtual void encode(char *p) const = 0;
  // The code of the server's answer in m, 22 when it cannot be read.
  virtual int answerCode(Message &m) = 0;
  // The server answered `code` (82 also when it could not be reached):
  // true when the tell ends with it at once, before any settling.
  virtual bool endsUnsettled(int code) const = 0;
  virtual void trace(int code) const = 0;
  // What the tell ends with when the server granted (0) or answered a
  // copyset (ST_COPYSET).
  [[nodiscard]] virtual Errno granted(Message &m) = 0;
  [[nodiscard]] virtual Errno copyset(Message &m) = 0;
  // After 82 or 242, under the object's mutex: the token's next sequence
  // number, and with `reacquire` (the server changed or answered 242) a
  // token waiting on a copyset acquiring again; the request carries the
  // number and is a first request again.  82 when the mutex cannot be
  // taken.
  [[nodiscard]] virtual Errno refresh(bool reacquire) = 0;
  // What the pause before sending again is counted under.
  virtual const char *pauseReason() const = 0;
};

// Tells the server of the object `key` (*serverP of change *changeP, both updated
// when the server changes) what `kind` asks until it is settled: the
// kind's grant or copyset, 2 when the domain was disabled, 82 when a
// message could not be made, or the server's or the send's error.  With
// `awaitFirst` a recovering domain is waited for before the first send.
// The object's mutex is not held.
[[nodiscard]] Errno runServerTell(TokenClass *tcP, const ObjKey &key, int16_t *serverP, int32_t *changeP,
                                  bool awaitFirst, ServerTell &kind);

// Waits for the domain's recovery under its lock: 2 when the domain is
// disabled, else 0.
[[nodiscard]] Errno awaitDomainRecovery(TokenClass *tcP);

#endif  // QX_TM_CLIENT_SERVERTELL_H
