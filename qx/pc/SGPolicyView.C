#include "qx/pc/SGPolicyView.h"

#include "qx/pc/filesetLookupStandIn.h"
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

Errno SGPolicyView::findFilesetName(uint32_t filesetId, char *buf, int size)
{
  return findFilesetById(desc, filesetId, buf, size);
}
