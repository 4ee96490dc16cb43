#ifndef STANDIN_API_H
#define STANDIN_API_H

// The engine's interface, the one thing the library exports: the engine is
// built with hidden visibility, so its declarations are made default here.
// Engine code includes the interface through this header only, so that no
// declaration of it is seen hidden first.
#pragma GCC visibility push(default)
#include "lyn.h"
#pragma GCC visibility pop

#endif
