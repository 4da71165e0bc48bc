// sqlStatusArea: the outcome of one SQL operation: a result code (0
// success, positive a warning or 100 for no more rows, negative an error),
// the offset and length of the token it concerns in the statement text, and
// up to five texts for the message.  The first error of a statement wins: a
// later code replaces only nothing or a warning, and only an error replaces
// a warning.
#ifndef QX_PC_SQL_SQLSTATUSAREA_H
#define QX_PC_SQL_SQLSTATUSAREA_H

#include "qx/pc/fc/fcString.h"

class sqlStatusArea
{
 public:
  enum
  {
    NoMoreRows = 100,
    ParmCount = 5,
  };

  sqlStatusArea();

  int getSQLRC() const { return rc; }
  int getOffset() const { return offset; }
  int getLength() const { return length; }
  const char *getParm1() const { return parms[0].text(); }
  const char *getParm2() const { return parms[1].text(); }
  const char *getParm3() const { return parms[2].text(); }
  const char *getParm4() const { return parms[3].text(); }
  const char *getParm5() const { return parms[4].text(); }
  // Parameter n, 1 to 5; "" outside.
  const char *getParm(int n) const { return n >= 1 && n <= ParmCount ? parms[n - 1].text() : ""; }

  // Whether a new code would be recorded over what the area holds.
  bool accepts(int code) const { return rc == 0 || (rc > 0 && code < 0); }
  // Records the code, clearing the area first, when accepts(code): 0; else
  // the area is kept: 1.  The further parameters serve the status logging
  // of the query.
  int installError(int code, int offset, int length, const fcString &parm1,
                   const fcString &parm2 = fcString(), const fcString &parm3 = fcString(),
                   const fcString &parm4 = fcString(), const fcString &parm5 = fcString());
  // 100 becomes 0 with nothing else changed; any other code is reset with
  // its offset, length and parameters.
  void clear();

 private:
  void reset();

  int rc;
  int offset;
  int length;
  fcString parms[ParmCount];
};

#endif
