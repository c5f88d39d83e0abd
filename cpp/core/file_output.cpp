#include "core/file_output.hpp"

#include <string>

namespace vl {

void replace_file(py::handle path, const char* mode, const std::function<void(py::object)>& write,
                  const char* encoding) {
    py::module_ os = py::module_::import("os");
    py::object ospath = os.attr("path");
    py::object target = os.attr("fspath")(path);
    py::object folder = ospath.attr("dirname")(target);
    py::object base = ospath.attr("basename")(target);
    std::string token = py::str(py::module_::import("uuid").attr("uuid4")().attr("hex")).cast<std::string>().substr(0, 12);
    py::object tmp = ospath.attr("join")(folder, py::str(".") + py::str(base) + py::str("." + token + ".tmp"));
    const int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>();
    // 0666 less the umask, as for any new file.
    py::object fd = os.attr("open")(tmp, flags, 0666);
    py::object file;
    // Whatever fails from here on (a Python error, a C++ error of the writer),
    // the temporary file is closed and removed before the error goes on.
    auto discard = [&] {
        py::error_scope keep;  // the error in flight survives the clean-up calls
        try {
            if (file) file.attr("close")();
            else os.attr("close")(fd);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        }
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        }
    };
    try {
        py::dict kw;
        if (encoding) kw["encoding"] = encoding;
        file = os.attr("fdopen")(fd, mode, **kw);
    } catch (...) {
        discard();
        throw;
    }
    try {
        write(file);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        file.attr("close")();
        // A file that is replaced keeps its mode.
        if (ospath.attr("exists")(target).cast<bool>()) {
            py::object st = os.attr("stat")(target);
            os.attr("chmod")(tmp, py::module_::import("stat").attr("S_IMODE")(st.attr("st_mode")));
        }
        os.attr("replace")(tmp, target);
    } catch (...) {
        discard();
        throw;
    }
}

void replace_file_text(py::handle path, const py::str& text, const char* encoding) {
    replace_file(path, "w", [&](py::object f) { f.attr("write")(text); }, encoding);
}

std::vector<py::object> missing_folders(py::handle path) {
    py::object ospath = py::module_::import("os").attr("path");
    std::vector<py::object> missing;
    py::object folder = ospath.attr("abspath")(path);
    while (!ospath.attr("lexists")(folder).cast<bool>()) {
        missing.insert(missing.begin(), folder);
        py::object parent = ospath.attr("dirname")(folder);
        if (parent.equal(folder)) break;
        folder = parent;
    }
    return missing;
}

void remove_empty_folders(const std::vector<py::object>& folders) {
    py::object rmdir = py::module_::import("os").attr("rmdir");
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        try {
            rmdir(*folder);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return;
        }
    }
}

}  // namespace vl
