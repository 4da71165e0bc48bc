#include "qx/nsd/NsdMsg.h"

const char *nsdMsgTypeName(int type)
{
  static const char *const names[] = {"nsdMsgRead",        "nsdMsgWrite",       "nsdMsgGetInfo",
                                      "nsdMsgIOVerify",    "nsdMsgStartServer", "nsdMsgStopServer",
                                      "nsdMsgQueryServer", "nsdMsgUnfenceServer", "nsdMsgFence"};
  return type >= 0 && type < nsdMsgTypeCount ? names[type] : "??";
}
