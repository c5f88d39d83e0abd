// Output files that are either complete or not there: the content goes to a
// temporary file in the target's folder, which is moved over the target once
// it is written and flushed to disk. A failure or an interrupt while writing
// removes the temporary file and leaves the target as it was.
//
// The file's permissions: a new file gets the mode that the process's umask
// leaves of 0666, as open() would give it; a file that is replaced keeps its
// own mode.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

namespace vl {
namespace py = pybind11;

// Writes `path` through a temporary file. `mode` is the open mode of the
// temporary file ("w" for text, "wb" for bytes), `encoding` the text encoding
// (nullptr: Python's default); `write` receives the open file object.
void replace_file(py::handle path, const char* mode, const std::function<void(py::object)>& write,
                  const char* encoding = nullptr);

// The same for a text that is ready: writes it whole.
void replace_file_text(py::handle path, const py::str& text, const char* encoding = nullptr);

// The folders os.makedirs(path) makes: `path` (made absolute) and those of
// its parents that are not there now (nothing there, not even a link),
// outermost first.
std::vector<py::object> missing_folders(py::handle path);

// Takes back the folders a run made, as missing_folders listed them:
// innermost first, each only while it is empty. The first one that cannot be
// removed (it holds something, or is not the run's to remove) stays, and so
// do the folders above it; an OSError of removing it is not raised.
void remove_empty_folders(const std::vector<py::object>& folders);

}  // namespace vl
