// Incident text similarity and the dropped-alert score of the incident
// runner: token lists of incidents (memoised per description and per host-name
// list), BLEU-1 against neighbouring incidents, outage times converted once
// per column and searched by bisection. The outage times and the similarity
// scores are in incident_similarity.cpp; the helpers the loops call stay here.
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

// The outage times of a column (a pandas Series, a numpy array or a list).
OutageIndexPtr outage_times(py::handle column);

inline double as_seconds(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// ------------------------------------------------------------- similarity --

// Similarity of the incident at `index_of_interest` with the incidents whose
// outage lies within [t - before, t + after], for each reference time t.
std::vector<vk::Bleu1> similarity_scores(py::handle index_of_interest, const std::vector<double>& times,
                                         double before, double after, py::handle outage_column,
                                         py::handle hostname_column, py::handle description_column,
                                         bool verbose);

}  // namespace incident
