"""Drop-each MMD scan of the alert-embedding search: the compiled window sums
behind VectorRetrieval.search_drop_each against a per-window numpy
implementation of the same sums.

20,000 database vectors of width 64 at a regular time step; the query window
holds 40 alerts, so there are 40 drops of 39 alerts (one vector per alert,
as the per-alert embedder gives them); every database window of 40 rows is
scored against all 40 reduced queries with the bandwidths 0.1 and 0.5.

The numpy side is the best per-window form: query self-terms once, then for
each window one product of all stacked query rows with the window's rows,
the kernel values in preallocated buffers, per-query sums with
np.add.reduceat, and the window's own kernel mean. Both sides give the same
[drops x windows] distance matrix (checked to 1e-9 relative, with identical
rankings) before they are timed; the minimum of several repeats is taken.

The one-thread run pins the process to one CPU (the compiled side sizes its
joblib workers by the CPUs the process may use) and limits BLAS to one
thread; the all-CPU run leaves both sides their threads. A last line times
the whole search_drop_each (window location, encoding of the 40 reduced
queries with a trivial embedder, distances, ranked lists) on the same data.
"""
import os
import sys
import types

from measure import best_of, pin_one_cpu, run_per_mode

N, WIDTH, N_ALERTS, ALPHAS, STEP = 20_000, 64, 40, [0.1, 0.5], 60
REPEATS_FAST, REPEATS_NUMPY = 10, 2


def numpy_scan(queries, E, first, last, alphas):
    Q = np.vstack(queries)
    sizes = np.array([len(q) for q in queries])
    offs = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    qn = (Q * Q).sum(1)
    en = (E * E).sum(1)
    qself = np.zeros((len(queries), len(alphas)))
    for s, q in enumerate(queries):
        n = (q * q).sum(1)
        d = np.maximum(n[:, None] + n[None, :] - 2.0 * q @ q.T, 0.0)
        for g, a in enumerate(alphas):
            qself[s, g] = np.exp(-a * d).mean()
    out = np.empty((len(queries), len(first)))
    m_max = int((last - first).max()) + 1
    buf = np.empty((len(Q), m_max))
    kbuf = np.empty((len(Q), m_max))
    for w, (f, l) in enumerate(zip(first, last)):
        W = E[f:l + 1]
        m = l - f + 1
        wn = en[f:l + 1]
        D = buf[:, :m]
        np.matmul(Q, W.T, out=D)
        D *= -2.0
        D += qn[:, None]
        D += wn[None, :]
        np.maximum(D, 0.0, out=D)
        Dw = np.maximum(wn[:, None] + wn[None, :] - 2.0 * W @ W.T, 0.0)
        K = kbuf[:, :m]
        total = np.zeros(len(queries))
        for g, a in enumerate(alphas):
            np.multiply(D, -a, out=K)
            np.exp(K, out=K)
            cross = np.add.reduceat(K.sum(1), offs) / (sizes * m)
            total += qself[:, g] + np.exp(-a * Dw).mean() - 2.0 * cross
        out[:, w] = total
    return out


def fake_modules():
    """Trivial embedders: each alert is its own stored vector."""
    class Span:
        def __init__(self, modelfn, verbose=False):
            pass

    class Fixed:
        def __init__(self, modelfn, timefield="updateTime", verbose=False):
            self.timefield = timefield

        def get_embeddings(self, alerts):
            vecs = np.array([a["vec"] for a in alerts])
            ids = np.array([[a["id"], a[self.timefield]["epoch_time"]] for a in alerts], dtype=object)
            return vecs, ids, np.arange(len(alerts))

    for name, cls, attr in (("span_codec_service", Span, "SpanCodecService"),
                            ("fixed_codec_service", Fixed, "FixedCodecService")):
        mod = types.ModuleType(name)
        setattr(mod, attr, cls)
        sys.modules[name] = mod


def measure(label):
    if label == "one thread":
        pin_one_cpu()
    from threadpoolctl import threadpool_limits

    fake_modules()
    import importlib
    import json
    import tempfile
    vr = importlib.import_module(
        "velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.vector_retrieval")

    rng = np.random.default_rng(0)
    E = rng.normal(size=(N, WIDTH))
    alert_vecs = rng.normal(size=(N_ALERTS, WIDTH))
    queries = [np.delete(alert_vecs, j, axis=0) for j in range(N_ALERTS)]
    last = np.arange(N_ALERTS - 1, N)
    first = last - (N_ALERTS - 1)

    # The compiled side as the search runs it: query stack and self-terms,
    # then the window sums (in joblib blocks when there is more than one CPU).
    def compiled_scan():
        return vr._mmd_window_distances(queries, E, first, last, ALPHAS)

    blas = 1 if label == "one thread" else None
    with threadpool_limits(limits=blas, user_api="blas"):
        got = compiled_scan()
        want = numpy_scan(queries, E, first, last, ALPHAS)
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=0)
        for j in range(N_ALERTS):
            assert np.array_equal(np.argsort(got[j], kind="stable"), np.argsort(want[j], kind="stable"))
        t_fast = best_of(compiled_scan, REPEATS_FAST)[0]
        t_numpy = best_of(lambda: numpy_scan(queries, E, first, last, ALPHAS), REPEATS_NUMPY)[0]

        # The whole search on the same vectors (static mode, trivial embedder).
        d = tempfile.mkdtemp()
        alerts = [{"id": f"db{i}", "updateTime": {"epoch_time": 1_000_000 + i * STEP}, "vec": list(E[i])}
                  for i in range(N)]
        toi = 1_000_000 + (N + 100 + N_ALERTS) * STEP
        alerts += [{"id": f"q{j}", "updateTime": {"epoch_time": toi - (N_ALERTS - 1 - j) * STEP},
                    "vec": list(alert_vecs[j])} for j in range(N_ALERTS)]
        fn = os.path.join(d, "alerts.json")
        with open(fn, "w") as f:
            json.dump(alerts, f)
        r = vr.VectorRetrieval({"modelfn": "x"}, fn, verbose=False, experimental_operating_mode=2,
                               experimental_static_emb_config={"modelfn": "x"})
        res = r.search_drop_each(toi, (N_ALERTS - 1) * STEP)
        assert len(res["dropped_alert_0"]["scores"]) >= N - 2 * N_ALERTS
        t_search = best_of(lambda: r.search_drop_each(toi, (N_ALERTS - 1) * STEP), 3)[0]
    print(f"  {label}: compiled {t_fast * 1e3:8.1f} ms, per-window numpy {t_numpy * 1e3:9.1f} ms, "
          f"ratio numpy / compiled: {t_numpy / t_fast:6.1f}x; whole search_drop_each {t_search * 1e3:.0f} ms")


def main():
    if len(sys.argv) > 1:
        measure(sys.argv[1])
        return
    print(f"drop-each MMD scan: {N} database vectors of width {WIDTH}, {N_ALERTS} drops of {N_ALERTS - 1} alerts, "
          f"windows of {N_ALERTS} rows, bandwidths {ALPHAS}")
    run_per_mode(__file__)


if __name__ == "__main__":
    import numpy as np

    main()
