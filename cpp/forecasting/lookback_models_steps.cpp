// The step list of the lookback estimator and its transformer chain: the
// window-transformer kinds, checking a step list and splitting it into
// transformers and final estimator, and running the transformers at fit and
// at prediction.
#include "forecasting/lookback_models_impl.hpp"

namespace lookback {

namespace {

constexpr const char* kWindowKinds4[] = {"NormalizedFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten",
                                         "DifferenceFlatten"};

// The objects of every step but the last.
py::list transformer_objects(py::handle steps) {
    py::list out;
    for (py::handle s : slice_of(steps, py::none(), py::int_(-1)))
        out.append(py::reinterpret_borrow<py::object>(s)[py::int_(1)]);
    return out;
}

// Takes (Xt, yt) from a transformer's result: the first two items of a
// tuple, or the whole result as Xt.
void take_result(py::object res, py::object& Xt, py::object& yt) {
    if (is_instance(res, builtin("tuple"))) {
        py::object first = res[py::int_(0)], second = res[py::int_(1)];
        Xt = first;
        yt = second;
    } else {
        Xt = res;
    }
}

// Raises the catalogue errors of a step list without transformers or without
// an estimator as its last step.
void check_steps(Call& c, py::object steps) {
    if (py::len(steps) == 0) fail(c, "VELMARTSLIBS0043E");
    py::list transformers = transformer_objects(steps);
    py::object final_object = steps[py::int_(-1)][py::int_(1)];
    if (py::len(transformers) == 0) fail(c, "VELMARTSLIBS0043E");
    if (!truthy(c.global("check_object_is_estimator")(final_object))) fail(c, "VELMARTSLIBS0044E");
}

}  // namespace

py::tuple kinds(Call& c, bool with_look_ahead_kinds) {
    py::list out;
    for (const char* k : kWindowKinds4) out.append(c.global(k));
    if (with_look_ahead_kinds) {
        out.append(c.global("LocalizedFlattenX"));
        out.append(c.global("DifferenceFlattenX"));
    }
    return py::tuple(out);
}

// Unpacks a pair returned by the transformer chain.
std::pair<py::object, py::object> unpack_pair(py::object res) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(res);
    if (py::len(seq) != 2) {
        vl::raise(PyExc_ValueError, "expected a pair (Xt, yt) from the transformer chain");
    }
    return {seq[0], seq[1]};
}

py::dict named_steps(py::handle steps) {
    py::dict out;
    for (py::handle step : steps) {
        py::object s = py::reinterpret_borrow<py::object>(step);
        out[s[py::int_(0)]] = s[py::int_(1)];
    }
    return out;
}

py::object get_named_steps(Call& c) { return named_steps(c["steps"]); }

py::object validate_steps(Call& c) {
    check_steps(c, c["steps"]);
    return py::none();
}

void split_steps(Call& c) {
    py::object self = c.self();
    check_steps(c, self.attr("steps"));
    py::object steps = self.attr("steps");
    self.attr("transformer_steps") = transformer_objects(steps);
    if (truthy(self.attr("init_time_optimization")) && truthy(self.attr("is_automate_run"))) return;
    self.attr("estimator") = steps[py::int_(-1)][py::int_(1)];
}

py::object init_transformer_and_estimator(Call& c) {
    split_steps(c);
    return py::none();
}

// -------------------------------------------------- transformer chain --

py::object data_fit_transform(Call& c) {
    py::object Xt = c["X"], yt = c["y"];
    for (py::handle h : c.self().attr("transformer_steps")) {
        py::object t = py::reinterpret_borrow<py::object>(h);
        take_result(vl::has_attr(t, "fit_transform") ? t.attr("fit_transform")(Xt, yt)
                                                    : t.attr("fit")(Xt, yt).attr("transform")(Xt),
                    Xt, yt);
    }
    return py::make_tuple(Xt, yt);
}

py::object data_transform(Call& c) {
    require_fitted(c);
    py::object Xt = c["X"], yt = c["y"];
    for (py::handle h : c.self().attr("transformer_steps"))
        take_result(py::reinterpret_borrow<py::object>(h).attr("transform")(Xt), Xt, yt);
    return py::make_tuple(Xt, yt);
}

py::object display_transformations(Call& c) {
    py::object self = c.self();
    // hook: subclasses may override
    py::object X = self.attr("_input_data_transformation")(c["X"]);
    return self.attr("_data_fit_transform")(X, c["y"]);
}

}  // namespace lookback
