// The registry of message services (see ServiceRegister.h).  The dispatch
// through it lives with the receive path (qxcRecv.C), so that programs
// that only name messages (thread dumps) do not carry the whole layer.
#include "qx/classes/qxcomm/ServiceRegister.h"

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"

ServiceRegister *services = nullptr;

namespace {

// The fixed flags of the types every service has: replies and error
// replies run on the receiver thread and are never held back.
const uint32_t REPLY_TYPE_FLAGS = QXC_HANDLE_DIRECTLY | QXC_NEVER_HOLD;

}  // namespace

ServiceRegister::ServiceRegister() : slots(), classes(), lastclass(QXC_FIRST_CLASS), handlerFlags()
{
}

ServiceRegister::~ServiceRegister()
{
  for (ServiceRecord *&head : slots)
    while (head != nullptr)
    {
      ServiceRecord *next = head->next;
      delete head;
      head = next;
    }
}

Errno ServiceRegister::insert(int service, int version, int n, const QxcMsgDesc *table)
{
  LOGASSERT_TEXT(n <= MAX_MSG_TYPES, "n <= MAX_MSG_TYPES");
  auto *recP = new (std::nothrow) ServiceRecord{static_cast<uint16_t>(version), static_cast<uint16_t>(n),
                                                table, slots[service]};
  if (recP == nullptr)
    return E_NOMEM;
  slots[service] = recP;
  for (int i = 0; i < n; i++)
  {
    LOGASSERT_TEXT(lastclass < QXC_CLASS_LIMIT, "lastclass < 300");
    classes[service * MAX_MSG_TYPES + i] = lastclass++;
  }
  return E_OK;
}

Errno ServiceRegister::registerService(int service, int version, int n, const QxcMsgDesc *table)
{
  LOGASSERT_TEXT(service >= 0 && service < MAX_SERVICES, "service_no < MAX_SERVICES");
  ServiceRecord *recP = slots[service];
  while (recP != nullptr && recP->version != version)
    recP = recP->next;
  if (recP != nullptr)
  {
    LOGASSERT_TEXT(n <= MAX_MSG_TYPES, "n <= MAX_MSG_TYPES");
    recP->table = table;
    recP->nTypes = static_cast<uint16_t>(n);
  }
  else
  {
    Errno err = insert(service, version, n, table);
    if (err != E_OK)
      return err;
  }
  uint32_t *handlerFlagsP = &handlerFlags[service * MAX_MSG_TYPES];
  for (int i = 0; i < n; i++)
  {
    uint32_t flags = table[i].flags;
    LOGASSERT_TEXT(handlerFlagsP[i] == 0 || handlerFlagsP[i] == flags,
                   "handlerFlagsP[i] == 0 || handlerFlagsP[i] == flags");
    handlerFlagsP[i] = flags;
  }
  return E_OK;
}

const ServiceRegister::ServiceRecord *ServiceRegister::newest(int service) const
{
  return service >= 0 && service < MAX_SERVICES ? slots[service] : nullptr;
}

const char *ServiceRegister::msgName(int service, int type) const
{
  switch (type)
  {
    case MSGT_GETDATA:
      return "getData";
    case MSGT_HANDLER_ERROR:
      return "handlerError";
    case MSGT_INTERNAL_ERROR:
      return "internalError";
    case MSGT_REPLY:
      return "reply";
    default:
      break;
  }
  if (type > MSGT_LAST_ORDINARY)
    return "unknown message";
  const ServiceRecord *recP = newest(service);
  if (recP == nullptr)
    return "unknown service";
  if (type < 0 || type >= recP->nTypes)
    return "unknown message";
  return recP->table[type].name;
}

int ServiceRegister::classify(const QxcMsgHeader *hdrP) const
{
  int type = hdrP->msg_type;
  if (type == MSGT_GETDATA)
    return QXC_CLASS_GETDATA;
  if (type > MSGT_LAST_ORDINARY)
    return QXC_CLASS_REPLY;
  if (hdrP->service >= MAX_SERVICES || type >= MAX_MSG_TYPES)
    return QXC_CLASS_UNKNOWN;
  return classes[hdrP->service * MAX_MSG_TYPES + type];
}

uint32_t ServiceRegister::getFlags(int service, int type) const
{
  LOGASSERT_TEXT(service >= 0 && service < MAX_SERVICES, "service_no < MAX_SERVICES");
  if (type >= MAX_MSG_TYPES)
    return type >= MSGT_HANDLER_ERROR ? REPLY_TYPE_FLAGS : 0;
  return handlerFlags[service * MAX_MSG_TYPES + type];
}

[[nodiscard]] Errno qxcRegisterService(int service, int version, int n, const QxcMsgDesc *table)
{
  // Before node messaging starts there is no register to write to.
  if (services == nullptr)
    return E_NOTREADY;
  return services->registerService(service, version, n, table);
}

const char *qxcMsgName(int service, int type)
{
  if (services != nullptr)
    return services->msgName(service, type);
  static const ServiceRegister empty;
  return empty.msgName(service, type);
}

namespace {

// Message handler threads are named after their messages (Thread.h).
const bool threadMsgNameInstalled = [] {
  threadMsgNameP = qxcMsgName;
  return true;
}();

}  // namespace

int qxcClassify(const QxcMsgHeader *hdrP)
{
  return services->classify(hdrP);
}

uint32_t qxcGetMsgHandlerFlags(int service, int type)
{
  return services->getFlags(service, type);
}

uint32_t qxcGetMsgHandlerFlags(const QxcMsgHeader *hdrP)
{
  return qxcGetMsgHandlerFlags(hdrP->service, hdrP->msg_type);
}

uint32_t qxcReceivedFlags(const QxcMsgHeader *hdrP)
{
  if (MSGT_IS_REPLY(hdrP->msg_type))
    return REPLY_TYPE_FLAGS;
  return hdrP->service < MAX_SERVICES ? qxcGetMsgHandlerFlags(hdrP) : 0;
}

void ServiceRegister::dump() const
{
  dprintf("\nRegistered message services:\n");
  for (int svc = 0; svc < MAX_SERVICES; svc++)
    for (const ServiceRecord *recP = slots[svc]; recP != nullptr; recP = recP->next)
      dprintf("  service %d version %d types %d\n", svc, recP->version, recP->nTypes);
  dprintf("End of registered services.\n");
}
