// Incident text similarity and the dropped-alert score of the incident
// runner: token lists of incidents (memoised per description and per host-name
// list), BLEU-1 against neighbouring incidents, outage times converted once
// per column and searched by bisection.
#pragma once

#include "core/pyclass.hpp"
#include "incident/pipeline_support.hpp"
#include "kernels/incident_text.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace incident {
namespace py = pybind11;
using u32 = std::u32string;

// ------------------------------------------------------------ conversions --

// The interpreter's Unicode database, for the text kernels: the character
// properties Python's str methods and re module read.
inline const vk::UnicodeData& python_unicode() {
    static const vk::UnicodeData data = {
        [](char32_t c) -> bool { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); },
        [](char32_t c) -> bool { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); },
        [](char32_t c) -> bool { return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); },
        [](char32_t c) -> bool { return Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(c)); },
        [](char32_t c) -> char32_t { return static_cast<char32_t>(_PyUnicode_ToLowercase(static_cast<Py_UCS4>(c))); },
        [](char32_t c, char32_t out[3]) -> int {
            Py_UCS4 mapped[3];
            const int n = _PyUnicode_ToLowerFull(static_cast<Py_UCS4>(c), mapped);
            for (int i = 0; i < n; ++i) out[i] = static_cast<char32_t>(mapped[i]);
            return n;
        },
        [](char32_t c) -> bool { return _PyUnicode_IsCased(static_cast<Py_UCS4>(c)); },
        [](char32_t c) -> bool { return _PyUnicode_IsCaseIgnorable(static_cast<Py_UCS4>(c)); },
    };
    return data;
}

inline u32 to_u32(py::handle s) {
    PyObject* o = s.ptr();
    if (PyUnicode_READY(o) < 0) throw py::error_already_set();
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    u32 out(static_cast<size_t>(n), 0);
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

inline py::str from_u32(const u32& s) {
    PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

inline std::string type_name(py::handle o) { return py::str(py::type::of(o).attr("__name__")); }

// The text of a description, failing as the regular-expression tokenizer
// does for anything else.
inline u32 description_text(py::handle d) {
    if (PyUnicode_Check(d.ptr())) return to_u32(d);
    if (PyBytes_Check(d.ptr()) || PyByteArray_Check(d.ptr()))
        vl::raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
    vl::raise(PyExc_TypeError, "expected string or bytes-like object, got '" + type_name(d) + "'");
}

inline u32 hostname_text(py::handle h) {
    if (!PyUnicode_Check(h.ptr()))
        vl::raise(PyExc_TypeError, "host names must be strings, got '" + type_name(h) + "'");
    return to_u32(h);
}

// `verbose` is on only when it equals True (True or 1).
inline bool verbose_on(py::handle v) { return compare(v, py::bool_(true), Py_EQ); }

inline int64_t as_position(py::handle v) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i).cast<int64_t>();
}

