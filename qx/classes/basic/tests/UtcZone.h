// Runs a test in UTC, so that local-time texts are the same on every host.
#ifndef QX_CLASSES_BASIC_TESTS_UTCZONE_H
#define QX_CLASSES_BASIC_TESTS_UTCZONE_H

#include <stdlib.h>
#include <time.h>

#include <string>

class UtcZone
{
public:
  UtcZone()
  {
    const char *tz = getenv("TZ");
    hadTz = tz != nullptr;
    if (hadTz)
      oldTz = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~UtcZone()
  {
    if (hadTz)
      setenv("TZ", oldTz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  UtcZone(const UtcZone &) = delete;
  UtcZone &operator=(const UtcZone &) = delete;

private:
  bool hadTz = false;
  std::string oldTz;
};

#endif
