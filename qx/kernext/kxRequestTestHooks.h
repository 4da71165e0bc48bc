// Test hooks of the module's requests to the daemon (kxRequestTestHooks.C);
// a test build only.
#ifndef QX_KERNEXT_KXREQUESTTESTHOOKS_H
#define QX_KERNEXT_KXREQUESTTESTHOOKS_H

// `kreq ...`: -1 when the arguments fit none of its forms.
int kxRequestTestHook(int argc, const char *const *argv, char *out, int outLen);

#endif
