// Series diagnostics and lookback advisor: stationarity and seasonality
// tests, autocorrelation, sampling frequency, period estimates, ranking and
// recommendation of lookback windows, and small helpers of model searches.
//
// Every function reads the names it uses from the module globals at call
// time (numpy, pandas, scikit-learn, joblib and this module's own functions),
// so hosts and tests can replace them. The loops over series values run in
// the kernels of kernels/sequence_kernels.
#include "core/pyclass.hpp"
#include "forecasting/lag_sums.hpp"
#include "kernels/sequence_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace kn = vk;
using namespace pybind11::literals;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------- Python semantics --

using vl::truthy;

using vl::richcompare;

// a <op> b as Python evaluates it, decided by the truth value of the result
// (so NaN compares unequal to itself).
bool lt(py::handle a, py::handle b) { return vl::expr_compare(a, b, Py_LT); }
bool le(py::handle a, py::handle b) { return vl::expr_compare(a, b, Py_LE); }
bool gt(py::handle a, py::handle b) { return vl::expr_compare(a, b, Py_GT); }
bool eq(py::handle a, py::handle b) { return vl::expr_compare(a, b, Py_EQ); }

// An integer argument used as a range bound or shift: what range() accepts.
using vl::as_index;

py::object item(const py::object& seq, Py_ssize_t i) { return seq[py::int_(i)]; }

// A complex result of the formulas raises float()'s TypeError, as a Python
// complex does, instead of dropping its imaginary part as numpy's complex
// scalars do when converted.
void reject_complex(const py::object& q) {
    if (!PyComplex_Check(q.ptr())) return;
    py::module_ builtins = py::module_::import("builtins");
    builtins.attr("float")(builtins.attr("complex")(q));
}
py::float_ real_float(const py::object& q) {
    reject_complex(q);
    return py::float_(q);
}

// ------------------------------------------------------------ series input --

// A one-dimensional input (or a single column) converted to float64, as the
// lag table of the importance ranking reads it.
Doubles positional_values(vl::Call& c, const py::object& x, const char* what) {
    // Complex values are refused: float64 would keep only their real part.
    py::array given = c.global("np").attr("asarray")(x);
    if (given.dtype().kind() == 'c')
        vl::raise(PyExc_TypeError, std::string(what) + " holds complex values; only real numbers are supported");
    py::array a = c.global("np").attr("asarray")(given, "dtype"_a = "float64");
    if (a.ndim() == 2 && a.shape(1) == 1) a = a.attr("ravel")();
    if (a.ndim() != 1)
        vl::raise(PyExc_ValueError, std::string(what) + " must be one series (a 1-D array or a single column), got shape " +
                                        py::str(a.attr("shape")).cast<std::string>());
    return Doubles(a);
}

// The values of a series as float64, by position, when they are all real
// numbers: numeric arrays of any kind, and object arrays whose every element
// is a real number (a table holding a time column gives object value
// columns). A single column counts as one series. Anything else gives
// nothing, and the caller evaluates its formula on the series itself, so that
// None, text or a table raises the arithmetic's own error (and complex
// values float()'s, see real_float).
std::optional<Doubles> real_values(vl::Call& c, const py::object& x) {
    py::array a = c.global("np").attr("asarray")(x);
    if (a.ndim() == 2 && a.shape(1) == 1) a = a.attr("ravel")();
    if (a.ndim() != 1) return std::nullopt;
    const char kind = a.dtype().kind();
    if (kind == 'O') {
        py::object real = vl::import_from("numbers", "Real");
        for (py::handle v : a)
            if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()) && !py::isinstance(v, real)) return std::nullopt;
    } else if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        return std::nullopt;
    }
    return Doubles(a);
}

// The values x[0] .. x[n-1] of a series, read as a subscript reads them: by
// position for lists and arrays; for a pandas Series by label when its index
// holds numbers, else by position (the subscript's positional fallback).
std::optional<Doubles> series_values(vl::Call& c, const py::object& x) {
    py::object pd = c.global("pd");
    if (!py::isinstance(x, pd.attr("Series"))) return real_values(c, x);
    const Py_ssize_t n = py::len(x);
    py::object index = x.attr("index");
    py::object picked = x;
    if (!truthy(index.attr("equals")(pd.attr("RangeIndex")(n)))) {
        const std::string kind = py::str(index.attr("dtype").attr("kind"));
        if (kind == "i" || kind == "u" || kind == "f")
            picked = x.attr("loc")[c.global("np").attr("arange")(n)];  // KeyError for a missing label
    }
    return real_values(c, picked.attr("to_numpy")());
}

// --------------------------------------------------- lookback and n_jobs --

