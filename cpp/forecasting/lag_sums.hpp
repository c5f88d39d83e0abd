// Lagged products of a centred series for many lags at once: summed
// directly (interruptible, without the GIL) or through a real FFT, whichever
// costs less. Shared by the seasonality test and the probe its tests use.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "kernels/cpus.hpp"
#include "kernels/sequence_kernels.hpp"

namespace vl::lag_sums {

namespace py = pybind11;
using namespace pybind11::literals;
using std::size_t;

// vk::lagged_dots without the GIL, in slices of about 2^26 products between
// which the GIL is taken back to check for signals, so that Ctrl-C ends a
// long call within a fraction of a second.
inline void interruptible_lagged_dots(const double* dev, size_t n, size_t first_lag, size_t count, double* out) {
    constexpr double kProductsPerSlice = 67108864.0;
    size_t done = 0;
    while (done < count) {
        size_t take = 0;
        double products = 0;
        while (done + take < count && (take == 0 || products < kProductsPerSlice)) {
            const size_t k = first_lag + done + take;
            products += k < n ? static_cast<double>(n - k) : 1.0;
            ++take;
        }
        {
            py::gil_scoped_release release;
            vk::lagged_dots(dev, n, first_lag + done, take, out + done);
        }
        done += take;
        if (done < count && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// The lagged products of many lags cost about n products each when summed
// directly, against about m log2(m) for all of them through a real FFT of
// m >= n + last points; the factor weighs an FFT point against a product
// (about 1 ns against 0.3 ns here), and fewer than 32 lags stay direct.
inline bool fft_pays(size_t n, size_t last) {
    if (last < 32) return false;
    const double m = static_cast<double>(n + last);
    return static_cast<double>(last) * static_cast<double>(n) > 4.0 * m * std::log2(m);
}

// out[j] = sum over i = k .. n-1 of dev[i] * dev[i - k] for k = 1 .. last,
// all lags at once: the inverse real FFT of the power spectrum of dev padded
// with zeros to m >= n + last points (so no lag wraps around). The result
// differs from the direct sums by rounding only, far below 1e-12 of the sum
// of squares.
inline void fft_lagged_dots(const py::object& fft, const std::vector<double>& dev, size_t last, double* out) {
    const size_t n = dev.size();
    const py::ssize_t m = fft.attr("next_fast_len")(n + last, "real"_a = true).cast<py::ssize_t>();
    const int workers = vk::usable_cpus();
    py::array_t<double> padded(m);
    {
        double* p = padded.mutable_data();
        std::copy(dev.begin(), dev.end(), p);
        std::fill(p + n, p + m, 0.0);
    }
    py::array_t<std::complex<double>> spectrum = fft.attr("rfft")(padded, "workers"_a = workers);
    py::array_t<double> power(spectrum.size());
    {
        const std::complex<double>* f = spectrum.data();
        double* p = power.mutable_data();
        for (py::ssize_t i = 0; i < spectrum.size(); ++i) p[i] = f[i].real() * f[i].real() + f[i].imag() * f[i].imag();
    }
    py::array_t<double, py::array::c_style | py::array::forcecast> lagged =
        fft.attr("irfft")(power, m, "workers"_a = workers);
    std::copy(lagged.data() + 1, lagged.data() + 1 + last, out);
}

// out[k - 1] = sum over i = k .. n-1 of dev[i] * dev[i - k] for k = 1 ..
// last (each at most n - 1), by whichever route costs less; `fft` is the
// scipy.fft module.
inline void lagged_products(const py::object& fft, const std::vector<double>& dev, size_t last, double* out) {
    if (fft_pays(dev.size(), last))
        fft_lagged_dots(fft, dev, last, out);
    else
        interruptible_lagged_dots(dev.data(), dev.size(), 1, last, out);
}

}  // namespace vl::lag_sums
