#pragma once

// The first include of every translation unit of the binding (the module's and the probe's),
// the only ones that see pybind11.
//
// pybind11's inline code refers to these functions, which only CPython 3.13 exports. Strong
// references would make an older interpreter's loader refuse the module, naming a missing
// symbol, before PyInit_nig could say why. Weak ones resolve to null there instead; PyInit_nig
// refuses such an interpreter before anything calls them. On 3.13 they bind as before.
// Python.h comes first, as it must in any unit that uses it, and declares them: clang refuses
// a weak pragma for an undeclared name where warnings are errors.
#include <Python.h>

#pragma weak PyDict_GetItemStringRef
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#pragma weak PyThreadState_GetUnchecked
