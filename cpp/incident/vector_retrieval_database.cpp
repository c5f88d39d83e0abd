// VectorRetrieval's embedding database: one partition per staggered filter,
// each encoded by the instance's encoding function; the optional PCA
// projection of the whole database; the three encoding functions.
#include "incident/vector_retrieval_core.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace retrieval {

namespace {

// Python compares bound methods as equal when they wrap the same function on the same instance, so
// this is true only while the instance's encoding function is its own per-alert embedder.
bool is_static_mode(py::handle self) {
    return compare(self.attr("_encoding_func"), self.attr("_get_static_embeddings"), Py_EQ);
}

}  // namespace

py::object partition_alerts(Call& c, py::handle alerts, const py::dict& filter, py::handle verbose) {
    const bool say_it = vl::truthy(verbose);
    // Only the first key of the filter is read; the filters built by filter_stack_embed_alerts
    // each hold exactly one entry, and an empty dict would raise IndexError here.
    py::object field = py::list(filter.attr("keys")())[0];
    if (compare(field, py::str("__ALL__"), Py_EQ)) {
        if (say_it) say("INFO: --> processing all alerts");
        // The "__ALL__" partition is the caller's alerts object itself, not a copy, so the result
        // and the database share it.
        return py::reinterpret_borrow<py::object>(alerts);
    }
    if (say_it) say(percent("INFO: --> processing alerts with constraint %s", py::make_tuple(py::repr(filter))));
    return c.global("filter_alerts")(alerts, filter, "verbose"_a = verbose);
}

py::object filter_stack_embed_alerts(Call& c) {
    py::object self = c.self();
    const bool verbose = verbose_of(self);
    py::object np = c.global("np");
    py::object staggered = c["staggered_filters"];
    py::object alerts = c["alerts"];
    py::dict result;
    py::dict emb_db, times_db, ids_db;
    // Fresh dicts replace any earlier database on the instance before filling, and the handles
    // kept here fill them in place.
    self.attr("emb_db") = emb_db;
    self.attr("db_time_array") = times_db;
    self.attr("db_alertid_array") = ids_db;

    std::vector<py::dict> filters;
    // Without staggered filters there is one filter, {"__ALL__": None}; a string such as
    // "host:x,sev:3" gives two one-entry filters, host→x and sev→3.
    if (staggered.is_none()) {
        py::dict all;
        all["__ALL__"] = py::none();
        filters.push_back(all);
    } else {
        for (auto& fv : constraint_entries(staggered)) {
            py::dict f;
            f[fv.first] = fv.second;
            filters.push_back(f);
        }
    }
    if (verbose) {
        say(percent("INFO: User-supplied staggered filters: %s", py::make_tuple(py::str(staggered))));
        say("INFO: Now filtering alerts...");
    }
    const bool static_mode = is_static_mode(self);
    for (py::dict& f : filters) {
        // The filter's repr is the one key shared by the result, emb_db, db_time_array and
        // db_alertid_array. A field repeated with the same value yields the same key, and the
        // later partition overwrites the earlier.
        py::object key = py::repr(f);
        py::object part = partition_alerts(c, alerts, f, self.attr("verbose"));
        // A partition of 4 alerts is skipped and appears in none of the four dicts.
        if (static_cast<long>(py::len(part)) < kSmallestPartition) {
            if (verbose) say("WARN: -- --> Partition size too small SKIPPING...");
            continue;
        }
        result[key] = part;
        if (verbose)
            say(percent("INFO: -- --> Generating embeddings for this partition (size = %d)", py::make_tuple(py::len(part))));
        // The instance's encoding function, as the object holds it.
        auto enc = unpack3(self.attr("_encoding_func")(part));
        py::object vectors = enc[0], info = enc[1], times = enc[2];
        py::object tarr = np.attr("asarray")(times);
        // In static mode the encoder's times are positions within the partition. Each is mapped to
        // that alert's epoch_time, and then the times, vectors and info are reordered by one
        // stable argsort so that rows stay aligned. Equal times keep the encoder's order. For
        // example, epochs [30, 10, 20] give order [1, 2, 0].
        if (static_mode) {
            // The per-alert embedder gives positions in the partition: the database
            // keeps the alerts' own times, rows in ascending time order.
            py::object pos = tarr.attr("astype")(py::int_().get_type());
            py::list epochs;
            py::object tf = self.attr("timefield");
            for (py::handle p : pos) epochs.append(part[p][tf]["epoch_time"]);
            tarr = np.attr("array")(epochs);
            py::object order = np.attr("argsort")(tarr, "kind"_a = "stable");
            tarr = tarr[order];
            vectors = np.attr("asarray")(vectors)[order];
            info = np.attr("asarray")(info)[order];
        } else if (py::int_(tarr.attr("ndim")).cast<int>() == 2) {
            // Time ids per window and step: each vector takes the time of its window's first step.
            tarr = tarr[py::make_tuple(vl::slice(), py::int_(0))];
        }
        emb_db[key] = vectors;
        // Times are stored as Python-int dtype. In the two-dimensional case only the first step's
        // column was kept just above.
        times_db[key] = tarr.attr("astype")(py::int_().get_type());
        ids_db[key] = info;
    }
    if (verbose) {
        int64_t total = 0;
        // Counts rows over all kept partitions.
        for (auto item : emb_db) total += py::len(item.second);
        say(percent("INFO: Processed %d partitions, %d total db vectors.", py::make_tuple(py::len(emb_db), total)));
    }
    return std::move(result);
}

