// qxputacl: the program (qx/util/AclTools.h).
#include "qx/util/AclTools.h"

int main(int argc, char **argv)
{
  return putAclTool(argc, argv);
}
