// Stand-in for the sibling module `app_adapter_vexmor_features` of the
// incident pipeline directory: the alert feature encoder.
//
// An alert record becomes one integer code per feature segment. The segments
// of a feature version:
//   "v1": severity, source, datacenter (categorical fields);
//   "v2": those three and a summary keyword (the summary text's most common
//         known token).
// Each segment has a vocabulary learnt from training alerts (`fit`), most
// frequent first; code 0 stands for a missing or unknown value and symbol i of
// the vocabulary has code i + 1, so a segment of k symbols has cardinality
// k + 1. The vocabularies (the feature dictionaries) are plain data: a dict
// {"feature_version": ..., "segments": [{"field", "kind", "symbols"}, ...]},
// saved and loaded as JSON by the encoder class and usable as a pickled
// `master_dict` by the per-alert encoder function.
#include "core/pyclass.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using vl::Call;

namespace {

// One segment of a feature version: the alert field it reads and how that field is encoded, as
// listed by segments_of.
struct SegmentSpec {
    const char* field;
    const char* kind;  // "category" or "keyword"
};

// Maps a feature version to its fixed segment list, or nullptr for any other string; the lists are
// static, so the pointer stays valid, and the segment order here is the column order of every
// encoding.
const std::vector<SegmentSpec>* segments_of(const std::string& version) {
    static const std::vector<SegmentSpec> v1 = {
        {"severity", "category"}, {"source", "category"}, {"datacenter", "category"}};
    static const std::vector<SegmentSpec> v2 = {
        {"severity", "category"}, {"source", "category"}, {"datacenter", "category"}, {"summary", "keyword"}};
    if (version == "v1") return &v1;
    if (version == "v2") return &v2;
    return nullptr;
}

using vl::repr_of;

// Accepts only a Python str naming a known version and returns it as a std::string; a non-str is
// refused before any cast, and both cases raise ValueError.
std::string checked_version(py::handle v) {
    if (!py::isinstance<py::str>(v) || !segments_of(v.cast<std::string>()))
        vl::raise(PyExc_ValueError, "unknown feature_version " + repr_of(v) + "; known versions: 'v1', 'v2'");
    return v.cast<std::string>();
}

// Lower-case words of letters and digits (bytes beyond ASCII count as
// letters, so UTF-8 words stay whole); words of one character and numbers
// are dropped.
std::vector<std::string> tokenize(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    bool has_letter = false;
    auto flush = [&] {
        if (word.size() > 1 && has_letter) out.push_back(word);
        word.clear();
        has_letter = false;
    };
    // Iterating as unsigned char keeps bytes of 0x80 and above non-negative, as isalnum and
    // tolower require; e.g. "Disk-2 full, 95%" yields ["disk", "full"], since "2" is one character
    // and "95" has no letter.
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch >= 0x80) {
            word.push_back(static_cast<char>(std::tolower(ch)));
            if (!std::isdigit(ch)) has_letter = true;
        } else {
            flush();
        }
    }
    // Flushes the last word, which no separator ends.
    flush();
    return out;
}

// None gives an empty list and any other non-str raises TypeError; the words come from the same
// tokenize that fit and encode use.
py::object my_tokenize(Call& c) {
    py::object text = c["text"];
    py::list out;
    if (text.is_none()) return std::move(out);
    if (!py::isinstance<py::str>(text)) vl::raise(PyExc_TypeError, "my_tokenize expects a text, got " + repr_of(text));
    for (const std::string& w : tokenize(text.cast<std::string>())) out.append(py::str(w));
    return std::move(out);
}

// The text of a categorical value, or nothing for a missing/None value.
bool category_text(py::handle alert, const char* field, std::string& out) {
    py::object key = py::str(field);
    // Any object passing PyMapping_Check is accepted; membership is tested through __contains__ so
    // that an absent key counts as missing instead of raising KeyError.
    if (!PyMapping_Check(alert.ptr())) vl::raise(PyExc_TypeError, "an alert record must be a mapping, got " + repr_of(alert));
    if (!py::reinterpret_borrow<py::object>(alert).attr("__contains__")(key).cast<bool>()) return false;
    py::object v = py::reinterpret_borrow<py::object>(alert)[key];
    if (v.is_none()) return false;
    // Non-string values go through Python str(), so the integer 3 and the string "3" fall on the
    // same symbol.
    out = py::str(v).cast<std::string>();
    return true;
}