// seq[i] with Python's indexing rules (negative positions, IndexError).
inline py::object item(py::handle seq, int64_t i) {
    if (PyList_CheckExact(seq.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
        Py_ssize_t k = i < 0 ? i + n : i;
        if (k < 0 || k >= n) vl::raise(PyExc_IndexError, "list index out of range");
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq.ptr(), k));
    }
    PyObject* r = PyObject_GetItem(seq.ptr(), py::int_(i).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object item(py::handle seq, py::handle index) {
    if (PyList_CheckExact(seq.ptr()) && PyLong_Check(index.ptr())) return item(seq, as_position(index));
    PyObject* r = PyObject_GetItem(seq.ptr(), index.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A column as a list of its values: `tolist()` when it has one.
inline py::list as_list(py::handle column) {
    if (PyList_CheckExact(column.ptr())) return py::reinterpret_borrow<py::list>(column);
    py::object tolist = vl::attr_or_null(column, "tolist");
    if (tolist) return py::list(tolist());
    return py::list(py::reinterpret_borrow<py::object>(column));
}

// ------------------------------------------------------------------- memo --

using Ids = std::vector<int32_t>;
using IdsPtr = std::shared_ptr<const Ids>;
using CountsPtr = std::shared_ptr<const vk::TokenCounts>;

// Token lists of the descriptions and host-name lists seen so far, keyed by
// their text, and the token counts of their combinations. Tokens are
// numbered once; the memo is emptied when it grows past a limit, only between
// calls.
class TokenMemo {
public:
    void trim() {
        if (descriptions_.size() + hostnames_.size() + words_.size() > kLimit) {
            descriptions_.clear();
            hostnames_.clear();
            combined_.clear();
            ids_.clear();
            words_.clear();
        }
    }

    IdsPtr description(py::handle d) {
        u32 text = description_text(d);
        auto it = descriptions_.find(text);
        if (it != descriptions_.end()) return it->second;
        auto ids = std::make_shared<Ids>();
        for (const u32& token : vk::description_tokens(python_unicode(), text)) ids->push_back(id(token));
        return descriptions_.emplace(std::move(text), ids).first->second;
    }

    IdsPtr hostnames(py::handle names) {
        // Key: the host names, each followed by a character beyond Unicode.
        u32 key;
        std::vector<u32> parts;
        for (py::handle h : names) {
            parts.push_back(hostname_text(h));
            key += parts.back();
            key += static_cast<char32_t>(0x110000);
        }
        auto it = hostnames_.find(key);
        if (it != hostnames_.end()) return it->second;
        std::vector<u32> tokens;
        for (const u32& h : parts) vk::append_hostname_tokens(h, tokens);
        auto ids = std::make_shared<Ids>();
        for (const u32& token : tokens) ids->push_back(id(token));
        return hostnames_.emplace(std::move(key), ids).first->second;
    }

    // Token counts of a description's tokens followed by a host-name list's
    // (none when `hosts` is null).
    CountsPtr counts(const IdsPtr& desc, const IdsPtr& hosts) {
        auto key = std::make_pair(static_cast<const void*>(desc.get()), static_cast<const void*>(hosts.get()));
        auto it = combined_.find(key);
        if (it != combined_.end()) return it->second.counts;
        Ids all(*desc);
        if (hosts) all.insert(all.end(), hosts->begin(), hosts->end());
        auto c = std::make_shared<vk::TokenCounts>(vk::TokenCounts::of(all));
        combined_[key] = Combined{desc, hosts, c};
        return c;
    }

    py::list words(const Ids& ids) const {
        py::list out;
        for (int32_t i : ids) out.append(from_u32(words_[static_cast<size_t>(i)]));
        return out;
    }
    py::list words(const Ids& a, const Ids* b) const {
        py::list out = words(a);
        if (b)
            for (int32_t i : *b) out.append(from_u32(words_[static_cast<size_t>(i)]));
        return out;
    }

private:
    static constexpr size_t kLimit = 2000000;
    struct Combined {
        IdsPtr desc, hosts;  // keep the key's lists alive
        CountsPtr counts;
    };
    int32_t id(const u32& token) {
        auto it = ids_.find(token);
        if (it != ids_.end()) return it->second;
        int32_t k = static_cast<int32_t>(words_.size());
        words_.push_back(token);
        ids_.emplace(token, k);
        return k;
    }
    std::unordered_map<u32, IdsPtr> descriptions_, hostnames_;
    std::map<std::pair<const void*, const void*>, Combined> combined_;
    std::unordered_map<u32, int32_t> ids_;
    std::vector<u32> words_;
};

inline TokenMemo& memo() {
    static TokenMemo* m = new TokenMemo();  // lives as long as the process
    return *m;
}

// One incident's tokens: description tokens, then host-name tokens.
struct IncidentTokens {
    IdsPtr desc, hosts;
    CountsPtr counts;
};

inline IncidentTokens incident_tokens(py::handle descriptions, py::handle hostnames, py::handle index,
                                      bool with_hosts) {
    IncidentTokens t;
    t.desc = memo().description(item(descriptions, index));
    if (with_hosts) t.hosts = memo().hostnames(item(hostnames, index));
    t.counts = memo().counts(t.desc, t.hosts);
    return t;
}

inline py::list token_list(const IncidentTokens& t) { return memo().words(*t.desc, t.hosts.get()); }

// BLEU-1 as a Python number: the integer 0 without any shared token.
inline py::object bleu_value(const vk::Bleu1& b) {
    if (b.zero) return py::int_(0);
    return py::float_(b.value);
}

// ----------------------------------------------------------- outage times --

// Outage seconds of one column, sorted, with their positions.
struct OutageIndex {
    std::vector<double> sorted;
    std::vector<int64_t> order;
};
using OutageIndexPtr = std::shared_ptr<const OutageIndex>;

// The index of the last "Outage Start" column seen, reused while the column
// holds the same values and the TZ setting is unchanged.
struct OutageTimes {
    bool valid = false;
    bool tz_set = false;
    std::string tz;
    bool numeric = false;               // datetime64 values (else objects)
    std::string dtype;                  // numpy dtype text of numeric values
    std::vector<int64_t> raw;           // datetime64 values as integers
    std::vector<PyObject*> objects;     // object values (references held in `held`)
    py::list* held = nullptr;
    size_t size = 0;
    OutageIndexPtr index;
};

inline OutageTimes& outage_cache() {
    static OutageTimes* c = [] {
        auto* o = new OutageTimes();  // lives as long as the process
        o->held = new py::list();
        return o;
    }();
    return *c;
}

constexpr double kOutageShift = 18000.0;

inline bool missing_time(py::handle v, py::handle nat) {
    if (v.is_none() || v.is(nat)) return true;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    return false;
}

[[noreturn]] inline void mktime_overflow() { vl::raise(PyExc_OverflowError, "mktime argument out of range"); }

// The outage times of a column (a pandas Series, a numpy array or a list).
inline OutageIndexPtr outage_times(py::handle column) {
    OutageTimes& cache = outage_cache();
    const char* tz_env = std::getenv("TZ");
    const bool tz_set = tz_env != nullptr;
    const std::string tz = tz_env ? tz_env : "";

    py::module_ np = py::module_::import("numpy");
    py::object values;
    if (py::hasattr(column, "to_numpy")) values = column.attr("to_numpy")();
    else values = np.attr("asarray")(column);
    py::array arr = py::reinterpret_borrow<py::array>(np.attr("asarray")(values));
    if (arr.ndim() != 1) vl::raise(PyExc_ValueError, "the outage column must be one-dimensional");
    const size_t n = static_cast<size_t>(arr.shape(0));
    const char kind = arr.dtype().kind();

    std::vector<int64_t> raw;
    std::vector<PyObject*> objects;
    std::string dtype_text;
    int64_t divisor = 1;
    py::object object_arr;
    if (kind == 'M') {
        py::tuple unit = np.attr("datetime_data")(arr.dtype());
        std::string u = py::str(unit[0]);
        const int64_t count = unit[1].cast<int64_t>();
        if (count != 1 || (u != "ns" && u != "us" && u != "ms" && u != "s")) {
            arr = py::reinterpret_borrow<py::array>(arr.attr("astype")("datetime64[s]"));
            u = "s";
        }
        divisor = u == "ns" ? 1000000000 : u == "us" ? 1000000 : u == "ms" ? 1000 : 1;
        py::array_t<int64_t> ints = py::reinterpret_borrow<py::array>(
            np.attr("ascontiguousarray")(arr).attr("view")("int64"));
        raw.assign(ints.data(), ints.data() + n);
        dtype_text = py::str(arr.dtype());
    } else {
        object_arr = np.attr("asarray")(arr, py::arg("dtype") = "O");
        py::list items = object_arr.attr("tolist")();
        // tolist() of an object array hands back the same objects.
        objects.reserve(n);
        for (size_t i = 0; i < n; ++i) objects.push_back(PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)));
        object_arr = items;
    }

    const bool numeric = kind == 'M';
    if (cache.valid && cache.tz_set == tz_set && cache.tz == tz && cache.numeric == numeric && cache.size == n) {
        bool same = numeric ? (cache.dtype == dtype_text &&
                               std::memcmp(cache.raw.data(), raw.data(), n * sizeof(int64_t)) == 0)
                            : std::memcmp(cache.objects.data(), objects.data(), n * sizeof(PyObject*)) == 0;
        if (same) return cache.index;
    }

    std::vector<double> secs(n, std::nan(""));
    if (numeric) {
        bool overflow = false;
        {
            py::gil_scoped_release release;
            for (size_t i = 0; i < n && !overflow; ++i) {
                const int64_t v = raw[i];
                if (v == INT64_MIN) continue;  // NaT
                int64_t s = v / divisor;
                if (v % divisor < 0) --s;
                int64_t year;
                int month, day, hour, minute, second;
                vk::civil_from_seconds(s, year, month, day, hour, minute, second);
                double t;
                if (!vk::local_seconds(year, month, day, hour, minute, second, t)) overflow = true;
                else secs[i] = t - kOutageShift;
            }
        }
        if (overflow) mktime_overflow();
    } else {
        py::object nat = py::module_::import("pandas").attr("NaT");
        py::object timestamp = py::module_::import("pandas").attr("Timestamp");
        py::object datetime64 = np.attr("datetime64");
        for (size_t i = 0; i < n; ++i) {
            py::handle v(objects[i]);
            if (missing_time(v, nat)) continue;
            py::object value = py::reinterpret_borrow<py::object>(v);
            if (py::isinstance(value, datetime64)) {
                value = timestamp(value);
                if (value.is(nat)) continue;
            }
            py::object timetuple = vl::attr_or_null(value, "timetuple");
            if (!timetuple)
                vl::raise(PyExc_TypeError, "the Outage Start value at position " + std::to_string(i) +
                                               " is not a time: " + std::string(py::repr(value)));
            py::tuple tt = timetuple();
            double t;
            if (!vk::local_seconds(tt[0].cast<int64_t>(), tt[1].cast<int>(), tt[2].cast<int>(), tt[3].cast<int>(),
                                   tt[4].cast<int>(), tt[5].cast<int>(), t))
                mktime_overflow();
            secs[i] = t - kOutageShift;
        }
    }

    std::vector<int64_t> order;
    for (size_t i = 0; i < n; ++i)
        if (!std::isnan(secs[i])) order.push_back(static_cast<int64_t>(i));
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return secs[a] < secs[b]; });
    auto index = std::make_shared<OutageIndex>();
    index->sorted.reserve(order.size());
    for (int64_t i : order) index->sorted.push_back(secs[static_cast<size_t>(i)]);
    index->order = std::move(order);

    cache.valid = false;
    cache.tz_set = tz_set;
    cache.tz = tz;
    cache.numeric = numeric;
    cache.dtype = dtype_text;
    cache.size = n;
    cache.raw = std::move(raw);
    cache.objects = std::move(objects);
    *cache.held = numeric ? py::list() : py::reinterpret_borrow<py::list>(object_arr);
    cache.index = index;
    cache.valid = true;
    return index;
}

