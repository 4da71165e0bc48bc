#include "qx/tasking/mbServed.h"

#include "qx/tasking/Mailbox.h"

std::vector<uint32_t> mbUnservedTypes()
{
  std::vector<uint32_t> unserved;
  for (uint32_t t = 0; t < N_MAILBOX_MSG_TYPES; t++)
  {
    // A record registered without a handler (the disk layer's) is no
    // request.
    if (Mailbox::handlerP[t].rtnP == nullptr)
      continue;
    int served = -1;
    for (int (*table)(uint32_t) : {xvfsTableServes, dmTableServes, sanTableServes, dataShipTableServes})
      if (served == -1)
        served = table(t);
    if (served == 0)
      unserved.push_back(t);
  }
  return unserved;
}
