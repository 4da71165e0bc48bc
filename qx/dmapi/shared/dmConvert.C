#include "qx/dmapi/shared/dmConvert.h"

#include "qx/classes/basic/BigEndian.h"

void dmConvert32(uint32_t &v)
{
  v = ByteSwap32(v);
}

void dmConvert32(int32_t &v)
{
  v = (int32_t)ByteSwap32((uint32_t)v);
}

// All 8 bytes reversed: the words change places, each reversed.
void dmConvert(dmWord64 &v)
{
  uint32_t lo = v.lo;
  v.lo = ByteSwap32(v.hi);
  v.hi = ByteSwap32(lo);
}

void dmConvert(dmScalar128 &v)
{
  for (int half = 0; half < 4; half += 2)
  {
    uint32_t w0 = v.word[half];
    v.word[half] = ByteSwap32(v.word[half + 1]);
    v.word[half + 1] = ByteSwap32(w0);
  }
}

void dmConvert(dmVardata &v)
{
  dmConvert32(v.offset);
  dmConvert32(v.length);
}

void dmConvert(dmHandleRec &h)
{
  dmConvert(h.inode);
}

void dmConvertBool(uint32_t &b)
{
  b = b != 0 ? 1 : 0;
}

void dmConvert(EventMsgDescriptor &r)
{
  dmConvert(r.sid);
  dmConvert32(r.eventType);
  dmConvertBool(r.repost);
}

void dmConvert(EventRecoveryStruct &r)
{
  dmConvert32(r.mode);
  dmConvert(r.sid);
  dmConvert32(r.node);
}

void dmConvert(RespondEventStruct &r)
{
  dmConvert(r.token);
  dmConvert32(r.response);
  dmConvert32(r.reterror);
  dmConvert32(r.status);
}

void dmConvert(dmSidTokVer &r)
{
  dmConvert(r.sid);
  dmConvert(r.token);
  dmConvert32(r.version);
}

void dmConvert(dmFileHandleAndAR &r)
{
  dmConvert(r.handle);
  dmConvert32(r.right);
}

void dmConvert(dmUpdateARStruct &r)
{
  dmConvert(r.sid);
  dmConvert(r.token);
  dmConvert(r.handleAndAR);
  dmConvert32(r.version);
}

void dmConvert(dmSessionLocator &r)
{
  dmConvert(r.sid);
  dmConvert32(r.node);
}

void dmConvert(dmSessionLocatorAndInfo &r)
{
  dmConvert(r.sid);
  dmConvert32(r.node);
  dmConvert32(r.cleanupTicks);
}

void dmConvert(dmRecoverySessInfo &r)
{
  dmConvert(r.sid);
  dmConvertBool(r.regForMount);
  dmConvert32(r.cleanupTicks);
  dmConvert32(r.state);
}

void dmConvert(dmList &r)
{
  dmConvert(r.sid);
  dmConvertBool(r.regForMount);
  dmConvert32(r.cleanupCounter);
  dmConvert32(r.state);
}

void dmConvert(dmRegion &r)
{
  r.offset = ByteSwap64(r.offset);
  r.size = ByteSwap64(r.size);
  dmConvert32(r.flags);
  dmConvert32(r.reserved);
}

void dmConvert(dmExtent &r)
{
  dmConvert32(r.type);
  r.offset = (int64_t)ByteSwap64((uint64_t)r.offset);
  r.length = ByteSwap64(r.length);
}

void dmConvert(dmFileattr64 &r)
{
  dmConvert32(r.mode);
  dmConvert32(r.uid);
  dmConvert32(r.gid);
  dmConvert(r.atime);
  dmConvert(r.mtime);
  dmConvert(r.ctime);
  dmConvert(r.dtime);
  dmConvert(r.size);
}

void dmConvert(dmMountEventRec &r)
{
  dmConvert32(r.mode);
  dmConvert(r.handle1);
  dmConvert(r.handle2);
  dmConvert(r.name1);
  dmConvert(r.name2);
  dmConvert(r.rootHandle);
}

void dmConvert(dmEventImage &r)
{
  dmConvert32(r.type);
  dmConvert(r.token);
  dmConvert(r.sequence);
  dmConvert32(r.nodeid);
}

void dmConvert(dmCancelEventImage &r)
{
  dmConvert(r.base);
  dmConvert(r.ceToken);
  dmConvert(r.ceSequence);
}

void dmConvert(dmDataEventImage &r)
{
  dmConvert(r.base);
  dmConvert(r.handle);
  dmConvert(r.offset);
  dmConvert(r.length);
}

void dmConvert(dmMountEventImage &r)
{
  dmConvert(r.base);
  dmConvert32(r.mode);
  dmConvert(r.handle1);
  dmConvert(r.handle2);
  dmConvert(r.rootHandle);
  dmConvert32(r.name1Len);
  dmConvert32(r.name2Len);
}

void dmConvert(dmNamespEventImage &r)
{
  dmConvert(r.base);
  dmConvert32(r.mode);
  dmConvert(r.handle1);
  dmConvert(r.handle2);
  dmConvert32(r.retcode);
  dmConvert32(r.name1Len);
  dmConvert32(r.name2Len);
}

void dmConvert(dmDestroyEventImage &r)
{
  dmConvert(r.base);
  dmConvert(r.handle);
  dmConvert32(r.attrCopyLen);
}

void dmConvert(dmUserEventImage &r)
{
  dmConvert(r.base);
  dmConvert32(r.msgLen);
}
