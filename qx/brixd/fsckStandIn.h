// STAND-IN until the parallel check and the online check exist: the
// registrations of their message services at start-up, which register
// nothing.
#ifndef QX_BRIXD_FSCKSTANDIN_H
#define QX_BRIXD_FSCKSTANDIN_H

class AllocMsgQueues
{
 public:
  static void init();
};

void pfsckInitMH();
void PIT_init();

#endif
