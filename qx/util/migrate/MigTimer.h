// The timing aids of -d 0x002 and the pauses of -d 0x800: a line on
// standard error at each phase boundary with the wall-clock and CPU
// seconds since the timer's previous mark.
#ifndef QX_UTIL_MIGRATE_MIGTIMER_H
#define QX_UTIL_MIGRATE_MIGTIMER_H

#include <sys/time.h>
#include <sys/times.h>

struct MigTimer
{
  bool marked = false;
  struct timeval wall = {};
  struct tms cpu = {};
};

// Prints the line (label null: only stores).  Callers test the switch.
void markTime(const char *label, MigTimer *timer);
// "?? label ??" and one line from standard input.
void pauseAtPhase(const char *label);

#endif