namespace {

// The attribute that marks the PCA's error on a database that is not finite.
const char* const kNonFiniteDatabase = "_vl_non_finite_database";

}  // namespace

std::string non_finite_database(const py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) return {};
    // Only an error that pca_projection marked carries this attribute.
    py::object summary = vl::attr_or_null(e.value(), kNonFiniteDatabase);
    return summary ? vl::str_of(summary) : std::string();
}

namespace {

void pca_projection(py::object self, py::handle globals) {
    py::dict g = py::reinterpret_borrow<py::dict>(globals);
    py::object np = g["np"];
    py::dict emb_db = self.attr("emb_db");
    const bool verbose = verbose_of(self);
    if (py::len(emb_db) == 0) {
        // Nothing to fit on: the (empty) database stays unprojected.
        if (verbose) say("WARN: The embedding database is empty; no PCA projection is set up.");
        return;
    }
    py::object first = py::list(emb_db.attr("values")())[0];
    // The width comes from the last axis of the first partition; vstack below needs every
    // partition to share it.
    py::object width = first.attr("shape")[py::int_(-1)];
    py::object pca_dim = self.attr("pca_dim");
    if (verbose)
        say(percent("INFO: setting up PCA projection %d --> %d",
                    py::make_tuple(py::int_(width), py::int_(pca_dim))));
    // PyIndex_Check admits integer-like objects such as numpy integers, and bool is excluded
    // explicitly because it passes that check.
    if (!PyIndex_Check(pca_dim.ptr()) || py::isinstance<py::bool_>(pca_dim))
        vl::raise(PyExc_TypeError, percent("ERROR: pca_dim must be an integer (or None for no projection), got %r",
                                           py::make_tuple(pca_dim)));
    // pca_dim must lie in 1..width-1; for a width of 64, values 1 to 63 pass.
    if (!compare(pca_dim, py::int_(0), Py_GT) || !compare(pca_dim, width, Py_LT))
        refuse_setting(percent("ERROR: pca_dim must lie between 1 and %d, below the embedding width %d; got %d",
                               py::make_tuple(py::int_(width) - py::int_(1), width, pca_dim)));
    py::object stacked = np.attr("vstack")(py::list(emb_db.attr("values")()));
    py::object rows = stacked.attr("shape")[py::int_(0)];
    // PCA fits at most as many components as there are vectors.
    py::object n_comp = compare(rows, width, Py_LT) ? rows : width;
    if (compare(pca_dim, n_comp, Py_GT))
        refuse_setting(percent("ERROR: a PCA projection to %d dimensions needs at least %d database vectors; the "
                               "database holds %d.",
                               py::make_tuple(pca_dim, pca_dim, rows)));
    py::object pca = g["PCA"]("n_components"_a = n_comp);
    try {
        pca.attr("fit")(stacked);
    } catch (py::error_already_set& e) {
        // The error is marked only when some partition really holds non-finite values, and it is
        // re-raised unchanged either way.
        if (e.matches(PyExc_ValueError)) {
            auto bad = incident::non_finite_partitions(emb_db);
            if (!bad.empty()) e.value().attr(kNonFiniteDatabase) = incident::non_finite_summary(bad);
        }
        throw;
    }
    self.attr("pca") = pca;
    // The transform yields n_comp columns, and the cut keeps the first pca_dim along the last
    // axis; project applies the same cut to queries, so both end up the same width.
    py::object cut = py::make_tuple(py::ellipsis(), vl::slice(py::none(), pca_dim));
    // Keys are copied to a list before each partition's matrix is replaced with its projection.
    for (py::handle key : py::list(emb_db.attr("keys")())) emb_db[key] = pca.attr("transform")(emb_db[key])[cut];
}

}  // namespace

