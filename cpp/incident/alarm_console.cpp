// The incident search-and-rank runner: its helper functions (task file,
// incident text similarity, neighbour incidents, dropped-alert score) and its
// command line `main` (alarm_console_cli.cpp), which scores the alerts before
// each incident by how similar the incidents near their best-matching
// historical windows are.
//
// Importing the module installs an "ignore" filter for all warnings of the
// process and imports vector_retrieval of the same directory.
#include "core/pyclass.hpp"
#include "incident/incident_similarity.hpp"
#include "incident/pipeline_support.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace py = pybind11;
using vl::Call;
using namespace incident;

namespace alarm_console {
// Defined with the command line (alarm_console_cli.cpp): the task file reader
// and `main`.
py::object read_task_file(py::handle fn);
// Adds `main` to the module. `main` reaches sub_select, obtain_datacenter, compute_dropped_score
// and VectorRetrieval through the module's attributes, so the names registered below must stay as
// they are.
void define_command_line(py::module_& m);
}  // namespace alarm_console

namespace {

// ---------------------------------------------------------------- helpers --

py::object sub_select(Call& c) {
    // Positions of the values whose text form is not the one of a missing
    // date-time.
    py::list values = as_list(c["dataseries"]);
    py::list out;
    py::str nat("NaT");
    // Each value is compared through its str() form. A missing date-time is dropped only when that
    // text is exactly "NaT". Positions come out in ascending order: ["2020-01-01", NaT, "x"] gives
    // [0, 2].
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        py::str text(py::handle(PyList_GET_ITEM(values.ptr(), i)));
        if (!compare(text, nat, Py_EQ)) out.append(py::int_(i));
    }
    return std::move(out);
}

py::object listify_hostname(Call& c) {
    // Every helper here that reads the shared memo trims it before its first use.
    memo().trim();
    // item() picks entry `index` of the host-name column. The memo turns it into token ids, and
    // words() turns those back into the token strings that are returned.
    IdsPtr ids = memo().hostnames(item(c["hostnames_list"], c["index"]));
    return memo().words(*ids);
}

// BLEU-1 of an incident's tokens against those of the references; 0 without
// references.
py::object bleu_against(const std::vector<IncidentTokens>& refs, const IncidentTokens& hyp) {
    // With no references the result is the integer 0, not 0.0.
    if (refs.empty()) return py::int_(0);
    // The pointers point into `refs`, which stays alive until bleu1 returns.
    std::vector<const vk::TokenCounts*> ptrs;
    for (const IncidentTokens& r : refs) ptrs.push_back(r.counts.get());
    return bleu_value(vk::bleu1(ptrs, *hyp.counts));
}

// Both the references and the scored incident are tokenised with host-name tokens included (last
// argument true).
py::object descandhostnames_bleu(Call& c) {
    memo().trim();
    py::object descriptions = c["list_description"], hostnames = c["hostnames_list"];
    std::vector<IncidentTokens> refs;
    // One reference is built per entry of index1_list, in order, so a repeated index gives a
    // repeated reference.
    for (py::handle i : c["index1_list"]) refs.push_back(incident_tokens(descriptions, hostnames, i, true));
    IncidentTokens hyp = incident_tokens(descriptions, hostnames, c["index2"], true);
    // Verbose output shows every reference's token list, then the scored incident's list.
    if (verbose_on(c["verbose"])) {
        py::list ref_lists;
        for (const IncidentTokens& r : refs) ref_lists.append(token_list(r));
        say(py::str(ref_lists));
        say(py::str(token_list(hyp)));
    }
    return bleu_against(refs, hyp);
}

// Unlike the host-name variant, this always prints, and it shows only the last reference.
py::object desconly_bleu(Call& c) {
    memo().trim();
    py::object descriptions = c["list_description"];
    std::vector<IncidentTokens> refs;
    // Only descriptions are tokenised: the host-name column is passed as None and the flag as
    // false.
    for (py::handle i : c["index1_list"]) refs.push_back(incident_tokens(descriptions, py::none(), i, false));
    IncidentTokens hyp = incident_tokens(descriptions, py::none(), c["index2"], false);
    // Without references there is no last reference to show and nothing to
    // compare with: an empty list is shown and the score is 0.
    say(refs.empty() ? std::string("[]") : std::string(py::str(token_list(refs.back()))));
    say(py::str(token_list(hyp)));
    return bleu_against(refs, hyp);
}

