// The helper service: the master listens on a TCP port, starts copies of
// itself on the -N nodes through the distributed shell, and hands the
// chosen records one at a time to the helpers' threads, from the same
// execution context its own threads read.
#ifndef QX_UTIL_MIGRATE_XSERVICE_H
#define QX_UTIL_MIGRATE_XSERVICE_H

#include <stdint.h>

#include <string>

#include "qx/util/migrate/Execution.h"
#include "qx/util/migrate/Laundry.h"

class XService : public Cleanable
{
 public:
  XService(const char *root, bool moveData) : root(root != nullptr ? root : ""), moveData(moveData) {}
  const char *type() const override { return "XService"; }

  // Listens on port (0: any free port): 0, or the error.
  int startListening(uint16_t port);
  void startHelpers(const std::string &dsh, const std::string &nodes, const std::string &command,
                    const std::string &host);
  // Hands out records from ctx from now on.
  void attach(ExecutionContext *ctx);
  // Waits until the list is exhausted, every helper start command ended
  // and every serving thread ended.
  void waitUntilDrained();
  void detach();

  // The helper side: 0, the errno of the connection, or 71 for a greeting
  // that does not parse.
  static int runClient(const char *host, uint16_t port, bool execute);

 private:
  std::string root;
  bool moveData;
};

#endif
