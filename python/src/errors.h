// The module's five exception classes (created once per process, on first use) and the mapping of core
// errors onto them.
#pragma once

#include "pyapi.h"

namespace kelvarion::py {

enum class ExcClass { Kelvarion = 0, Invariant = 1, Exactness = 2, Serialization = 3, Internal = 4 };

// The class object, created on first request and cached for the life of the process (borrowed reference),
// or nullptr with the Python error set when it could not be created.
PyObject* exception_class(ExcClass c);

// Attribute name under which the class is registered ("KelvarionError", ...).
const char* exception_name(ExcClass c);

}  // namespace kelvarion::py