py::object distance_hostnames(Call& c) {
    memo().trim();
    py::object hostnames = c["hostnames_list"];
    IdsPtr a = memo().hostnames(item(hostnames, c["index_1"]));
    IdsPtr b = memo().hostnames(item(hostnames, c["index_2"]));
    say(py::str(memo().words(*a)));
    say(py::str(memo().words(*b)));
    // Sets drop repeated tokens. With a = {1,2,3} and b = {2,3,4}, two tokens are shared and the
    // union has 4, so the result is 0.5.
    std::set<int32_t> sa(a->begin(), a->end()), sb(b->begin(), b->end()), all(sa);
    all.insert(sb.begin(), sb.end());
    size_t shared = 0;
    // count() is 0 or 1 on a set, so `shared` is the size of the intersection.
    for (int32_t t : sa) shared += sb.count(t);
    // Two incidents without host-name tokens share none: similarity 0.
    if (all.empty()) return py::float_(0.0);
    return py::float_(static_cast<double>(shared) / static_cast<double>(all.size()));
}

py::object obtain_datacenter(Call& c) {
    // The `hostnames` column of df_select is turned into a list so item() can pick the incident's
    // entry by position.
    py::list names_column = as_list(py::object(c["df_select"])[py::str("hostnames")]);
    py::object names = item(names_column, c["incident_index_of_interest"]);
    say(py::str(names));
    std::vector<u32> labels;
    for (py::handle h : names) {
        u32 text = hostname_text(h);
        // Only the label after the last dot is kept, and a host name without a dot adds nothing. A
        // repeated label keeps its first place, so codes follow the order of first appearance.
        size_t dot = text.rfind(U'.');
        if (dot == u32::npos) continue;
        u32 last = text.substr(dot + 1);
        if (std::find(labels.begin(), labels.end(), last) == labels.end()) labels.push_back(last);
    }
    py::list codes;
    for (const u32& label : labels) {
        // A negative result means the label holds no site code. Otherwise five characters are
        // taken from that position; substr stops early if fewer remain.
        long at_code = vk::find_site_code(label);
        if (at_code >= 0) codes.append(from_u32(label.substr(static_cast<size_t>(at_code), 5)));
    }
    if (verbose_on(c["verbose"])) say(py::str(codes));
    return std::move(codes);
}

py::object find_incident_indices(Call& c) {
    // outage_times gives the column's times in sorted form with their original order.
    // positions_between maps the range [interval_start, interval_end] back to row positions.
    const OutageIndexPtr outage = outage_times(c["outage_start_pd_series"]);
    std::vector<int64_t> near =
        vk::positions_between(outage->sorted, outage->order, as_seconds(c["interval_start"]), as_seconds(c["interval_end"]));
    py::list out;
    for (int64_t p : near) out.append(py::int_(p));
    return std::move(out);
}

// Converts each time to seconds, keeping the input order.
std::vector<double> seconds_list(py::handle times) {
    std::vector<double> out;
    for (py::handle t : times) out.push_back(as_seconds(t));
    return out;
}

py::object return_similarity_scores(Call& c) {
    // One score per end time, in the order of list_end_times.
    std::vector<vk::Bleu1> scores =
        similarity_scores(c["index_of_interest"], seconds_list(c["list_end_times"]), as_seconds(c["interval_before"]),
                          as_seconds(c["interval_after"]), c["outage_start_pd_series"], c["hostname_series"],
                          c["description_series"], verbose_on(c["verbose"]));
    py::list out;
    for (const vk::Bleu1& b : scores) out.append(bleu_value(b));
    return std::move(out);
}

py::object compute_dropped_score(Call& c) {
    py::object df = c["df_select"];
    const bool verbose = verbose_on(c["verbose"]);
    std::vector<double> times, weights;
    // Each match of r is indexed: element 0 is its distance, element 2 its matched time.
    for (py::handle match : c["r"]) {
        py::object m = py::reinterpret_borrow<py::object>(match);
        times.push_back(as_seconds(m[py::int_(2)]));
        // Weight 1 - |distance|, never below 0: a match at distance 1 or more
        // (or without a distance) does not count.
        double w = 1.0 - std::fabs(as_seconds(m[py::int_(0)]));
        // Distance 0.25 or -0.25 gives weight 0.75. Distance 1.5 gives -0.5, stored as 0.
        weights.push_back(w > 0.0 ? w : 0.0);
    }
    // An empty r stops here with ValueError, which also keeps the plain average below from
    // dividing by zero.
    if (times.empty()) vl::raise(PyExc_ValueError, "ERROR: no ranked matches to score");
    // The loop below reads weights[i] beside scores[i], so it relies on one score per matched
    // time, in the same order.
    std::vector<vk::Bleu1> scores =
        similarity_scores(c["incident_index_of_interest"], times, as_seconds(c["interval_before"]),
                          as_seconds(c["interval_after"]), df[py::str("Outage Start")], df[py::str("hostnames")],
                          df[py::str("Description w/o hostnames")], verbose);
    double weighted = 0.0, total = 0.0, plain = 0.0;
    for (size_t i = 0; i < scores.size(); ++i) {
        weighted += weights[i] * scores[i].value;
        total += weights[i];
        plain += scores[i].value;
    }
    // When no match carries weight, every match counts the same.
    const double score = total > 0.0 ? weighted / total : plain / static_cast<double>(scores.size());
    // The weights are printed under the heading of distances, but they are the 1 - |distance|
    // values.
    if (verbose) {
        py::list sims, ws;
        for (const vk::Bleu1& b : scores) sims.append(bleu_value(b));
        for (double w : weights) ws.append(py::float_(w));
        say("Scores of various intervals");
        say(py::str(sims));
        say("Distances of corresponding intervals in the embedding space");
        say(py::str(ws));
        say("Weighted Similarity score after dropping");
        say(py::str(py::float_(score)));
    }
    return py::float_(score);
}

