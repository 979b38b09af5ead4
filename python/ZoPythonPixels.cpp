#include "python/ZoPython.h"

namespace zoimage::python {

void DefinePixelCalls(py::module_& /*module*/) {}

}  // namespace zoimage::python
