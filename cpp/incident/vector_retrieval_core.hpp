// VectorRetrieval's parts, one source each, compiled into the module
// vector_retrieval:
//   vector_retrieval.cpp           binding and registration (imports,
//                                  constants, the class, module functions);
//   vector_retrieval_setup.cpp     the constructor, configuration binding,
//                                  the alerts and the query pool;
//   vector_retrieval_database.cpp  the embedding database: partitions, the
//                                  encoding functions, the PCA projection;
//   vector_retrieval_cache.cpp     the database cache file;
//   vector_retrieval_core.cpp      the typed core of the searches: window
//                                  location, the MMD routine, both searches;
//   vector_retrieval_cli.cpp       the command line;
// and retrieval_scan.cpp, the database scan both searches share.
//
// Every method receives its arguments bound in a vl::Call. Outside objects
// (the embedders, filter_alerts, PCA, pickle) are called at named points:
// embedders through the instance's `embsrv` and `static_embsrv`, module
// globals through `c.global("name")`, read when called so that hosts and
// tests can replace them. A method called through the instance
// (`self.attr("name")(...)`) is a hook a subclass may override; each such
// call is marked `// hook: subclasses may override`. The encoding function is
// the instance's attribute `_encoding_func`, called as the object holds it.
#pragma once

#include "core/pyclass.hpp"
#include "incident/pipeline_support.hpp"

#include <string>
#include <utility>
#include <vector>

namespace retrieval {
namespace py = pybind11;
using namespace pybind11::literals;
// The incident helpers every part of the module uses.
using vl::Call;
using incident::binop;
using incident::check;
using incident::compare;
using incident::percent;
using incident::say;
using incident::unpack3;

// bool(self.verbose).
bool verbose_of(py::handle self);

// Entries of a constraint string as split at "," and ":": (field, value),
// both non-empty (AssertionError otherwise).
std::vector<std::pair<py::object, py::object>> constraint_entries(py::handle text);

// A staggered filter whose alerts number fewer than this gives no partition
// of the embedding database (its windows would be too few to rank).
constexpr long kSmallestPartition = 5;

// The alert records must be a list of at least two, the first holding the
// time field with its "epoch_time" (clear errors, also under python -O);
// `what` names the records in the messages.
void first_alert_checks(py::handle alerts, py::handle timefield, const char* what);

// Raises ValueError(message) for a setting its caller chose that the data
// cannot take (a time field the first alert lacks, a pca_dim the database
// cannot be projected to). The error is marked, so that the command line
// can tell it in one line (setting_refused); its type and text are those of
// any ValueError.
[[noreturn]] void refuse_setting(const std::string& message);
// True when `e` was raised by refuse_setting.
bool setting_refused(const py::error_already_set& e);

// A database whose vectors are not all finite cannot be PCA-projected: the
// PCA's own ValueError is raised unchanged (type, text, traceback), marked
// with the partitions that are not finite (incident::non_finite_summary), so
// that the command line can tell them in one line. The summary of a marked
// error; empty for any other.
std::string non_finite_database(const py::error_already_set& e);

// ------------------------------------------ set-up (vector_retrieval_setup.cpp)
py::object init(vl::Call& c);
py::object filter_argdict(vl::Call& c);
py::object load_alerts(vl::Call& c);
py::object setup_query_constraints(vl::Call& c);

// ------------------------------------ database (vector_retrieval_database.cpp)
py::object init_database(vl::Call& c);
py::object filter_stack_embed_alerts(vl::Call& c);
// The alerts of one staggered filter, `filter` = {field: value}: all of
// `alerts` for the field "__ALL__", else those the module's filter_alerts
// keeps (called with `verbose`). When `verbose` is true, says which it
// processes. A filter whose alerts number fewer than kSmallestPartition
// gives no partition.
py::object partition_alerts(vl::Call& c, py::handle alerts, const py::dict& filter, py::handle verbose);
py::object get_embeddings(vl::Call& c);
py::object get_oh_encodings(vl::Call& c);
py::object get_static_embeddings(vl::Call& c);

// ------------------------------------------ cache (vector_retrieval_cache.cpp)
py::object dump_emb_db(vl::Call& c);
py::object load_emb_db(vl::Call& c);

// ------------------------------------- searches (vector_retrieval_core.cpp)
py::object find_window_from_scratch(vl::Call& c);
py::object mmd_v2(vl::Call& c);
py::object search(vl::Call& c);
py::object search_drop_each(vl::Call& c);
// _mmd_window_distances(queries, E, first, last, alphas), a module function.
py::object mmd_window_distances(vl::Call& c);

// -------------------------------------- command line (vector_retrieval_cli.cpp)
// Registers `main`.
void define_command_line(py::module_& m);

}  // namespace retrieval
