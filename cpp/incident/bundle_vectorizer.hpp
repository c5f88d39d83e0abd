// What the packager's function (bundle_vectorizer.cpp) and its command line
// (bundle_vectorizer_cli.cpp) share: the test and the refusal of an occupied
// package directory, and the record of what one packaging made on disk, which
// the command line takes back when the packaging fails.
#pragma once

#include "core/pyclass.hpp"

#include <string>
#include <vector>

namespace bundle_vectorizer {
namespace py = pybind11;

// True when the package directory exists and lists entries; false when
// nothing is there or it is an empty folder. A path that exists but cannot be
// listed (a file, a folder without read permission) raises the OSError of
// listing it: it may not be taken for an empty folder, which the packaging
// writes into without force.
bool occupied(py::handle package_dir);

// The error text of a package directory that exists and is not empty, when
// force is not given.
std::string occupied_refusal(py::handle package_dir);

// What one packaging made: the folders it created (absolute paths, outermost
// first; none that existed when it started) and the files it wrote into the
// package directory, each noted before it is made.
struct Made {
    std::vector<py::object> folders;
    std::vector<py::object> files;
};

// While a Recording lives, the packaging (on the same thread) notes in its
// record what it makes.
class Recording {
public:
    explicit Recording(Made& made);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

private:
    Made* outer_;
};

// The record of the packaging running now, or nullptr.
Made* recording();

// `main`, the command line (bundle_vectorizer_cli.cpp).
void define_command_line(py::module_& m);

}  // namespace bundle_vectorizer