py::object get_max_lookback(vl::Call& c) {
    py::object win = c["lookback_win"];
    if (!PyList_Check(win.ptr())) return win;
    py::object builtin_max = py::module_::import("builtins").attr("max");
    py::object max_win = py::int_(-1);
    for (py::handle entry : win) {
        py::object w = py::reinterpret_borrow<py::object>(entry);
        if (PyList_Check(w.ptr())) {
            py::object max_local = builtin_max(w) + py::int_(1);
            if (lt(max_win, max_local)) max_win = max_local;
        } else if (lt(max_win, w)) {
            max_win = w;
        }
    }
    return max_win;
}

// -1 means the processor count minus one; below one means one.
// get_optimized_n_jobs raises values below 1 to 1, order_lookback values of
// at most 0 (a fraction such as 0.5 stays there).
py::object resolve_n_jobs(vl::Call& c, py::object n_jobs, bool zero_or_less) {
    if (eq(n_jobs, py::int_(-1))) n_jobs = c.global("cpu_count")() - py::int_(1);
    bool too_small = zero_or_less ? le(n_jobs, py::int_(0)) : lt(n_jobs, py::int_(1));
    if (too_small) n_jobs = py::int_(1);
    return n_jobs;
}

py::object get_optimized_n_jobs(vl::Call& c) {
    py::object n_jobs = resolve_n_jobs(c, c["n_jobs"], false);
    py::object no_outputs = c["no_outputs"];
    return lt(n_jobs, no_outputs) ? n_jobs : no_outputs;
}

py::object check_model_type_is_dl(vl::Call& c) {
    py::list supported;
    supported.append(vl::import_from("scikeras.wrappers", "KerasRegressor"));
    for (py::handle t : supported)
        if (py::isinstance(c["model"], t)) return py::bool_(true);
    return py::bool_(false);
}

py::object check_object_is_estimator(vl::Call& c) {
    py::list supported;
    supported.append(vl::import_from("scikeras.wrappers", "KerasRegressor"));
    supported.append(c.global("BaseEstimator"));
    for (py::handle t : supported)
        if (py::isinstance(c["model"], t)) return py::bool_(true);
    return py::bool_(false);
}

// ------------------------------------------------------------ stationarity --

py::object kpss_stationarity_test(vl::Call& c) {
    py::object result = c.global("kpss")(c["series"], "regression"_a = "c");
    py::tuple unpacked = py::tuple(result);
    if (unpacked.size() != 4)
        vl::raise(PyExc_ValueError, unpacked.size() > 4 ? "too many values to unpack (expected 4)"
                                                        : "not enough values to unpack (expected 4)");
    return richcompare(unpacked[1], c["alpha"], Py_LT);
}

// Asks for differencing only when 1 - p falls below alpha, i.e. p > 1 - alpha.
py::object adf_stationarity_test(vl::Call& c) {
    py::object p = c.global("adfuller")(c["series"], "autolag"_a = "AIC")[py::int_(1)];
    py::object complement = py::float_(1.0) - p;
    return richcompare(complement, c["alpha"], Py_LT);
}

py::object stationarity_test(vl::Call& c) {
    py::object name = c["test_name"];
    if (eq(name, py::str("kpss"))) return c.global("kpss_stationarity_test")(c["series"], c["alpha"]);
    if (eq(name, py::str("adf"))) return c.global("adf_stationarity_test")(c["series"], c["alpha"]);
    return py::bool_(false);
}

py::object is_constant(vl::Call& c) {
    py::object x = c.global("column_or_1d")(c["x"]);
    py::object first = item(x, 0);
    return richcompare(x, first, Py_EQ).attr("all")();
}

py::object diff(vl::Call& c) {
    py::object x = c.global("column_or_1d")(c["x"]);
    return x[py::slice(1, std::nullopt, std::nullopt)] - x[py::slice(std::nullopt, -1, std::nullopt)];
}

py::object recommend_ndiffs(vl::Call& c) {
    py::object x = c["x"], alpha = c["alpha"], test_name = c["test_name"], max_d = c["max_d"];
    py::object is_const = c.global("is_constant");
    long d = 0;
    if (truthy(is_const(x))) return py::int_(0);
    py::object dodiff = c.global("stationarity_test")(x, alpha, test_name);
    while (truthy(dodiff) && lt(py::int_(d), max_d)) {
        ++d;
        x = c.global("diff")(x);
        if (truthy(is_const(x))) return py::int_(d);
        dodiff = c.global("stationarity_test")(x, alpha, test_name);
    }
    return py::int_(d);
}

// ---------------------------------------------- autocorrelation and season --

