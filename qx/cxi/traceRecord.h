// The binary trace record written to "/dev/trace0", one record per write.
// Integers are in the host's byte order: writer and reader run on the same
// machine.
//
//   +0  u32 hook id (0x30 in the top byte, 12 bits area, 12 bits point)
//   +4  u8  number of argument words
//   +5  u8  position code: 0..19  a string follows that many words
//                          250    no string
//                          251    no string; a double follows the words
//                          252    a text record: the string area alone
//   +6  u16 length of the string area (string, NUL, padding to 4); 0: none
//   +8  data: the words, with the string area where the code places it
//
// A record is at most 512 bytes: the header and 504 bytes of data.
#ifndef QX_CXI_TRACERECORD_H
#define QX_CXI_TRACERECORD_H

#include <stddef.h>
#include <stdint.h>

#define TRACE_DEVICE_PATH "/dev/trace0"

enum : int
{
  TRACE_CLASS_COUNT = 54,
  TRACE_LEVEL_MAX = 127,
};

enum : uint8_t
{
  TRC_POS_MAX_STRING = 19,  // highest position code that carries a string
  TRC_POS_NO_STRING = 250,
  TRC_POS_DOUBLE = 251,
  TRC_POS_TEXT = 252,
};

enum : unsigned
{
  TRC_HDR_LEN = 8,
  TRC_MAX_RECLEN = 512,
  TRC_MAX_DATA = TRC_MAX_RECLEN - TRC_HDR_LEN,
  TRC_MAX_NOSTRING_WORDS = 20,  // words of a record without a string
  TRC_STRING_ROOM = 500,        // string bytes plus 4 per word, before the NUL
  TRC_TEXT_ROOM = 504,          // text area of an _XTrace record
};

struct TraceRecHdr
{
  uint32_t hookId;
  uint8_t nWords;
  uint8_t pos;
  uint16_t strLen;
};
static_assert(sizeof(TraceRecHdr) == TRC_HDR_LEN);
static_assert(offsetof(TraceRecHdr, nWords) == 4);
static_assert(offsetof(TraceRecHdr, pos) == 5);
static_assert(offsetof(TraceRecHdr, strLen) == 6);
static_assert(TRC_HDR_LEN + TRC_MAX_DATA == 512);

// Length of the record a header describes, or 0 when the header cannot
// start a record (the reader uses it to frame the byte stream).
inline unsigned traceRecLength(const TraceRecHdr &h)
{
  if ((h.strLen & 3) != 0)
    return 0;
  unsigned len;
  if (h.pos == TRC_POS_TEXT)
  {
    if (h.nWords != 0 || h.strLen == 0)
      return 0;
    len = TRC_HDR_LEN + h.strLen;
  }
  else if (h.pos == TRC_POS_NO_STRING || h.pos == TRC_POS_DOUBLE)
  {
    if (h.strLen != 0)
      return 0;
    len = TRC_HDR_LEN + 4u * h.nWords + (h.pos == TRC_POS_DOUBLE ? 8u : 0u);
  }
  else if (h.pos <= TRC_POS_MAX_STRING)
  {
    if (h.strLen == 0 || h.pos > h.nWords)
      return 0;
    len = TRC_HDR_LEN + 4u * h.nWords + h.strLen;
  }
  else
    return 0;
  return len <= TRC_MAX_RECLEN ? len : 0;
}

#endif
