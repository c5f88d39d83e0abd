// The embedder packager: one trained checkpoint of the recurrent autoencoder,
// its feature dictionaries file and the shape and input description of its
// training set become one package directory with a config.json that the
// windowed embedder is built from.
//
// Package layout: the checkpoint files and the dictionaries file under their
// own names, and config.json with twelve members whose two paths are stored
// as "./<package name>/<file>", relative to the package's parent directory.
//
// Every input is checked before the package directory is touched: the
// training set must open and hold the input tensor and its description, the
// dictionaries file must be readable, and the checkpoint base name must match
// at least one file. The text of config.json is made then too, as strict JSON,
// so a value JSON cannot represent (NaN, an infinity, an object JSON has no
// form for) leaves nothing behind. With force, a non-empty package directory
// is removed only when none of those inputs lies inside it.
//
// The values of the model's settings are stored as the caller passes them;
// the command line (bundle_vectorizer_cli.cpp) checks them against the
// checkpoint before it calls the packaging.
#include "incident/bundle_vectorizer.hpp"

#include "core/file_output.hpp"
#include "core/pyclass.hpp"
#include "incident/pipeline_support.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;
using vl::Call;
using namespace incident;

namespace {

using vl::str_of;

// print(*items): items separated by one blank.
void say_items(std::initializer_list<py::object> items) {
    py::tuple args(items.size());
    size_t i = 0;
    for (const auto& item : items) args[i++] = item;
    py::module_::import("builtins").attr("print")(*args);
}

// Shape of the training input tensor and the decoded input description, read
// without loading the tensor.
std::pair<py::object, py::object> read_training_set(const Call& c, py::object feafn) {
    py::object h5py = c.global("h5py");
    py::object json = c.global("json");
    py::object x_key = c.global("TRAINSET_X_KEY");
    py::object descr_key = c.global("TRAINSET_DESCR_KEY");
    py::object shape, descr;
    with(h5py.attr("File")(feafn, "r"), [&](py::object f) -> py::object {
        check(f.attr("__contains__")(x_key).cast<bool>());
        shape = f[x_key].attr("shape");
        descr = json.attr("loads")(f[descr_key][py::tuple()]);
        return py::none();
    });
    return {shape, descr};
}

// True when `path` is `dir` or lies below it (symbolic links resolved).
bool lies_within(py::object os_path, py::handle path, py::handle dir) {
    py::object real_path = os_path.attr("realpath")(path);
    py::object real_dir = os_path.attr("realpath")(dir);
    py::list both;
    both.append(real_path);
    both.append(real_dir);
    return compare(os_path.attr("commonpath")(both), real_dir, Py_EQ);
}

// The text of config.json: `config` as strict JSON, indented by 4. A member
// holding NaN or an infinity (which Python's json would write as the bare
// words NaN and Infinity, which no JSON parser takes) raises a ValueError
// naming the member; a value JSON has no form for raises json's TypeError.
py::object config_text(const Call& c, const py::dict& config) {
    py::object dumps = c.global("json").attr("dumps");
    try {
        return dumps(config, py::arg("indent") = 4, py::arg("allow_nan") = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        for (auto member : config) {
            try {
                dumps(member.second, py::arg("allow_nan") = false);
            } catch (py::error_already_set& inner) {
                // Only a number that is not finite is told so; any other
                // ValueError (a circular reference) keeps json's own text.
                if (!inner.matches(PyExc_ValueError) || !py::isinstance<py::float_>(member.second) ||
                    std::isfinite(member.second.cast<double>()))
                    throw;
                vl::raise(PyExc_ValueError, "the config.json member " + vl::repr_of(member.first) + " cannot be " +
                                                vl::repr_of(member.second) +
                                                ": JSON has no numbers that are not finite (NaN, infinity)");
            }
        }
        throw;
    }
}

py::object assemble_config_and_package_all(Call& c) {
    py::object os = c.global("os");
    py::object os_path = os.attr("path");
    py::object shutil = c.global("shutil");
    py::object glob = c.global("glob");
    py::object package_dir = c["package_dir"], feafn = c["feafn"], modelfn = c["modelfn"], dicts_fn = c["dicts_fn"];
    const bool force = vl::truthy(c["force"]);

    // Refuse an occupied package directory before anything else.
    const bool occupied = bundle_vectorizer::occupied(package_dir);
    if (occupied && !force) vl::raise(PyExc_RuntimeError, bundle_vectorizer::occupied_refusal(package_dir));
    // The folders the packaging will create: the package directory and its
    // parents that do not exist now (one removed by force is not among them).
    std::vector<py::object> missing = vl::missing_folders(package_dir);
    bundle_vectorizer::Made* made = bundle_vectorizer::recording();
    auto note_file = [&](py::handle name) {
        if (made) made->files.push_back(os_path.attr("join")(package_dir, name));
    };

    // Check every input while nothing has been touched.
    auto [trshape, descr] = read_training_set(c, feafn);
    py::object fea_dim = py::int_(py::len(descr));
    py::object seq_len = trshape[py::int_(1)];
    with(py::module_::import("builtins").attr("open")(dicts_fn, "rb"), [](py::object) { return py::none(); });
    py::object model_files = glob.attr("glob")(binop(modelfn, py::str("*"), PyNumber_Add));
    if (py::len(model_files) == 0)
        vl::raise(PyExc_FileNotFoundError,
                  percent("ERROR: No model files match the checkpoint base name \"%s\".", py::make_tuple(modelfn)));

    // What the package will hold, and the text of its config.json, while
    // nothing has been touched.
    py::object publish_package_dir =
        binop(binop(py::str("."), os.attr("sep"), PyNumber_Add),
              os_path.attr("basename")(os_path.attr("normpath")(package_dir)), PyNumber_Add);
    py::object mdlbasefn = os_path.attr("split")(modelfn)[py::int_(1)];
    py::object newmodelfn = os_path.attr("join")(publish_package_dir, mdlbasefn);
    py::object dictsbasefn = os_path.attr("split")(dicts_fn)[py::int_(1)];
    py::object newdictsfn = os_path.attr("join")(publish_package_dir, dictsbasefn);
    std::string infostr = "Original model location: " + str_of(modelfn) + "; ";
    infostr += "Original dictsfn location: " + str_of(dicts_fn) + "; ";
    infostr += "Original feature file location: " + str_of(feafn) + "; ";

    py::dict config;
    config["modelfn"] = newmodelfn;
    config["num_layers"] = c["num_layers"];
    config["cell_size"] = c["cell_size"];
    config["seq_length"] = seq_len;
    config["l2_weight"] = c["l2_weight"];
    config["fea_dim"] = fea_dim;
    config["encoder_version"] = c["encoder_version"];
    config["timefield"] = c["timefield"];
    config["fea_descr"] = descr;
    config["time_resolution"] = c["time_resolution"];
    config["dicts_fn"] = newdictsfn;
    config["origin_info"] = py::str(infostr);
    py::object body = config_text(c, config);

    if (occupied) {
        py::list inputs;
        inputs.append(feafn);
        inputs.append(dicts_fn);
        for (py::handle f : model_files) inputs.append(f);
        for (py::handle f : inputs)
            if (lies_within(os_path, f, package_dir))
                vl::raise(PyExc_RuntimeError,
                          percent("ERROR: Package directory \"%s\" holds a file to be packaged (%s); it is not removed. "
                                  "Choose another package directory.",
                                  py::make_tuple(package_dir, f)));
        say(percent("WARN: Package directory \"%s\" already exists and is not empty. REMOVING! (-f)",
                    py::make_tuple(package_dir)));
        shutil.attr("rmtree")(package_dir);
    }

    say_items({py::str("INFO: Creating target directory: "), package_dir});
    if (made) made->folders.insert(made->folders.end(), missing.begin(), missing.end());
    os.attr("makedirs")(package_dir, py::arg("exist_ok") = true);

    // The training set was read while checking the inputs.
    say_items({py::str("INFO: Reading feature file: "), feafn});
    say(percent("INFO: Determined seq_len=%d, fea_dim=%d, and descr=%s", py::make_tuple(seq_len, fea_dim, py::str(descr))));

    say("INFO: Copying model files...");
    for (py::handle f : model_files) {
        say("INFO:\t\t" + str_of(f) + " --> " + str_of(package_dir));
        note_file(os_path.attr("basename")(f));
        shutil.attr("copy2")(f, package_dir);
    }

    say("INFO: Copying dict file...");
    say("INFO:\t\t" + str_of(dictsbasefn) + " --> " + str_of(package_dir));
    note_file(dictsbasefn);
    shutil.attr("copy2")(dicts_fn, package_dir);

    py::object outconfigfn = os_path.attr("join")(package_dir, "config.json");
    note_file(py::str("config.json"));
    with(py::module_::import("builtins").attr("open")(outconfigfn, "w"),
         [&](py::object f) { return f.attr("write")(body); });
    return py::none();
}

}  // namespace

namespace bundle_vectorizer {

bool occupied(py::handle package_dir) {
    py::object os = py::module_::import("os");
    return vl::truthy(os.attr("path").attr("exists")(package_dir)) && py::len(os.attr("listdir")(package_dir)) > 0;
}

std::string occupied_refusal(py::handle package_dir) {
    return percent("ERROR: Package directory \"%s\" already exists and is not empty. (Use \"-f\" to force)",
                   py::make_tuple(package_dir));
}

namespace {
thread_local Made* current = nullptr;
}  // namespace

Recording::Recording(Made& made) : outer_(current) { current = &made; }
Recording::~Recording() { current = outer_; }
Made* recording() { return current; }

}  // namespace bundle_vectorizer

VL_MODULE(bundle_vectorizer, m) {
    m.attr("__doc__") =
        "Command-line tool to package files/configs necessary to run the Incident-Alert pipeline.\n"
        "The package is required by the incident runner alarm_console (and by the embedding search).\n";
    vl::imports(m, {
        "import argparse, h5py",
        "from .vexmor_features_cli_runner import TRAINSET_X_KEY, TRAINSET_DESCR_KEY",
        "import os, shutil, glob, json",
    });

    vl::function(m, "assemble_config_and_package_all",
                 "package_dir, feafn, modelfn, num_layers, cell_size, l2_weight, encoder_version, time_resolution, "
                 "dicts_fn, timefield, force=False",
                 assemble_config_and_package_all,
                 "Writes the embedder package package_dir: copies of the checkpoint files\n"
                 "modelfn* and of the dictionaries file dicts_fn, and config.json (the windowed\n"
                 "embedder's constructor arguments; paths stored as ./<package name>/<file>).\n"
                 "The window length and the input description come from the training set feafn.\n"
                 "A non-empty package_dir is an error unless force is true; it is then removed,\n"
                 "unless it holds one of the inputs. Inputs are checked before anything is touched.\n"
                 "The settings are stored as passed, unchecked; config.json is strict JSON, so a\n"
                 "NaN or infinite value raises ValueError (naming its member) and nothing is made.");
    bundle_vectorizer::define_command_line(m);
}