// A series centred on its mean, with the sum of squared deviations.
struct Centred {
    std::vector<double> dev;
    double denominator = 0;
};

// The mean is numpy's (with its warnings for the mean of nothing), taken once.
Centred centre(vl::Call& c, const Doubles& v) {
    Centred out;
    const double mean = py::float_(c.global("np").attr("mean")(v)).cast<double>();
    const size_t n = v.size();
    if (n == 0) return out;
    out.dev.resize(n);
    const double* data = v.data();
    py::gil_scoped_release release;
    kn::centre(data, n, mean, out.dev.data());
    out.denominator = kn::sum_squares(out.dev.data(), n);
    return out;
}

// The autocorrelation evaluated term by term through the series' own
// subscripts and arithmetic: for a negative lag, so that the series raises its
// own error for the positions past its end, and for series the kernels do not
// read, so that their values raise the arithmetic's own errors.
py::float_ acf_by_subscript(vl::Call& c, const py::object& x, Py_ssize_t k) {
    py::object m = c.global("np").attr("mean")(x);
    const Py_ssize_t n = py::len(x);
    py::object numerator = py::int_(0);
    for (Py_ssize_t i = k; i < n; ++i) numerator = numerator + (item(x, i) - m) * (item(x, i - k) - m);
    py::object denominator = py::int_(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object d = item(x, i) - m;
        denominator = denominator + d * d;
    }
    return real_float(numerator / denominator);
}

// numerator / denominator of a non-empty series. A zero denominator (a
// constant series) gives NaN with numpy's warning, as float64 division does.
double acf_ratio(vl::Call& c, double numerator, double denominator) {
    if (denominator != 0.0) return numerator / denominator;
    py::object f64 = c.global("np").attr("float64");
    return (f64(numerator) / f64(denominator)).cast<double>();
}

py::object acf(vl::Call& c) {
    py::object x = c["x"];
    const Py_ssize_t k = as_index(c["k"]);
    std::optional<Doubles> values;
    if (k >= 0) values = series_values(c, x);
    if (!values) return acf_by_subscript(c, x, k);
    // The mean is numpy's (with its warnings for the mean of nothing).
    const double mean = py::float_(c.global("np").attr("mean")(*values)).cast<double>();
    const size_t n = values->size();
    if (n == 0) vl::raise(PyExc_ZeroDivisionError, "division by zero");
    double numerator = 0, denominator = 0;
    {
        const double* data = values->data();
        py::gil_scoped_release release;
        kn::centred_lag_sums(data, n, mean, static_cast<size_t>(k), &numerator, &denominator);
    }
    return py::float_(acf_ratio(c, numerator, denominator));
}

// limit = 1.645 sqrt((1 + 2 s) / n), with math.sqrt's error for a negative
// argument.
double seasonal_limit(double s, size_t n) {
    const double radicand = (1 + 2 * s) / static_cast<double>(n);
    if (radicand < 0) vl::raise(PyExc_ValueError, "math domain error");
    return 1.645 * std::sqrt(radicand);
}

// The test on a series the kernels do not read, one autocorrelation at a time.
py::object seasonality_by_subscript(vl::Call& c, const py::object& x, Py_ssize_t ppy) {
    double sum = acf_by_subscript(c, x, 1).cast<double>();
    for (Py_ssize_t lag = 2; lag < ppy; ++lag) {
        const double v = acf_by_subscript(c, x, lag).cast<double>();
        sum = sum + v * v;
    }
    const double limit = seasonal_limit(sum, py::len(x));
    return py::bool_(std::fabs(acf_by_subscript(c, x, ppy).cast<double>()) > limit);
}

