#include "qx/dmapi/dmEventElement.h"

#include <string.h>

#include <new>

#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/shared/dmIdentifiers.h"

namespace {

enum Kind
{
  kindNone,
  kindNamesp,
  kindMount,
  kindData,
  kindCancel,
  kindDestroy,
  kindUser,
};

Kind kindOf(uint32_t type)
{
  switch (type)
  {
    case DM_EVENT_INVALID:
      return kindNone;
    case DM_EVENT_MOUNT:
      return kindMount;
    case DM_EVENT_READ:
    case DM_EVENT_WRITE:
    case DM_EVENT_TRUNCATE:
      return kindData;
    case DM_EVENT_CANCEL:
      return kindCancel;
    case DM_EVENT_DESTROY:
      return kindDestroy;
    case DM_EVENT_USER:
      return kindUser;
    default:
      return type < DM_EVENT_MAX ? kindNamesp : kindNone;
  }
}

const uint32_t MSG_HEAD = sizeof(dmEventMsg);

// A handle's place in a message: its export bytes (none for the constant
// handles) and the vardata that names them.
struct HandleOut
{
  uint8_t bytes[DM_HANDLE_EXPORT_LEN];
  uint32_t len;
  bool invalid;
};

HandleOut exportOf(const dmHandleRec &h)
{
  HandleOut o;
  uint64_t hanp = 0;
  uint32_t hlen = 0;
  (void)dmExportHandle(h, &hanp, &hlen, o.bytes);  // buffer and outputs given: cannot fail
  o.len = hlen;
  o.invalid = hanp == DM_INVALID_HANP;
  return o;
}

uint32_t handleLen(const dmHandleRec &h)
{
  return dmSameHandle(h, dmGlobalFileHandle) || dmSameHandle(h, dmInvalidFileHandle) ? 0
                                                                                      : DM_HANDLE_EXPORT_LEN;
}

// Lays the variable parts of a message's event part in order: each gets
// the running offset (counted from the part's start) and its bytes.
class PartWriter
{
 public:
  PartWriter(uint8_t *partP, uint32_t fixedLen) : partP(partP), next(fixedLen) {}

  dmVardata bytes(const uint8_t *src, uint32_t len)
  {
    dmVardata v = {next, len};
    if (len > 0)
      memcpy(partP + next, src, len);
    next += len;
    return v;
  }

  dmVardata handle(const dmHandleRec &h)
  {
    HandleOut o = exportOf(h);
    if (o.invalid)
      return dmVardata{0, 0};
    return bytes(o.bytes, o.len);
  }

 private:
  uint8_t *partP;
  uint32_t next;
};

template <class T>
void put(uint8_t *p, const T &v)
{
  memcpy(p, &v, sizeof(T));
}

}  // namespace

dmEventElement::dmEventElement()
{
  memset(&img, 0, sizeof(img));
  img.data.handle = dmInvalidFileHandle;
}

dmEventElement::~dmEventElement()
{
  delete[] varP;
}

uint32_t dmEventElement::expSize(uint32_t type)
{
  switch (kindOf(type))
  {
    case kindNamesp:
      return sizeof(dmNamespEventImage);
    case kindMount:
      return sizeof(dmMountEventImage);
    case kindData:
      return sizeof(dmDataEventImage);
    case kindCancel:
      return sizeof(dmCancelEventImage);
    case kindDestroy:
      return sizeof(dmDestroyEventImage);
    case kindUser:
      return sizeof(dmUserEventImage);
    case kindNone:
      break;
  }
  return 0;
}

Errno dmEventElement::importData(const void *buf, uint32_t len, bool convert)
{
  if (buf == nullptr || len < sizeof(dmEventImage))
    return E_INVAL;
  uint32_t type;
  memcpy(&type, buf, sizeof(type));
  if (convert)
    dmConvert32(type);
  uint32_t want = expSize(type);
  if (want == 0 || len != want)
    return E_INVAL;
  Image in;
  memcpy(&in, buf, want);
  if (convert)
  {
    switch (kindOf(type))
    {
      case kindNamesp: dmConvert(in.namesp); break;
      case kindMount: dmConvert(in.mount); break;
      case kindData: dmConvert(in.data); break;
      case kindCancel: dmConvert(in.cancel); break;
      case kindDestroy: dmConvert(in.destroy); break;
      case kindUser: dmConvert(in.user); break;
      case kindNone: return E_INVAL;
    }
  }
  img = in;
  if (varLen() > DM_EVENT_MAX_VARDATA)
  {
    memset(&img, 0, sizeof(img));
    return E_INVAL;
  }
  return E_OK;
}

uint32_t dmEventElement::exportData(void *buf, uint32_t len) const
{
  uint32_t size = expSize(type());
  if (size == 0 || len < size)
    return 0;
  memcpy(buf, &img, size);
  return size;
}

uint32_t dmEventElement::varLen() const
{
  // Each length is bounded on import, so the sums cannot wrap.
  switch (kindOf(type()))
  {
    case kindNamesp:
      return (uint64_t)img.namesp.name1Len + img.namesp.name2Len > DM_EVENT_MAX_VARDATA
                 ? DM_EVENT_MAX_VARDATA + 1
                 : img.namesp.name1Len + img.namesp.name2Len;
    case kindMount:
      return (uint64_t)img.mount.name1Len + img.mount.name2Len > DM_EVENT_MAX_VARDATA
                 ? DM_EVENT_MAX_VARDATA + 1
                 : img.mount.name1Len + img.mount.name2Len;
    case kindDestroy:
      return img.destroy.attrCopyLen;
    case kindUser:
      return img.user.msgLen;
    default:
      return 0;
  }
}

