// The anomaly runner's checks of its input: the data frame and its columns
// (stage 1), the time column (stage 2), gaps, infinities, constant columns
// and their repair (stage 3) and the sampling of the time column, with
// resampling of a nearly regular series.
#include "anomaly/outlier_sweep_core.hpp"
#include "kernels/frame_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using namespace sweep;

namespace {

using AnyFloat = py::array_t<double, py::array::forcecast>;

// ------------------------------------------------------------ column access

// The float64 values of one column as they lie in the frame (a column of a
// two-dimensional block may be strided); other numbers are converted.
struct StridedColumn {
    AnyFloat values;
    const double* data = nullptr;
    int64_t stride = 1;
};

StridedColumn strided_values(const py::object& series, const py::object& np) {
    StridedColumn out;
    py::object values = series.attr("to_numpy")("dtype"_a = np.attr("float64"), "copy"_a = false);
    out.values = AnyFloat::ensure(values);
    if (!out.values) throw py::error_already_set();
    if (out.values.ndim() != 1) vl::raise(PyExc_ValueError, "column names must be unique");
    if (out.values.strides(0) % py::ssize_t(sizeof(double)) != 0) {
        out.values = AnyFloat::ensure(np.attr("ascontiguousarray")(out.values));
        if (!out.values) throw py::error_already_set();
    }
    out.data = out.values.data();
    out.stride = out.values.strides(0) / py::ssize_t(sizeof(double));
    return out;
}

// Groups numeric columns into runs that lie side by side in memory (columns
// of one two-dimensional block, equally strided, one element apart); every
// other column is a run of its own.
std::vector<std::vector<int64_t>> side_by_side(const std::vector<StridedColumn>& floats,
                                               const std::vector<int64_t>& numeric) {
    std::vector<int64_t> order(numeric);
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return floats[a].data < floats[b].data; });
    std::vector<std::vector<int64_t>> runs;
    for (int64_t j : order) {
        if (!runs.empty()) {
            std::vector<int64_t>& run = runs.back();
            const StridedColumn& prev = floats[run.back()];
            const StridedColumn& cur = floats[j];
            if (cur.stride == prev.stride && cur.stride > int64_t(run.size()) && cur.data == prev.data + 1) {
                run.push_back(j);
                continue;
            }
        }
        runs.push_back({j});
    }
    return runs;
}

// One column by name; a name that occurs more than once is refused.
py::object column(const py::object& frame, const py::object& name) {
    py::object col = frame.attr("__getitem__")(name);
    if (vl::has_attr(col, "columns"))
        vl::raise(PyExc_ValueError, "column names must be unique, but " + py::repr(name).cast<std::string>() +
                                        " names several columns");
    return col;
}

// Time values as int64: nanoseconds since the epoch for dates, the values
// themselves for integer time stamps; missing dates are INT64_MIN.
using TimeValues = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

TimeValues time_ints(const py::object& series, const py::object& pd, const py::object& np) {
    py::object types = py::module_::import("pandas.api.types");
    py::object values = types.attr("is_datetime64_any_dtype")(series).cast<bool>()
                            ? pd.attr("DatetimeIndex")(series).attr("asi8")
                            : series.attr("to_numpy")("dtype"_a = np.attr("int64"));
    // Contiguous, whatever the layout of the column in its frame.
    TimeValues out = TimeValues::ensure(values);
    if (!out) throw py::error_already_set();
    return out;
}

// pandas' conversion of a time column (with the given format, or inferred).
// Texts whose UTC offsets differ between rows come back as an object column
// of Timestamps, each at its own offset; such a column becomes UTC instants,
// one per row, and each row's offset is kept in s.offsets (NaT rows have
// none and are refused later as missing times).
py::object to_times(Settings& s, const py::object& col, bool with_format) {
    py::object converted;
    {
        vl::QuietWarnings quiet(PyExc_FutureWarning, ".*mixed time zones");
        converted = with_format ? s.pd.attr("to_datetime")(col, "format"_a = s.time_format)
                                : s.pd.attr("to_datetime")(col);
    }
    if (!py::object(converted.attr("dtype")).equal(s.np.attr("dtype")("O"))) return converted;
    py::object nat = s.pd.attr("NaT");
    py::list offsets;
    for (py::handle x : converted) offsets.append(x.is(nat) ? py::object(py::none()) : x.attr("utcoffset")());
    py::object instants = s.pd.attr("to_datetime")(converted, "utc"_a = true);
    s.offsets = s.pd.attr("Series")(offsets, "index"_a = s.pd.attr("DatetimeIndex")(instants), "dtype"_a = "object");
    return instants;
}

