// STAND-IN until the file system check and parallel inode traversal
// exist: the registrations of their message services at start-up, which
// register nothing, and the check command itself (code 11, `runFsck`),
// which checks nothing: it tells the tool that the check is not supported
// and answers "not supported".
#ifndef QX_BRIXD_FSCKSTANDIN_H
#define QX_BRIXD_FSCKSTANDIN_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

class AllocMsgQueues
{
 public:
  static void init();
};

void pfsckInitMH();
void PIT_init();

[[nodiscard]] Errno runFsck(int sock, StripeGroup *sgP, int argc, char **argv);

#endif
