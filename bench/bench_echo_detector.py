"""Reconstruction errors of the anomaly pipeline: EchoDetector.anomaly_score
against numpy forms of the same computation.

The signed mean reconstruction error of (windows x steps x features) windows
is, in numpy, np.nanmean(np.nanmean(Xt - R, axis=1), axis=1): a 3-D
difference, NaN masks and copies of it, then two reductions. The headline
peer is the chunked numpy form a user writes for large inputs: blocks of
windows of about 512 KB, the difference written into one preallocated
buffer, NaN found into one preallocated mask and set to zero, then sums
and counts per feature and the mean over the features that have values
(the same arithmetic as nanmean, without its full-size temporaries). The
pipeline computes it in one fused compiled pass. Here a step hands the pipeline
prepared windows Xt (with a few NaN) and the last step prepared
reconstructions R, so the pipeline's time is the error plus its own overhead
(input checks, the step calls), against the bare numpy expression.
Sizes: 5,000 and 50,000 windows, windows of 10 and 50 steps, 1 to 50
features. Both sides are timed in turns. Peak extra memory is the largest traced allocation above the
inputs during one call (tracemalloc; numpy reports its buffers to it).
The last table spreads contextual intervals over the rows: the pipeline's
"Contextual-Anomaly" scores (scorer patched to return prepared intervals)
against a numpy loop of slice assignments.

The one-thread run pins the process to one CPU (the compiled pass sizes its
threads by the CPUs it may use; numpy is single-threaded here); the all-CPU
run lets the compiled pass spread windows over threads. Target at
50,000 x 50 x 10: at least 5x faster and at most a tenth of numpy's peak
extra memory.
"""
import sys
import tracemalloc

from measure import best_of_both, pin_one_cpu, run_per_mode

SIZES = [(5_000, 10, 1), (5_000, 10, 10), (5_000, 50, 50), (50_000, 10, 1), (50_000, 10, 10), (50_000, 50, 1),
         (50_000, 50, 10)]
REPEATS = 5


def peak_extra(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    fn()
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    return peak


def chunked_error(Xt, R, chunk_bytes=1 << 19):
    """np.nanmean(np.nanmean(Xt - R, axis=1), axis=1) over blocks of windows,
    with one preallocated difference buffer and one mask."""
    import numpy as np

    n, steps, feats = Xt.shape
    rows = max(1, chunk_bytes // (8 * steps * feats))
    buf = np.empty((min(rows, n), steps, feats))
    mask = np.empty(buf.shape, dtype=bool)
    out = np.empty(n)
    for s in range(0, n, rows):
        e = min(n, s + rows)
        d, m = buf[: e - s], mask[: e - s]
        np.subtract(Xt[s:e], R[s:e], out=d)
        np.isnan(d, out=m)
        np.copyto(d, 0.0, where=m)
        count = steps - m.sum(axis=1)
        means = d.sum(axis=1) / count  # NaN where a feature has no value in the window
        has = count > 0
        np.copyto(means, 0.0, where=~has)
        out[s:e] = means.sum(axis=1) / has.sum(axis=1)
    return out.reshape(-1, 1)


def measure(label):
    if label == "one thread":
        pin_one_cpu()
    import numpy as np
    from sklearn.base import BaseEstimator

    from velmar_ts_libs.deps.zorvik.time_series.pipeline import _echo_detector as module
    from velmar_ts_libs.deps.zorvik.time_series.pipeline._echo_detector import EchoDetector

    class Windows(BaseEstimator):
        def __init__(self, out=None):
            self.out = out

        def fit(self, X, y=None):
            return self

        def transform(self, X):
            return self.out

    class Reconstruction(BaseEstimator):
        def __init__(self, out=None):
            self.out = out

        def fit(self, X, y=None):
            return self

        def predict(self, X):
            return self.out

    print(f"  {label}")
    print("    windows x steps x features   pipeline ms   chunked ms   ratio   nested nanmean ms   ratio   "
          "pipeline peak MB   chunked peak MB   nested peak MB")
    for n, steps, feats in SIZES:
        rng = np.random.default_rng(0)
        Xt = rng.normal(size=(n, steps, feats))
        Xt[rng.random(Xt.shape) < 0.01] = np.nan
        R = Xt * 0.9 + 0.05
        R[np.isnan(R)] = 0.0
        rows = np.zeros((n, 1))
        ed = EchoDetector([("w", Windows(Xt)), ("m", Reconstruction(R))], lookback_win=0).fit(rows)

        def ours():
            return ed.anomaly_score(rows, prediction_type="batch")

        def numpy_form():
            return np.nanmean(np.nanmean(Xt - R, axis=1), axis=1).reshape(-1, 1)

        def chunked_form():
            return chunked_error(Xt, R)

        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            assert np.allclose(ours(), numpy_form(), rtol=1e-12, atol=1e-12, equal_nan=True)
            assert np.allclose(ours(), chunked_form(), rtol=1e-12, atol=1e-12, equal_nan=True)
            t_ours, t_ch = best_of_both(ours, chunked_form, REPEATS)
            t_ours2, t_np = best_of_both(ours, numpy_form, REPEATS)
            t_ours = min(t_ours, t_ours2)
            m_ours, m_ch, m_np = peak_extra(ours), peak_extra(chunked_form), peak_extra(numpy_form)
        print(f"    {n:>7} x {steps:>2} x {feats:>2}          {t_ours * 1e3:9.2f}  {t_ch * 1e3:11.2f}  "
              f"{t_ch / t_ours:6.2f}x   {t_np * 1e3:15.2f}  {t_np / t_ours:6.1f}x   {m_ours / 1e6:14.2f}   "
              f"{m_ch / 1e6:15.2f}   {m_np / 1e6:13.1f}", flush=True)

    print("    contextual intervals over rows   pipeline ms   numpy loop ms   ratio")
    for n, k in [(50_000, 100), (50_000, 10_000)]:
        rng = np.random.default_rng(1)
        starts = np.sort(rng.integers(0, n, size=k))
        intervals = [(int(s), int(s + rng.integers(0, 50)), float(v)) for s, v in zip(starts, rng.random(k))]
        module.contextual_score = lambda series, scoring_threshold, observation_window: intervals
        rows = np.zeros((n, 1))

        class Identity(BaseEstimator):
            def fit(self, X, y=None):
                return self

            def predict(self, X):
                return X

        ed = EchoDetector([("m", Identity())], lookback_win=0, scoring_method="Contextual-Anomaly").fit(rows)

        def ours():
            return ed.anomaly_score(None, prediction_type="batch")

        def numpy_loop():
            out = np.zeros(n)
            for s, e, v in intervals:
                out[max(s, 0) : e + 1] = v
            return out

        assert np.array_equal(ours(), numpy_loop())
        t_ours, t_np = best_of_both(ours, numpy_loop, REPEATS)
        print(f"    {n:>7} rows, {k:>6} intervals        {t_ours * 1e3:9.2f}  {t_np * 1e3:12.2f}  {t_np / t_ours:6.1f}x")


def main():
    if len(sys.argv) > 1:
        measure(sys.argv[1])
        return
    print("signed mean reconstruction error: EchoDetector.anomaly_score (batch, iid) against chunked numpy and the "
          "nested nanmean")
    run_per_mode(__file__, TF_CPP_MIN_LOG_LEVEL="2")


if __name__ == "__main__":
    main()
