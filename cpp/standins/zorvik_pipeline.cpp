// Stand-in for the pipeline-search result: fits candidate pipelines, ranks
// them by their own score on the training data and keeps the ranking. The
// candidates are held only through best_estimators (and best_estimator), so
// the result pickles once both are cleared.
#include "core/pyclass.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace py = pybind11;

VL_MODULE(zorvik_pipeline, m) {
    vl::Class(m, "ZorvikPipeline", vl::bases({"builtins:object"}),
              "Search result over candidate pipelines. best_estimators holds the candidates, after fit ranked "
              "by their score on the training data, best first; best_estimator is the first of them and "
              "scores_ the ranked scores.")
        .method("__init__", "pipelines",
                [](vl::Call& c) -> py::object {
                    c.self().attr("best_estimator") = py::none();
                    c.self().attr("best_estimators") = py::list(c["pipelines"]);
                    return py::none();
                })
        .method("fit", "X, y",
                [](vl::Call& c) -> py::object {
                    std::vector<std::pair<double, py::object>> ranked;
                    for (py::handle p : c.self().attr("best_estimators")) {
                        py::object pipeline = py::reinterpret_borrow<py::object>(p);
                        pipeline.attr("fit")(c["X"], c["y"]);
                        double score = pipeline.attr("score")(c["X"], c["y"]).cast<double>();
                        // A candidate without a usable score ranks last.
                        ranked.emplace_back(std::isnan(score) ? -INFINITY : score, pipeline);
                    }
                    if (ranked.empty()) vl::raise(PyExc_ValueError, "ZorvikPipeline has no candidate pipelines");
                    std::stable_sort(ranked.begin(), ranked.end(),
                                     [](const auto& a, const auto& b) { return a.first > b.first; });
                    py::list best, scores;
                    for (auto& r : ranked) {
                        best.append(r.second);
                        scores.append(r.first);
                    }
                    c.self().attr("best_estimators") = best;
                    c.self().attr("scores_") = scores;
                    c.self().attr("best_estimator") = best[0];
                    return c.self();
                })
        .method("predict", "X", [](vl::Call& c) -> py::object {
            return c.self().attr("best_estimator").attr("predict")(c["X"]);
        });
}
