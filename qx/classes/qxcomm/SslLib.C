// Opening the TLS library by name and finding its calls.
#include "qx/classes/qxcomm/SslLib.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/Console.h"

namespace {

const char *const kFuncNames[] = {
#define SSL_FUNC_NAME(ret, name, args) #name,
  SSL_FUNC_TABLE(SSL_FUNC_NAME)
#undef SSL_FUNC_NAME
};
const int kFuncCount = sizeof(kFuncNames) / sizeof(kFuncNames[0]);
static_assert(sizeof(SslFuncs) == kFuncCount * sizeof(void (*)()));

}  // namespace

Errno sslOpenLibrary(const char *names, void **handleP, SslFuncs *funcsP)
{
  *handleP = nullptr;
  memset(funcsP, 0, sizeof(*funcsP));
  char *list = strdup(names != nullptr ? names : "");
  if (list == nullptr)
    return E_NOMEM;
  void *h = nullptr;
  char *save = nullptr;
  for (char *n = strtok_r(list, ":", &save); n != nullptr && h == nullptr; n = strtok_r(nullptr, ":", &save))
    h = dlopen(n, RTLD_LAZY | RTLD_LOCAL);
  free(list);
  if (h == nullptr)
  {
    const char *why = dlerror();
    consprintf(stdout, "Failed to open OpenSSL library: (dlerror) %s\n",
               why != nullptr ? why : "no library name given");
    return 721;
  }
  auto *slots = reinterpret_cast<void (**)()>(funcsP);
  for (int i = 0; i < kFuncCount; i++)
  {
    (void)dlerror();
    void *sym = dlsym(h, kFuncNames[i]);
    if (sym == nullptr)
    {
      const char *why = dlerror();
      consprintf(stdout, "Unable to resolve symbol for routine: %s (dlerror) %s\n", kFuncNames[i],
                 why != nullptr ? why : "null symbol");
      memset(funcsP, 0, sizeof(*funcsP));
      dlclose(h);
      return 721;
    }
    memcpy(&slots[i], &sym, sizeof(sym));
  }
  *handleP = h;
  return E_OK;
}

void sslCloseLibrary(void **handleP, SslFuncs *funcsP)
{
  memset(funcsP, 0, sizeof(*funcsP));
  if (*handleP != nullptr)
    dlclose(*handleP);
  *handleP = nullptr;
}
