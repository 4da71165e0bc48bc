// While the disk preparation tool waits for a program it started (the
// discovery programs, the administration command), the terminal's
// SIGHUP, SIGINT and SIGQUIT must not end it half way: they are ignored
// from the first wait's start to the last nested wait's end.
#ifndef QX_NSD_PREPDISK_WAITSIGNALS_H
#define QX_NSD_PREPDISK_WAITSIGNALS_H

class PrepWaitSignals
{
 public:
  PrepWaitSignals();
  ~PrepWaitSignals();
  PrepWaitSignals(const PrepWaitSignals &) = delete;
  PrepWaitSignals &operator=(const PrepWaitSignals &) = delete;
};

#endif
