#ifndef STANDIN_ERRORS_H
#define STANDIN_ERRORS_H

#include "codes.h"

namespace standin {

struct ErrorEntry {
    Result code;
    const char *name;
    const char *message;
};

// The table itself, ending with a {0, nullptr, nullptr} entry.
const ErrorEntry *errorTable();
const char *errorMessage(Result code);

} // namespace standin

#endif
