// Built only by the layering test: the state area sees the areas below it and no screen, so the
// compiler has to stop at this include.
#include "screens/conversation/message_list.h"
