// Stand-in for the outside pipeline module: a plain scikit-learn pipeline
// under the outside class name.
#include "core/pyclass.hpp"

namespace py = pybind11;

VL_MODULE(velmar_stage_chain, m) {
    vl::Class(m, "VelmarStageChain", vl::bases({"sklearn.pipeline:Pipeline"}), "A scikit-learn pipeline.");
}
