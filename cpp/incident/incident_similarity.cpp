// Outage times of the incident runner, converted once per column (the index of
// the last column is kept while its values and the TZ setting are unchanged),
// and the BLEU-1 similarity of an incident with its neighbours in time (see
// incident_similarity.hpp).
#include "incident/incident_similarity.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace incident {
namespace {

// The index of the last "Outage Start" column seen, reused while the column
// holds the same values and the TZ setting is unchanged.
struct OutageTimes {
    // valid is false while the cache is being rewritten, so a half-written entry is never matched.
    bool valid = false;
    // tz_set tells an unset TZ apart from a TZ set to the empty text.
    bool tz_set = false;
    std::string tz;
    bool numeric = false;               // datetime64 values (else objects)
    std::string dtype;                  // numpy dtype text of numeric values
    std::vector<int64_t> raw;           // datetime64 values as integers
    // The objects are compared by address, and held keeps them alive, so a freed address cannot be
    // reused by another object and give a false hit.
    std::vector<PyObject*> objects;     // object values (references held in `held`)
    py::list* held = nullptr;
    size_t size = 0;
    OutageIndexPtr index;
};

// Allocated once and never deleted, so the held py::list is not released during static destruction
// at exit.
inline OutageTimes& outage_cache() {
    static OutageTimes* c = [] {
        auto* o = new OutageTimes();  // lives as long as the process
        o->held = new py::list();
        return o;
    }();
    return *c;
}

// Subtracted from every converted time, in seconds (18000 s is five hours).
constexpr double kOutageShift = 18000.0;

// None, pandas NaT and float NaN count as missing; these positions keep NaN seconds and are left
// out of the index.
inline bool missing_time(py::handle v, py::handle nat) {
    if (v.is_none() || v.is(nat)) return true;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    return false;
}

[[noreturn]] inline void mktime_overflow() { vl::raise(PyExc_OverflowError, "mktime argument out of range"); }

}  // namespace

// The outage times of a column (a pandas Series, a numpy array or a list).
OutageIndexPtr outage_times(py::handle column) {
    OutageTimes& cache = outage_cache();
    // TZ is read on every call and is part of the cache key, because the conversion to local
    // seconds depends on it.
    const char* tz_env = std::getenv("TZ");
    const bool tz_set = tz_env != nullptr;
    const std::string tz = tz_env ? tz_env : "";

    py::module_ np = py::module_::import("numpy");
    py::object values;
    if (vl::has_attr(column, "to_numpy")) values = column.attr("to_numpy")();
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
        // Multiples such as 10ms, and any unit other than ns/us/ms/s (for example days), are first
        // cast to datetime64[s].
        if (count != 1 || (u != "ns" && u != "us" && u != "ms" && u != "s")) {
            arr = py::reinterpret_borrow<py::array>(arr.attr("astype")("datetime64[s]"));
            u = "s";
        }
        // divisor is the number of ticks per second: 1000 for ms, 1 for s.
        divisor = u == "ns" ? 1000000000 : u == "us" ? 1000000 : u == "ms" ? 1000 : 1;
        // The int64 view yields the raw ticks, and NaT shows up as INT64_MIN.
        py::array_t<int64_t> ints = py::reinterpret_borrow<py::array>(
            np.attr("ascontiguousarray")(arr).attr("view")("int64"));
        raw.assign(ints.data(), ints.data() + n);
        // The dtype text is part of the key, since the same integers in two units are different
        // times.
        dtype_text = py::str(arr.dtype());
    } else {
        object_arr = np.attr("asarray")(arr, py::arg("dtype") = "O");
        py::list items = object_arr.attr("tolist")();
        // tolist() of an object array hands back the same objects.
        objects.reserve(n);
        // These are borrowed pointers into items; items stays alive because it becomes object_arr
        // and then cache.held.
        for (size_t i = 0; i < n; ++i) objects.push_back(PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)));
        object_arr = items;
    }

    const bool numeric = kind == 'M';
    // A hit needs the same TZ state, kind and length, and either the same dtype with byte-equal
    // ticks or the very same objects; equal but freshly built time objects miss.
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
            // Only C++ data is touched here, so the GIL is released; an overflow only sets a flag
            // and is raised after the GIL is held again.
            py::gil_scoped_release release;
            for (size_t i = 0; i < n && !overflow; ++i) {
                const int64_t v = raw[i];
                if (v == INT64_MIN) continue;  // NaT
                int64_t s = v / divisor;
                // This floors instead of truncating: v = -1500 with divisor 1000 gives s = -1 and
                // remainder -500, so s becomes -2. Sub-second parts are dropped.
                if (v % divisor < 0) --s;
                int64_t year;
                int month, day, hour, minute, second;
                vk::civil_from_seconds(s, year, month, day, hour, minute, second);
                double t;
                // A false return from local_seconds stops the loop and raises OverflowError.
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
            // numpy datetime64 scalars go through pandas Timestamp first; one that becomes NaT
            // counts as missing.
            if (py::isinstance(value, datetime64)) {
                value = timestamp(value);
                if (value.is(nat)) continue;
            }
            // Any object with timetuple() is accepted; fields 0 to 5 (year through second) are
            // used, and fractions of a second are dropped.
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
    // Missing times are left out, and the stable sort keeps equal times in column order: secs [30,
    // NaN, 10, 30] gives order [2, 0, 3] and sorted [10, 30, 30].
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

// ------------------------------------------------------------- similarity --

// Similarity of the incident at `index_of_interest` with the incidents whose
// outage lies within [t - before, t + after], for each reference time t.
std::vector<vk::Bleu1> similarity_scores(py::handle index_of_interest, const std::vector<double>& times,
                                         double before, double after, py::handle outage_column,
                                         py::handle hostname_column, py::handle description_column,
                                         bool verbose) {
    // The memo is trimmed only here, before any tokens of this call are taken, so the shared
    // pointers used below stay valid.
    memo().trim();
    const OutageIndexPtr outage = outage_times(outage_column);
    py::list hostnames = as_list(hostname_column);
    py::list descriptions = as_list(description_column);
    // The incident's own position is matched against neighbour positions so that it never scores
    // against itself.
    const int64_t self_position = as_position(index_of_interest);

    std::vector<vk::Bleu1> scores;
    IncidentTokens hypothesis;
    bool have_hypothesis = false;
    for (double t : times) {
        // positions_between takes the sorted seconds and their positions and returns the positions
        // whose outage time lies in the window.
        std::vector<int64_t> near = vk::positions_between(outage->sorted, outage->order, t - before, t + after);
        std::vector<IncidentTokens> refs;
        refs.reserve(near.size());
        for (int64_t p : near) {
            if (p == self_position) continue;
            py::int_ pos(p);
            refs.push_back(incident_tokens(descriptions, hostnames, pos, true));
        }
        // The hypothesis is tokenised once, on the first time, and reused for every later time; an
        // empty times list tokenises nothing.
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
        // With no neighbours the default Bleu1 is kept. Otherwise the GIL is released, because
        // refs and hypothesis hold the counts the pointers refer to.
        if (!refs.empty()) {
            std::vector<const vk::TokenCounts*> ptrs;
            for (const IncidentTokens& r : refs) ptrs.push_back(r.counts.get());
            py::gil_scoped_release release;
            b = vk::bleu1(ptrs, *hypothesis.counts);
        }
        if (verbose) say(py::str(bleu_value(b)));
        // One score per reference time, in the order of times.
        scores.push_back(b);
    }
    return scores;
}

}  // namespace incident
