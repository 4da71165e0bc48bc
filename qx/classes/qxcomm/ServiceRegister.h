// The registry of message services: for each service number (below 20)
// the registered versions with their handler tables, the message class of
// each (service, type) and its handler flags.
//
// Services register once each during the daemon's start-up, before any
// message is dispatched; afterwards the tables are only read, so the
// registry has no lock.  Nothing is ever unregistered.
//
// Message classes: 0 unknown, 1 getData, 2 every reply and error reply,
// 3 to 299 one per registered (service, type); the receive pool keeps its
// per-class worker accounting by them.
#ifndef QX_CLASSES_QXCOMM_SERVICEREGISTER_H
#define QX_CLASSES_QXCOMM_SERVICEREGISTER_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"

const int QXC_CLASS_UNKNOWN = 0;
const int QXC_CLASS_GETDATA = 1;
const int QXC_CLASS_REPLY = 2;
const int QXC_FIRST_CLASS = 3;
const int QXC_CLASS_LIMIT = 300;

class ServiceRegister
{
 public:
  // One registered version of a service.
  struct ServiceRecord
  {
    uint16_t version;
    uint16_t nTypes;
    const QxcMsgDesc *table;
    ServiceRecord *next;
  };

  ServiceRegister();
  ~ServiceRegister();
  ServiceRegister(const ServiceRegister &) = delete;
  ServiceRegister &operator=(const ServiceRegister &) = delete;

  // Registers version `version` of a service with `n` types, or replaces
  // the table of that version (its class numbers stay).  E_NOMEM when the
  // record cannot be allocated; programming errors are failed checks.
  [[nodiscard]] Errno registerService(int service, int version, int n, const QxcMsgDesc *table);
  // A new record at the head of the service's list, with class numbers
  // for its types.
  [[nodiscard]] Errno insert(int service, int version, int n, const QxcMsgDesc *table);

  const char *msgName(int service, int type) const;
  // "Registered message services:", one line per registered version
  // ("  service %d version %d types %d"), then "End of registered services.".
  void dump() const;
  int classify(const QxcMsgHeader *hdrP) const;
  uint32_t getFlags(int service, int type) const;

  // Runs the handler of the context's message: 0 with the handler's
  // result in *errP, or E_BAD_SERVICE (service or version not registered),
  // E_BAD_MSG_TYPE (no such type or no handler).
  [[nodiscard]] Errno handleMsg(RpcContext *rctxP, char *dataP, Errno *errP) const;

  ServiceRecord *slots[MAX_SERVICES];
  int32_t classes[MAX_SERVICES * MAX_MSG_TYPES];
  int32_t lastclass;
  uint32_t handlerFlags[MAX_SERVICES * MAX_MSG_TYPES];

 private:
  const ServiceRecord *newest(int service) const;
};

// The daemon's registry, made by qxcInitialize.
extern ServiceRegister *services;

[[nodiscard]] Errno qxcRegisterService(int service, int version, int n, const QxcMsgDesc *table);
// "getData", "handlerError", "internalError", "reply" for 252 to 255;
// "unknown message" for 249 to 251 and types beyond the service's table;
// "unknown service" for a service not registered; else the newest table's
// name.
const char *qxcMsgName(int service, int type);
int qxcClassify(const QxcMsgHeader *hdrP);
// Types above 35: 5 for 253 to 255, else 0.  The service must be below 20.
uint32_t qxcGetMsgHandlerFlags(int service, int type);
uint32_t qxcGetMsgHandlerFlags(const QxcMsgHeader *hdrP);
// The flags of a message as received: a peer's service number beyond the
// registry has none, except that a reply type is a reply whatever its
// service (handled on the receiver thread, never held back).
uint32_t qxcReceivedFlags(const QxcMsgHeader *hdrP);

#endif
