// VectorRetrieval's database cache file: a pickle of the database
// attributes, written by _dump_emb_db and read by _load_emb_db_fom_cache_file.
#include "core/cli.hpp"
#include "core/file_output.hpp"
#include "incident/vector_retrieval_core.hpp"

namespace py = pybind11;

namespace retrieval {

namespace {

const char* const kCacheKeys[] = {"emb_db", "pca", "db_alertid_array", "db_time_array",
                                  "alerts_for_db", "info_db", "timeids_db", "pca_dim"};

}  // namespace

// The cache is written to a new file beside the target and moved over it
// once complete, so a failed write keeps the old cache (a replaced cache
// keeps its mode, a new one gets the umask's).
py::object dump_emb_db(Call& c) {
    py::object self = c.self();
    py::object outfn = c["outfn"];
    py::dict data;
    for (const char* k : kCacheKeys) data[k] = self.attr(k);
    vl::replace_file(outfn, "wb", [&](py::object f) { c.global("pickle").attr("dump")(data, f); });
    if (verbose_of(self))
        say(percent("INFO: Saved database file in %s. This file can be used with next instantiation",
                    py::make_tuple(outfn)));
    return py::none();
}

py::object load_emb_db(Call& c) {
    py::object self = c.self();
    py::object cachefn = c["cachefn"];
    py::object f = py::module_::import("builtins").attr("open")(cachefn, "rb");
    try {
        // Marked with the path when the file is not a pickle, so a command line names it.
        py::object d = vl::cli::decoding(cachefn, vl::cli::Format::PICKLE,
                                         [&] { return c.global("pickle").attr("load")(f); });
        if (!py::isinstance<py::dict>(d))
            vl::raise(PyExc_TypeError, percent("ERROR: the database cache %s holds a %s, not the dictionary of an "
                                               "embedding database",
                                               py::make_tuple(cachefn, py::type::of(d).attr("__name__"))));
        auto has = [&](const char* k) {
            int r = PySequence_Contains(d.ptr(), py::str(k).ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        };
        for (const char* key : {"emb_db", "db_alertid_array", "db_time_array"})
            if (!has(key))
                vl::raise(PyExc_ValueError, percent("ERROR: the database cache %s has no entry %r",
                                                    py::make_tuple(cachefn, py::str(key))));
        self.attr("emb_db") = d["emb_db"];
        self.attr("db_alertid_array") = d["db_alertid_array"];
        self.attr("db_time_array") = d["db_time_array"];
        if (has("pca")) {
            self.attr("pca") = d["pca"];
            self.attr("pca_dim") = d["pca_dim"];
        }
        if (has("alerts_for_db")) self.attr("alerts_for_db") = d["alerts_for_db"];
        if (has("info_db")) self.attr("info_db") = d["info_db"];
        if (has("timeids_db")) self.attr("timeids_db") = d["timeids_db"];
        if (verbose_of(self)) say(percent("INFO: Loaded database cache from %s", py::make_tuple(cachefn)));
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return py::none();
}
}  // namespace retrieval
