// Phase timing and pauses (MigTimer.h).
#include "qx/util/migrate/MigTimer.h"

#include <stdio.h>
#include <time.h>

#include "qx/util/migrate/MigRuntime.h"

void markTime(const char *label, MigTimer *timer)
{
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tms cpu;
  (void)times(&cpu);
  if (label != nullptr)
  {
    char when[32];
    struct tm tm;
    const time_t secs = now.tv_sec;
    gmtime_r(&secs, &tm);
    strftime(when, sizeof when, "%Y-%m-%d@%H:%M:%S", &tm);
    const double ticks = static_cast<double>(migOptions().clockTicks > 0 ? migOptions().clockTicks : 100);
    const int ms = static_cast<int>(now.tv_usec / 1000);
    const double user = static_cast<double>(cpu.tms_utime + cpu.tms_cutime);
    const double sys = static_cast<double>(cpu.tms_stime + cpu.tms_cstime);
    if (timer == nullptr)
      fprintf(stderr, "!! %s.%03d (,%1.3f,%1.3f): %s\n", when, ms, user / ticks, sys / ticks, label);
    else
    {
      const double wall = timer->marked ? static_cast<double>(now.tv_sec - timer->wall.tv_sec) +
                                              static_cast<double>(now.tv_usec - timer->wall.tv_usec) / 1e6
                                        : 0.0;
      const double u0 = static_cast<double>(timer->cpu.tms_utime + timer->cpu.tms_cutime);
      const double s0 = static_cast<double>(timer->cpu.tms_stime + timer->cpu.tms_cstime);
      fprintf(stderr, "!! %s.%03d (+%1.3f,+%1.3f,+%1.3f): %s\n", when, ms, wall, (user - u0) / ticks,
              (sys - s0) / ticks, label);
    }
  }
  if (timer != nullptr)
  {
    timer->marked = true;
    timer->wall = now;
    timer->cpu = cpu;
  }
}

void pauseAtPhase(const char *label)
{
  fprintf(stderr, "?? %s ??\n", label);
  char line[10];
  (void)fgets(line, sizeof line, stdin);
}
