#ifndef STANDIN_CONTROL_INSTRUMENTS_H
#define STANDIN_CONTROL_INSTRUMENTS_H

#include "standin_control.h"

namespace standin {

// Whether the next result of `op` is to be swallowed (swallowResult()),
// counting it off. Under the engine's lock.
bool takeSwallowLocked(control::Op op);
// Forgets every swallow asked for. Under the engine's lock.
void clearSwallowsLocked();

} // namespace standin

#endif
