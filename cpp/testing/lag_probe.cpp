// Exposes the lagged-product routine of the seasonality test, so that its
// tests can compare both of its routes with direct sums.
#include "core/pyclass.hpp"
#include "forecasting/lag_sums.hpp"

namespace py = pybind11;

VL_MODULE(lag_probe, m) {
    vl::imports(m, {"import scipy.fft as scipy_fft"});
    vl::function(
        m, "lagged_products", "dev, last",
        [](vl::Call& c) -> py::object {
            // forcecast turns any numeric input into a contiguous double array, so copying from
            // the raw pointer reads the elements in order, whatever the input's dtype.
            auto dev = c["dev"].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
            const auto last = c["last"].cast<std::size_t>();
            std::vector<double> values(dev.data(), dev.data() + dev.size());
            // Needs at least one value and last below the count, so with 5 values last may be at
            // most 4.
            if (values.empty() || last >= values.size())
                vl::raise(PyExc_ValueError, "last must be below the number of values");
            // One slot per lag 1 .. last, filled by lagged_products through the raw pointer.
            py::array_t<double> out(last);
            vl::lag_sums::lagged_products(c.global("scipy_fft"), values, last, out.mutable_data());
            return std::move(out);
        },
        "Products of the deviations at lags 1 .. last, as the seasonality test sums them.");
    vl::function(
        m, "uses_fft", "n, last",
        [](vl::Call& c) -> py::object {
            // Tests use this to choose n and last that send lagged_products down each route.
            return py::bool_(vl::lag_sums::fft_pays(c["n"].cast<std::size_t>(), c["last"].cast<std::size_t>()));
        },
        "Whether lags 1 .. last of n values are summed through the FFT.");
}