py::object init_database(Call& c) {
    py::object self = c.self();
    const bool verbose = verbose_of(self);
    if (verbose) say("INFO: Initializing embedding database");
    // Resetting pca first makes the encoding functions called while the database is built return
    // unprojected vectors. The whole database is then projected once, at the end.
    self.attr("pca") = py::none();
    // The records are checked before any filtering, so a malformed first alert fails before any
    // encoding runs.
    first_alert_checks(self.attr("alerts_for_db"), self.attr("timefield"), "the database alerts");
    py::object staggered = c["staggered_filters"];
    if (!staggered.is_none()) {
        check(py::isinstance<py::str>(staggered));
        if (verbose) say("INFO: Staggered filters processing (for embedding db)...");
        // hook: subclasses may override
        self.attr("alerts_for_db") = self.attr("_filter_stack_embed_alerts")(staggered, self.attr("alerts_for_db"));
    } else {
        if (verbose) say("INFO: Generating embedding database");
        // hook: subclasses may override
        self.attr("alerts_for_db") = self.attr("_filter_stack_embed_alerts")(py::none(), self.attr("alerts_for_db"));
    }
    // Projection runs only after every partition is encoded, because the PCA is fitted on all of
    // them stacked.
    if (!self.attr("pca_dim").is_none()) pca_projection(self, c.globals());
    if (verbose) say("INFO: Database ready.");
    return py::none();
}

namespace {

// vectors projected by the database's PCA (when one is set).
py::object project(py::object self, py::object vectors) {
    py::object pca = self.attr("pca");
    // Without a PCA the vectors are returned unchanged, in the embedder's width.
    if (pca.is_none()) return vectors;
    return pca.attr("transform")(vectors)[py::make_tuple(py::ellipsis(), vl::slice(py::none(), self.attr("pca_dim")))];
}

// The one-hot and per-alert encodings are returned as the embedder gives
// them; with a PCA set (a database projected in this mode) the vectors are
// projected like the database's.
py::object encoded_as_db(py::object self, py::object result) {
    // With no PCA the embedder's own result object is returned as is, without being unpacked.
    if (self.attr("pca").is_none()) return result;
    auto r = unpack3(result);
    return py::make_tuple(project(self, r[0]), r[1], r[2]);
}

}  // namespace

py::object get_embeddings(Call& c) {
    py::object self = c.self();
    // Unlike the other two encoders, this one always rebuilds the tuple, passing the vectors
    // through project.
    auto r = unpack3(self.attr("embsrv").attr("get_embeddings")(c["query_alerts"]));
    return py::make_tuple(project(self, r[0]), r[1], r[2]);
}

py::object get_oh_encodings(Call& c) {
    py::object self = c.self();
    return encoded_as_db(self, self.attr("embsrv").attr("get_oh_encodings")(c["query_alerts"]));
}

py::object get_static_embeddings(Call& c) {
    py::object self = c.self();
    // The per-alert embedder is the separate static_embsrv, and its times are the positions that
    // filter_stack_embed_alerts maps back to epochs.
    return encoded_as_db(self, self.attr("static_embsrv").attr("get_embeddings")(c["query_alerts"]));
}

}  // namespace retrieval
