#include "qx/pc/fc/fcNow.h"

void fcBrokenDownNow(bool local, struct tm *out)
{
  time_t now = time(nullptr);
  if (local)
    localtime_r(&now, out);
  else
    gmtime_r(&now, out);
}
