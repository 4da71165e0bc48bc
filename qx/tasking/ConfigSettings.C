// The settings' definitions, from the lists in ConfigSettings.h.
#include "qx/tasking/ConfigSettings.h"

#include <stdlib.h>

namespace {

#define KOVA_CFG_INITIAL_TEXT(name, init) const char *const name##Initial = init;
KOVA_CFG_TEXTS(KOVA_CFG_INITIAL_TEXT)
#undef KOVA_CFG_INITIAL_TEXT

char defaultConfigDir[] = "/var/brix/etc";

}  // namespace

#define KOVA_CFG_DEFINE_NUMBER(type, name, init) type name = init;
#define KOVA_CFG_DEFINE_TEXT(name, init) char *name = const_cast<char *>(name##Initial);
KOVA_CFG_NUMBERS(KOVA_CFG_DEFINE_NUMBER)
KOVA_CFG_TEXTS(KOVA_CFG_DEFINE_TEXT)
#undef KOVA_CFG_DEFINE_NUMBER
#undef KOVA_CFG_DEFINE_TEXT

char *ConfigDirP = defaultConfigDir;
int multiNode = 1;

bool cfgIsInitialText(const char *text)
{
  if (text == nullptr)
    return true;
#define KOVA_CFG_IS_INITIAL(name, init)                                        \
  if (text == name##Initial)                                                   \
    return true;
  KOVA_CFG_TEXTS(KOVA_CFG_IS_INITIAL)
#undef KOVA_CFG_IS_INITIAL
  return false;
}

void cfgReplaceText(char **settingP, char *copy)
{
  if (!cfgIsInitialText(*settingP))
    free(*settingP);
  *settingP = copy;
}

void resetConfigSettings()
{
#define KOVA_CFG_RESET_NUMBER(type, name, init) name = init;
#define KOVA_CFG_RESET_TEXT(name, init) cfgReplaceText(&name, const_cast<char *>(name##Initial));
  KOVA_CFG_NUMBERS(KOVA_CFG_RESET_NUMBER)
  KOVA_CFG_TEXTS(KOVA_CFG_RESET_TEXT)
#undef KOVA_CFG_RESET_NUMBER
#undef KOVA_CFG_RESET_TEXT
}
