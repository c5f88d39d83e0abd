// Pipeline archives: saving a fitted pipeline-search result into one zip file
// of pickles and Keras model files, and loading it again from the local disk
// or from an object-storage bucket.
#include "core/pyclass.hpp"
#include "forecasting/keras_class_text.hpp"

namespace py = pybind11;
namespace kt = vl::keras_text;

namespace {

const char* const kSearchResultMember = "zorvik_pipeline.pkl";
const char* const kMetadataMember = "metadata.pkl";
const char* const kDownloadName = "tmp_pipeline_cos_download.zip";

// The directory joined with a file name, as text.
py::str joined(const vl::Call& c, py::handle dir, py::handle name) {
    return py::str(c.global("Path")(dir).attr("__truediv__")(name));
}

py::object open_file(py::handle path, const char* mode) {
    return py::module_::import("builtins").attr("open")(path, mode);
}

// Runs fn on the opened file and closes the file on every way out.
template <class Fn>
void with_file(py::handle path, const char* mode, Fn&& fn) {
    py::object f = open_file(path, mode);
    try {
        fn(f);
    } catch (...) {
        try {
            f.attr("close")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        }
        throw;
    }
    f.attr("close")();
}

void pickle_into(const vl::Call& c, py::handle path, py::handle obj) {
    with_file(path, "wb", [&](py::object& f) { c.global("pickle").attr("dump")(obj, f); });
}

py::object unpickle(const vl::Call& c, py::handle path) {
    py::object out;
    with_file(path, "rb", [&](py::object& f) { out = c.global("pickle").attr("load")(f); });
    return out;
}

// Raises Exception(message) with `context` as its __context__, as a raise
// inside an except block would.
[[noreturn]] void raise_with_context(const char* message, py::object context) {
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_Exception)(message);
    if (context) PyException_SetContext(exc.ptr(), context.release().ptr());
    py::object type = py::reinterpret_borrow<py::object>(PyExc_Exception);
    PyErr_Restore(type.release().ptr(), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

// The network that a Keras scikit-learn wrapper holds, or a null object. A
// fitted scikeras wrapper keeps it in `model_` (its `model` is the build
// function or None); older wrappers keep it in `model`.
py::object wrapped_network(py::handle estimator) {
    for (const char* name : {"model_", "model"}) {
        py::object network = vl::attr_or_null(estimator, name);
        if (network && !network.is_none() && vl::has_attr(network, "save")) return network;
    }
    return py::object();
}

// Removes a temporary folder and everything in it; a failure to remove it
// does not hide the error that is already on its way out.
void remove_tree(const vl::Call& c, py::handle dir) {
    try {
        c.global("shutil").attr("rmtree")(dir, py::arg("ignore_errors") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
    }
}

// Runs fn(tmp) with a new temporary folder that is removed on every way out,
// errors and interrupts included.
template <class Fn>
py::object in_temporary_folder(const vl::Call& c, Fn&& fn) {
    py::object tmp = c.global("tempfile").attr("mkdtemp")();
    py::object result;
    try {
        result = fn(tmp);
    } catch (...) {
        remove_tree(c, tmp);
        throw;
    }
    c.global("shutil").attr("rmtree")(tmp);
    return result;
}

// ------------------------------------------------------------------ saving --

py::object sklearn_pipeline_save(vl::Call& c) {
    py::object sk_pipeline = c["sk_pipeline"];
    py::object save_dir = c.is_none("save_dir") ? c.global("os").attr("getcwd")() : c["save_dir"];
    std::string id = py::str(c["artifact_id"]);
    std::string pickle_name = "sklearn_pipeline_" + id + ".pkl";
    if (!c.is_none("artifact_name")) pickle_name = std::string(py::str(c["artifact_name"])) + "_" + pickle_name;
    py::str pickle_path = joined(c, save_dir, py::str(pickle_name));

    py::list model_pathlist, copied_steps;
    size_t j = 0;
    for (py::handle step : sk_pipeline.attr("steps")) {
        py::object name = step[py::int_(0)];
        py::object estimator = step[py::int_(1)];
        py::str model_path = joined(c, save_dir, py::str("keras_model_p" + id + "s" + std::to_string(j++) + ".h5"));
        std::string text = kt::class_text(estimator);
        py::object network;
        if (kt::contains(text, "keras.wrappers")) network = wrapped_network(estimator);
        if (!network && (kt::contains(text, "keras.models") || kt::is_current_keras_network(text))) network = estimator;
        if (network) {
            network.attr("save")(model_path);
            copied_steps.append(py::make_tuple(name, py::none()));
            model_pathlist.append(model_path);
        } else {
            copied_steps.append(step);
            model_pathlist.append(0);
        }
    }

    try {
        py::object copy = c.global("deeper_copy")(c.global("Pipeline")(copied_steps));
        // Pickled before the file is opened, so a pipeline that cannot be
        // pickled leaves an earlier file of the same name intact.
        py::bytes data = c.global("pickle").attr("dumps")(copy);
        with_file(pickle_path, "wb", [&](py::object& f) { f.attr("write")(data); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts are not pickling failures
        raise_with_context("Model cannot be pickled!", e.value());
    } catch (std::exception& e) {
        raise_with_context("Model cannot be pickled!", py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(e.what()));
    }

    py::dict record;
    record["pipeline_save_path"] = pickle_path;
    record["model_pathlist"] = model_pathlist;
    return std::move(record);
}

// Adds the files of one pipeline save record to the archive under their base
// names and puts those names into the record.
void archive_record(const vl::Call& c, py::handle archive, py::handle record) {
    py::object basename = c.global("os").attr("path").attr("basename");
    py::object deflated = c.global("zipfile").attr("ZIP_DEFLATED");
    auto add = [&](py::handle path) {
        py::object name = basename(path);
        archive.attr("write")(path, py::arg("arcname") = name, py::arg("compress_type") = deflated);
        return name;
    };
    record[py::str("pipeline_save_path")] = add(record[py::str("pipeline_save_path")]);
    py::list paths = record[py::str("model_pathlist")];
    for (size_t j = 0; j < paths.size(); ++j)
        if (py::object(paths[j]).not_equal(py::int_(0))) paths[j] = add(paths[j]);
}

py::object save_pipeline(vl::Call& c) {
    py::object zorvik_pipeline = vl::import_from("velmar_ts_libs.deps.zorvik.pipeline.zorvik_pipeline", "ZorvikPipeline");
    py::object pipeline = c["pipeline"];
    if (!py::isinstance(pipeline, zorvik_pipeline)) vl::raise(PyExc_Exception, "Pipeline is not an Zorvik Pipeline");

    return in_temporary_folder(c, [&](py::object tmp) -> py::object {
        py::dict metadata;
        py::str main_path = joined(c, tmp, py::str(kSearchResultMember));
        bool whole = true;
        try {
            metadata["mode"] = "pipeline";
            pickle_into(c, main_path, pipeline);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // interrupts are not pickling failures
            whole = false;
        }

        if (!whole) {
            // Store the best pipelines apart, their Keras networks in files of
            // their own, and the search result without them.
            metadata["mode"] = "path";
            py::object save = c.global("sklearn_pipeline_save");
            py::object best = pipeline.attr("best_estimator");
            if (!best.is_none())
                metadata["best_estimator"] = save(best, py::arg("save_dir") = tmp, py::arg("artifact_id") = "best_est");
            py::object bests = pipeline.attr("best_estimators");
            if (!bests.is_none()) {
                py::list records;
                metadata["best_estimators"] = records;
                int i = 0;
                for (py::handle entry : bests)
                    records.append(save(entry, py::arg("save_dir") = tmp, py::arg("artifact_id") = i++));
            }
            py::object kept_list = pipeline.attr("best_estimators");
            py::object kept_best = pipeline.attr("best_estimator");
            pipeline.attr("best_estimators") = py::none();
            pipeline.attr("best_estimator") = py::none();
            auto put_back = [&] {
                pipeline.attr("best_estimators") = kept_list;
                pipeline.attr("best_estimator") = kept_best;
            };
            try {
                pickle_into(c, main_path, pipeline);
            } catch (...) {
                put_back();
                throw;
            }
            put_back();
        }

        // The archive is written beside its destination and moved into place
        // only when complete: a failure neither leaves a half-written archive
        // nor destroys one already saved there.
        py::object save_path = c["save_path"];
        py::object os = c.global("os");
        py::str partial = py::str("{}.{}.partial").format(os.attr("fspath")(save_path),
                                                          py::module_::import("uuid").attr("uuid4")().attr("hex"));
        py::object archive = c.global("zipfile").attr("ZipFile")(partial, "x");
        try {
            if (metadata.contains("best_estimator")) archive_record(c, archive, metadata["best_estimator"]);
            if (metadata.contains("best_estimators"))
                for (py::handle record : metadata["best_estimators"]) archive_record(c, archive, record);
            py::object deflated = c.global("zipfile").attr("ZIP_DEFLATED");
            py::str metadata_path = joined(c, tmp, py::str(kMetadataMember));
            pickle_into(c, metadata_path, metadata);
            archive.attr("write")(metadata_path, py::arg("arcname") = kMetadataMember, py::arg("compress_type") = deflated);
            archive.attr("write")(main_path, py::arg("arcname") = kSearchResultMember, py::arg("compress_type") = deflated);
            archive.attr("close")();
            os.attr("replace")(partial, save_path);
        } catch (...) {
            try {
                archive.attr("close")();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
            }
            try {
                os.attr("remove")(partial);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
            }
            throw;
        }
        return py::none();
    });
}

// ----------------------------------------------------------------- loading --

// The path of a member named in the archive metadata. Names are bare file
// names; an absolute name or one that climbs out with ".." is refused, so
// nothing outside the extraction directory is ever read.
py::str member_path(const vl::Call& c, py::handle unzip_path, py::handle name) {
    py::object path = c.global("Path")(name);
    bool climbs = py::cast<py::tuple>(path.attr("parts")).contains(py::str(".."));
    if (path.attr("is_absolute")().cast<bool>() || climbs)
        vl::raise(PyExc_ValueError, "Refusing to read archive member " + std::string(py::repr(name)) +
                                        ": member names must be file names inside the archive");
    return joined(c, unzip_path, name);
}

// Puts the networks of the model files named in `model_pathlist` back into
// the steps of the pipeline, bare (a step saved as a wrapper comes back as
// the network it held).
void restore_networks(const vl::Call& c, py::handle pipeline, py::handle unzip_path, py::handle model_pathlist) {
    size_t i = 0;
    for (py::handle entry : model_pathlist) {
        size_t index = i++;
        if (py::reinterpret_borrow<py::object>(entry).equal(py::int_(0))) continue;
        int has_keras = PySequence_Contains(entry.ptr(), py::str("keras").ptr());
        if (has_keras < 0) throw py::error_already_set();
        if (!has_keras) continue;
        py::object network = c.global("load_model")(member_path(c, unzip_path, entry));
        py::object steps = pipeline.attr("steps");
        if (index >= py::len(steps))
            vl::raise(PyExc_ValueError, "Broken pipeline archive metadata: model file " + std::string(py::repr(entry)) +
                                            " is listed for step " + std::to_string(index) + " of a pipeline of " +
                                            std::to_string(py::len(steps)) + " steps");
        py::object name = steps[py::int_(index)][py::int_(0)];
        steps[py::int_(index)] = py::make_tuple(name, network);
    }
}

// The pipeline that a pipeline save record names, its networks put back.
py::object load_saved_pipeline(const vl::Call& c, py::handle unzip_path, py::handle record) {
    py::object pickle_name = record[py::str("pipeline_save_path")];
    py::object model_pathlist = record[py::str("model_pathlist")];
    py::object pipeline = unpickle(c, member_path(c, unzip_path, pickle_name));
    restore_networks(c, pipeline, unzip_path, model_pathlist);
    return pipeline;
}

[[noreturn]] void broken_metadata(const std::string& what) {
    vl::raise(PyExc_ValueError, "Broken pipeline archive metadata: " + what);
}

// Checks one pipeline save record of the metadata: a dict naming the pickle
// of the pipeline and, per step, 0 or the model file of its network.
void check_record(py::handle record, const std::string& where) {
    if (!py::isinstance<py::dict>(record)) broken_metadata(where + " is not a dict");
    py::dict r = py::reinterpret_borrow<py::dict>(record);
    if (!r.contains("pipeline_save_path") || !py::isinstance<py::str>(r["pipeline_save_path"]))
        broken_metadata(where + " names no pipeline file ('pipeline_save_path')");
    if (!r.contains("model_pathlist") ||
        !(py::isinstance<py::list>(r["model_pathlist"]) || py::isinstance<py::tuple>(r["model_pathlist"])))
        broken_metadata(where + " has no list of model files ('model_pathlist')");
    for (py::handle entry : r["model_pathlist"]) {
        bool zero = PyLong_CheckExact(entry.ptr()) && py::reinterpret_borrow<py::object>(entry).equal(py::int_(0));
        if (!zero && !py::isinstance<py::str>(entry))
            broken_metadata(where + " holds a model entry that is neither 0 nor a file name: " +
                            std::string(py::repr(entry)));
    }
}

void check_metadata(py::handle metadata) {
    if (!py::isinstance<py::dict>(metadata)) broken_metadata("it is not a dict");
    py::dict m = py::reinterpret_borrow<py::dict>(metadata);
    if (!m.contains("mode") || !py::isinstance<py::str>(m["mode"]) ||
        !(py::object(m["mode"]).equal(py::str("pipeline")) || py::object(m["mode"]).equal(py::str("path"))))
        broken_metadata("'mode' must be \"pipeline\" or \"path\"");
    if (!py::object(m["mode"]).equal(py::str("path"))) return;
    if (m.contains("best_estimator")) check_record(m["best_estimator"], "'best_estimator'");
    if (m.contains("best_estimators")) {
        py::object records = m["best_estimators"];
        if (!py::isinstance<py::list>(records) && !py::isinstance<py::tuple>(records))
            broken_metadata("'best_estimators' is not a list");
        size_t i = 0;
        for (py::handle record : records) check_record(record, "'best_estimators'[" + std::to_string(i++) + "]");
    }
}

py::object load_pipeline(vl::Call& c) {
    py::object load_path = c["load_path"];
    return in_temporary_folder(c, [&](py::object unzip_path) -> py::object {
        py::object archive = c.global("zipfile").attr("ZipFile")(load_path, "r");
        py::list names;
        try {
            names = archive.attr("namelist")();
            // zipfile drops absolute and ".." parts of member names on extraction.
            archive.attr("extractall")(unzip_path);
        } catch (...) {
            try {
                archive.attr("close")();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
            }
            throw;
        }
        archive.attr("close")();
        for (const char* member : {kMetadataMember, kSearchResultMember})
            if (!names.contains(py::str(member)))
                vl::raise(PyExc_ValueError, std::string("Not a pipeline archive: it holds no ") + member);

        py::object metadata;
        try {
            metadata = unpickle(c, joined(c, unzip_path, py::str(kMetadataMember)));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            broken_metadata(std::string(kMetadataMember) + " cannot be read: " + std::string(py::str(e.value())));
        }
        check_metadata(metadata);
        // Every member the metadata names must be in the archive.
        auto require_member = [&](py::handle name) {
            member_path(c, unzip_path, name);  // refuses names that point outside
            if (!names.contains(name))
                broken_metadata("it names " + std::string(py::repr(name)) + ", which the archive does not hold");
        };
        auto require_record = [&](py::handle record) {
            require_member(record[py::str("pipeline_save_path")]);
            for (py::handle entry : record[py::str("model_pathlist")])
                if (py::isinstance<py::str>(entry)) require_member(entry);
        };
        bool by_path = py::object(metadata[py::str("mode")]).equal(py::str("path"));
        if (by_path) {
            if (metadata.contains("best_estimator")) require_record(metadata[py::str("best_estimator")]);
            if (metadata.contains("best_estimators"))
                for (py::handle record : metadata[py::str("best_estimators")]) require_record(record);
        }

        py::object result = unpickle(c, joined(c, unzip_path, py::str(kSearchResultMember)));
        if (by_path) {
            if (metadata.contains("best_estimator")) {
                result.attr("best_estimator") = load_saved_pipeline(c, unzip_path, metadata[py::str("best_estimator")]);
            }
            if (metadata.contains("best_estimators")) {
                result.attr("best_estimators") = py::list();
                for (py::handle record : metadata[py::str("best_estimators")])
                    result.attr("best_estimators").attr("append")(load_saved_pipeline(c, unzip_path, record));
            }
        }
        return result;
    });
}

py::object load_pipeline_from_cos(vl::Call& c) {
    return in_temporary_folder(c, [&](py::object download_path) -> py::object {
        py::str cos_download_path = joined(c, download_path, py::str(kDownloadName));
        py::object response =
            c["cos_client"].attr("get_object")(py::arg("Bucket") = c["bucket_name"], py::arg("Key") = c["filename"]);
        py::object data = response.attr("get")("Body").attr("read")();
        with_file(cos_download_path, "wb", [&](py::object& f) { f.attr("write")(data); });
        return c.global("load_pipeline")(cos_download_path);
    });
}

}  // namespace

VL_MODULE(persistence, m) {
    vl::imports(m, {
        "import os, pickle, shutil, tempfile, zipfile",
        "from sklearn.pipeline import Pipeline",
        "from tensorflow.keras.models import load_model",
        "from pathlib import Path",
        "from velmar_ts_libs.deps.zorvik.utils.clone_helpers import deeper_copy",
    });

    vl::function(m, "sklearn_pipeline_save", "sk_pipeline, save_dir=None, artifact_name=None, artifact_id=0",
                 sklearn_pipeline_save,
                 "Pickles or stores a scikit-learn pipeline on the local disk and returns the storage metadata.\n\n"
                 "The network of every Keras step goes into a Keras model file of its own; the pipeline is\n"
                 "pickled with those steps emptied. Returns {'pipeline_save_path': ..., 'model_pathlist': [...]}.");
    vl::function(m, "save_pipeline", "pipeline, save_path", save_pipeline,
                 "Saves the pipeline to the local disk at the specified path.\n\n"
                 "`pipeline` is a fitted ZorvikPipeline; the archive is one zip file.");
    vl::function(m, "load_pipeline", "load_path", load_pipeline,
                 "Loads a pipeline archive written by save_pipeline from the local disk.\n\n"
                 "Loading unpickles the archive's contents, which can run arbitrary code: load only\n"
                 "archives from a trusted source.");
    vl::function(m, "load_pipeline_from_cos", "cos_client, bucket_name, filename", load_pipeline_from_cos,
                 "Fetches a pipeline archive from an object-storage bucket and loads it.\n\n"
                 "`cos_client` is an S3-style client; get_object(Bucket=bucket_name, Key=filename) is called\n"
                 "once. Loading unpickles the archive's contents, which can run arbitrary code: load only\n"
                 "archives from a trusted source and a bucket whose writers you trust.");
}
