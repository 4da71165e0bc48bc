#include "qx/kernext/kxBRLStandIn.h"

BRL *openFileBRL(OpenFile *)
{
  return nullptr;
}
