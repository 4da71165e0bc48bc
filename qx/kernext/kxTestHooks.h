// Test hooks of the module (see kxTestHooks.C); a test build only.
#ifndef QX_KERNEXT_KXTESTHOOKS_H
#define QX_KERNEXT_KXTESTHOOKS_H

// Runs the hook argv[0] names; its text in out.  EINVAL and the usage for
// an unknown hook or arguments that no entry of the name takes.
int kxTestHook(int argc, const char *const *argv, char *out, int outLen);

// For the hooks of other files: a decimal or 0x number; a number appended
// to out after its label; a holding time (milliseconds or "gN", until the
// test opens gate N) checked and waited out.
long kxHookNum(const char *s);
void kxHookPut(char *out, int outLen, const char *label, long v, bool hex = false);
bool kxHookValidHold(const char *arg);
void kxHookHoldFor(const char *arg);
// The lock-object cache's hooks (kxLockTestHooks.C); -1 when argv[0] is
// not one of them.
int kxLockTestHook(int argc, const char *const *argv, char *out, int outLen);

#endif
