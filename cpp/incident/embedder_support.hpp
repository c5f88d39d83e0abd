// Helpers shared by the run-time alert embedders: feeding the model in
// batches bounded by a byte budget, the code checks those batches need to
// fail exactly as one whole feed would, and the row-wise softmax.
#pragma once

#include "core/pyclass.hpp"
#include "incident/one_hot_feed.hpp"
#include "incident/pipeline_support.hpp"
#include "kernels/softmax.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace incident {
namespace py = pybind11;

// Default byte budget of one float64 one-hot feed batch.
constexpr int64_t kFeedBatchBytes = int64_t(32) << 20;

// The sum of the cardinalities of an input description, or -1 when the
// description is not one the feed builder accepts (it then raises its own
// error on the first batch).
inline int64_t total_width(py::handle descr) {
    try {
        int64_t total = 0;
        for (py::handle entry : descr) {
            auto kc = unpack2(entry);
            if (!compare(kc.first, py::str("discrete"), Py_EQ)) return -1;
            total += cardinality_of(kc.second);
        }
        return total;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        return -1;
    }
}

// How many samples of `bytes_per_sample` fit the embedder's `feed_batch_bytes`
// (at least one); a huge number when the size is unknown.
inline int64_t samples_per_batch(py::handle self, int64_t bytes_per_sample) {
    if (bytes_per_sample <= 0) return INT64_MAX;
    PyObject* b = PyNumber_Index(py::getattr(self, "feed_batch_bytes").ptr());
    if (!b) throw py::error_already_set();
    const int64_t budget = py::reinterpret_steal<py::int_>(b).cast<int64_t>();
    if (budget < 1) vl::raise(PyExc_ValueError, "feed_batch_bytes must be a positive number of bytes");
    return std::max<int64_t>(1, budget / bytes_per_sample);
}

// Checks codes (samples x steps x segments, or samples x segments) against
// the description in the order the one-hot feed builder checks them, and
// raises its errors with the smallest and largest code over all samples, so
// that a feed made batch by batch fails as the whole feed would. `codes` is
// non-empty.
inline void check_codes_like_feed(py::handle descr, const py::array& codes) {
    py::module_ np = py::module_::import("numpy");
    const bool three_d = codes.ndim() == 3;
    py::object as32 = py::reinterpret_borrow<py::object>(codes).attr("astype")(np.attr("int32"), py::arg("copy") = false);
    py::array lo = np.attr("ascontiguousarray")(as32.attr("min")(py::arg("axis") = 0), py::arg("dtype") = np.attr("int64"));
    py::array hi = np.attr("ascontiguousarray")(as32.attr("max")(py::arg("axis") = 0), py::arg("dtype") = np.attr("int64"));
    const int64_t segs = codes.shape(codes.ndim() - 1);
    const int64_t steps = three_d ? codes.shape(1) : 1;
    const auto* lo_p = static_cast<const int64_t*>(lo.data());
    const auto* hi_p = static_cast<const int64_t*>(hi.data());
    int64_t seg = 0;
    for (py::handle entry : descr) {
        if (seg >= segs) return;  // the builder raises its own error
        auto kc = unpack2(entry);
        if (!compare(kc.first, py::str("discrete"), Py_EQ)) return;
        const int64_t card = cardinality_of(kc.second);
        for (int64_t t = 0; t < steps; ++t) {
            const int64_t a = lo_p[t * segs + seg], b = hi_p[t * segs + seg];
            if (a < 0 || b >= card) {
                if (three_d)
                    vl::raise(PyExc_RuntimeError,
                              percent("ERROR: interpreting input data segment %d as discrete symbol seq.(range=[%d,%d] "
                                      "but vocab is [0,%d])",
                                      py::make_tuple(seg, a, b, card - 1)));
                vl::raise(PyExc_RuntimeError,
                          percent("ERROR: interpreting input data segment (dims %d:%d) as discrete symbol "
                                  "seq.(range=%d:%d, but vocab is [0,%d])",
                                  py::make_tuple(seg, seg + 1, a, b, card - 1)));
            }
        }
        ++seg;
    }
}

