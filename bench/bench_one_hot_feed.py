"""One-hot feed lists of the recurrent autoencoder: the compiled encoder
behind recurrent_codec.create_input_feed_list against two numpy forms (the
same range checks on both sides): rows of an identity matrix picked by the
codes, np.eye(card)[codes] (the headline: the shortest and, measured here,
the faster form), and fancy indexing that sets the ones in a zero buffer.

10,000 windows x 20 steps, four segments of 50, 30, 10 and 100 symbols
(integer codes as the trainer reads them). Both sides produce equal float64
arrays. The one-thread run pins the process to one CPU (the compiled encoder
sizes its threads by the CPUs it may use); the all-CPU run lets the compiled
encoder spread large outputs over threads (numpy stays on one). Both sides
are timed in turns. Prints the ratio numpy time / compiled time of each run.
"""
import sys

from measure import best_of_both, pin_one_cpu, run_per_mode

N, STEPS, CARDS, REPEATS = 10_000, 20, (50, 30, 10, 100), 7


def eye_feed(descr, X):
    out = []
    for c, (kind, card) in enumerate(descr):
        codes = X[..., c]
        if codes.min() < 0 or codes.max() >= card:
            raise RuntimeError("out of range")
        out.append(np.eye(card)[codes])
    return out


def numpy_feed(descr, X):
    out = []
    rows = np.arange(X.shape[0])[:, None]
    steps = np.arange(X.shape[1])[None, :]
    for c, (kind, card) in enumerate(descr):
        codes = X[..., c].astype(np.int32)
        lo, hi = codes.min(), codes.max()
        if lo < 0 or hi >= card:
            raise RuntimeError("out of range")
        buf = np.zeros((X.shape[0], X.shape[1], card))
        buf[rows, steps, codes] = 1.0
        out.append(buf)
    return out


def measure(label):
    if label == "one thread":
        pin_one_cpu()
    import velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.recurrent_codec as rc

    descr = [("discrete", k) for k in CARDS]
    rng = np.random.default_rng(0)
    X = np.stack([rng.integers(0, k, size=(N, STEPS)) for k in CARDS], axis=-1)
    encode = rc.recurrent_codec.create_input_feed_list
    for a, b, e in zip(encode(descr, X), numpy_feed(descr, X), eye_feed(descr, X)):
        assert a.dtype == b.dtype == e.dtype and np.array_equal(a, b) and np.array_equal(a, e)
    for name, form in (("np.eye(card)[codes]", eye_feed), ("zero buffer + fancy indexing", numpy_feed)):
        t_kernel, t_numpy = best_of_both(lambda: encode(descr, X), lambda: form(descr, X), REPEATS)
        print(f"  {label}: compiled {t_kernel * 1e3:7.1f} ms, {name} {t_numpy * 1e3:7.1f} ms, "
              f"ratio numpy / compiled: {t_numpy / t_kernel:.2f}", flush=True)


def main():
    if len(sys.argv) > 1:
        measure(sys.argv[1])
        return
    print(f"one-hot feed list, {N} windows x {STEPS} steps, segments {CARDS}")
    run_per_mode(__file__, TF_CPP_MIN_LOG_LEVEL="2")


if __name__ == "__main__":
    import numpy as np

    main()
