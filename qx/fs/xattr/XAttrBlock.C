// The attribute block in memory (XAttrBlock.h).
#include "qx/fs/xattr/XAttrBlock.h"

#include <string.h>

const int XAttrAppClassSpace[3] = {8208, 7168, 1008};

const char *AttrOpToString(int op)
{
  switch (op)
  {
    case AttrGet:
      return "Get";
    case AttrSet:
      return "Set";
    case AttrDel:
      return "Del";
    case AttrClear:
      return "Clear";
    default:
      return "Invalid";
  }
}

int XAttrAppIdToClass(int appId)
{
  return appId == 1 ? 1 : appId == 2 ? 2 : 0;
}

Errno XAttrFind(const char *blockP, int usedBytes, int appId, const char *nameP, int nameLen, int *posP, int *endP,
                int *countP, int *classBytesP)
{
  const int wantClass = XAttrAppIdToClass(appId);
  const auto *p = reinterpret_cast<const uint8_t *>(blockP);
  int pos = -1, count = 0, classBytes = 0;
  int at = XAttrFirstEntry;
  *posP = -1;
  while (at < usedBytes && p[at] != 0)
  {
    const int n = p[at];
    if (n == XAttrBadNameLen)
      return E_VALIDATE;
    const int id = xattrAppIdAt(at) < usedBytes ? p[xattrAppIdAt(at)] : -1;
    const int valueLenAt = xattrValueLenAt(at, n);
    if (id < 0 || xattrValueAt(valueLenAt) > usedBytes)
      return E_VALIDATE;
    const int v = LoadBe16(blockP + valueLenAt);
    if (v > XAttrMaxValueLen)
      return E_VALIDATE;
    const int size = xattrEntrySize(n, v);
    if (at + size > usedBytes)
      return E_VALIDATE;
    if (id == appId)
    {
      count++;
      // The whole name is compared: a caller's name is a counted string,
      // not one that ends at a NUL.
      if (n == nameLen && nameP != nullptr && memcmp(blockP + xattrNameAt(at), nameP, static_cast<size_t>(n)) == 0)
      {
        pos = at;
        if (endP == nullptr)
        {
          *posP = pos;
          return E_OK;
        }
      }
    }
    if (XAttrAppIdToClass(id) == wantClass)
      classBytes += size;
    at += size;
  }
  *posP = pos;
  if (endP != nullptr)
    *endP = at;
  if (countP != nullptr)
    *countP = count;
  if (classBytesP != nullptr)
    *classBytesP = classBytes;
  return E_OK;
}

Errno xattrGetOne(const char *blockP, int usedBytes, int appId, const char *nameP, int nameLen, char *valueP,
                  int *lenP)
{
  int pos = -1;
  Errno err = XAttrFind(blockP, usedBytes, appId, nameP, nameLen, &pos, nullptr, nullptr, nullptr);
  if (err != E_OK)
    return err;
  if (pos < 0)
  {
    *lenP = -1;
    return E_OK;
  }
  const int valueLenAt = xattrValueLenAt(pos, nameLen);
  const int v = LoadBe16(blockP + valueLenAt);
  const int room = *lenP < 0 ? 0 : *lenP;
  const int n = v < room ? v : room;
  if (n > 0)
    memcpy(valueP, blockP + xattrValueAt(valueLenAt), static_cast<size_t>(n));
  *lenP = v;
  return E_OK;
}