// The calendar step that most steps of a date-time series follow: business
// days, weeks, month starts or ends (also of business months), quarters and
// years anchored at the first date, and what pandas' frequency inference
// reads from either half of the series (multiples such as two months).
// With `days`, whole days count among the calendar steps too (for wall
// times, whose days are not all 24 hours long). Returns the offset and the
// number of steps that it matches.
struct CalendarStep {
    py::object offset;
    int64_t count = 0;
};

CalendarStep calendar_step(const py::object& pd, const py::object& dates, bool days) {
    CalendarStep best;
    const int64_t n = py::len(dates);
    if (n < 3) return best;
    py::object offsets = pd.attr("offsets");
    py::object first = dates[py::int_(0)];
    py::object month = first.attr("month");
    py::list candidates;
    if (days) candidates.append(offsets.attr("Day")(1));
    candidates.append(offsets.attr("BDay")(1));
    candidates.append(offsets.attr("Week")("weekday"_a = first.attr("weekday")()));
    candidates.append(offsets.attr("MonthBegin")(1));
    candidates.append(offsets.attr("MonthEnd")(1));
    candidates.append(offsets.attr("BMonthBegin")(1));
    candidates.append(offsets.attr("BMonthEnd")(1));
    candidates.append(offsets.attr("QuarterBegin")("startingMonth"_a = month));
    candidates.append(offsets.attr("QuarterEnd")("startingMonth"_a = month));
    candidates.append(offsets.attr("YearBegin")("month"_a = month));
    candidates.append(offsets.attr("YearEnd")("month"_a = month));
    py::object infer = pd.attr("infer_freq");
    py::object to_offset = vl::import_from("pandas.tseries.frequencies", "to_offset");
    py::object tick = offsets.attr("Tick");
    const int64_t half = n / 2;
    if (half >= 3) {
        for (py::object part : {dates[vl::slice(py::none(), py::int_(half))], dates[vl::slice(py::int_(half))]}) {
            py::object freq;
            try {
                freq = infer(part);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                continue;
            }
            if (freq.is_none()) continue;
            py::object off = to_offset(freq);
            if (!py::isinstance(off, tick)) candidates.append(off);
        }
    }
    py::object head = dates[vl::slice(py::none(), py::int_(-1))], tail = dates[vl::slice(py::int_(1))];
    for (py::handle off : candidates) {
        int64_t count = 0;
        try {
            vl::QuietWarnings quiet(PyExc_Warning);
            py::object moved = head.attr("__add__")(off);
            count = moved.attr("__eq__")(tail).attr("sum")().cast<int64_t>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        if (count > best.count) {
            best.offset = py::reinterpret_borrow<py::object>(off);
            best.count = count;
        }
    }
    return best;
}

// The wall-clock times of the rows of a time column: for times given with
// differing UTC offsets, each instant at its own given offset (without a
// zone), so that local midnights and month starts line up again; otherwise
// the column's times as they are.
py::object wall_times(const Settings& s, const py::object& time_col) {
    py::object index = s.pd.attr("DatetimeIndex")(time_col);
    if (s.offsets.is_none()) return index;
    py::object shift = s.pd.attr("to_timedelta")(s.offsets.attr("reindex")(index).attr("to_numpy")());
    return index.attr("tz_convert")(py::none()).attr("__add__")(shift);
}

// The missing calendar steps of a sorted date-time index that follows the
// calendar step `off` (as vk::missing_steps for steps of one length): a gap
// of m whole steps misses the m - 1 steps after the time before it. None
// when they are more than `cap`.
py::object calendar_gaps(const py::object& np, const py::object& given, const py::object& off, int64_t cap) {
    vl::QuietWarnings quiet(PyExc_Warning);  // offsets that pandas applies one time at a time say so
    py::object pos = given[vl::slice(py::none(), py::int_(-1))];
    py::object next = given[vl::slice(py::int_(1))];
    py::list parts;
    int64_t total = 0;
    while (py::len(pos) > 0) {
        py::object step = pos.attr("__add__")(off);
        py::object keep = np.attr("asarray")(step.attr("__add__")(off).attr("__le__")(next), "dtype"_a = "bool");
        step = step[keep];
        next = next[keep];
        if (py::len(step) == 0) break;
        total += int64_t(py::len(step));
        if (total > cap) return py::none();
        parts.append(step);
        pos = step;
    }
    return given[vl::slice(py::int_(0), py::int_(0))].attr("append")(parts);
}

}  // namespace