Errno dmEventElement::copyData(const dmEventElement &from, const uint8_t *var, uint32_t len)
{
  uint32_t need = from.varLen();
  if (kindOf(from.type()) == kindNone || need > DM_EVENT_MAX_VARDATA || len != need ||
      (need > 0 && var == nullptr))
    return E_INVAL;
  if (from.type() == DM_EVENT_MOUNT && need == 0)
    return E_INVAL;
  uint8_t *copyP = nullptr;
  if (need > 0)
  {
    copyP = new (std::nothrow) uint8_t[need];
    if (copyP == nullptr)
      return E_NOMEM;
    memcpy(copyP, var, need);
  }
  delete[] varP;
  varP = copyP;
  img = from.img;
  if (!isSync(from.type(), from.token()))
    img.base.token = dmInvalidToken;
  return E_OK;
}

uint32_t dmEventElement::partLen() const
{
  switch (kindOf(type()))
  {
    case kindNamesp: return sizeof(dmNamespEventMsg);
    case kindMount: return sizeof(dmMountEventRec);
    case kindData: return sizeof(dmDataEventMsg);
    case kindCancel: return sizeof(dmCancelEventMsg);
    case kindDestroy: return sizeof(dmDestroyEventMsg);
    default: return 0;
  }
}

uint32_t dmEventElement::msgSize() const
{
  uint32_t size = MSG_HEAD + partLen() + varLen();
  switch (kindOf(type()))
  {
    case kindNamesp:
      return size + handleLen(img.namesp.handle1) + handleLen(img.namesp.handle2);
    case kindMount:
      return size + handleLen(img.mount.handle1) + handleLen(img.mount.handle2) +
             handleLen(img.mount.rootHandle);
    case kindData:
      return size + handleLen(img.data.handle);
    case kindDestroy:
      return size + handleLen(img.destroy.handle);
    default:
      return size;
  }
}

uint32_t dmEventElement::getLenForGetEvents(uint32_t *gapP) const
{
  uint32_t size = msgSize();
  uint32_t len = *gapP + size;
  *gapP = (8 - size % 8) % 8;
  return len;
}

// The kind's part and its variable bytes, at message offset 56.
void dmEventElement::fillPart(uint8_t *msg) const
{
  uint8_t *part = msg + MSG_HEAD;
  PartWriter w(part, partLen());
  switch (kindOf(type()))
  {
    case kindNamesp:
    {
      const dmNamespEventImage &e = img.namesp;
      dmNamespEventMsg m;
      m.mode = e.mode;
      m.handle1 = w.handle(e.handle1);
      m.handle2 = w.handle(e.handle2);
      m.name1 = w.bytes(varP, e.name1Len);
      m.name2 = w.bytes(varP + e.name1Len, e.name2Len);
      m.retcode = e.retcode;
      put(part, m);
      break;
    }
    case kindMount:
    {
      const dmMountEventImage &e = img.mount;
      dmMountEventRec m;
      m.mode = e.mode;
      m.handle1 = w.handle(e.handle1);
      m.handle2 = w.handle(e.handle2);
      m.name1 = w.bytes(varP, e.name1Len);
      m.name2 = w.bytes(varP + e.name1Len, e.name2Len);
      m.rootHandle = w.handle(e.rootHandle);
      put(part, m);
      break;
    }
    case kindData:
    {
      dmDataEventMsg m;
      m.handle = w.handle(img.data.handle);
      m.offset = (int64_t)img.data.offset.get();
      m.length = img.data.length.get();
      put(part, m);
      break;
    }
    case kindCancel:
    {
      dmCancelEventMsg m;
      m.sequence = img.cancel.ceSequence;
      m.token = img.cancel.ceToken;
      put(part, m);
      break;
    }
    case kindDestroy:
    {
      dmDestroyEventMsg m;
      m.handle = w.handle(img.destroy.handle);
      m.attrName = img.destroy.attrName;
      m.attrCopy = w.bytes(varP, img.destroy.attrCopyLen);
      put(part, m);
      break;
    }
    case kindUser:
      if (img.user.msgLen > 0)
        memcpy(part, varP, img.user.msgLen);
      break;
    case kindNone:
      break;
  }
}

void dmEventElement::fillGetEventsBuf(uint8_t **posP, bool isLast, uint32_t *gapP) const
{
  uint8_t *msg = *posP + *gapP;
  uint32_t size = msgSize();
  dmEventMsg h;
  memset(&h, 0, sizeof(h));
  if (!isLast)
  {
    *gapP = (8 - size % 8) % 8;
    h.link = size + *gapP;
  }
  h.type = img.base.type;
  h.token = img.base.token;
  h.sequence = img.base.sequence;
  h.nodeid = img.base.nodeid;
  h.data.offset = MSG_HEAD;
  h.data.length = kindOf(type()) == kindUser ? img.user.msgLen : partLen();
  put(msg, h);
  fillPart(msg);
  *posP = msg + size;
}
