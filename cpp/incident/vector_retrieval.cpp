// Alert-embedding search and rank, the module vector_retrieval: its imports,
// constants, the class VectorRetrieval (a partitioned embedding database of
// alert windows, an optional PCA projection, a pickle cache, the query alert
// pool, window location, MMD ranking of database windows and the drop-each
// search) and its module functions. The parts of the class are listed in
// vector_retrieval_core.hpp; `main`, the command line that writes the
// database cache, is in vector_retrieval_cli.cpp.
//
// Importing the module appends "../" to sys.path, makes the process ignore
// all warnings, and needs the package `mmd` (RuntimeError with installation
// steps when it cannot be imported).
#include "incident/retrieval_scan.hpp"
#include "incident/vector_retrieval_core.hpp"

namespace py = pybind11;
using namespace retrieval;

namespace {

// Raised as the text of a RuntimeError when the mmd package cannot be imported; the original
// import error is attached as its context.
const char* const kInstallMessage =
    "MMD Support code needs to be installed. Follow these steps:\n"
    "* Clone the mmd package's public source repository (git clone <repository of the mmd package>)\n"
    "* Install its build prerequisite: pip install cython\n"
    "* edit 'setup.py' to remove all '-fopenmpi' occurrences if your machine has no fopenmpi ability\n"
    "* Install MMD via 'python setup.py install'\n";

}  // namespace

VL_MODULE(vector_retrieval, m) {
    m.attr("__doc__") =
        "\nThis class implements the Incident-Alert search pipeline following the Potential Outcome framework.\n";
    // The search path and the warning filter are set before the other imports.
    vl::imports(m, {"import sys", "import warnings"});
    // A relative entry, which Python resolves against the current working directory at each
    // import, not against this module's folder.
    m.attr("sys").attr("path").attr("append")("../");
    // The filter is process-wide: after this import, warnings from any module are ignored, not
    // only those raised here.
    m.attr("warnings").attr("filterwarnings")("ignore");
    // These imports bind SpanCodecService, FixedCodecService, filter_alerts and inspect as module
    // globals.
    vl::imports(m, {
        "from .span_codec_service import SpanCodecService",
        "from .fixed_codec_service import FixedCodecService",
        "from .vexmor_features_cli_runner import filter_alerts",
        "import inspect",
    });
    try {
        m.attr("mmd") = py::module_::import("mmd");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        // The original exception is held before the error indicator is restored and cleared,
        // because the new RuntimeError needs it as its context.
        py::object cause = e.value();
        e.restore();
        PyErr_Clear();
        // If building the RuntimeError itself fails, that failure is what propagates.
        PyObject* err = PyObject_CallFunction(PyExc_RuntimeError, "s", kInstallMessage);
        if (!err) throw py::error_already_set();
        // PyException_SetContext steals the reference, hence release(); the traceback then shows
        // the import failure as the exception being handled.
        PyException_SetContext(err, cause.release().ptr());
        // PyErr_SetObject takes its own reference, so the local one is dropped before throwing;
        // error_already_set then fetches the RuntimeError.
        PyErr_SetObject(PyExc_RuntimeError, err);
        Py_DECREF(err);
        throw py::error_already_set();
    }
    vl::imports(m, {
        "import numpy as np",
        "from copy import deepcopy",
        "from sklearn.decomposition import PCA",
        "import pickle, json, os, uuid, argparse",
        "from joblib import Parallel, delayed",
    });
    m.attr("EXP_ONE_HOT_ENCODINGS") = 1;
    m.attr("EXP_STATIC_EMBEDDINGS") = 2;

    // Python names differ from the C++ functions in places, e.g. _get_embeddings is bound to
    // get_embeddings and _load_emb_db_fom_cache_file to load_emb_db.
    vl::Class(m, "VectorRetrieval", vl::bases({"builtins:object"}))
        .method("__init__",
                "embedding_mdl_config, alertfn, verbose=True, mmd_alphas=[0.1, 0.5], query_constraints=None, "
                "win_len_tol=0.3, staggered_filters=None, emb_database_output_cache_file=None, "
                "emb_database_input_cache_file=None, timefield='updateTime', pca_dim=None, encoder_version='v2', "
                "mmd_lib_version='v2', experimental_operating_mode=None, experimental_static_emb_config=None",
                init)
        .static_method("_filter_argdict", "dict_to_filter, func_with_kwargs", filter_argdict,
                       "The entries of dict_to_filter named by positional-or-keyword parameters of\n"
                       "func_with_kwargs, in the signature's order.")
        .method("_init_database", "staggered_filters", init_database)
        .method("_setup_query_constraints", "query_constraints", setup_query_constraints,
                "Rebuilds the query alert pool from all alerts, filtered by a constraint string\n"
                "(field:value,...) and sorted by time.")
        .method("_dump_emb_db", "outfn", dump_emb_db, "Writes the embedding database to a cache file.")
        .method("_load_emb_db_fom_cache_file", "cachefn", load_emb_db,
                "Loads the embedding database from a cache file (a pickle: load only files you trust).")
        .method("_filter_stack_embed_alerts", "staggered_filters, alerts", filter_stack_embed_alerts)
        .static_method("_load_alerts", "fn, verbose=False", load_alerts)
        .static_method("_mmd_v2", "x, y, alphas", mmd_v2,
                       "Summed squared RBF-kernel MMD between every set of x and every set of y.")
        .method("_find_window_from_scratch", "timearray, end_time, win_len_secs, win_len_tol=0.3",
                find_window_from_scratch,
                "Positions (first, last) of the window of timearray that ends nearest to end_time\n"
                "and starts nearest to end_time - win_len_secs, or (None, None).")
        .method("_get_embeddings", "query_alerts", get_embeddings)
        .method("_get_oh_encodings", "query_alerts", get_oh_encodings)
        .method("_get_static_embeddings", "query_alerts", get_static_embeddings)
        .method("search",
                "time_of_interest, window_len, which_alert_to_drop, topk=0, subsample_search=1, "
                "adapt_window_len=True, alert_hit_list=None",
                search,
                "Ranks the database windows by MMD to the query window ending near\n"
                "time_of_interest; returns (ranked matches, search info).")
        .method("search_drop_each",
                "time_of_interest, window_len, subsample_search=1, adapt_window_len=True, alert_hit_list=None",
                search_drop_each,
                "Ranks the database windows against the query window with each of its alerts\n"
                "left out in turn; returns the search info dict with one drop record per alert.");

    // These are module functions, not methods: _rbf_window_block handles one block of database
    // windows per call, and _mmd_window_distances gives a whole queries x windows matrix in one
    // call.
    vl::function(m, "_rbf_window_block", "Q, qoff, qself, E, first, last, gammas, path=0", retrieval::window_block,
                 "Compiled MMD distances of one block of database windows (a task of the search).");
    vl::function(m, "_mmd_window_distances", "queries, E, first, last, alphas", mmd_window_distances,
                 "Summed squared MMD [queries x windows] between each query (2-D array) and each\n"
                 "window first[w] .. last[w] (rows of E, both included), as the searches compute it.");
    // Adds main, the command line that writes the database cache, to this module.
    define_command_line(m);
}
