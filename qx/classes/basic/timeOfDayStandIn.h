// STAND-IN until the kernel-call library exists: the daemon's clock is
// kxGetTimeOfDay (command 120, answered by the transport itself), which
// fills the two words of a HiResTime.  This reads the host clock directly.
// HiResTime::now is the only caller; replacing this file changes nothing
// else.
#ifndef QX_CLASSES_BASIC_TIMEOFDAYSTANDIN_H
#define QX_CLASSES_BASIC_TIMEOFDAYSTANDIN_H

struct HiResTime;

void getTimeOfDayKernel(HiResTime *timeP);

#endif
