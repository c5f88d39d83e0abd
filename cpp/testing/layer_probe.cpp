// A small module built with the class layer, exercised by the layer's tests.
#include "core/pyclass.hpp"

namespace py = pybind11;

VL_MODULE(layer_probe, m) {
    // predict and scaled look SCALE up through c.global on every call, so reassigning
    // layer_probe.SCALE changes their results.
    m.attr("SCALE") = 2.0;
    // The names module functions read at call time (c.global), imported as a
    // Python module imports them. `import os.path` binds os; `from xml import
    // dom` finds a submodule the package has not imported yet.
    vl::imports(m, {
        "import numpy as np",
        "import os.path",
        "from xml import dom",
        "from math import fsum as total",
    });

    vl::Class(m, "Windower", vl::bases({"sklearn.base:BaseEstimator"}), "Windowed mean estimator.")
        .attr("kind", py::str("windower"))
        .method("__init__", "lookback_win=10, pred_win=1, *, tags=('a', 'b'), fill=np.nan",
                [](vl::Call& c) -> py::object {
                    // Keeps each constructor argument under its own name, which is where
                    // BaseEstimator's get_params looks for the __init__ parameters.
                    for (const char* k : {"lookback_win", "pred_win", "tags", "fill"}) c.self().attr(k) = c[k];
                    return py::none();
                })
        .method("fit", "X, y=None, **fit_params",
                [](vl::Call& c) -> py::object {
                    auto X = c["X"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
                    double total = 0;
                    auto r = X.unchecked();
                    // Sums every element in flat order whatever the shape; max(1, size) below
                    // makes an empty X give mean_ 0 instead of dividing by zero, and [[1, 2], [3,
                    // 4]] gives 2.5.
                    for (py::ssize_t i = 0; i < r.size(); ++i) total += r.data()[i];
                    c.self().attr("mean_") = total / std::max<py::ssize_t>(1, r.size());
                    // Any extra keyword arguments passed to fit are kept here as a dict.
                    c.self().attr("fit_params_") = c.varkw();
                    return c.self();
                })
        .method("predict", "X, /, *args",
                [](vl::Call& c) -> py::object {
                    // X and args are ignored; mean_ exists only after fit, and mean_ 2.5 with
                    // SCALE 2.0 returns 5.0.
                    return py::float_(c.self().attr("mean_").cast<double>() * c.global("SCALE").cast<double>());
                })
        .method("__setstate__", "state",
                [](vl::Call& c) -> py::object {
                    py::dict state = c["state"];
                    // pred_win is filled before update so a state that holds it keeps its own
                    // value.
                    if (!state.contains("pred_win")) state["pred_win"] = 1;  // older pickles
                    c.self().attr("__dict__").attr("update")(state);
                    return py::none();
                })
        .static_method("describe", "name='w'",
                       [](vl::Call& c) -> py::object { return py::str("windower:") + py::str(c["name"]); })
        .class_method("from_lookback", "lookback_win",
                      [](vl::Call& c) -> py::object { return c.self()(c["lookback_win"]); })
        .property("window", [](vl::Call& c) -> py::object {
            // With the defaults this is 10 + 1 = 11.
            return py::int_(c.self().attr("lookback_win").cast<long>() + c.self().attr("pred_win").cast<long>());
        })
        .property(
            "horizon", [](vl::Call& c) -> py::object { return c.self().attr("pred_win"); }, "The prediction window.",
            [](vl::Call& c) -> py::object {
                // Writing horizon rewrites pred_win, so window follows it.
                c.self().attr("pred_win") = c["value"];
                return py::none();
            });

    vl::Class(m, "Caller", vl::bases({"builtins:object"}))
        .method("__init__", "func", [](vl::Call& c) -> py::object {
            c.self().attr("func") = c["func"];
            return py::none();
        })
        .property("__call__", [](vl::Call& c) -> py::object { return c.self().attr("func"); });

    vl::function(m, "scaled", "x, factor=None", [](vl::Call& c) -> py::object {
        // scaled(3) gives 6.0 from SCALE, scaled(3, 10) gives 30.
        py::object factor = c.is_none("factor") ? c.global("SCALE") : c["factor"];
        return c["x"] * factor;
    }, "Multiplies by a factor, the module's SCALE when none is given.");

    // Defaults made once at registration: an object no literal can spell, and
    // a list every call without the argument shares.
    vl::function(m, "remember", "item, *, into=[], marker=object()", [](vl::Call& c) -> py::object {
        // The default list is made once, so remember(1) then remember(2) both return that same
        // list, now [1, 2], along with the same marker.
        c["into"].attr("append")(c["item"]);
        return py::make_tuple(c["into"], c["marker"]);
    }, "Appends item to `into` and returns (into, marker).");
}