// Softmax over the last axis of `values`, in place when it is a writable
// contiguous float array; returns the array that holds the result.
inline py::array softmax_last_axis(py::object values) {
    py::module_ np = py::module_::import("numpy");
    py::array a = np.attr("asarray")(values);
    const char kind = a.dtype().kind();
    const bool f32 = kind == 'f' && a.itemsize() == 4;
    if (!(kind == 'f' && (a.itemsize() == 8 || f32)) || !(a.flags() & py::array::c_style) || !a.writeable())
        a = np.attr("array")(a, py::arg("dtype") = f32 ? np.attr("float32") : np.attr("float64"));
    if (a.ndim() == 0) vl::raise(PyExc_ValueError, "softmax needs at least one axis");
    const int64_t width = a.shape(a.ndim() - 1);
    const int64_t rows = width ? a.size() / width : 0;
    {
        py::gil_scoped_release unlocked;
        if (f32)
            vk::softmax_rows(static_cast<float*>(a.mutable_data()), rows, width);
        else
            vk::softmax_rows(static_cast<double*>(a.mutable_data()), rows, width);
    }
    return a;
}

// Feed list rows [lo, hi) of every array (views).
inline py::list feed_slice(py::handle feed, int64_t lo, int64_t hi) {
    py::list out;
    py::object s = vl::slice(py::int_(lo), py::int_(hi));
    for (py::handle a : feed) out.append(py::reinterpret_borrow<py::object>(a)[s]);
    return out;
}

// Samples of a feed list and the bytes one sample of all its arrays takes.
inline std::pair<int64_t, int64_t> feed_extent(py::handle feed) {
    int64_t n = -1, bytes = 0;
    py::module_ np = py::module_::import("numpy");
    for (py::handle a : feed) {
        py::array arr = np.attr("asarray")(a);
        if (arr.ndim() == 0) return {-1, 0};
        if (n < 0) n = arr.shape(0);
        else if (arr.shape(0) != n) return {-1, 0};
        bytes += n ? static_cast<int64_t>(arr.nbytes()) / n : 0;
    }
    return {n, bytes};
}

// Runs `one` on the feed list in batches within the embedder's byte budget
// and stacks the results along axis 0.
template <class F>
py::object batched(py::handle self, py::handle feed, F one) {
    auto [n, bytes] = feed_extent(feed);
    const int64_t rows = samples_per_batch(self, bytes);
    if (n <= rows) return one(feed);
    py::module_ np = py::module_::import("numpy");
    py::object out;
    for (int64_t lo = 0; lo < n; lo += rows) {
        const int64_t hi = std::min(n, lo + rows);
        py::array part = np.attr("asarray")(one(feed_slice(feed, lo, hi)));
        if (!out) {
            py::list shape;
            shape.append(n);
            for (py::ssize_t d = 1; d < part.ndim(); ++d) shape.append(part.shape(d));
            out = np.attr("empty")(py::tuple(shape), py::arg("dtype") = part.dtype());
        }
        out[vl::slice(py::int_(lo), py::int_(hi))] = part;
    }
    return out;
}

// The first value kept in the graph collection `key` of the restored model,
// computed from one feed list (module globals `tf`, `tflearn`).
inline py::object run_restored(const vl::Call& c, py::handle feed, py::handle key) {
    py::object self = c.self(), model = self.attr("DNNmodel");
    return with(self.attr("graph").attr("as_default")(), [&](py::object) -> py::object {
        py::object v1 = c.global("tf").attr("compat").attr("v1");
        // A checkpoint keeps tflearn's training-mode flag as it was when saved
        // (on, after training): switched off, as tflearn's own predict does, so
        // that dropout layers pass their input through unchanged.
        c.global("tflearn").attr("is_training")(false, py::arg("session") = model.attr("session"));
        py::object fd = c.global("tflearn").attr("utils").attr("feed_dict_builder")(feed, py::none(), model.attr("inputs"),
                                                                                     py::none());
        py::object fetched = model.attr("session").attr("run")(v1.attr("get_collection")(key), fd);
        return fetched[py::int_(0)];
    });
}

// The embeddings of the samples of `codes`, `rows` samples per feed: the
// embedder's _get_feed and _get_embeddings on each batch, the results stacked.
inline py::object embed_codes(py::handle self, const py::array& codes, int64_t rows) {
    const int64_t n = codes.ndim() ? codes.shape(0) : 0;
    if (n <= rows) return self.attr("_get_embeddings")(self.attr("_get_feed")(codes));
    check_codes_like_feed(self.attr("X_descr"), codes);
    py::module_ np = py::module_::import("numpy");
    py::object E;
    for (int64_t lo = 0; lo < n; lo += rows) {
        const int64_t hi = std::min(n, lo + rows);
        py::array part = np.attr("asarray")(
            self.attr("_get_embeddings")(self.attr("_get_feed")(codes[vl::slice(py::int_(lo), py::int_(hi))])));
        if (!E) E = np.attr("empty")(py::make_tuple(n, part.shape(1)), py::arg("dtype") = part.dtype());
        E[vl::slice(py::int_(lo), py::int_(hi))] = part;
    }
    return E;
}

}  // namespace incident