// s = r1 + r2^2 + .. + r(ppy-1)^2, limit = 1.645 sqrt((1 + 2 s) / n),
// seasonal when |r(ppy)| > limit.
py::object seasonality_test(vl::Call& c) {
    py::object x = c["original_ts"];
    const Py_ssize_t ppy = as_index(c["ppy"]);
    std::optional<Doubles> values = series_values(c, x);
    if (!values) return seasonality_by_subscript(c, x, ppy);
    Centred s = centre(c, *values);
    const size_t n = s.dev.size();
    if (n == 0) vl::raise(PyExc_ZeroDivisionError, "division by zero");

    // Lags 1 .. ppy - 1 that are shorter than the series (longer ones have no
    // terms and add nothing), then the seasonal lag.
    const size_t last = std::min<size_t>(std::max<Py_ssize_t>(ppy - 1, 1), n - 1);
    std::vector<double> numerators(last);
    double seasonal_numerator = 0;
    vl::lag_sums::lagged_products(c.global("scipy_fft"), s.dev, last, numerators.data());
    if (ppy >= 0) {
        py::gil_scoped_release release;
        kn::lagged_dots(s.dev.data(), n, static_cast<size_t>(ppy), 1, &seasonal_numerator);
    }
    // A constant series has a zero denominator: every autocorrelation is NaN
    // (with numpy's warning) and the test answers False.
    const double den = s.denominator;
    if (den == 0.0) acf_ratio(c, 0.0, 0.0);
    auto r = [den](double numerator) { return den == 0.0 ? kNaN : numerator / den; };

    double sum = last > 0 ? r(numerators[0]) : r(0.0);
    for (size_t lag = 2; lag <= last && static_cast<Py_ssize_t>(lag) < ppy; ++lag) {
        const double v = r(numerators[lag - 1]);
        sum = sum + v * v;
    }
    const double limit = seasonal_limit(sum, n);
    const double seasonal = ppy < 0 ? acf_by_subscript(c, x, ppy).cast<double>() : r(seasonal_numerator);
    return py::bool_(std::fabs(seasonal) > limit);
}

// --------------------------------------------------- frequency and periods --

