// Switches LC_NUMERIC to a locale whose decimal point is a comma for the
// life of the object, building one in a temporary directory when the
// machine has none; active() is false when no such locale can be had.
#ifndef QX_PC_FC_TESTS_COMMALOCALE_H
#define QX_PC_FC_TESTS_COMMALOCALE_H

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <string>

class CommaLocale
{
 public:
  CommaLocale() : old(setlocale(LC_NUMERIC, nullptr))
  {
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
      if (use(name))
        return;
    char dir[] = "/tmp/fc-locale-XXXXXX";
    if (mkdtemp(dir) == nullptr)
      return;
    tmpDir = dir;
    std::string cmd = "localedef -i de_DE -f UTF-8 " + tmpDir + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0)
      return;
    setenv("LOCPATH", dir, 1);
    use("de_DE.UTF-8");
  }
  ~CommaLocale()
  {
    setlocale(LC_NUMERIC, old.c_str());
    if (!tmpDir.empty()) {
      unsetenv("LOCPATH");
      std::string cmd = "rm -rf " + tmpDir;
      (void)!system(cmd.c_str());
    }
  }
  bool active() const { return on; }

 private:
  bool use(const char *name)
  {
    on = setlocale(LC_NUMERIC, name) != nullptr && strcmp(localeconv()->decimal_point, ",") == 0;
    if (!on)
      setlocale(LC_NUMERIC, old.c_str());
    return on;
  }

  std::string old;
  std::string tmpDir;
  bool on = false;
};

#endif