// Stages 1 and 2: the input checks and the time column. Returns an error
// dictionary, or None with `work` set to the runner's own frame.
py::object sweep::checked_input(vl::Call& c, Settings& s, py::object& work) {
    py::object pd = s.pd, np = s.np;
    py::object data = c["data"];

    // Stage 1: the input.
    py::object refused = guarded(
        [&]() -> py::object {
            if (data.is_none()) return error("Input data should not be None");
            if (!py::isinstance(data, pd.attr("DataFrame")))
                return error(fill("Allowed input data structure is Pandas DataFrame where as given structure is {}",
                                  py::type::of(data)));
            const py::ssize_t rows = py::len(data);
            if (rows > c.global("MAX_DATA_SIZE").cast<py::ssize_t>())
                return error(fill("Data size too large. Max data size accepted is {} data points",
                                  c.global("MAX_DATA_SIZE")));
            if (rows < c.global("MIN_DATA_SIZE").cast<py::ssize_t>())
                return error(fill("Data size too small. Min data size accepted is {} data points",
                                  c.global("MIN_DATA_SIZE")));
            py::object cols = data.attr("columns").attr("tolist")();
            py::object is_present = c.global("is_present");
            if (!vl::truthy(is_present(cols, s.time_column)))
                return error(fill("Provided time column '{}' is not part of data schema {}", s.time_column, cols));
            if (!vl::truthy(is_present(cols, s.feature_columns)))
                return error(fill("Some or all of provided feature columns {} are not part of input data schema {}",
                                  s.feature_columns, cols));
            if (!vl::truthy(is_present(cols, s.target_columns)))
                return error(fill("Some or all of provided target columns {} are not part of input data schema {}",
                                  s.target_columns, cols));
            return py::none();
        },
        [&](py::error_already_set& e) -> py::object {
            print_traceback(e);
            return error(exception_text(e));
        });
    if (!refused.is_none()) return refused;

    // The runner's own frame: a shallow copy whose columns are replaced, never
    // written into, so the caller's frame stays as it was.
    work = data.attr("copy")("deep"_a = false);

    // Stage 2: the time column.
    py::object time_refused;
    try {
        time_refused = [&]() -> py::object {
            py::object col = column(work, s.time_column);
            if (!s.time_format.is_none()) {
                work.attr("__setitem__")(s.time_column, to_times(s, col, true));
                return py::none();
            }
            py::object dtype = col.attr("dtype");
            for (const char* name : {"int8", "int16", "int32", "int64"})
                if (dtype.equal(np.attr(name))) return py::none();
            if (dtype.equal(np.attr("dtype")(py::type::of(py::int_(0))))) return py::none();
            try {
                work.attr("__setitem__")(s.time_column, to_times(s, col, false));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return error(fill("Time format of time column '{}' should either be one of numpy.int, numpy.int8, "
                                  "numpy.int16, numpy.int32, numpy.int64 or Pandas time format.. e.g. '{}'",
                                  s.time_column, c.global("DEFAULT_TIME_FORMAT")));
            }
            return py::none();
        }();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object first = py::none();
        try {
            first = data.attr("__getitem__")(s.time_column).attr("iloc").attr("__getitem__")(0);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        }
        time_refused = error(fill("Provided time format '{}' does not match the format of time column in data: '{}'. "
                                  "Supported formats are: 'None' for any of numpy.int, numpy.int8, numpy.int16, "
                                  "numpy.int32, numpy.int64 and String for Pandas time format.. e.g. '{}'",
                                  s.time_format, first, c.global("DEFAULT_TIME_FORMAT")));
    }
    return time_refused;
}

