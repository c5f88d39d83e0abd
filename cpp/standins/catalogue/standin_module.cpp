// One module of stand-in classes. This file is built once per module path,
// with VL_STANDIN_MODULE set to the module's name; its classes come from the
// table in catalogue.cpp.
#include "core/pyclass.hpp"

#define VL_STANDIN_EXPAND(name, variable) VL_MODULE(name, variable)

VL_STANDIN_EXPAND(VL_STANDIN_MODULE, m) {
    pybind11::module_::import("velmar_ts_libs._standins.catalogue").attr("populate")(m);
}