// Exposes the command line's task-file reader under the module's own argument convention.
py::object read_task_file_fn(Call& c) { return alarm_console::read_task_file(c["fn"]); }

}  // namespace

VL_MODULE(alarm_console, m) {
    m.doc() = "\nCmdline runnable Incident-Alert pipeline, includes search and ranking.\n"
              "User provides the embedding model (trained separately).\n";
    // The imports run in the module's namespace. This is how VectorRetrieval,
    // EXP_STATIC_EMBEDDINGS and EXP_ONE_HOT_ENCODINGS become module attributes for the command
    // line.
    vl::imports(m, {
        "import os",
        "import pandas as pd",
        "import argparse",
        "import time",
        "from .vector_retrieval import VectorRetrieval, EXP_STATIC_EMBEDDINGS, EXP_ONE_HOT_ENCODINGS",
        "import json",
        "import numpy as np",
        "import datetime",
        "import nltk",
        "from nltk.translate.bleu_score import sentence_bleu",
        "from nltk.stem import WordNetLemmatizer, PorterStemmer",
        "import re",
        "import pickle",
        "import warnings",
        "import cProfile",
        "import pstats",
    });
    // The filter is process-wide: after this import, warnings from every module are suppressed.
    m.attr("warnings").attr("filterwarnings")("ignore");

    // Each registration gives the Python name, the parameter list with its defaults, the handler
    // and the docstring. Handlers read their arguments by these names through Call.
    vl::function(m, "sub_select", "string, dataseries", sub_select,
                 "Positions, ascending, of the values of dataseries whose text form is not \"NaT\"\n"
                 "(a missing date-time).");
    vl::function(m, "incident_desconly_pairwise_bleu", "index1_list, index2, list_description", desconly_bleu,
                 "BLEU-1 of the description tokens of incident index2 against those of the\n"
                 "incidents index1_list; prints the last reference's tokens and the scored ones.\n"
                 "0 without references.");
    vl::function(m, "listify_hostname", "index, hostnames_list", listify_hostname,
                 "Host-name tokens of incident `index`: per label, the three letters and two\n"
                 "digits of its first site code, else the halves of a four-character label.");
    vl::function(m, "distance_hostnames", "index_1, index_2, hostnames_list", distance_hostnames,
                 "Jaccard similarity of the host-name tokens of two incidents (0.0 when neither\n"
                 "has any); prints both token lists.");
    vl::function(m, "incident_descandhostnames_pairwise_bleu",
                 "index1_list, index2, list_description, hostnames_list, verbose=True", descandhostnames_bleu,
                 "BLEU-1 (weights 1, 0, 0, 0) of incident index2's tokens (stemmed description\n"
                 "words, then host-name tokens) against the incidents of index1_list; the\n"
                 "integer 0 without references or without a shared token.");
    vl::function(m, "obtain_datacenter", "incident_index_of_interest, df_select, verbose=True", obtain_datacenter,
                 "Datacenter codes (three letters, two digits) in the last labels of the\n"
                 "incident's host names; prints the host names.");
    vl::function(m, "find_incident_indices", "outage_start_pd_series, interval_start, interval_end",
                 find_incident_indices,
                 "Positions, ascending, of the incidents whose outage seconds (local time, minus\n"
                 "18000) lie in [interval_start, interval_end]. Missing outage times are never\n"
                 "in an interval. The times of a column are converted once.");
    vl::function(m, "return_similarity_scores",
                 "index_of_interest, list_end_times, interval_before, interval_after, outage_start_pd_series, "
                 "hostname_series, description_series, verbose=True",
                 return_similarity_scores,
                 "For each time t, BLEU-1 of incident index_of_interest against the other\n"
                 "incidents whose outage lies in [t - interval_before, t + interval_after].");
    vl::function(m, "compute_dropped_score",
                 "r, incident_index_of_interest, interval_before, interval_after, df_select, verbose=True",
                 compute_dropped_score,
                 "Average of the neighbour similarities around the matched windows of r, each\n"
                 "weighted by 1 - |distance| (weights below 0 count as 0; the plain average when\n"
                 "no weight is positive).");
    vl::function(m, "read_task_file", "fn", read_task_file_fn,
                 "The tasks of a task file: one [incident id, datacenter] pair per non-blank line.");
    // Registered last, once the helpers it calls through the module exist as attributes.
    alarm_console::define_command_line(m);
}
