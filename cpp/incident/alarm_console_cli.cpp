// The incident runner's command line: its options, the start-up (checks and
// derived settings), the run inputs (ground truth, workbook, embedder config,
// search object) and the per-task search with its results files.
//
// The run settings are left as attributes of the module under their names
// (`args`, `tasks`, `df_select`, `S`, ...), as a script leaves its globals.
#include "core/cli.hpp"
#include "core/file_output.hpp"
#include "core/pyclass.hpp"
#include "incident/incident_similarity.hpp"
#include "incident/pipeline_support.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
using vl::Call;
using vl::cli::none;
using vl::cli::Option;
using namespace incident;

namespace alarm_console {

// ---------------------------------------------------------------- task file --

py::object read_task_file(py::handle fn) {
    py::object builtins = py::module_::import("builtins");
    py::list tasks;
    // The file is read inside with(), the context-manager form, so it is closed when the lambda
    // returns or raises.
    with(builtins.attr("open")(fn, "rt"), [&](py::object f) -> py::object {
        py::list lines = f.attr("readlines")();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i) {
            py::object line = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lines.ptr(), i));
            py::list fields;
            // A split on whitespace already strips the fields. A blank line gives no fields and is
            // skipped, so the task count equals the number of non-blank lines.
            for (py::handle field : line.attr("strip")().attr("split")()) fields.append(field.attr("strip")());
            const size_t n = py::len(fields);
            if (n == 0) continue;
            if (n != 2)
                vl::raise(PyExc_RuntimeError, "ERROR: expecting 2 entries on line " + std::to_string(i + 1) +
                                                  " of file " + std::string(py::str(fn)) + " (but found " +
                                                  std::to_string(n) + ")");
            // Each task is the two-string list [incident id, datacenter]. Both values stay
            // strings.
            tasks.append(fields);
        }
        return py::none();
    });
    say("INFO: Read " + std::to_string(py::len(tasks)) + " tasks from file " + std::string(py::str(fn)));
    return std::move(tasks);
}

}  // namespace alarm_console

