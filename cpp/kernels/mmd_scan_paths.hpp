// The instruction-set paths of the window scan, as mmd_scan.cpp dispatches to
// them (internal to the kernels; defined in mmd_scan_x86.cpp, the portable
// column sums in mmd_scan.cpp). Every path computes the same sums:
//   dot_panel:    out[r * ldo + j] = sum over k of A[r * d + k] * Bt[k * ldb + j]
//                 (rows x cols products of a row-major panel with a transposed block);
//   kernel_add:   acc[j] += exp(-gamma * max(0, an + bn[j] - 2 dots[j]));
//   kernel_store: out[j]  = exp(-gamma * max(0, an + bn[j] - 2 dots[j]));
//   add_rows:     out[c]  = sum of rows[r * ld + c] over r = 0 .. n - 1, added
//                 in that order (so equal rows give equal sums wherever they lie).
// has_avx2() and has_avx512() tell whether the processor runs those paths
// (always no where VK_MMD_X86 is not defined).
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define VK_MMD_X86 1
#endif

namespace vk {

void add_rows_scalar(const double* rows, int64_t ld, int64_t n, int64_t width, double* out);

bool has_avx2();
bool has_avx512();

#ifdef VK_MMD_X86
void dot_panel_avx2(const double* A, int64_t rows, int64_t d, const double* Bt, int64_t ldb, int64_t cols, double* out,
                    int64_t ldo);
void kernel_add_avx2(const double* dots, double an, const double* bn, int64_t cols, double gamma, double* acc);
void kernel_store_avx2(const double* dots, double an, const double* bn, int64_t cols, double gamma, double* out);
void add_rows_avx2(const double* rows, int64_t ld, int64_t n, int64_t width, double* out);

void dot_panel_avx512(const double* A, int64_t rows, int64_t d, const double* Bt, int64_t ldb, int64_t cols,
                      double* out, int64_t ldo);
void kernel_add_avx512(const double* dots, double an, const double* bn, int64_t cols, double gamma, double* acc);
void kernel_store_avx512(const double* dots, double an, const double* bn, int64_t cols, double gamma, double* out);
void add_rows_avx512(const double* rows, int64_t ld, int64_t n, int64_t width, double* out);
#endif

}  // namespace vk
