// Stand-in for the sibling module `vexmor_features_cli_runner` of the incident
// pipeline directory: the dataset names of an HDF5 training set that the model
// packager reads. They are the names `common_stuff` gives, since the packager
// reads the training set the trainer trained on.
#include "core/pyclass.hpp"

namespace py = pybind11;

VL_MODULE(vexmor_features_cli_runner, m) {
    m.attr("__doc__") = "Alert feature tools of the incident pipeline: dataset names of the training sets (HDF5).";
    m.attr("TRAINSET_X_KEY") = "train_x";
    m.attr("TRAINSET_DESCR_KEY") = "input_descr";
}