py::object get_frequency(vl::Call& c) {
    py::object ts = c["ts"];
    py::object pd = c.global("pd");
    py::object result = py::none();
    try {
        py::list stamps(ts);
        if (!py::isinstance(stamps[0], c.global("datetime").attr("date")))
            stamps = py::list(pd.attr("to_datetime")(stamps));
        py::object sample = stamps.size() > 10 ? stamps[py::slice(0, 10, 1)] : py::object(stamps);
        result = pd.attr("infer_freq")(sample);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (result.is_none()) {
        py::object np = c.global("np");
        py::object second = item(ts, 1);
        if (py::isinstance(second, np.attr("float64")) || py::isinstance(second, np.attr("int64"))) {
            py::object step = item(ts, 2) - second;
            py::object count = eq(step, py::float_(0.0)) ? py::object(py::int_(1)) : py::int_(1) / step;
            count = py::module_::import("builtins").attr("round")(count);
            const char* alias = "A";
            if (eq(count, py::int_(4))) alias = "Q";
            else if (eq(count, py::int_(12))) alias = "M";
            else if (eq(count, py::int_(52)) || eq(count, py::int_(7))) alias = "W";
            else if (eq(count, py::int_(365))) alias = "D";
            result = py::str(alias);
        }
    }
    if (result.is_none()) result = py::str("A");
    return result;
}

py::object recommend_seasonal_period(vl::Call& c) {
    py::object ts = c["ts"];
    const long n = static_cast<long>(py::len(ts));
    const std::string letter = py::str(c.global("get_frequency")(ts)[py::int_(0)]).cast<std::string>();

    static const std::vector<long> quartely_values{4, 1}, month_values{12, 1}, week_values{54, 4, 1},
        day_values{365, 30, 7, 1}, hour_values{8766, 730, 168, 24, 1},
        min_values{525960, 43800, 10080, 1440, 60, 1}, sec_values{31557600, 2628000, 604800, 86400, 3600, 60};

    auto fitting = [n](const std::vector<long>& table) {
        py::list out;
        for (long v : table)
            if (n >= 2 * v) out.append(v);
        return out;
    };
    auto whole = [](const std::vector<long>& table) {
        py::list out;
        for (long v : table) out.append(v);
        return out;
    };
    if (letter == "A") return whole({1});
    if (letter == "Q") return n >= 16 ? whole(quartely_values) : py::list();
    if (letter == "M") return n >= 60 ? whole(month_values) : py::list();
    if (letter == "W") return fitting(week_values);
    if (letter == "D") return fitting(day_values);
    if (letter == "H") return fitting(hour_values);
    if (letter == "T") return fitting(min_values);
    if (letter == "S") return fitting(sec_values);
    return whole({1});
}

py::object find(vl::Call& c) {
    py::object np = c.global("np");
    py::tuple nonzero = np.attr("nonzero")(np.attr("ravel")(c["condition"]));
    return nonzero[0];
}

// The zero-crossing estimate in numpy operations on the signal itself, for
// signals the kernels do not read, so that their values raise the
// arithmetic's own errors.
py::object zero_crossing_by_numpy(vl::Call& c, const py::object& sig) {
    py::object np = c.global("np");
    py::object centred = sig - np.attr("mean")(sig);
    py::object rising = richcompare(centred[py::slice(1, std::nullopt, std::nullopt)], py::int_(0), Py_GE) &
                        richcompare(centred[py::slice(std::nullopt, -1, std::nullopt)], py::int_(0), Py_LT);
    py::object k = c.global("find")(rising);
    py::object before = centred[k], after = centred[k + py::int_(1)];
    py::object crossings = k - before / (after - before);
    py::object result = np.attr("mean")(np.attr("diff")(crossings));
    reject_complex(result);
    return result;
}

// Mean spacing of the rising zero crossings of the centred signal: a period
// in samples, NaN with fewer than two crossings.
py::object freq_zero_crossing(vl::Call& c) {
    py::object np = c.global("np");
    py::object sig = np.attr("asarray")(c["sig"]);
    std::optional<Doubles> values = real_values(c, sig);
    if (!values) return zero_crossing_by_numpy(c, sig);
    Centred s = centre(c, *values);
    std::vector<double> spacings;
    {
        py::gil_scoped_release release;
        std::vector<double> crossings = kn::rising_zero_crossings(s.dev.data(), s.dev.size());
        for (size_t i = 1; i < crossings.size(); ++i) spacings.push_back(crossings[i] - crossings[i - 1]);
    }
    return np.attr("mean")(py::array_t<double>(spacings.size(), spacings.data()));
}

// Period of the second-strongest periodogram bin, in units of 1/fs; None
// when the spectrum has fewer than two bins.
py::object frequency_spectrum(vl::Call& c) {
    py::object np = c.global("np");
    py::object sig = np.attr("asarray")(c["sig"]);
    py::object centred = sig - np.attr("mean")(sig);
    py::tuple spectrum =
        c.global("signal").attr("periodogram")(centred, "fs"_a = c["fs"], "window"_a = "hann", "scaling"_a = "spectrum");
    py::object f = spectrum[0], power = spectrum[1];
    py::object order = np.attr("argsort")(np.attr("abs")(power))[py::slice(std::nullopt, std::nullopt, -1)];
    py::object second = order[py::slice(1, 2, std::nullopt)];
    if (py::len(second) == 0) return py::none();
    py::object j = second[py::int_(0)];
    py::object frequency = f[j];
    if (eq(frequency, py::int_(0))) frequency = f[j + py::int_(1)];
    return py::int_(1) / frequency;
}

// ------------------------------------------------------- lag importance --

constexpr size_t kMostRowsScored = 3000;
constexpr long kCrossValidationFolds = 5;

py::object lookback_feature_importance(vl::Call& c) {
    py::object np = c.global("np");
    py::object lookback = c["lookback"], step_ahead = c["step_ahead"];
    const Py_ssize_t width = std::max<Py_ssize_t>(as_index(lookback), 1);
    const long ahead = static_cast<long>(as_index(step_ahead));

    Doubles values = positional_values(c, c["ts"], "ts");
    const double* x = values.data();
    const size_t n = values.size();

    std::vector<size_t> rows;
    {
        py::gil_scoped_release release;
        rows = kn::complete_lag_rows(x, n, static_cast<size_t>(width), ahead);
    }
    // Longer tables are scored on 3000 rows drawn as pandas' row sampling
    // with random_state=1 draws them.
    if (rows.size() > kMostRowsScored) {
        py::array_t<Py_ssize_t> picked = np.attr("random").attr("RandomState")(1).attr("choice")(
            rows.size(), "size"_a = kMostRowsScored, "replace"_a = false).attr("astype")(np.attr("intp"));
        std::vector<size_t> sampled(kMostRowsScored);
        auto p = picked.unchecked<1>();
        for (size_t i = 0; i < kMostRowsScored; ++i) sampled[i] = rows[p(i)];
        rows.swap(sampled);
    }
    const size_t count = rows.size();
    py::array_t<double> features({count, static_cast<size_t>(width)});
    py::array_t<double> target(count);
    {
        double* fp = features.mutable_data();
        double* tp = target.mutable_data();
        py::gil_scoped_release release;
        kn::fill_lag_table(x, rows.data(), count, static_cast<size_t>(width), ahead, fp, tp);
    }

    auto guarded = [](auto&& compute) -> py::object {
        try {
            return compute();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return py::float_(kNaN);
        }
    };
    py::object f_test = guarded([&] {
        return np.attr("max")(c.global("f_regression")(features, target)[py::int_(0)]);
    });
    py::object mi = guarded([&] {
        return np.attr("max")(c.global("mutual_info_regression")(features, target, "random_state"_a = 0));
    });
    // Five folds need five rows: a shorter table gets no model score, which
    // leaves the candidate out of the ranking instead of failing it.
    py::object score = py::float_(kNaN);
    if (static_cast<long>(count) >= kCrossValidationFolds) {
        py::object forest =
            c.global("RandomForestRegressor")("n_estimators"_a = 20, "max_depth"_a = 4, "random_state"_a = 0);
        score = np.attr("mean")(c.global("cross_val_score")(forest, features, target, "cv"_a = kCrossValidationFolds,
                                                            "scoring"_a = "neg_mean_absolute_error"));
    }
    py::list row;
    for (const py::object& v : {f_test, mi, score, step_ahead, lookback}) row.append(v);
    return row;
}

// Average ranks (ties share the mean of the ranks they span), 1 = smallest.
std::vector<double> average_ranks(const std::vector<double>& values) {
    std::vector<size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
    std::vector<double> ranks(values.size());
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j + 1 < order.size() && values[order[j + 1]] == values[order[i]]) ++j;
        const double rank = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2.0;
        for (size_t t = i; t <= j; ++t) ranks[order[t]] = rank;
        i = j + 1;
    }
    return ranks;
}