// Validation and repair (stage 3 of the checks, steps 8 to 15). Returns an
// error dictionary or nothing; `work` is the runner's own frame.
std::optional<py::dict> sweep::validate_and_repair(Settings& s, py::object& work) {
    vl::Call& c = s.c;
    py::object is_numeric = c.global("is_numeric_dtype");
    for (py::object cols : {s.feature_columns, s.target_columns})
        for (py::handle name : cols)
            if (!is_numeric(column(work, py::reinterpret_borrow<py::object>(name))).cast<bool>())
                return error("Feature columns and target columns need to be numeric");

    // Time values: none missing, none repeated.
    py::object time_col = column(work, s.time_column);
    TimeValues times = time_ints(time_col, s.pd, s.np);
    {
        std::vector<int64_t> t(times.data(), times.data() + times.size());
        for (int64_t v : t)
            if (v == std::numeric_limits<int64_t>::min())
                return error(fill("Missing time values present in time column '{}'. Remove rows without time values "
                                  "and try again.",
                                  s.time_column));
        bool dup;
        {
            py::gil_scoped_release release;
            dup = vk::has_duplicates(t.data(), int64_t(t.size()));
        }
        if (dup)
            return error(fill("Duplicate time values present in time column '{}'. Remove deplicate time values and "
                              "try again.",
                              s.time_column));
    }

    // One pass over every column: gaps, infinities and whether it varies.
    // Numeric columns that lie side by side in one two-dimensional block are
    // read together, in memory order.
    const int64_t rows = py::len(work);
    const int64_t n_cols = py::len(work.attr("columns"));
    std::vector<vk::ColumnCheck> stats(n_cols);
    std::vector<py::object> columns;
    std::vector<StridedColumn> floats(n_cols);
    std::vector<int64_t> numeric;
    columns.reserve(n_cols);
    {
        int64_t j = 0;
        for (py::handle item : work.attr("items")()) {
            py::object col = py::reinterpret_borrow<py::object>(item)[py::int_(1)];
            const std::string kind = col.attr("dtype").attr("kind").cast<std::string>();
            if (kind == "f" || kind == "i" || kind == "u" || kind == "b") {
                floats[j] = strided_values(col, s.np);
                numeric.push_back(j);
            } else {
                stats[j].missing = col.attr("isna")().attr("sum")().cast<int64_t>();
                stats[j].varies = true;
            }
            columns.push_back(col);
            ++j;
        }
    }
    std::vector<std::vector<int64_t>> runs = side_by_side(floats, numeric);
    {
        py::gil_scoped_release release;
        std::vector<vk::ColumnCheck> part;
        for (const auto& run : runs) {
            part.resize(run.size());
            const StridedColumn& head = floats[run[0]];
            vk::check_block(head.data, rows, int64_t(run.size()), head.stride, part.data());
            for (size_t i = 0; i < run.size(); ++i) stats[run[i]] = part[i];
        }
    }
    int64_t missing = 0;
    for (const auto& st : stats) missing += st.missing;

    // Feature columns: infinities, then constant columns.
    py::object locate = work.attr("columns").attr("get_loc");
    std::vector<int64_t> feature_pos;
    for (py::handle name : s.feature_columns) {
        py::object loc = locate(name);
        if (!PyLong_Check(loc.ptr()))
            vl::raise(PyExc_ValueError, "column names must be unique, but " + py::repr(name).cast<std::string>() +
                                            " names several columns");
        feature_pos.push_back(loc.cast<int64_t>());
    }
    int64_t infinite = 0;
    bool constant = false;
    for (int64_t j : feature_pos) {
        infinite += stats[j].infinite;
        constant = constant || !stats[j].varies;
    }
    if (infinite > 0)
        return error("Infinite values are present in some of the feature columns. Remove infinite values and try "
                     "again.");
    if (constant) return error("Some of the feature columns are constant. Drop constant features and try again.");

    // Missing values of the whole frame, measured against its cells.
    const double max_ratio = c.global("MAX_MISSING_VALUES_RATIO").cast<double>();
    const double cells = double(rows) * double(std::max<int64_t>(n_cols, 1));
    if (double(missing) / cells > max_ratio)
        return error(fill("Data has too many missing values. Prepare data with missing values fewer than {} percent "
                          "of data or no missing values and try again.",
                          c.global("MAX_MISSING_VALUES_RATIO") * py::int_(100)));

    // Gaps filled forward, then backward: the columns with gaps are replaced by
    // filled copies in a new frame over the same index (none is written into).
    if (missing > 0) {
        std::vector<py::object> replaced(n_cols);
        for (const auto& run : runs) {
            bool gaps = false;
            for (int64_t j : run) gaps = gaps || stats[j].missing > 0;
            if (!gaps) continue;
            const int64_t width = int64_t(run.size());
            py::array_t<double> filled(std::vector<py::ssize_t>{rows, width});
            const StridedColumn& head = floats[run[0]];
            {
                py::gil_scoped_release release;
                vk::copy_filled_block(head.data, rows, width, head.stride, filled.mutable_data());
            }
            for (int64_t i = 0; i < width; ++i) {
                const int64_t j = run[i];
                if (stats[j].missing == 0) continue;
                py::object view = py::object(filled)[py::make_tuple(vl::slice(), py::int_(i))];
                replaced[j] = view.attr("astype")(columns[j].attr("dtype"), "copy"_a = false);
            }
        }
        py::dict by_position;
        for (int64_t j = 0; j < n_cols; ++j) {
            py::object values = columns[j];
            if (replaced[j]) values = replaced[j];
            else if (stats[j].missing > 0) values = values.attr("ffill")().attr("bfill")();
            by_position[py::int_(j)] = values;
        }
        py::object rebuilt = s.pd.attr("DataFrame")(by_position, "index"_a = work.attr("index"), "copy"_a = false);
        rebuilt.attr("columns") = work.attr("columns");
        work = rebuilt;
    }

    if (py::len(s.feature_columns) > c.global("MAX_COLUMN_SIZE").cast<py::ssize_t>())
        return error(fill("Data has too many feature columns, enter fewer than {} columns and try again",
                          c.global("MAX_COLUMN_SIZE")));
    py::object bound = py::int_(py::float_(py::int_(rows) * c.global("OBSERVATION_WINDOW_SIZE")));
    if (c["observation_window"] > bound)
        return error(py::str("Provided observation window size is too large. Please keep the value to smaller than ") +
                     py::str(c.global("OBSERVATION_WINDOW_SIZE") * py::int_(100)) + py::str("%") +
                     py::str(" of the data size and try again."));
    return std::nullopt;
}