// No tokens when the field is missing or None; with tokenize_fct None the built-in tokenizer is
// used, otherwise the callable's result, each item turned to text with str().
std::vector<std::string> keyword_tokens(py::handle alert, const char* field, py::handle tokenize_fct) {
    std::string text;
    if (!category_text(alert, field, text)) return {};
    if (tokenize_fct.is_none()) return tokenize(text);
    std::vector<std::string> out;
    for (py::handle t : tokenize_fct(py::str(text))) out.push_back(py::str(t).cast<std::string>());
    return out;
}

// One segment of a master dictionary, as read for encoding.
struct Segment {
    std::string field, kind;
    // Symbol text to code, with 1 for the first symbol of the segment's list.
    std::unordered_map<std::string, int64_t> code;
    // Number of symbols plus one, for the code 0 of missing or unknown values.
    int64_t cardinality;
};

// Only a dict holding "segments" passes; feature_version is not read here, each segment needs
// field, kind and symbols, and a kind other than category or keyword raises ValueError.
std::vector<Segment> read_master(py::handle master) {
    if (!py::isinstance<py::dict>(master) || !master.attr("__contains__")("segments").cast<bool>())
        vl::raise(PyExc_ValueError, "feature dictionaries must be a dict with 'feature_version' and 'segments', got " +
                                        std::string(py::str(py::type::of(master).attr("__name__"))));
    std::vector<Segment> out;
    for (py::handle s : master["segments"]) {
        Segment seg;
        seg.field = py::str(s["field"]).cast<std::string>();
        seg.kind = py::str(s["kind"]).cast<std::string>();
        if (seg.kind != "category" && seg.kind != "keyword")
            vl::raise(PyExc_ValueError, "unknown segment kind " + repr_of(s["kind"]) + " in the feature dictionaries");
        int64_t k = 0;
        // Codes count up from 1 in list order, so symbols ["critical", "major"] give critical 1,
        // major 2 and cardinality 3.
        for (py::handle sym : s["symbols"]) seg.code.emplace(py::str(sym).cast<std::string>(), ++k);
        seg.cardinality = k + 1;
        out.push_back(std::move(seg));
    }
    return out;
}

// Category: the code of the exact text, or 0 if the value is missing or not in the vocabulary.
int64_t encode_segment(const Segment& seg, py::handle alert, py::handle tokenize_fct) {
    if (seg.kind == "category") {
        std::string v;
        if (!category_text(alert, seg.field.c_str(), v)) return 0;
        auto it = seg.code.find(v);
        return it == seg.code.end() ? 0 : it->second;
    }
    // Keyword: among the alert's tokens the smallest code wins, which is the most frequent
    // training symbol; tokens "disk" (code 7) and "full" (code 3) give 3, and no known token gives
    // 0.
    int64_t best = 0;
    for (const std::string& t : keyword_tokens(alert, seg.field.c_str(), tokenize_fct)) {
        auto it = seg.code.find(t);
        if (it != seg.code.end() && (best == 0 || it->second < best)) best = it->second;
    }
    return best;
}

// One ("discrete", cardinality) pair per segment, in segment order, matching the code columns.
py::list descriptor(const std::vector<Segment>& segs) {
    py::list d;
    for (const Segment& s : segs) d.append(py::make_tuple("discrete", s.cardinality));
    return d;
}

// master_dict is read afresh on every call, so any dict with valid segments is accepted whatever
// its version; text_preproc_fct only affects keyword segments.
py::object encode_one(Call& c) {
    const std::vector<Segment> segs = read_master(c["master_dict"]);
    py::object alert = c["alert"], tok = c["text_preproc_fct"];
    py::list codes;
    for (const Segment& s : segs) codes.append(py::int_(encode_segment(s, alert, tok)));
    if (vl::truthy(c["generate_descr"])) return py::make_tuple(codes, descriptor(segs));
    return std::move(codes);
}