py::object order_lookback(vl::Call& c) {
    const py::int_ max_look_back(800);
    py::object n_jobs = resolve_n_jobs(c, c["n_jobs"], true);

    py::list kept;
    for (py::handle candidate : c["rec_lookback"])
        if (le(candidate, max_look_back)) kept.append(candidate);

    py::object ts = c["X"][py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt), c["data_column"])];
    py::object delayed = c.global("delayed");
    py::object score_one = delayed(c.global("lookback_feature_importance"));
    py::list jobs;
    for (py::handle candidate : kept) jobs.append(score_one(ts, "lookback"_a = candidate));
    py::list results(c.global("Parallel")("n_jobs"_a = n_jobs)(jobs));
    if (results.size() == 0) return kept;

    // Rows with a NaN or infinite entry take no part in the ranking.
    std::vector<size_t> ranked_rows;
    std::vector<std::vector<double>> scores(3);
    for (size_t r = 0; r < results.size(); ++r) {
        py::sequence row = results[r];
        double entries[5];
        bool finite = true;
        for (int j = 0; j < 5; ++j) {
            entries[j] = py::float_(py::object(row[j])).cast<double>();
            finite = finite && std::isfinite(entries[j]);
        }
        if (!finite) continue;
        ranked_rows.push_back(r);
        for (int j = 0; j < 3; ++j) scores[j].push_back(entries[j]);
    }
    if (ranked_rows.empty()) return kept;

    std::vector<double> avg(ranked_rows.size(), 0.0);
    for (const auto& column : scores) {
        std::vector<double> ranks = average_ranks(column);
        for (size_t i = 0; i < avg.size(); ++i) avg[i] += ranks[i];
    }
    for (double& a : avg) a /= 3.0;
    std::vector<size_t> order(ranked_rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return avg[a] > avg[b]; });

    py::list ordered;
    for (size_t i : order) ordered.append(py::sequence(results[ranked_rows[i]])[4]);
    return ordered;
}

// ------------------------------------------------------- recommendation --

py::object column_of(const py::object& X, const py::object& column) {
    return X[py::make_tuple(py::slice(std::nullopt, std::nullopt, std::nullopt), column)];
}

// A period estimate that is a finite number, rounded half to even.
void append_estimate(py::list& candidates, const py::object& estimate) {
    if (estimate.is_none()) return;  // no spectrum for a series of one value or none
    const double v = py::float_(estimate).cast<double>();
    if (std::isnan(v) || std::isinf(v)) return;
    candidates.append(py::module_::import("builtins").attr("round")(estimate));
}

py::list fallback(const py::object& default_val) {
    py::list out;
    out.append(gt(default_val, py::int_(0)) ? default_val : py::int_(1));
    return out;
}

