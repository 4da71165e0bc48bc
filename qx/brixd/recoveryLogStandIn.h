// STAND-IN until the recovery log exists: `LogConfig::classInit`, which
// registers the log classes at start-up.  Registers nothing.
#ifndef QX_BRIXD_RECOVERYLOGSTANDIN_H
#define QX_BRIXD_RECOVERYLOGSTANDIN_H

class LogConfig
{
 public:
  static void classInit();
};

#endif
