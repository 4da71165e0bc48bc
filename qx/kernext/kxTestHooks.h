// Test hooks of the module (see kxTestHooks.C).
#ifndef QX_KERNEXT_KXTESTHOOKS_H
#define QX_KERNEXT_KXTESTHOOKS_H

int kxTestHook(int argc, const char *const *argv, char *out, int outLen);

#endif