py::object recommend_lookback(vl::Call& c) {
    py::object X = c["X"];
    if (py::isinstance(X, c.global("pd").attr("DataFrame"))) X = X.attr("values");
    py::object user_lookback = c["user_lookback"];
    if (gt(user_lookback, py::int_(0))) {
        py::list only;
        only.append(user_lookback);
        return only;
    }
    py::object value_column = c["value_column"], time_column = c["time_column"];
    py::object max_lookback = c["max_lookback"];

    py::list periods;
    for (long p : {365, 30, 7, 1}) periods.append(p);
    if (!time_column.is_none())
        periods = py::list(c.global("recommend_seasonal_period")(column_of(X, time_column).attr("flatten")()));

    py::list gathered;
    append_estimate(gathered, c.global("freq_zero_crossing")(column_of(X, value_column)));
    py::object spectrum = c.global("frequency_spectrum");
    for (py::handle period : periods) {
        append_estimate(gathered, spectrum(column_of(X, value_column), period));
        if (gt(period, py::float_(1.0))) gathered.append(py::int_(py::reinterpret_borrow<py::object>(period)));
    }

    // Distinct candidates, ascending, shorter than the table.
    py::list distinct = py::module_::import("builtins").attr("sorted")(py::set(gathered));
    const py::int_ rows(py::len(X));
    py::list lookback;
    for (py::handle v : distinct)
        if (lt(v, rows)) lookback.append(v);

    if (lookback.size() >= 2) {
        py::list kept;
        for (py::handle v : lookback)
            if (!eq(v, py::int_(0)) && !eq(v, py::int_(1))) kept.append(v);
        lookback = kept;
    } else if (lookback.size() == 1 && eq(lookback[0], py::int_(0))) {
        lookback[0] = py::int_(1);
    }

    if (lookback.size() > 0 && gt(max_lookback, py::int_(0)) &&
        gt(py::module_::import("builtins").attr("max")(lookback), max_lookback)) {
        py::list kept;
        for (py::handle v : lookback)
            if (le(v, max_lookback)) kept.append(v);
        lookback = kept;
    }

    if (lookback.size() > 0) {
        if (!truthy(c["opt_order"])) return py::module_::import("builtins").attr("sorted")(lookback);
        py::list ranked(c.global("order_lookback")(X, value_column, lookback, "n_jobs"_a = c["n_jobs"]));
        // The ranking scores no window above 800; when it has none left the
        // fall-back window answers, as for any other lack of candidates.
        if (ranked.size() > 0) return ranked;
    }
    return fallback(c["default_val"]);
}

py::object recommend_lookback_MTS(vl::Call& c) {
    py::object X = c["X"];
    if (py::isinstance(X, c.global("pd").attr("DataFrame"))) X = X.attr("values");
    py::object value_columns = c["value_columns"];
    py::object recommend = c.global("recommend_lookback");
    py::object max_lookback = c["max_lookback"];
    auto recommend_for = [&](py::object column) {
        return recommend(X, column, c["time_col"], c["user_lookback"], c["default_val"], c["opt_order"], max_lookback,
                         "n_jobs"_a = c["n_jobs"]);
    };
    const Py_ssize_t num_timeseries = py::len(value_columns);
    if (num_timeseries == 1) return recommend_for(value_columns[py::int_(0)]);

    py::list lwSet;
    for (Py_ssize_t i = 0; i < num_timeseries; ++i) lwSet.append(py::object(recommend_for(value_columns[py::int_(i)])[py::int_(0)]));
    lwSet.attr("sort")("reverse"_a = true);

    if (num_timeseries == 0) vl::raise(PyExc_ZeroDivisionError, "float division by zero");
    py::object share = py::int_(max_lookback * py::float_(1.0) / py::int_(num_timeseries));
    if (lt(share, py::int_(1))) share = py::int_(1);

    const py::int_ count(num_timeseries);
    const bool cap = eq(c["option"], py::int_(1));
    py::list selectedLW;
    for (py::handle lw : lwSet) {
        const bool too_wide = gt(py::reinterpret_borrow<py::object>(lw) * count, max_lookback);
        if (cap)
            selectedLW.append(too_wide ? share : py::reinterpret_borrow<py::object>(lw));
        else if (!too_wide)
            selectedLW.append(lw);
    }
    if (selectedLW.size() == 0) {
        py::list only;
        only.append(share);
        return only;
    }
    return selectedLW;
}

// ------------------------------------------------------- search helpers --

py::object smape(vl::Call& c) {
    py::object np = c.global("np");
    py::object A = c["A"], F = c["F"];
    const Py_ssize_t n = py::len(A);
    if (n == 0) vl::raise(PyExc_ZeroDivisionError, "division by zero");
    py::object abs = np.attr("abs");
    py::object terms = py::int_(2) * abs(F - A) / (abs(A) + abs(F));
    return py::float_(100.0 / static_cast<double>(n)) * np.attr("sum")(terms);
}

py::object update_best_score(vl::Call& c) {
    py::object best = c["best_score"], score = c["score"];
    if (!truthy(score)) return best;
    if (!truthy(best)) return score;
    return lt(best, score) ? score : best;
}

