// The start-up that test tools running inside a node share with the daemon:
// the control device, the clean-up of an earlier segment, the main process
// with its page-pool range, and the registration as the node's daemon.
#ifndef QX_TASKING_TESTS_TOOLDAEMON_H
#define QX_TASKING_TESTS_TOOLDAEMON_H

// 0 once `name` runs as the registered daemon, else 1 after saying why.
// `between` (if any) runs after the main process exists and before the
// registration.
int startToolAsDaemon(const char *name, char **ppStart, char **ppEnd, void (*between)() = nullptr);

#endif
