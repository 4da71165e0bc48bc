// The link layer's calls as node messaging reaches them (see llcLink.h).
#include "qx/classes/qxcomm/llcLink.h"

LlcCalls llcCalls = {llc_send_msg, llc_set_error, llc_clear_error, llc_await_reply};
