// fcBufOutStream: an fcOutStream into a fixed character array of the
// caller's.  The last byte of the array is never written, so the text stays
// terminated by the zero byte the constructor put there; what does not fit
// is dropped and the overflow flag set.  Never allocates.
#ifndef QX_PC_FC_FCBUFOUTSTREAM_H
#define QX_PC_FC_FCBUFOUTSTREAM_H

#include "qx/pc/fc/fcOutStream.h"

class fcBufOutStream : public fcOutStream
{
 public:
  // A negative capacity counts as 0; a positive one gets a zero byte in the
  // array's last position.
  fcBufOutStream(char *target, int capacity);

  fcOutStream &write(const char *p, int n) override;
  fcOutStream &wrEndOfLine() override;
  fcOutStream &wrEndOfString() override;
  int error() override { return -1; }

  int written() const { return count; }
  bool overflowed() const { return overflow != 0; }

 private:
  char *target;
  int cap;
  int count;
  int overflow;
};

#endif
