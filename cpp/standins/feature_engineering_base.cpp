// Base of the transformers that change the scale of the targets: fit and
// transform pass the data through, inverse_transform brings predictions back
// to the scale of the target columns (the identity here; subclasses override).
#include "core/pyclass.hpp"

namespace py = pybind11;

VL_MODULE(base, m) {
    vl::imports(m, {"import numpy as np"});
    vl::Class(m, "TargetTransformer", vl::bases({"sklearn.base:TransformerMixin", "sklearn.base:BaseEstimator"}),
              "Transformer whose inverse_transform maps predictions back to the scale of the target columns.")
        .method("fit", "X, y=None", [](vl::Call& c) -> py::object { return c.self(); })
        .method("transform", "X", [](vl::Call& c) -> py::object { return c["X"]; })
        .method("inverse_transform", "y",
                [](vl::Call& c) -> py::object { return c.global("np").attr("asarray")(c["y"]); });
}