// ------------------------------------------------------------ the class --

py::object enc_init(Call& c) {
    py::object self = c.self();
    // The version is checked before any attribute is set, so a bad version leaves no half-made
    // encoder; dicts stays None until fit or load.
    checked_version(c["feature_version"]);
    self.attr("feature_version") = c["feature_version"];
    self.attr("verbose") = c["verbose"];
    self.attr("dicts") = py::none();
    return py::none();
}

// Guard for save and encode: the dictionaries exist only after fit or load.
py::object require_dicts(const py::object& self) {
    py::object d = self.attr("dicts");
    if (d.is_none())
        vl::raise(PyExc_RuntimeError, "the feature encoder has no dictionaries yet: call load(dicts_fn) or fit(alerts) first");
    return d;
}

py::object enc_fit(Call& c) {
    py::object self = c.self();
    const std::string version = checked_version(self.attr("feature_version"));
    // PyNumber_Index takes ints and objects with __index__ and raises TypeError for floats, which
    // propagates as the pending Python error.
    PyObject* mi = PyNumber_Index(c["max_symbols"].ptr());
    if (!mi) throw py::error_already_set();
    const int64_t max_symbols = py::reinterpret_steal<py::int_>(mi).cast<int64_t>();
    if (max_symbols < 1) vl::raise(PyExc_ValueError, "max_symbols must be at least 1");
    const py::object tok = py::none();  // the built-in tokenizer, as my_tokenize
    py::list segments;
    for (const SegmentSpec& spec : *segments_of(version)) {
        std::unordered_map<std::string, int64_t> counts;
        // alerts is iterated once per segment, so it must be re-iterable rather than a one-shot
        // iterator; it also needs len when verbose is set.
        for (py::handle alert : c["alerts"]) {
            if (std::string(spec.kind) == "category") {
                std::string v;
                if (category_text(alert, spec.field, v)) ++counts[v];
            } else {
                std::vector<std::string> toks = keyword_tokens(alert, spec.field, tok);
                // Duplicates within one summary are removed, so keyword counts are numbers of
                // alerts holding the token, not numbers of occurrences.
                std::sort(toks.begin(), toks.end());
                toks.erase(std::unique(toks.begin(), toks.end()), toks.end());
                for (const std::string& t : toks) ++counts[t];
            }
        }
        std::vector<std::pair<std::string, int64_t>> ranked(counts.begin(), counts.end());
        // Count descending, ties by text ascending, so the vocabulary does not depend on hash-map
        // order: counts {b: 2, a: 2, c: 5} give c, a, b, coded 1, 2, 3.
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        // Keeps the max_symbols most frequent values; rarer ones then encode as 0.
        if (static_cast<int64_t>(ranked.size()) > max_symbols) ranked.resize(static_cast<size_t>(max_symbols));
        py::list symbols;
        for (const auto& r : ranked) symbols.append(py::str(r.first));
        py::dict seg;
        seg["field"] = spec.field;
        seg["kind"] = spec.kind;
        seg["symbols"] = symbols;
        segments.append(seg);
    }
    py::dict dicts;
    dicts["feature_version"] = py::str(version);
    dicts["segments"] = segments;
    // Replaces any earlier dictionaries; returning self lets fit be chained with save or encode.
    self.attr("dicts") = dicts;
    if (vl::truthy(self.attr("verbose")))
        py::print("INFO: feature dictionaries learnt from", py::len(c["alerts"]), "alerts");
    return self;
}