// Sampling check over the first 2000 rows of the time-sorted frame, with
// resampling of a nearly regular series when a time format is given. Steps
// are measured in full (days included); a date-time series may instead
// follow a calendar step (months, quarters, years, weeks, business days),
// whose steps differ in length. Resampling keeps every given row and adds
// rows for the missing steps only.
std::optional<py::dict> sweep::check_sampling(Settings& s, py::object& work) {
    vl::Call& c = s.c;
    py::object time_col = column(work, s.time_column);
    TimeValues times = time_ints(time_col, s.pd, s.np);
    const int64_t rows = times.size();
    const int64_t examined = std::min<int64_t>(rows, 2000);
    const int64_t steps = examined - 1;
    // Interval counts in order of first occurrence; the top step is the most
    // frequent, the earliest among equals.
    std::vector<std::pair<int64_t, int64_t>> counts;
    const int64_t* t = times.data();
    for (int64_t i = 1; i < examined; ++i) {
        const int64_t d = t[i] - t[i - 1];
        auto it = std::find_if(counts.begin(), counts.end(), [d](const auto& p) { return p.first == d; });
        if (it == counts.end()) counts.emplace_back(d, 1);
        else ++it->second;
        if (counts.size() > 4096) break;  // hopelessly irregular: the share test below fails anyway
    }
    if (steps <= 0 || counts.empty()) return std::nullopt;
    auto top = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it->second > top->second) top = it;
    if (top->second >= steps - 1) return std::nullopt;

    // Calendar steps, for date-time columns.
    CalendarStep calendar;
    const bool dates = py::module_::import("pandas.api.types").attr("is_datetime64_any_dtype")(time_col).cast<bool>();
    py::object wall;
    if (dates) {
        // Calendar steps are steps of the wall clock.
        wall = wall_times(s, time_col);
        calendar = calendar_step(s.pd, wall[vl::slice(py::none(), py::int_(examined))], !s.offsets.is_none());
        if (calendar.count >= steps - 1) return std::nullopt;
    }
    const bool by_calendar = calendar.count > top->second;
    const int64_t top_count = by_calendar ? calendar.count : top->second;
    const double share = double(top_count) / double(steps);
    const char* irregular =
        "The initial check on data suggest that the time series is not regularly sampled. Correct the time sampling "
        "and try again.";
    if (!(share >= c.global("UNIFORM_SAMPLING_THRESHOLD").cast<double>()) || s.time_format.is_none())
        return error(irregular);
    // A step of no length cannot serve as a resampling grid.
    if (!by_calendar && top->first <= 0) return error(irregular);

    // Resampling onto the series' own step: every given row keeps its time and
    // values, and a gap of m whole steps gets its m - 1 missing steps, counted
    // from the row before it and filled forward from that row. The result is
    // held to the same limits as the input: its size, and its gaps.
    const int64_t max_rows = c.global("MAX_DATA_SIZE").cast<int64_t>();
    py::object pd = s.pd;
    py::object given = pd.attr("DatetimeIndex")(time_col);
    py::object rule, added;
    if (by_calendar) {
        rule = calendar.offset;
        added = calendar_gaps(s.np, wall, rule, max_rows - rows);
        if (added.is_none())
            return error(fill("Resampling the time series to its most common time step of {} would give more than {} "
                              "data points. Max data size accepted is {} data points",
                              rule, max_rows, max_rows));
        if (!s.offsets.is_none()) {
            // An added wall time is read at the offset of the row before it.
            py::object before = wall.attr("searchsorted")(added, "side"_a = "right").attr("__sub__")(1);
            py::object shift = s.pd.attr("to_timedelta")(
                s.offsets.attr("reindex")(given).attr("to_numpy")().attr("__getitem__")(before));
            added = added.attr("__sub__")(shift).attr("tz_localize")("UTC").attr("tz_convert")(given.attr("tz"));
        }
    } else {
        const int64_t step = top->first;
        py::object unit = given.attr("unit");
        rule = pd.attr("Timedelta")(step, "unit"_a = unit);
        int64_t count;
        {
            py::gil_scoped_release release;
            count = vk::count_missing_steps(t, rows, step, std::numeric_limits<int64_t>::max() / 2);
        }
        if (rows + count > max_rows)
            return error(fill("Resampling the time series to its most common time step of {} would give {} data "
                              "points. Max data size accepted is {} data points",
                              rule, py::int_(rows + count), max_rows));
        py::array_t<int64_t> missing(count);
        {
            py::gil_scoped_release release;
            vk::missing_steps(t, rows, step, missing.mutable_data());
        }
        py::object zone = given.attr("tz");
        added = pd.attr("to_datetime")(missing, "unit"_a = unit, "utc"_a = !zone.is_none());
        if (!zone.is_none()) added = added.attr("tz_convert")(zone);
    }
    py::object all = given.attr("append")(added).attr("sort_values")();
    py::object res = work.attr("set_index")(s.time_column);
    py::list dtypes = res.attr("dtypes").attr("tolist")();
    res = res.attr("reindex")(all);
    res.attr("insert")(0, s.time_column, res.attr("index"));
    res = res.attr("reset_index")("drop"_a = true);
    const double cells = double(py::len(res)) * double(std::max<py::ssize_t>(py::len(res.attr("columns")), 1));
    const double gaps = res.attr("isna")().attr("sum")().attr("sum")().cast<double>();
    if (gaps / cells > c.global("MAX_MISSING_VALUES_RATIO").cast<double>())
        return error(fill("Data has too many missing values. Prepare data with missing values fewer than {} percent "
                          "of data or no missing values and try again.",
                          c.global("MAX_MISSING_VALUES_RATIO") * py::int_(100)));
    res.attr("ffill")("inplace"_a = true);
    // The added rows made the columns able to hold gaps (integers became
    // floats, booleans objects); once filled they take their own types again.
    py::object iloc = res.attr("iloc");
    for (py::ssize_t j = 0; j < py::len(dtypes); ++j) {
        py::object col = iloc[py::make_tuple(vl::slice(), py::int_(j + 1))];
        py::object want = dtypes[j];
        if (py::object(col.attr("dtype")).equal(want) || vl::truthy(col.attr("isna")().attr("any")())) continue;
        res.attr("isetitem")(j + 1, col.attr("astype")(want));
    }
    work = res;
    if (!s.offsets.is_none())
        s.offsets = s.offsets.attr("sort_index")().attr("reindex")(all, "method"_a = "ffill");
    return std::nullopt;
}

py::object sweep::given_time_texts(const Settings& s, const py::object& work) {
    if (s.offsets.is_none()) return py::none();
    py::object col = column(work, s.time_column).attr("reset_index")("drop"_a = true);
    py::object offsets =
        s.offsets.attr("reindex")(s.pd.attr("DatetimeIndex")(col)).attr("reset_index")("drop"_a = true);
    py::object text = py::reinterpret_borrow<py::object>(py::str().get_type());
    py::object keys = col.attr("astype")(text);
    py::object timezone = vl::import_from("datetime", "timezone");
    py::object zip = vl::builtin("zip");
    py::dict texts;
    // One conversion per distinct offset: a zone has few.
    for (py::handle off : s.pd.attr("unique")(offsets.attr("dropna")())) {
        py::object rows = offsets.attr("__eq__")(off);
        py::object shown = col[rows].attr("dt").attr("tz_convert")(timezone(off)).attr("astype")(text);
        texts.attr("update")(zip(keys[rows], shown));
    }
    return texts;
}
