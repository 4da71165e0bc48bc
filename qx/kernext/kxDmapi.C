#include "qx/kernext/kxDmapi.h"

dmKxSessionList dmKxSession;
