// The listening ends of the events exporter: the named socket of the
// node's own monitor clients and the exporter's TCP port.  Each runs on its
// listener thread until its socket cannot be set up.
#ifndef QX_PMON_EXPORTER_EELISTENER_H
#define QX_PMON_EXPORTER_EELISTENER_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

// The greeting a TCP monitor client sends first: 40 bytes whose big-endian
// words 0, 5, 7 and 9 are the node-messaging magic, 12, 7 and 2 (an
// events-exporter connection).  The answer is the magic and four zero
// words.
const int kEEGreetingLen = 40;
const int kEEGreetingReplyLen = 20;
bool eeGreetingValid(const uint8_t *bytes, int n);

// Accepts clients on the UNIX socket at `path` (mode 0600), recording the
// listening descriptor in *sockP.
void eeListenNamed(const char *path, int *sockP);
// Accepts clients on TCP `port`, each after a valid greeting and only while
// "edpc" is on.
void eeListenTcp(int port, int *sockP);

#endif
