// The helper service: the master listens on a TCP port, starts copies of
// itself on the -N nodes through the distributed shell, and hands the
// chosen records one at a time to the helpers' threads, from the same
// execution context its own threads read.  Only peers whose address is
// one of the -N nodes' are served; a record sent to a helper that never
// acknowledges it counts as failed.
//
// Protocol, one line each ("\n"):
//   helper: "qxmig-clnt:131"
//   master: "qxmig-serv:131:<flags hex>:<len>!<root>"  (flags bit 0: move data)
//   helper: "G:" (send one), "A:" (done, send one), "E:" (failed, send one)
//   master: one decision record (WorkRecords.h) with terminator "\n" per
//           request; at the end of the list it shuts its sending side and
//           reads the outstanding outcomes.
#ifndef QX_UTIL_MIGRATE_XSERVICE_H
#define QX_UTIL_MIGRATE_XSERVICE_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include <set>
#include <string>

#include "qx/util/migrate/Execution.h"
#include "qx/util/migrate/Laundry.h"
#include "qx/util/migrate/PDRFileList.h"
#include "qx/util/migrate/WorkFile.h"

constexpr int kXProtocolVersion = 131;
constexpr size_t kXLineMax = 4096;

class XService : public Cleanable
{
 public:
  XService(const char *root, bool moveData) : root(root != nullptr ? root : ""), moveData(moveData) {}
  ~XService() override;
  const char *type() const override { return "XService"; }

  // The peers served: the addresses of the node list (split at ',' and
  // blanks).  0, or the error that kept a name from resolving.
  int allowNodes(const std::string &nodes);
  void allowAddress(uint32_t addrNetOrder) { allowed.insert(addrNetOrder); }
  // Listens on port (0: any free port) and starts accepting: 0, or the
  // error (message 202).
  int startListening(uint16_t port);
  uint16_t boundPort() const { return port; }
  // The helper start command line.
  std::string helperCommand(const std::string &dsh, const std::string &nodes, const std::string &command,
                            const std::string &host) const;
  // Runs it on a detached thread.
  void startHelpers(const std::string &dsh, const std::string &nodes, const std::string &command,
                    const std::string &host);
  // Hands out records from ctx from now on.
  void attach(ExecutionContext *ctx);
  // Waits until every helper start command and every serving thread
  // ended; true when the list was exhausted.
  bool waitUntilDrained();
  void detach();

  // The helper side: 0, the errno of the connection, or 71 for a greeting
  // that does not parse.
  static int runClient(const char *host, uint16_t port, bool execute);

  // The master's side of one connection (public for the threads).
  void serve(int fd, const sockaddr_in &peer);
  void acceptLoop();
  void runStartCommand();

 private:
  bool greet(WorkFile &in, WorkFile &out, const std::string &label);
  int serveRecords(int fd, WorkFile &in, PDRFileListWriter &out, const std::string &label, ExecutionContext &c,
                   unsigned &served, unsigned &acked, bool &registered);
  int waitForContext(ExecutionContext **ctxP);
  void leave();
  // Closes a connection and drops it from the open ones.
  void forget(int fd);

  std::string root;
  bool moveData;
  int listenFd = -1;
  pthread_t listener{};
  bool listening = false;
  bool closing = false;
  std::set<int> connections;  // open helper connections
  uint16_t port = 0;
  std::set<uint32_t> allowed;
  std::string command;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  ExecutionContext *ctx = nullptr;
  int active = 0;
};

#endif
