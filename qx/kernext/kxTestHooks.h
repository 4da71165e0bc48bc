// Test hooks of the module (see kxTestHooks.C); a test build only.
#ifndef QX_KERNEXT_KXTESTHOOKS_H
#define QX_KERNEXT_KXTESTHOOKS_H

// Runs the hook argv[0] names; its text in out.  EINVAL and the usage for
// an unknown hook or arguments that no entry of the name takes.
int kxTestHook(int argc, const char *const *argv, char *out, int outLen);

#endif