namespace {

using alarm_console::read_task_file;

// --------------------------------------------------------------- run parts --

bool is_value_error(py::error_already_set& e) { return e.matches(PyExc_ValueError); }

constexpr auto& text = vl::str_of;

// A workbook or task value as part of a file name: "/" (which would lead out
// of the output folder), NUL and "%" itself are written as %2F, %00 and %25;
// every other character stays.
std::string file_name_part(py::handle value) {
    // Each character is mapped on its own, so an escape is never escaped twice. "a/b" becomes
    // "a%2Fb", while a literal "a%2Fb" becomes "a%252Fb", so distinct values give distinct file
    // names.
    std::string in = text(value), out;
    for (char ch : in) {
        if (ch == '/') out += "%2F";
        else if (ch == '%') out += "%25";
        else if (ch == '\0') out += "%00";
        else out += ch;
    }
    return out;
}

// One option: its flags, destination and placeholder (nullptr: argparse's).
Option option(const char* single, const char* dbl, const char* dest, const char* metavar) {
    Option o({single, dbl});
    o.dest(dest);
    return metavar ? o.metavar(metavar) : o;
}

// The table is built on the first call and reused. "%%" in the help texts is argparse's escape for
// a literal percent sign.
const vl::cli::Table& command_line() {
    static const vl::cli::Table table = {
        "Runner of Incident-Ticket Search'n'Rank (SPEEDY version).",
        "Exit status: 0 when at least one task wrote its results file; 1 when no task did (every task skipped, or "
        "an empty task file) or the run failed; 2 for a usage error.",
        {
            option("-taskfn", "--taskfn", "taskfn", "<fn>").required()
                .help("Task file. Format: <incid> <datacenter>\\n"),
            option("-outdir", "--outdir", "outdir", "<dir>").required().help("Results will be dumped in this dir."),
            option("-incfn", "--incfn", "incfn", "<fn>").required().help("xlsx file with incidents"),
            option("-alertfn", "--alertfn", "alertfn", "<fn>").required()
                .help("JSON modified alert file (json after unrolling)"),
            option("-cachefn", "--cachefn", "cachefn", "<fn>").required().help("full name of the cachefile"),
            option("-packdir", "--packdir", "packdir", "<dir>").required().help("package directory. "),
            option("-alert_winlen", "--alert-winlen", "awinlen", "<float>").required()
                .help("Length of search window for alerts (in hours). The query window runs from the alert nearest "
                      "to the incident's opened time minus this length to the alert nearest to the opened time; its "
                      "span must lie within 30%% of this length (0.7 to 1.3 times) and it must hold at least 4 "
                      "alerts of the task's datacenter, otherwise the task is skipped with the reason."),
            option("-gt_file", "--gt_file", "gt_fn", "<fn>").fallback(none())
                .help("Load ground truth and activate early bail-out mechanism:i.e., if no alerts within window are "
                      "a hit, do not rank anything."),
            option("-incident_hr_before", "--incident-hr-before", "ihrbefore", "<float>").fallback(1.0)
                .help("Number of hours before to look at in the incidents database."),
            option("-subsample_search", "--subsample-search", "subsample_search", "<int>").fallback(1)
                .help("Speed up by looking at every nth window in the db (1 = no subsampling)."),
            option("-pca_dim", "--pca_dim", "pca_dim", "<int>").fallback(none())
                .help("None or an integer. Latter will activate PCA projection of the embeddings. "),
            option("-incident_hr_after", "--incident-hr-after", "ihrafter", "<float>").fallback(8.0)
                .help("Number of hours after to look at in the incidents database."),
            option("-profile", "--profile", "profilefn", "<fn>").fallback(none())
                .help("Will activate performance profiling and dump stats in <fn> (cProfile, pstats)"),
            option("-mmdlibv", "--mmdlibv", "mmdlibv", "<str>").fallback("v2")
                .help("Which library version for mmd calculation: currently supporting only \"v2\" (cython)"),
            option("-experimental_baseline_mode", "--experimental_baseline_mode", "experimental_baseline_mode",
                   nullptr)
                .fallback(none()).help("Experimental: 1=One-hot Encodings, 2=Static Embeddings"),
            option("-experimental_static_emb_config", "--experimental_static_emb_config",
                   "experimental_static_emb_config", nullptr)
                .fallback(none())
                .help("When using experimental_baseline_mode==2, this option allows you to specifythe config to "
                      "instantiate the static embeddings server"),
            option("-mmd_alphas", "--mmd_alphas", "mmd_alphas", "<str>").fallback("0.1,0.5")
                .help("Comma-separated alpha values for the MMD"),
        }};
    return table;
}

// Why the search found no query window for a task, told from the query
// alert times as the search's window rule reads them: the window runs from
// the alert nearest to (time - window) to the alert nearest to time, its span
// within the tolerance of the window length, and it holds at least 4 alerts.
std::string no_window_reason(py::handle search, double time_of_interest, double window_secs) {
    const std::string generic =
        "no window of at least 4 alerts whose span is within the window-length tolerance (30% by default) of the "
        "requested " + percent("%g", py::make_tuple(window_secs / 3600.0)) + " hours ends near the opened time";
    // Both attributes are optional on the search object. Without either one, only the generic
    // reason can be given.
    py::object times_obj = vl::attr_or_null(search, "sorted_query_alert_times");
    py::object tol_obj = vl::attr_or_null(search, "win_len_tol");
    if (!times_obj || !tol_obj) return generic;
    std::vector<double> t;
    try {
        // An Exception while converting the times falls back to the generic reason. Other errors,
        // such as KeyboardInterrupt, propagate.
        for (py::handle v : times_obj) t.push_back(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return generic;
    }
    if (t.size() < 2) return "the datacenter has fewer than 2 alerts";
    // Linear scan. On a tie the earlier alert wins, because only a strictly smaller distance
    // replaces `best`.
    auto nearest = [&](double x) {
        size_t best = 0;
        for (size_t i = 1; i < t.size(); ++i)
            if (std::fabs(t[i] - x) < std::fabs(t[best] - x)) best = i;
        return best;
    };
    // Times 0, 1800, 3600, 5400, 7200 with a 7200 s window and an opened time of 7000 give tei = 4
    // and tsi = 0. That span passes the tolerance and holds 5 alerts, so the last reason is
    // returned.
    const size_t tei = nearest(time_of_interest), tsi = nearest(time_of_interest - window_secs);
    // When both ends land on the same alert, no alert lies between them.
    if (tsi >= tei)
        return "no alert of the datacenter lies within the " + percent("%g", py::make_tuple(window_secs / 3600.0)) +
               " hours before the opened time";
    const double hours = window_secs / 3600.0, span = (t[tei] - t[tsi]) / 3600.0;
    // A None tolerance skips the span check.
    if (!tol_obj.is_none()) {
        const double tol = py::float_(tol_obj).cast<double>();
        // rel compares the real span with the requested length. With tol 0.3 and a 2-hour window,
        // spans from 1.4 to 2.6 hours pass.
        const double rel = (t[tei] - t[tsi]) / window_secs;
        if (rel > 1.0 + tol || rel < 1.0 - tol)
            return "the alerts nearest to the window's ends span " + percent("%.2f", py::make_tuple(span)) +
                   " hours, outside the window-length tolerance of " + percent("%.0f", py::make_tuple(100.0 * tol)) +
                   "% around the requested " + percent("%g", py::make_tuple(hours)) + " hours (" +
                   percent("%.2f", py::make_tuple((1.0 - tol) * hours)) + " to " +
                   percent("%.2f", py::make_tuple((1.0 + tol) * hours)) + " hours accepted)";
    }
    // tei - tsi counts gaps, and the window holds one alert more than that, so 3 gaps (4 alerts)
    // is the fewest that passes.
    if (tei - tsi < 3)
        return "the window holds " + std::to_string(tei - tsi + 1) + " alerts; the search needs at least 4";
    // Every structural check passed, so what is left is the encoding of the reduced windows.
    return "none of the reduced windows of the " + std::to_string(tei - tsi + 1) + " window alerts could be encoded";
}

// The value of -incident_hr_before or -incident_hr_after: a finite number of
// hours, finite in seconds too (a usage error otherwise). NaN matches no
// incident, an infinite number takes every one (and is no number a results
// file can hold as JSON); a negative one shifts the window, which
// neighbour_window() then checks.
py::object incident_hours(const py::object& parser, const char* dest, py::handle value, const std::string& what) {
    // finite_float refuses non-numbers and NaN or infinite values, naming `what`. The second test
    // catches a finite value such as 1e308 whose product with 3600 overflows to infinity.
    py::object hours = vl::cli::finite_float(parser, dest, value, what);
    if (!std::isfinite(hours.cast<double>() * 3600.0))
        vl::cli::option_error(parser, dest, what + " are too many to count in seconds (got " + text(value) + ")");
    return hours;
}

// The neighbour incidents of a matched window are those whose outage lies
// from `before` hours before its start to `after` hours after it: a window
// that ends before it starts (a sum below 0) holds no incident, and every
// alert would score 0. One negative side alone shifts the window and is taken.
void neighbour_window(const py::object& parser, py::handle before, py::handle after, py::handle before_text,
                      py::handle after_text) {
    // Before -3 and after 2 sum to -1 and are refused. Before -1 and after 2 are taken.
    if (before.cast<double>() + after.cast<double>() >= 0.0) return;
    vl::cli::usage_error(parser, "-incident_hr_before " + text(before_text) + " and -incident_hr_after " +
                                     text(after_text) +
                                     " give an empty neighbour window (it runs from the hours before to the hours "
                                     "after each matched time): their sum must be at least 0");
}

// Runs the tasks; returns the number of results files written.
size_t run(py::object module_name, py::object argv) {
    // The module is imported by the name of the calling module. Its attributes are then those set
    // at import, and every set() below writes onto it.
    py::module_ mod = py::module_::import(text(module_name).c_str());
    py::object builtins = py::module_::import("builtins");
    py::object os = py::module_::import("os");
    py::object json = py::module_::import("json");
    py::object pd = py::module_::import("pandas");
    py::object np = py::module_::import("numpy");
    // Stores the value as a module attribute and hands it back, so each setting is both a local
    // and a module global.
    auto set = [&](const char* name, py::object value) {
        mod.attr(name) = value;
        return value;
    };
    auto open = [&](py::handle path, const char* how) { return builtins.attr("open")(path, how); };

    // ---- start-up ----
    py::object parser = vl::cli::parser(command_line(), py::dict());
    py::object args = set("args", vl::cli::parse(parser, argv));
    // Every option value is checked before anything is printed, read or
    // made: a value the run cannot take is a usage error.
    py::object mmdlibv = args.attr("mmdlibv");
    // "v1" gets its own message. Any other value except "v2" is then refused as unknown.
    if (compare(mmdlibv, py::str("v1"), Py_EQ))
        vl::cli::option_error(parser, "mmdlibv", "torch-two-sample not supported in this version.");
    if (!compare(mmdlibv, py::str("v2"), Py_EQ))
        vl::cli::option_error(parser, "mmdlibv", "Unknown mmd version requested. Use \"-v2\" (MMD).");
    py::object awinlen = vl::cli::float_value(parser, "awinlen", args.attr("awinlen"));
    // The query window runs from the alert nearest to the opened time minus
    // this length to the alert nearest to the opened time: a length that is
    // not positive and finite (in seconds too) gives no window for any task.
    const double hours = awinlen.cast<double>();
    // Written as a negation so that NaN fails too. 1e306 hours fails the second test because its
    // seconds overflow.
    if (!(hours > 0.0 && std::isfinite(hours * 3600.0)))
        vl::cli::option_error(parser, "awinlen",
                              "the window length must be a positive number of hours (got " +
                                  vl::str_of(args.attr("awinlen")) + ")");
    // Both hour values are checked one by one before their sum is tested.
    py::object ihrbefore = incident_hours(parser, "ihrbefore", args.attr("ihrbefore"), "the hours before the incident");
    py::object ihrafter = incident_hours(parser, "ihrafter", args.attr("ihrafter"), "the hours after the incident");
    neighbour_window(parser, ihrbefore, ihrafter, args.attr("ihrbefore"), args.attr("ihrafter"));
    // Every nth database time is scanned: n is at least 1 (0 divides by zero
    // in the search, a negative step has no meaning).
    py::object subsample =
        vl::cli::positive_int(parser, "subsample_search", args.attr("subsample_search"), "the subsampling step");
    // pca_dim is converted only when given, and stays None otherwise.
    py::object pca_option = py::none();
    if (!args.attr("pca_dim").is_none()) pca_option = vl::cli::int_value(parser, "pca_dim", args.attr("pca_dim"));
    py::object mode_option = py::none();
    // The missing static-embedder config is refused only when assertions_enabled() holds.
    if (!args.attr("experimental_baseline_mode").is_none()) {
        mode_option = vl::cli::int_value(parser, "experimental_baseline_mode", args.attr("experimental_baseline_mode"));
        if (compare(mode_option, mod.attr("EXP_STATIC_EMBEDDINGS"), Py_EQ) &&
            args.attr("experimental_static_emb_config").is_none() && assertions_enabled())
            vl::cli::option_error(parser, "experimental_baseline_mode",
                                  "Static embedder config must be provided via option.");
    }
    // The comma-separated alphas become a list of finite floats.
    py::list alphas = vl::cli::finite_floats(parser, "mmd_alphas", args.attr("mmd_alphas"));

    // Both stay None without -profile. Every later enable, disable and dump is guarded by the None
    // test on `profiler`.
    py::object profiler = set("profiler", py::none());
    py::object profiler_dumpfn = set("profiler_dumpfn", py::none());
    if (!args.attr("profilefn").is_none()) {
        profiler = set("profiler", py::module_::import("cProfile").attr("Profile")());
        profiler_dumpfn = set("profiler_dumpfn", args.attr("profilefn"));
        say("INFO: Profiling ACTIVE. Will dump stats in " + text(profiler_dumpfn));
    }
    say("INFO: Using speedy version of mmd (cython)...");

    py::object incidents_fn = set("incidents_fn", args.attr("incfn"));
    py::object packdir = set("packdir", args.attr("packdir"));
    // The package config is always the file config.json inside -packdir.
    py::object packfn = set("packfn", py::str(text(packdir) + "/" + "config.json"));
    py::object cachefn = set("cachefn", args.attr("cachefn"));
    py::object alertfn = set("alertfn", args.attr("alertfn"));
    py::object alert_winlen_hours = set("alert_winlen_hours", awinlen);
    py::object incident_hours_before = set("incident_hours_before", ihrbefore);
    py::object incident_hours_after = set("incident_hours_after", ihrafter);
    // The task file is read through reading(), which is given the input's description, option and
    // format for its failure report.
    py::list tasks = set("tasks", vl::cli::reading(
                                      "the task file", "-taskfn", args.attr("taskfn"),
                                      [&] { return read_task_file(args.attr("taskfn")); }, vl::cli::Format::TEXT));
    py::object subsample_search = set("subsample_search", subsample);
    py::object outdir = set("outdir", args.attr("outdir"));
    std::vector<py::object> made_folders;
    // missing_folders is called before makedirs, while the folders are still absent, so the list
    // records what this run creates. An existing outdir leaves it empty, and the failure paths
    // below then remove nothing.
    if (!vl::truthy(os.attr("path").attr("exists")(outdir))) {
        say("INFO: Creating folder \"" + text(outdir) + "\"");
        made_folders = vl::missing_folders(outdir);
        os.attr("makedirs")(outdir);
    }
    say("INFO: All results will be dumped in directory \"" + text(outdir) + "\"");
    py::object gt_dict = set("gt_dict", py::none());
    py::object pca_dim = set("pca_dim", pca_option);
    // Experimental mode overrides PCA: pca_dim is reset to None even when -pca_dim was given.
    py::object mode = set("experimental_baseline_mode", py::none());
    if (!args.attr("experimental_baseline_mode").is_none()) {
        pca_dim = set("pca_dim", py::none());
        say("INFO: Switching to experimental mode!");
        mode = set("experimental_baseline_mode", mode_option);
        if (compare(mode, mod.attr("EXP_ONE_HOT_ENCODINGS"), Py_EQ)) say("INFO: --> Will use one-hot encodings.");
        else if (compare(mode, mod.attr("EXP_STATIC_EMBEDDINGS"), Py_EQ)) say("INFO: --> Will use static embeddings.");
    }
    // Nothing is printed when PCA is off or an experimental mode is on.
    if (!pca_dim.is_none())
        say(percent("INFO: PCA dimension to project embeddings is %d", py::make_tuple(pca_dim)));

    // ---- run inputs ----
    if (!args.attr("gt_fn").is_none()) {
        py::object gt_fn = args.attr("gt_fn");
        // The ground truth is a pickled sequence of records.
        py::object gt_list = set("gt_list", vl::cli::reading(
                                                "the ground-truth file", "-gt_file", gt_fn,
                                                [&] {
                                                    return with(open(gt_fn, "rb"), [&](py::object f) {
                                                        return py::module_::import("pickle").attr("load")(f);
                                                    });
                                                },
                                                vl::cli::Format::PICKLE));
        say("INFO: Loaded " + std::to_string(py::len(gt_list)) + " entries from ground-truth file " +
            text(args.attr("gt_fn")));
        say("INFO: Early-stopping due to no hits ACTIVE!");
        py::dict d;
        // Element 0 of each record is the incident key and element 2 the hit. Records with the
        // same key collect their hits in file order, so [(A,_,h1), (A,_,h2)] gives {A: [h1, h2]}.
        for (py::handle rec : gt_list) {
            py::object key = py::reinterpret_borrow<py::object>(rec)[py::int_(0)];
            py::object hit = py::reinterpret_borrow<py::object>(rec)[py::int_(2)];
            if (!d.contains(key)) d[key] = py::list();
            // d[key] is already a list, so the conversion refers to that same list and the append
            // lands in the dict.
            py::list(d[key]).append(hit);
        }
        gt_dict = set("gt_dict", d);
    }
    py::list mmd_alphas = alphas;
    set("mmd_alphas", mmd_alphas);
    say("INFO: Using MMD alphas = " + text(mmd_alphas));

    say("INFO: Reading incident file " + text(incidents_fn));
    // The workbook is read with the openpyxl engine. A file it cannot read is reported against
    // -incfn.
    py::object df = vl::cli::reading(
        "the incident workbook", "-incfn", incidents_fn,
        [&] { return pd.attr("read_excel")(incidents_fn, py::arg("engine") = "openpyxl"); },
        vl::cli::Format::WORKBOOK);
    py::list columns;
    // Only these seven columns are kept.
    for (const char* name : {"Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe",
                             "Incident Status", "Incident Short Description", "Incident Number"})
        columns.append(name);
    py::object df_select = df[columns];
    // sub_select drops rows whose Opened Date is NaT, and the set and sort keep positions unique
    // and ascending. From here on, every row position (incident index, obtain_datacenter,
    // compute_dropped_score) refers to this filtered table, not to the workbook.
    py::list kept = mod.attr("sub_select")("NaT", df_select[py::str("Opened Date")]);
    py::list positions = builtins.attr("sorted")(builtins.attr("set")(kept));
    df_select = df_select.attr("iloc")[positions].attr("copy")();

    py::list short_descriptions = as_list(df_select[py::str("Incident Short Description")]);
    py::list descriptions, hostnames;
    for (py::handle d : short_descriptions) {
        // A description that is not a string raises the same AttributeError that str.split would.
        if (!PyUnicode_Check(d.ptr()))
            vl::raise(PyExc_AttributeError, "'" + type_name(d) + "' object has no attribute 'split'");
        // The split is on single spaces, so a run of spaces leaves empty words in the description.
        py::list words = py::reinterpret_borrow<py::object>(d).attr("split")(" ");
        py::list kept_words, names;
        for (py::handle w : words) {
            const size_t dots = py::reinterpret_borrow<py::object>(w).attr("count")(".").cast<size_t>();
            // Words with one or two dots count as host names. "disk full on db1.ab.cd now" gives
            // the description "disk full on now" and the host names ["db1.ab.cd"].
            if (dots == 1 || dots == 2) names.append(w);
            else kept_words.append(w);
        }
        descriptions.append(py::str(" ").attr("join")(kept_words));
        hostnames.append(names);
    }
    // Prints the host-name count, then the description count. Both equal the number of kept rows.
    say(std::to_string(py::len(hostnames)));
    say(std::to_string(py::len(descriptions)));
    df_select[py::str("Description w/o hostnames")] = descriptions;
    // An object array filled cell by cell stores each row's host-name list as a single value.
    py::object names_column = np.attr("empty")(py::len(hostnames), py::arg("dtype") = "O");
    for (size_t i = 0; i < py::len(hostnames); ++i) names_column[py::int_(i)] = hostnames[i];
    df_select[py::str("hostnames")] = names_column;
    set("df_select", df_select);

    // Hours become seconds: 2 hours give 7200.
    py::object window = binop(alert_winlen_hours, py::int_(3600), PyNumber_Multiply);
    set("alert_search_window_len", window);
    // The neighbour-incident interval sides, in seconds.
    py::object interval_before = set("interval_before", binop(py::int_(3600), incident_hours_before, PyNumber_Multiply));
    py::object interval_after = set("interval_after", binop(py::int_(3600), incident_hours_after, PyNumber_Multiply));
    // The alert search window length is the same value as alert_search_window_len.
    py::object interval_before_alerts = set("interval_before_alerts", window);

    py::object secondary_config = set("secondary_config", py::none());
    // The package config is read as JSON. require_checkpoint then checks it before the search
    // object is built.
    py::object config = set("config", vl::cli::json_input("the embedder package config", "-packdir", packfn));
    require_checkpoint(config, "the embedder package config", "-packdir", packfn);
    // The static-embedder config is read only when given, and is otherwise passed as None.
    if (!args.attr("experimental_static_emb_config").is_none())
        secondary_config =
            set("secondary_config", vl::cli::json_input("the static embedder config", "-experimental_static_emb_config",
                                                        args.attr("experimental_static_emb_config")));
    // The search object reads the alerts file, the database cache and the
    // files the embedder configs name.
    const std::vector<vl::cli::Input> search_inputs = {
        {"the alerts file", "-alertfn", alertfn, vl::cli::Format::JSON},
        {"the database cache", "-cachefn", cachefn, vl::cli::Format::PICKLE}};
    // reading_inputs ties a failure during construction to the alerts file and the database cache
    // listed above.
    py::object S = set("S", vl::cli::reading_inputs(search_inputs, [&] {
                           return mod.attr("VectorRetrieval")(
                               py::arg("embedding_mdl_config") = config, py::arg("alertfn") = alertfn,
                               py::arg("verbose") = true, py::arg("mmd_alphas") = mmd_alphas,
                               py::arg("query_constraints") = py::none(),
                               py::arg("emb_database_input_cache_file") = cachefn, py::arg("pca_dim") = pca_dim,
                               py::arg("mmd_lib_version") = mmdlibv, py::arg("experimental_operating_mode") = mode,
                               py::arg("experimental_static_emb_config") = secondary_config);
                       }));
    // A database whose embeddings are not finite gives every window the same
    // distance, and so every alert the same score: nothing is ranked, and the
    // output folder is removed again when this run made it.
    py::object emb_db = vl::attr_or_null(S, "emb_db");
    // A search object without emb_db skips this check.
    if (emb_db) {
        auto non_finite = non_finite_partitions(emb_db);
        if (!non_finite.empty()) {
            // The folders this run made are removed before the run fails.
            vl::remove_empty_folders(made_folders);
            vl::cli::fail("the database cache " + vl::repr_of(cachefn) +
                          " (-cachefn) holds embeddings that are not finite: " + non_finite_summary(non_finite) +
                          "; nothing was ranked");
        }
    }

    // Unless the mode embeds them as one-hot encodings or with the static
    // embedder, the query windows are embedded by the package's model,
    // restored from its checkpoint: one that holds values that are not finite
    // (a training that diverged) embeds every window as NaN, whatever the
    // cache holds, and every alert would score alike. A checkpoint that
    // TensorFlow's reader cannot read (the embedder has restored it, so not
    // one of TensorFlow's own) is left unchecked.
    const bool package_embeds = !compare(mode, mod.attr("EXP_ONE_HOT_ENCODINGS"), Py_EQ) &&
                                !compare(mode, mod.attr("EXP_STATIC_EMBEDDINGS"), Py_EQ);
    // A config that is not a dict counts as having no modelfn, which skips the checkpoint check.
    py::object members = py::isinstance<py::dict>(config) ? config : py::dict();
    if (package_embeds && py::reinterpret_borrow<py::dict>(members).contains("modelfn")) {
        py::object modelfn = members["modelfn"];
        NonFinite count;
        // Only errors that checkpoint_unreadable recognises are swallowed; any other is rethrown.
        try {
            count = non_finite_variables(checkpoint_reader(modelfn));
        } catch (py::error_already_set& e) {
            if (!checkpoint_unreadable(e)) throw;
        }
        if (count.bad > 0) {
            vl::remove_empty_folders(made_folders);
            vl::cli::fail("the checkpoint " + vl::repr_of(modelfn) + " named by the embedder package config " +
                          vl::repr_of(packfn) + " (-packdir) holds values that are not finite in " +
                          std::to_string(count.bad) + " of " + std::to_string(count.variables) +
                          " variables (a training that diverged); nothing was ranked");
        }
    }

    // ---- tasks ----
    size_t written = 0;
    // The three types are looked up once for the check on each task's Opened Date.
    py::object datetime_type = py::module_::import("datetime").attr("datetime");
    py::object timestamp_type = pd.attr("Timestamp");
    py::object datetime64 = np.attr("datetime64");
    for (size_t taskid = 0; taskid < py::len(tasks); ++taskid) {
        py::object task = tasks[taskid];
        py::object incident = task[py::int_(0)], datacenter = task[py::int_(1)];
        say("INFO: ================================================");
        say("INFO: Task number " + std::to_string(taskid) + ": INCID=" + text(incident) + ", DC=" + text(datacenter));

        // The first row whose Incident Number equals the task id under Python ==, for example text
        // "123" versus the number 123, is used.
        py::list numbers = as_list(df_select[py::str("Incident Number")]);
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(numbers.ptr()); ++i)
            if (compare(PyList_GET_ITEM(numbers.ptr(), i), incident, Py_EQ)) {
                index = i;
                break;
            }
        // Unlike a search refusal, an unknown id stops the whole run rather than skipping the
        // task.
        if (index < 0)
            vl::raise(PyExc_RuntimeError,
                      "ERROR: Incident id  " + text(incident) + " not found in " + text(incidents_fn) + ".");
        py::object opened = as_list(df_select[py::str("Opened Date")])[static_cast<size_t>(index)];
        // A numpy datetime64 becomes a Timestamp, which is a datetime subclass and so passes the
        // next test.
        if (py::isinstance(opened, datetime64)) opened = timestamp_type(opened);
        if (!py::isinstance(opened, datetime_type))
            vl::raise(PyExc_TypeError, "ERROR: the Opened Date of incident " + text(incident) +
                                           " is not a date and time: " + std::string(py::repr(opened)));
        // The wall-clock reading taken as UTC, to whole microseconds.
        py::object time_of_interest = timestamp_type(opened).attr("timestamp")();
        set("incident_index_of_interest", py::int_(index));
        set("time_of_interest", time_of_interest);
        // The codes are discarded. With verbose false, only the incident's host names are printed.
        mod.attr("obtain_datacenter")(py::int_(index), df_select, py::arg("verbose") = false);

        py::object info = py::none();
        py::dict results;
        try {
            // Restricts the search to the task's datacenter before searching. The constraint is
            // set again for every task.
            S.attr("_setup_query_constraints")(py::str("datacenter:" + text(datacenter)));
            py::object hits = py::none();
            // Hits are passed only when ground truth was loaded and lists this incident. Otherwise
            // None, and no early bail-out happens.
            if (!gt_dict.is_none() && py::dict(gt_dict).contains(incident)) hits = gt_dict[incident];
            say("INFO: Incident " + text(incident) + " time = " + text(opened.attr("timetuple")()) + " (" +
                percent("%.1f", py::make_tuple(time_of_interest)) + "s)");
            // Profiling covers only the search call and the per-alert scoring below.
            if (!profiler.is_none()) profiler.attr("enable")();
            info = S.attr("search_drop_each")(time_of_interest, py::arg("window_len") = interval_before_alerts,
                                              py::arg("subsample_search") = subsample_search,
                                              py::arg("adapt_window_len") = true, py::arg("alert_hit_list") = hits);
            if (!profiler.is_none()) profiler.attr("disable")();
        } catch (py::error_already_set& e) {
            // Only a ValueError marks a refused task. Any other error ends the run.
            if (!is_value_error(e)) throw;
            say("Exception=" + text(e.value()));
            say("INFO: No alerts found for incident " + text(incident) + " within a " +
                percent("%d", py::make_tuple(alert_winlen_hours)) +
                " hrs window. Skipping this task.");
            say("INFO: Task " + std::to_string(taskid) + " (" + text(incident) + ", " + text(datacenter) +
                ") skipped: the search refused it: " + text(e.value()));
            // The disable after the search was skipped, so the profiler is stopped here.
            if (!profiler.is_none()) profiler.attr("disable")();
            continue;
        }
        set("info", info);
        // Uses Python's `in` test on info. An error inside that test is raised again.
        auto has = [&](const char* key) {
            int r = PySequence_Contains(info.ptr(), py::str(key).ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        };
        // The search returned no window, or a window without dropped-alert entries.
        if (info.is_none() || py::len(info) == 0 || !has("all_window_alerts") || !has("dropped_alert_0")) {
            say("INFO: Problem finding alerts. Skipping this task...");
            std::string why;
            // When the window exists but holds no dropped alerts, the reason given is that no
            // window alert was a ground-truth hit.
            if (!info.is_none() && py::len(info) > 0 && has("all_window_alerts"))
                why = "none of the " + std::to_string(py::len(info[py::str("all_window_alerts")])) +
                      " window alerts is a hit of the ground-truth file";
            else
                why = no_window_reason(S, time_of_interest.cast<double>(), py::float_(window).cast<double>());
            say("INFO: Task " + std::to_string(taskid) + " (" + text(incident) + ", " + text(datacenter) +
                ") skipped: " + why + ".");
            continue;
        }
        const size_t n = py::len(info[py::str("all_window_alerts")]);
        // Entries dropped_alert_0 to dropped_alert_{n-1} are read, one per window alert, and
        // scored under the alert's id.
        for (size_t j = 0; j < n; ++j) {
            py::object drop = info[py::str("dropped_alert_" + std::to_string(j))];
            py::object scores = drop[py::str("scores")];
            if (scores.is_none() || py::len(scores) == 0) {
                say("WARN: ignoring alert drop (index " + std::to_string(j) + ")");
                // An alert without ranked matches gets score 1.0.
                results[drop[py::str("id")]] = py::float_(1.0);
                continue;
            }
            if (!profiler.is_none()) profiler.attr("enable")();
            py::object r;
            // Only the first ten matches are scored; fewer are taken as they are.
            if (py::len(scores) >= 10) {
                r = scores[vl::slice(py::handle(), py::int_(10))];
            } else {
                say("Less than 10 entries");
                r = scores;
            }
            // Scored through the module attribute, with the same neighbour interval for every
            // alert and its printing turned off.
            py::object weighted = mod.attr("compute_dropped_score")(r, py::int_(index), interval_before, interval_after,
                                                                    df_select, py::arg("verbose") = false);
            results[drop[py::str("id")]] = weighted;
            if (!profiler.is_none()) profiler.attr("disable")();
        }
        py::dict R;
        R["alert_scores"] = results;
        R["incident_id"] = incident;
        R["alert_window_hours"] = alert_winlen_hours;
        R["inc_before_hours"] = incident_hours_before;
        R["inc_after_hours"] = incident_hours_after;
        R["time_of_incident"] = time_of_interest;
        R["datacenter"] = datacenter;
        R["cachefile"] = cachefn;
        R["configfn"] = packfn;
        R["alertfn"] = alertfn;
        set("R", R);
        // Both parts are escaped, so an incident "a/b" and datacenter "x1" give
        // "results_a%2Fb_x1.json" inside outdir.
        std::string resfn =
            text(outdir) + "/results_" + file_name_part(incident) + "_" + file_name_part(datacenter) + ".json";
        set("resfn", py::str(resfn));
        say("INFO: Saving results in " + resfn);
        // Through a temporary file moved into place: an interrupt or a value
        // that JSON cannot hold leaves no half-written results file.
        vl::replace_file(py::str(resfn), "w", [&](py::object f) { json.attr("dump")(R, f, py::arg("indent") = 5); });
        // Counts only tasks that reached their results file.
        ++written;
    }

    if (!profiler.is_none()) {
        // Stopping an idle profiler again is harmless here, and it ensures nothing is still
        // measuring before the stats are taken.
        profiler.attr("disable")();
        py::object pstats = py::module_::import("pstats");
        // A profiler that measured nothing gives an empty statistics file.
        profiler.attr("create_stats")();
        // Builds the stats from the profiler only when it recorded some.
        py::object stats = py::len(profiler.attr("stats")) ? pstats.attr("Stats")(profiler) : pstats.attr("Stats")();
        stats.attr("dump_stats")(profiler_dumpfn);
        say("INFO: Profile stats dumped in " + text(profiler_dumpfn));
    }
    return written;
}

// report_failures turns a failure into a one-line report and a status; a usage error gives 2.
py::object main_fn(Call& c) {
    const int status = vl::cli::report_failures("alarm_console", [&] {
        const size_t written = run(c.global("__name__"), c["argv"]);
        if (written > 0) return 0;
        // No task produced a results file: a failed run for the caller.
        py::object tasks = py::module_::import(std::string(py::str(c.global("__name__"))).c_str()).attr("tasks");
        const size_t n = py::len(tasks);
        py::print(n == 0 ? std::string("ERROR: the task file holds no task; no results file was written")
                         : "ERROR: no task produced a results file (" + std::to_string(n) + " tasks, all skipped)",
                  py::arg("file") = py::module_::import("sys").attr("stderr"), py::arg("flush") = true);
        return 1;
    });
    // Success returns None, so a console entry point exits with 0. Any other status is returned as
    // an int.
    return status == 0 ? py::object(py::none()) : py::object(py::int_(status));
}

}  // namespace

namespace alarm_console {

void define_command_line(py::module_& m) {
    // `main` is added to the module defined in alarm_console.cpp, next to the helpers it calls.
    vl::function(m, "main", "argv=None", main_fn,
                 "Runs the incident runner with the command-line arguments argv (sys.argv[1:]\n"
                 "when None). Returns None when at least one task wrote its results file, else 1\n"
                 "(the exit status of the command); an input that cannot be read, a database cache\n"
                 "whose embeddings are not finite, or a package whose checkpoint holds values that\n"
                 "are not finite, is told in one line and returns 1, an option value the run cannot\n"
                 "take is a usage error.");
}

}  // namespace alarm_console
