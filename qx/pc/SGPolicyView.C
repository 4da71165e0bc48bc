#include "qx/pc/SGPolicyView.h"

#include "qx/stripe/StripeGroupDesc.h"

int SGPolicyView::getFormatVersion()
{
  return desc->curFmtVersion;
}

int SGPolicyView::getStoragePoolId(const char *name)
{
  return desc->getStoragePoolId(name != nullptr ? name : "");
}

int SGPolicyView::getNSGPoolItems()
{
  return desc->getNSGPoolItems();
}

Errno SGPolicyView::findFilesetName(uint32_t, char *buf, int size)
{
  if (buf != nullptr && size > 0)
    buf[0] = '\0';
  return E_NOENT;
}