Errno xattrListBlock(const char *blockP, int usedBytes, int appId, int *countP, int *returnedP, char *namesP,
                     int *nameBytesP, int *nameLensP, char *valuesP, int *valueBytesP, int *valueLensP)
{
  const int maxCount = *countP, nameRoom = *nameBytesP, valueRoom = *valueBytesP;
  int count = 0, returned = 0, nameTotal = 0, valueTotal = 0;
  bool copying = true;
  *returnedP = 0;
  // The scan checks the whole layout first: nothing is copied from a
  // block it refuses.
  int pos = -1, end = 0;
  Errno err = XAttrFind(blockP, usedBytes, appId, nullptr, 0, &pos, &end, nullptr, nullptr);
  if (err != E_OK)
    return err;
  const auto *p = reinterpret_cast<const uint8_t *>(blockP);
  for (int at = XAttrFirstEntry; at < end;)
  {
    const int n = p[at];
    const int valueLenAt = xattrValueLenAt(at, n);
    const int v = LoadBe16(blockP + valueLenAt);
    if (p[xattrAppIdAt(at)] == appId)
    {
      count++;
      if (copying && (count > maxCount || nameTotal + n > nameRoom || valueTotal + v > valueRoom))
        copying = false;
      if (copying)
      {
        memcpy(namesP + nameTotal, blockP + xattrNameAt(at), static_cast<size_t>(n));
        if (v > 0)
          memcpy(valuesP + valueTotal, blockP + xattrValueAt(valueLenAt), static_cast<size_t>(v));
        nameLensP[returned] = n;
        valueLensP[returned] = v;
        returned++;
      }
      nameTotal += n;
      valueTotal += v;
    }
    at += xattrEntrySize(n, v);
  }
  *countP = count;
  *returnedP = returned;
  *nameBytesP = nameTotal;
  *valueBytesP = valueTotal;
  return E_OK;
}

Errno xattrPlanChange(const char *blockP, int blockBytes, int appId, const char *nameP, int nameLen, int valueLen,
                      XAttrChange *chP)
{
  *chP = XAttrChange();
  const bool removeAll = valueLen < 0 && nameLen < 0;
  if ((appId < 1 || appId > 255) && !removeAll)
    return E_INVAL;
  if (!removeAll && (nameLen < 1 || nameLen > XAttrMaxNameLen || valueLen > XAttrMaxValueLen))
    return E_INVAL;
  int pos = -1, end = 0, count = 0, classBytes = 0;
  Errno err = XAttrFind(blockP, blockBytes, appId, removeAll ? nullptr : nameP, removeAll ? 0 : nameLen, &pos, &end,
                        &count, &classBytes);
  if (err != E_OK)
    return err;
  XAttrChange &c = *chP;
  c.end = end;
  c.countAfter = count;
  if (removeAll)
  {
    c.kind = XAttrChange::removeAll;
    c.offset = XAttrFirstEntry;
    c.area = end - XAttrFirstEntry;
    c.data = 0;
    c.countAfter = 0;
    c.emptied = true;
    return E_OK;
  }
  if (valueLen < 0)
  {
    if (pos < 0)
      return E_OK;
    const int oldV = LoadBe16(blockP + xattrValueLenAt(pos, nameLen));
    const int size = xattrEntrySize(nameLen, oldV);
    c.kind = XAttrChange::removeOne;
    c.entry = pos;
    c.offset = pos;
    c.data = end - (pos + size);
    c.area = c.data + size;
    c.countAfter = count - 1;
    c.emptied = pos == XAttrFirstEntry && c.data == 0;
    return E_OK;
  }
  if (pos < 0)
  {
    const int size = xattrEntrySize(nameLen, valueLen);
    if (end + size > blockBytes || classBytes + size > XAttrAppClassSpace[XAttrAppIdToClass(appId)])
      return E_XATTR_NO_ROOM;
    c.kind = XAttrChange::add;
    c.entry = end;
    c.offset = end;
    c.area = c.data = size;
    c.countAfter = count + 1;
    return E_OK;
  }
  // Replace: the area starts at the value's length field, which changes
  // with the value.
  const int valueLenAt = xattrValueLenAt(pos, nameLen);
  const int oldPadded = xattrPad(LoadBe16(blockP + valueLenAt));
  const int newPadded = xattrPad(valueLen);
  const int rest = end - (xattrValueAt(valueLenAt) + oldPadded);
  c.kind = XAttrChange::replace;
  c.entry = pos;
  c.offset = valueLenAt;
  if (newPadded == oldPadded)
    c.area = c.data = XAttrValueLenSize + newPadded;
  else if (newPadded < oldPadded)
  {
    c.data = XAttrValueLenSize + newPadded + rest;
    c.area = c.data + (oldPadded - newPadded);
  }
  else
  {
    if (end + (newPadded - oldPadded) > blockBytes)
      return E_XATTR_NO_ROOM;
    c.area = c.data = XAttrValueLenSize + newPadded + rest;
  }
  return E_OK;
}

