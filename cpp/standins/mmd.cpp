// Stand-in for the outside package `mmd` (RBF-kernel maximum mean
// discrepancies between lists of sample sets), installed as the top-level
// module `mmd`.
//
// rbf_mmd(X, Y, gammas, squared=False, n_jobs=1, ret_X_diag=False): X and Y
// are lists of 2-D arrays (one sample set per element, rows are samples, all
// of one width). For every gamma g, element [g][i][j] of the result is the
// biased estimate of the MMD between X[i] and Y[j] with the kernel
// exp(-gammas[g] * ||x - y||^2): mean k(X_i, X_i) + mean k(Y_j, Y_j)
// - 2 mean k(X_i, Y_j), the means over all pairs with diagonals; squared, or
// its square root (negative rounding residues read as 0, NaN kept) when
// `squared` is false. Complex values and gammas that are NaN or infinite are
// refused (0 and negative gammas are taken), and the two flags must be
// booleans. A NaN coordinate gives NaN distances. With `ret_X_diag` the pair
// (result, X means) is returned, the second shaped [gammas, len(X)] and
// holding mean k(X_i, X_i). The work runs in one compiled call on the calling
// thread without the GIL; `n_jobs` is accepted for the call shape (a positive
// integer or -1).
#include "core/pyclass.hpp"
#include "kernels/mmd_scan.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using Matrix = py::array_t<double, py::array::c_style | py::array::forcecast>;

struct Stack {
    std::vector<double> data;
    std::vector<int64_t> off{0};
    int64_t width = -1;
};

// Values as a numpy array, refused when complex (converting would drop the
// imaginary parts).
py::object real_values(const py::object& np, py::handle values, const std::string& name) {
    py::object a = np.attr("asarray")(values);
    if (a.attr("dtype").attr("kind").cast<std::string>() == "c")
        vl::raise(PyExc_ValueError, name + " holds complex values; only real numbers are supported");
    return a;
}

bool flag(const py::object& np, const py::object& value, const char* name) {
    if (!py::isinstance<py::bool_>(value) && !py::isinstance(value, np.attr("bool_")))
        vl::raise(PyExc_TypeError, std::string(name) + " must be True or False, got " + py::repr(value).cast<std::string>());
    return vl::truthy(value);
}

Stack stack_sets(py::handle sets, const char* name) {
    Stack out;
    py::object np = py::module_::import("numpy");
    for (py::handle item : sets) {
        Matrix a = Matrix::ensure(np.attr("asarray")(real_values(np, item, name), "dtype"_a = "float64"));
        if (!a) throw py::error_already_set();
        if (a.ndim() != 2)
            vl::raise(PyExc_ValueError, std::string(name) + " must hold 2-D arrays (samples x features), got " +
                                            std::to_string(a.ndim()) + " axes");
        if (a.shape(0) == 0) vl::raise(PyExc_ValueError, std::string(name) + " holds an empty sample set");
        if (out.width < 0) out.width = a.shape(1);
        if (a.shape(1) != out.width)
            vl::raise(PyExc_ValueError, "all sample sets must have the same number of features (" +
                                            std::to_string(out.width) + " vs. " + std::to_string(a.shape(1)) + ")");
        out.data.insert(out.data.end(), a.data(), a.data() + a.size());
        out.off.push_back(out.off.back() + a.shape(0));
    }
    if (out.off.size() < 2) vl::raise(PyExc_ValueError, std::string(name) + " holds no sample set");
    return out;
}

py::object rbf_mmd(vl::Call& c) {

    py::object n_jobs = c["n_jobs"];
    if (!py::isinstance<py::int_>(n_jobs) || py::isinstance<py::bool_>(n_jobs) ||
        (n_jobs.cast<long long>() < 1 && n_jobs.cast<long long>() != -1))
        vl::raise(PyExc_ValueError, "n_jobs must be a positive integer or -1");
    Stack X = stack_sets(c["X"], "X");
    Stack Y = stack_sets(c["Y"], "Y");
    if (X.width != Y.width)
        vl::raise(PyExc_ValueError, "X and Y sample sets must have the same number of features (" +
                                        std::to_string(X.width) + " vs. " + std::to_string(Y.width) + ")");
    py::object np = py::module_::import("numpy");
    if (c["gammas"].is_none()) vl::raise(PyExc_TypeError, "gammas must be a number or a list of numbers, got None");
    const std::vector<double> g = vl::read_gammas(real_values(np, c["gammas"], "gammas"), "gammas");
    const bool squared = flag(np, c["squared"], "squared");
    const bool ret_X_diag = flag(np, c["ret_X_diag"], "ret_X_diag");
    const int64_t nx = static_cast<int64_t>(X.off.size()) - 1, ny = static_cast<int64_t>(Y.off.size()) - 1;
    const int64_t G = static_cast<int64_t>(g.size()), d = X.width;

    py::array_t<double> result({G, nx, ny});
    py::array_t<double> xdiag({G, nx});
    const vk::MmdPath path = vk::mmd_path_requested();
    {
        py::gil_scoped_release nogil;
        std::vector<double> xs(static_cast<size_t>(nx * G)), ys(static_cast<size_t>(ny * G));
        std::vector<double> cross(static_cast<size_t>(ny * nx * G)), wself(static_cast<size_t>(ny * G));
        vk::rbf_set_self_means(X.data.data(), d, X.off.data(), nx, g.data(), G, xs.data());
        std::vector<int64_t> first(static_cast<size_t>(ny)), last(static_cast<size_t>(ny));
        for (int64_t j = 0; j < ny; ++j) first[j] = Y.off[j], last[j] = Y.off[j + 1] - 1;
        vk::rbf_window_means(X.data.data(), X.off.data(), nx, Y.data.data(), Y.off.back(), d, first.data(),
                             last.data(), ny, g.data(), G, cross.data(), wself.data(), path);
        double* r = result.mutable_data();
        double* xd = xdiag.mutable_data();
        for (int64_t k = 0; k < G; ++k)
            for (int64_t i = 0; i < nx; ++i) {
                xd[k * nx + i] = xs[i * G + k];
                for (int64_t j = 0; j < ny; ++j) {
                    double v = xs[i * G + k] + wself[j * G + k] - 2.0 * cross[(j * nx + i) * G + k];
                    // A NaN distance stays NaN (it is no perfect match).
                    if (!squared && !std::isnan(v)) v = std::sqrt(v > 0.0 ? v : 0.0);
                    r[(k * nx + i) * ny + j] = v;
                }
            }
    }
    if (ret_X_diag) return py::make_tuple(result, xdiag);
    return std::move(result);
}

}  // namespace

VL_MODULE(mmd, m) {
    m.attr("__doc__") =
        "RBF-kernel maximum mean discrepancies between lists of sample sets (a compiled stand-in\n"
        "for the package of this name).";
    vl::function(m, "rbf_mmd", "X, Y, gammas, squared=False, n_jobs=1, ret_X_diag=False", rbf_mmd,
                 "Biased MMD estimates with the kernel exp(-gamma ||x - y||^2) between every set of\n"
                 "X and every set of Y (lists of 2-D arrays of one width), one [len(X), len(Y)]\n"
                 "matrix per gamma stacked on the first axis; squared estimates when `squared`,\n"
                 "else their square roots. With `ret_X_diag`, also the within-set means of X\n"
                 "shaped [len(gammas), len(X)].");
}