inline double as_seconds(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// ------------------------------------------------------------- similarity --

// Similarity of the incident at `index_of_interest` with the incidents whose
// outage lies within [t - before, t + after], for each reference time t.
inline std::vector<vk::Bleu1> similarity_scores(py::handle index_of_interest, const std::vector<double>& times,
                                                double before, double after, py::handle outage_column,
                                                py::handle hostname_column, py::handle description_column,
                                                bool verbose) {
    memo().trim();
    const OutageIndexPtr outage = outage_times(outage_column);
    py::list hostnames = as_list(hostname_column);
    py::list descriptions = as_list(description_column);
    const int64_t self_position = as_position(index_of_interest);

    std::vector<vk::Bleu1> scores;
    IncidentTokens hypothesis;
    bool have_hypothesis = false;
    for (double t : times) {
        std::vector<int64_t> near = vk::positions_between(outage->sorted, outage->order, t - before, t + after);
        std::vector<IncidentTokens> refs;
        refs.reserve(near.size());
        for (int64_t p : near) {
            if (p == self_position) continue;
            py::int_ pos(p);
            refs.push_back(incident_tokens(descriptions, hostnames, pos, true));
        }
        if (!have_hypothesis) {
            hypothesis = incident_tokens(descriptions, hostnames, index_of_interest, true);
            have_hypothesis = true;
        }
        if (verbose) {
            py::list ref_lists;
            for (const IncidentTokens& r : refs) ref_lists.append(token_list(r));
            say(py::str(ref_lists));
            say(py::str(token_list(hypothesis)));
        }
        vk::Bleu1 b;
        if (!refs.empty()) {
            std::vector<const vk::TokenCounts*> ptrs;
            for (const IncidentTokens& r : refs) ptrs.push_back(r.counts.get());
            py::gil_scoped_release release;
            b = vk::bleu1(ptrs, *hypothesis.counts);
        }
        if (verbose) say(py::str(bleu_value(b)));
        scores.push_back(b);
    }
    return scores;
}

}  // namespace incident
