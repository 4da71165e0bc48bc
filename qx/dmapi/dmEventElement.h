// One DMAPI event on its way from where it was raised to the application:
// imported from an event box or a peer's message (its export image, then
// its variable data), queued as a copy that owns its variable data, and
// finally laid into the application's get-events buffer as a `dm_eventmsg`.
//
// In a get-events buffer each message starts 8-aligned from the buffer's
// start: the 56-byte `dmEventMsg` header, the kind's part (its `dmVardata`
// offsets count from the part's start, message offset 56), then the
// variable bytes in the part's order.  Handles go in their 16-byte export
// form; the invalid handle gets offset 0 and length 0, the global handle
// the running offset and length 0.  The gap that aligns the next message
// comes before it, never after the last.
#ifndef QX_DMAPI_DMEVENTELEMENT_H
#define QX_DMAPI_DMEVENTELEMENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

// The most variable data one event carries (names, attribute copy or
// message); longer is refused.
const uint32_t DM_EVENT_MAX_VARDATA = 1279 + 4096;

class dmEventElement
{
 public:
  dmEventElement();
  ~dmEventElement();
  dmEventElement(const dmEventElement &) = delete;
  dmEventElement &operator=(const dmEventElement &) = delete;

  // The export size of an event of `type`: 0 for a type outside 1 to 23.
  static uint32_t expSize(uint32_t type);

  // Reads a transport image of exactly expSize bytes, converting it from a
  // peer of the other byte order when `convert` is set.  E_INVAL for a short
  // or oversized image, an event type 0 or above 23, or variable lengths
  // above DM_EVENT_MAX_VARDATA.
  [[nodiscard]] Errno importData(const void *buf, uint32_t len, bool convert);
  // Writes the export image; returns its size (0 when `len` is short).
  uint32_t exportData(void *buf, uint32_t len) const;

  // The variable data the image announces.
  uint32_t varLen() const;

  // Makes this the queued copy of `from` with its variable data (exactly
  // from.varLen() bytes): an event that does not wait for a response
  // carries the invalid token.  E_INVAL when the data is missing or a mount
  // event has no name; E_NOMEM without memory for the copy.
  [[nodiscard]] Errno copyData(const dmEventElement &from, const uint8_t *var, uint32_t len);

  // The gap left by the previous message plus this message's size; sets
  // the gap that must follow it.
  uint32_t getLenForGetEvents(uint32_t *gapP) const;
  // Writes the message at *posP + *gapP; *posP ends at the message's end.
  // Not last: the link is the size rounded up to 8 and the gap the
  // difference; last: link 0, the gap as it was.  The caller has sized the
  // buffer with getLenForGetEvents.
  void fillGetEventsBuf(uint8_t **posP, bool isLast, uint32_t *gapP) const;

  // The element on the dump output (dmEventElementDump.C).
  void dump() const;

  uint32_t type() const { return img.base.type; }
  const dmToken &token() const { return img.base.token; }

 private:
  union Image
  {
    dmEventImage base;
    dmCancelEventImage cancel;
    dmDataEventImage data;
    dmMountEventImage mount;
    dmNamespEventImage namesp;
    dmDestroyEventImage destroy;
    dmUserEventImage user;
  };

  uint32_t partLen() const;
  uint32_t msgSize() const;
  void fillPart(uint8_t *msg) const;

  Image img;
  uint8_t *varP = nullptr;  // owned by a queued copy
};

#endif