void xattrApplyChange(char *blockP, const XAttrChange &c, int appId, const char *nameP, int nameLen,
                      const char *valueP, int valueLen)
{
  switch (c.kind)
  {
    case XAttrChange::none:
      return;
    case XAttrChange::removeAll:
      memset(blockP + c.offset, 0, static_cast<size_t>(c.area));
      return;
    case XAttrChange::removeOne:
    {
      const int size = c.area - c.data;
      memmove(blockP + c.offset, blockP + c.offset + size, static_cast<size_t>(c.data));
      memset(blockP + c.offset + c.data, 0, static_cast<size_t>(size));
      return;
    }
    case XAttrChange::add:
    {
      memset(blockP + c.offset, 0, static_cast<size_t>(c.area));
      auto *headP = reinterpret_cast<XAttrEntryHead *>(blockP + c.offset);
      headP->nameLen = static_cast<uint8_t>(nameLen);
      headP->appId = static_cast<uint8_t>(appId);
      memcpy(blockP + xattrNameAt(c.offset), nameP, static_cast<size_t>(nameLen));
      const int valueLenAt = xattrValueLenAt(c.offset, nameLen);
      StoreBe16(blockP + valueLenAt, static_cast<uint16_t>(valueLen));
      if (valueLen > 0)
        memcpy(blockP + xattrValueAt(valueLenAt), valueP, static_cast<size_t>(valueLen));
      return;
    }
    case XAttrChange::replace:
    {
      char *v = blockP + c.offset;
      const int oldPadded = xattrPad(LoadBe16(v));
      const int newPadded = xattrPad(valueLen);
      char *valueAtP = blockP + xattrValueAt(c.offset);
      const int rest = c.end - (xattrValueAt(c.offset) + oldPadded);
      if (newPadded != oldPadded)
        memmove(valueAtP + newPadded, valueAtP + oldPadded, static_cast<size_t>(rest));
      if (newPadded < oldPadded)
        memset(blockP + c.end - (oldPadded - newPadded), 0, static_cast<size_t>(oldPadded - newPadded));
      StoreBe16(v, static_cast<uint16_t>(valueLen));
      memset(valueAtP, 0, static_cast<size_t>(newPadded));
      if (valueLen > 0)
        memcpy(valueAtP, valueP, static_cast<size_t>(valueLen));
      return;
    }
  }
}

Errno xattrReplayChange(char *blockP, int blockBytes, int64_t offset, int64_t area, const char *dataP, int dataLen,
                        int fill)
{
  if (offset < 0 || area < 0 || offset + area > blockBytes || dataLen < 0 || dataLen > area)
    return E_VALIDATE;
  if (dataLen > 0)
    memcpy(blockP + offset, dataP, static_cast<size_t>(dataLen));
  memset(blockP + offset + dataLen, fill & 0xFF, static_cast<size_t>(area - dataLen));
  return E_OK;
}

Errno ValidateAttrBlock(const char *dataP, void *)
{
  const auto *h = reinterpret_cast<const XAttrBlockHeader *>(dataP);
  return h->magic.get() == XAttrBlockMagic && h->version.get() == XAttrBlockVersion ? E_OK : E_VALIDATE;
}

void xattrFormatBlock(char *blockP, int blockBytes)
{
  memset(blockP, 0, static_cast<size_t>(blockBytes));
  auto *h = reinterpret_cast<XAttrBlockHeader *>(blockP);
  h->magic = Be32(XAttrBlockMagic);
  h->version = Be32(XAttrBlockVersion);
}
