// qxchattr: the program (qx/util/AttrTools.h).
#include "qx/util/AttrTools.h"

int main(int argc, char **argv)
{
  return chattrTool(argc, argv);
}
