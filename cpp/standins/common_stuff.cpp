// Stand-in for the sibling module `common_stuff` of the incident pipeline
// directory: the dataset names of an HDF5 training set of the recurrent
// autoencoder.
#include "core/pyclass.hpp"

namespace py = pybind11;

VL_MODULE(common_stuff, m) {
    m.attr("__doc__") = "Dataset names of the autoencoder training sets (HDF5).";
    m.attr("TRAINSET_X_KEY") = "train_x";
    m.attr("TRAINSET_Y_KEY") = "train_y";
    m.attr("DEVSET_X_KEY") = "dev_x";
    m.attr("DEVSET_Y_KEY") = "dev_y";
    m.attr("TRAINSET_DESCR_KEY") = "input_descr";
}