// Whether the order (first element) of any record matches the given values,
// position by position, reading a position only when the earlier ones match.
py::object any_order_matches(const py::object& records, const std::vector<py::object>& wanted) {
    for (py::handle record : records) {
        py::object order = py::reinterpret_borrow<py::object>(record)[py::int_(0)];
        bool match = true;
        for (size_t i = 0; i < wanted.size() && match; ++i) match = eq(item(order, i), wanted[i]);
        if (match) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object check_duplicate(vl::Call& c) { return any_order_matches(c["rSet"], {c["p"], c["d"], c["q"]}); }

py::object check_duplicate_all(vl::Call& c) {
    return any_order_matches(c["rSet"], {c["p"], c["d"], c["q"], c["P"], c["D"], c["Q"], c["s"]});
}

}  // namespace

VL_MODULE(sequence_helpers, m) {
    vl::imports(m, {
        "import datetime",
        "import math",
        "from multiprocessing import cpu_count",
        "import scipy.fft as scipy_fft",
        "import numpy as np",
        "import pandas as pd",
        "from joblib import Parallel, delayed",
        "from scipy import signal",
        "from sklearn.base import BaseEstimator",
        "from sklearn.ensemble import RandomForestRegressor",
        "from sklearn.feature_selection import f_regression, mutual_info_regression",
        "from sklearn.model_selection import cross_val_score",
        "from sklearn.utils.validation import column_or_1d",
        "from statsmodels.tsa.stattools import adfuller, kpss",
    });

    vl::function(m, "check_model_type_is_dl", "model", check_model_type_is_dl, "check if model is deep learning");
    vl::function(m, "check_object_is_estimator", "model", check_object_is_estimator, "check if model is estimator");
    vl::function(m, "get_optimized_n_jobs", "n_jobs=-1, no_outputs=1", get_optimized_n_jobs,
                 "return optimized n_jobs based on n_jobs and no_outputs");
    vl::function(m, "kpss_stationarity_test", "series, alpha", kpss_stationarity_test,
                 "KPSS test of level stationarity: True when the series should be differenced.");
    vl::function(m, "adf_stationarity_test", "series, alpha", adf_stationarity_test,
                 "Augmented Dickey-Fuller test: True when the series should be differenced (p-value above 1 - alpha).");
    vl::function(m, "stationarity_test", "series, alpha, test_name='kpss'", stationarity_test,
                 "The stationarity test named 'kpss' or 'adf'; False for any other name.");
    vl::function(m, "is_constant", "x", is_constant, "Whether all values are equal.");
    vl::function(m, "diff", "x", diff, "First differences.");
    vl::function(m, "seasonality_test", "original_ts, ppy", seasonality_test,
                 "Seasonality test\n\nppy: periods per year\nReturns whether the TS is seasonal.");
    vl::function(m, "acf", "x, k", acf, "Autocorrelation function");
    vl::function(m, "recommend_ndiffs", "x, alpha=0.05, test_name='kpss', max_d=5", recommend_ndiffs,
                 "Recommended number of differences.");
    vl::function(m, "smape", "A, F", smape, "sMAPE of forecasts F against actual values A, in percent.");
    vl::function(m, "update_best_score", "best_score, score", update_best_score, "The better of two scores.");
    vl::function(m, "check_duplicate", "rSet, p, d, q", check_duplicate, "Whether an order was tried already.");
    vl::function(m, "check_duplicate_all", "rSet, p, d, q, P, D, Q, s", check_duplicate_all,
                 "Whether a seasonal order was tried already.");
    vl::function(m, "find", "condition", find, "Returns non zero indices.");
    vl::function(m, "get_frequency", "ts", get_frequency, "Returns the most likely frequency.");
    vl::function(m, "freq_zero_crossing", "sig", freq_zero_crossing, "Return zero crossing.");
    vl::function(m, "frequency_spectrum", "sig, fs", frequency_spectrum, "Returns frequency spectrum");
    vl::function(m, "lookback_feature_importance", "ts, lookback=1, step_ahead=1", lookback_feature_importance,
                 "Generates linear, non_liner and model based feature importance discovery for a k-step-ahead "
                 "prediction problem.");
    vl::function(m, "order_lookback", "X, data_column, rec_lookback, n_jobs=-1", order_lookback,
                 "the lookback we want to evaluate");
    vl::function(m, "recommend_seasonal_period", "ts", recommend_seasonal_period,
                 "Returns the frequency depeding upon the period cycle.");
    vl::function(m, "recommend_lookback",
                 "X, value_column, time_column=None, user_lookback=-1, default_val=8, opt_order=True, "
                 "max_lookback=200, n_jobs=-1",
                 recommend_lookback, "Returns a sorted list of recommended lookback values");
    vl::function(m, "recommend_lookback_MTS",
                 "X, value_columns, time_col=None, user_lookback=-1, default_val=8, opt_order=True, "
                 "max_lookback=200, option=1, n_jobs=-1",
                 recommend_lookback_MTS, "Returns a sorted list of recommended lookback values");
    vl::function(m, "get_max_lookback", "lookback_win", get_max_lookback, "function to return max window");
}
