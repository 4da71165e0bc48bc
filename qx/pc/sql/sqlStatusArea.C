#include "qx/pc/sql/sqlStatusArea.h"

sqlStatusArea::sqlStatusArea() : rc(0), offset(0), length(0)
{
}

void sqlStatusArea::reset()
{
  rc = offset = length = 0;
  for (fcString &p : parms)
    p = "";
}

int sqlStatusArea::installError(int code, int off, int len, const fcString &parm1,
                                const fcString &parm2, const fcString &parm3,
                                const fcString &parm4, const fcString &parm5)
{
  if (!accepts(code))
    return 1;
  reset();
  rc = code;
  offset = off;
  length = len;
  parms[0] = parm1;
  parms[1] = parm2;
  parms[2] = parm3;
  parms[3] = parm4;
  parms[4] = parm5;
  return 0;
}

void sqlStatusArea::clear()
{
  if (rc == NoMoreRows)
    rc = 0;
  else if (rc != 0)
    reset();
}