py::object enc_save(Call& c) {
    py::object dicts = require_dicts(c.self());
    py::object json = py::module_::import("json");
    // The file is closed on both paths; an exception from dump closes it and then propagates.
    py::object f = py::module_::import("builtins").attr("open")(c["dicts_fn"], "w", py::arg("encoding") = "utf-8");
    try {
        json.attr("dump")(dicts, f, py::arg("indent") = 1);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return py::none();
}

py::object enc_load(Call& c) {
    py::object self = c.self();
    py::object json = py::module_::import("json");
    py::object f = py::module_::import("builtins").attr("open")(c["dicts_fn"], "r", py::arg("encoding") = "utf-8");
    py::object dicts;
    try {
        dicts = json.attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    // Checks run in order (a dict with feature_version, the same version as this encoder, valid
    // segments), and dicts is replaced only after all pass, so a refused file leaves the previous
    // dictionaries in place.
    if (!py::isinstance<py::dict>(dicts) || !dicts.attr("__contains__")("feature_version").cast<bool>())
        vl::raise(PyExc_ValueError, "not a feature dictionaries file: " + repr_of(c["dicts_fn"]));
    if (!py::object(dicts["feature_version"]).equal(py::object(self.attr("feature_version"))))
        vl::raise(PyExc_ValueError, "the feature dictionaries in " + repr_of(c["dicts_fn"]) + " are of feature version " +
                                        repr_of(dicts["feature_version"]) + ", this encoder is of version " +
                                        repr_of(self.attr("feature_version")));
    read_master(dicts);  // refuses malformed segment lists now, not at the first encoding
    self.attr("dicts") = dicts;
    if (vl::truthy(self.attr("verbose"))) py::print("INFO: feature dictionaries loaded from", c["dicts_fn"]);
    return self;
}

py::object enc_encode(Call& c) {
    py::object self = c.self();
    // Codes fill a row-major int64 array of len(alerts) rows by one column per segment, so alerts
    // needs len as well as iteration; v2 with 2 alerts gives shape (2, 4), and out[1 * 4 + 3] is
    // the second alert's keyword code.
    const std::vector<Segment> segs = read_master(require_dicts(self));
    py::object alerts = c["alerts"];
    const int64_t n = static_cast<int64_t>(py::len(alerts));
    const int64_t S = static_cast<int64_t>(segs.size());
    py::array_t<int64_t> codes(std::vector<py::ssize_t>{n, S});
    int64_t* out = codes.mutable_data();
    py::list ids;
    int64_t i = 0;
    for (py::handle alert : alerts) {
        // No tokenizer callable is passed, so keywords use the built-in tokenizer, as fit does.
        for (int64_t s = 0; s < S; ++s) out[i * S + s] = encode_segment(segs[s], alert, py::none());
        // Each alert must also be indexable by "id"; ids come back in input order, aligned with
        // the array rows.
        ids.append(py::reinterpret_borrow<py::object>(alert)[py::str("id")]);
        ++i;
    }
    return py::make_tuple(codes, ids, descriptor(segs));
}

}  // namespace

// Registers the tokenizer, the per-alert encoder and the encoder class with their Python
// signatures and defaults.
VL_MODULE(app_adapter_vexmor_features, m) {
    m.attr("__doc__") = "Alert feature encoder: alert records to one integer code per feature segment.";
    vl::function(m, "my_tokenize", "text", my_tokenize,
                 "Lower-case words of a text (letters and digits); one-character words and numbers dropped.");
    vl::function(m, "encode_one_vexmor_alert_v4", "alert, master_dict, text_preproc_fct=None, generate_descr=False",
                 encode_one,
                 "Codes of one alert under the feature dictionaries `master_dict`; with\n"
                 "generate_descr, the pair (codes, [(\"discrete\", cardinality), ...]).");
    vl::Class(m, "appAdapterVexmorFeatures", vl::bases({"builtins:object"}),
              "Alert feature encoder with its feature dictionaries (fit, save, load, encode).")
        .method("__init__", "feature_version=\"v2\", verbose=True", enc_init)
        .method("fit", "alerts, max_symbols=64", enc_fit,
                "Learns the dictionaries from training alerts: per segment the `max_symbols`\n"
                "most frequent values (keywords: by the number of alerts holding them).")
        .method("save", "dicts_fn", enc_save, "Writes the dictionaries as JSON.")
        .method("load", "dicts_fn", enc_load,
                "Reads dictionaries written by save; refuses those of another feature version.")
        .method("encode", "alerts", enc_encode,
                "Returns (codes as an int64 array alerts x segments, the alert ids,\n"
                "[(\"discrete\", cardinality), ...]).");
}
