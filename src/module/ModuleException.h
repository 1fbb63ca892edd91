#pragma once
// Thrown by framework constructors that cannot complete (after they have logged why).
// It never leaves the library: module functions and bus callbacks turn it into
// MODULE_STATUS_UNKNOWN_EXCEPTION.

#include <stdexcept>

namespace Tarsel {

class ModuleException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace Tarsel
