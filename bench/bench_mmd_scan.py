"""Drop-each MMD scan of the alert-embedding search: the compiled distances
behind VectorRetrieval.search_drop_each against numpy/scipy forms of the same
distance matrix.

Database vectors of width 64 at a regular time step (20,000 and 200,000 of
them); the query window holds 40 alerts, so there are 40 drops of 39 alerts
(one vector per alert, as the per-alert embedder gives them); every database
window of 40 rows is scored against all 40 reduced queries with the
bandwidths 0.1 and 0.5.

Peers, all giving the same [drops x windows] distance matrix (checked to
1e-9 relative, with identical rankings for every drop, before anything is
timed):
- headline, structure-aware (BLAS): each (database row, alert) squared
  distance once, from the norms and one matrix product; exp; window sums of
  each alert's kernel values by cumulative sums; each drop's cross term as the
  window total less the dropped alert's column; the query self-terms from the
  40 x 40 alert Gram less the dropped row and column; the window self-terms
  from the band of row pairs at most 39 apart (one einsum per offset) by
  cumulative sums.
- structure-aware (cdist): the same with scipy's cdist for the distances and
  row differences for the band.
- per-window (today's peer, 20,000 rows only): for each window one product of
  all 1,560 stacked query rows with the window's rows, the kernel values in
  preallocated buffers, per-query sums with np.add.reduceat.

The compiled side runs on each instruction-set path (VELMAR_MMD_KERNEL
avx512, avx2, portable). Each pairing is timed in turns (best_of_both); the
ratio is peer time / compiled time (above 1 the compiled side is faster). The
cost per pair is the time over (database rows x alerts).

The one-thread run pins the process to one CPU (the compiled side sizes its
joblib workers by the CPUs the process may use) and limits BLAS/OpenMP to one
thread; the all-CPU run leaves both sides their threads. A last line times the
whole search_drop_each (window location, encoding of the 40 reduced queries
with a trivial embedder, distances, ranked lists) at 20,000 rows.

A third run puts the compiled scan on one CPU and on two (the two idlest CPUs
of the process's mask; run the script under `taskset -c 0,1` to choose them)
at 2,000, 20,000 and 200,000 rows: the two distance matrices are checked equal
bit for bit first, then both are timed in turns; the ratio is one-CPU time /
two-CPU time (above 1 two CPUs are faster), and the line says whether the scan
handed its blocks to joblib (it does only where the work pays for the call).
It asks for the widest instruction set and first prints the one the
processor gives it.
"""
import os
import subprocess
import sys
import types

from measure import best_of, best_of_both, idlest_cpus, pin_one_cpu, run_per_mode

SIZES, WIDTH, N_ALERTS, ALPHAS, STEP = (20_000, 200_000), 64, 40, [0.1, 0.5], 60
REPEATS = {20_000: 7, 200_000: 3}
CPU_REPEATS = {2_000: 21, 20_000: 11, 200_000: 7}
CPU_SIZES = (2_000, 20_000, 200_000)
CPU_RUN = "one and two CPUs"
PATHS = ("avx512", "avx2", "portable")


def structured_blas(alerts, E, first, last, alphas):
    m = len(alerts)
    en = np.einsum("ij,ij->i", E, E)
    an = np.einsum("ij,ij->i", alerts, alerts)
    D = alerts @ E.T                                   # m x N: each (alert, row) pair once
    D *= -2.0
    D += an[:, None]
    D += en[None, :]
    np.maximum(D, 0.0, out=D)
    Dq = np.maximum(an[:, None] + an[None, :] - 2.0 * alerts @ alerts.T, 0.0)
    lens = (last - first + 1).astype(float)
    span = last - first
    L = int(span.max())
    band = [np.maximum(en[:-i] + en[i:] - 2.0 * np.einsum("ij,ij->i", E[:-i], E[i:]), 0.0) for i in range(1, L + 1)]
    out = np.zeros((m, len(first)))
    C = np.zeros((m, len(E) + 1))
    P = np.zeros(len(E) + 1)
    for a in alphas:
        np.cumsum(np.exp(-a * D), axis=1, out=C[:, 1:])
        S = C[:, last + 1] - C[:, first]               # m x windows: each alert's window sum
        cross = (S.sum(0)[None, :] - S) / ((m - 1) * lens[None, :])
        Kq = np.exp(-a * Dq)
        qself = (Kq.sum() - 2.0 * Kq.sum(1) + np.diag(Kq)) / (m - 1) ** 2
        pairs = np.zeros(len(first))
        for i in range(1, L + 1):
            np.cumsum(np.exp(-a * band[i - 1]), out=P[1:len(E) - i + 1])
            ok = span >= i
            if ok.all():
                pairs += P[last - i + 1] - P[first]
            else:
                pairs[ok] += P[(last - i + 1)[ok]] - P[first[ok]]
        wself = (lens + 2.0 * pairs) / lens ** 2
        out += qself[:, None] + wself[None, :] - 2.0 * cross
    return out


def structured_cdist(alerts, E, first, last, alphas):
    from scipy.spatial.distance import cdist

    m = len(alerts)
    D = cdist(E, alerts, "sqeuclidean")
    Dq = cdist(alerts, alerts, "sqeuclidean")
    lens = (last - first + 1).astype(float)
    span = last - first
    L = int(span.max())
    band = [((E[:-i] - E[i:]) ** 2).sum(1) for i in range(1, L + 1)]
    out = np.zeros((m, len(first)))
    C = np.zeros((len(E) + 1, m))
    for a in alphas:
        np.cumsum(np.exp(-a * D), axis=0, out=C[1:])
        S = C[last + 1] - C[first]
        cross = (S.sum(1)[:, None] - S) / ((m - 1) * lens[:, None])
        Kq = np.exp(-a * Dq)
        qself = (Kq.sum() - 2.0 * Kq.sum(1) + np.diag(Kq)) / (m - 1) ** 2
        pairs = np.zeros(len(first))
        for i in range(1, L + 1):
            P = np.concatenate([[0.0], np.cumsum(np.exp(-a * band[i - 1]))])
            ok = span >= i
            pairs[ok] += P[(last - i + 1)[ok]] - P[first[ok]]
        wself = (lens + 2.0 * pairs) / lens ** 2
        out += qself[:, None] + wself[None, :] - 2.0 * cross.T
    return out


def per_window(queries, E, first, last, alphas):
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


def check_same(name, got, want):
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=0, err_msg=name)
    for j in range(len(want)):
        assert np.array_equal(np.argsort(got[j], kind="stable"), np.argsort(want[j], kind="stable")), name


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


def retrieval_module():
    fake_modules()
    import importlib
    return importlib.import_module(
        "velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.vector_retrieval")


def path_taken(requested):
    """The instruction set the scan runs for VELMAR_MMD_KERNEL=`requested`,
    which falls back quietly to what the processor has. The library reports
    no path, so this reads the processor's flags as its dispatch does:
    AVX-512 needs avx512f with AVX2's avx2 and fma; AVX2 needs avx2 and fma;
    x86 only."""
    import platform

    flags = set()
    if platform.machine() in ("x86_64", "AMD64", "i386", "i686"):
        try:
            with open("/proc/cpuinfo") as f:
                flags = next((set(line.split(":", 1)[1].split()) for line in f if line.startswith("flags")), set())
        except OSError:
            pass
    avx2 = {"avx2", "fma"} <= flags
    if requested == "avx512" and avx2 and "avx512f" in flags:
        return "avx512"
    return "avx2" if requested in ("avx512", "avx2") and avx2 else "portable"


def one_and_two_cpus():
    pair = idlest_cpus(2)
    if len(pair) < 2:
        print(f"  {CPU_RUN}: the process may use one CPU only")
        return
    mask = os.sched_getaffinity(0)
    vr = retrieval_module()
    calls = []
    parallel = vr.Parallel

    def counting(*args, **kwargs):
        calls.append(kwargs.get("n_jobs"))
        return parallel(*args, **kwargs)

    vr.Parallel = counting
    os.environ["VELMAR_MMD_KERNEL"] = "avx512"
    print(f"  instruction set: {path_taken('avx512')} (VELMAR_MMD_KERNEL=avx512)", flush=True)
    rng = np.random.default_rng(0)
    alert_vecs = rng.normal(size=(N_ALERTS, WIDTH))
    queries = [np.delete(alert_vecs, j, axis=0) for j in range(N_ALERTS)]
    try:
        for n in CPU_SIZES:
            E = rng.normal(size=(n, WIDTH))
            last = np.arange(N_ALERTS - 1, n)
            first = last - (N_ALERTS - 1)

            def on(k):
                os.sched_setaffinity(0, set(pair[:k]))
                return vr._mmd_window_distances(queries, E, first, last, ALPHAS)

            one = on(1)
            calls.clear()
            two = on(2)
            blocks = f"joblib, {calls[0]} blocks" if calls else "serial"
            assert np.array_equal(one, two), f"N={n}: one and two CPUs differ"
            t1, t2 = best_of_both(lambda: on(1), lambda: on(2), CPU_REPEATS[n])
            print(f"  CPUs {pair[0]} / {pair[0]},{pair[1]} N={n:>7,}: one CPU {t1 * 1e3:7.1f} ms, two CPUs "
                  f"{t2 * 1e3:7.1f} ms ({blocks}), ratio {t1 / t2:5.2f}", flush=True)
    finally:
        os.sched_setaffinity(0, mask)


def measure(label):
    if label == CPU_RUN:
        one_and_two_cpus()
        return
    if label == "one thread":
        pin_one_cpu()
    from threadpoolctl import threadpool_limits

    import json
    import tempfile
    vr = retrieval_module()

    blas = 1 if label == "one thread" else None
    rng = np.random.default_rng(0)
    alert_vecs = rng.normal(size=(N_ALERTS, WIDTH))
    queries = [np.delete(alert_vecs, j, axis=0) for j in range(N_ALERTS)]
    with threadpool_limits(limits=blas, user_api="blas"):
        for n in SIZES:
            E = rng.normal(size=(n, WIDTH))
            last = np.arange(N_ALERTS - 1, n)
            first = last - (N_ALERTS - 1)
            pairs = n * N_ALERTS
            want = structured_blas(alert_vecs, E, first, last, ALPHAS)
            check_same("cdist form", structured_cdist(alert_vecs, E, first, last, ALPHAS), want)
            for path in PATHS:
                os.environ["VELMAR_MMD_KERNEL"] = path
                check_same(path, vr._mmd_window_distances(queries, E, first, last, ALPHAS), want)
            reps = REPEATS[n]
            for peer_name, peer in (("structure-aware numpy (BLAS)", structured_blas),
                                    ("structure-aware numpy (cdist)", structured_cdist)):
                for path in PATHS:
                    os.environ["VELMAR_MMD_KERNEL"] = path
                    ours, other = best_of_both(lambda: vr._mmd_window_distances(queries, E, first, last, ALPHAS),
                                               lambda: peer(alert_vecs, E, first, last, ALPHAS), reps)
                    print(f"  {label:<11} N={n:>7,} {path:<8} vs {peer_name:<30}: compiled {ours * 1e3:8.1f} ms "
                          f"({ours / pairs * 1e9:5.2f} ns/pair), peer {other * 1e3:8.1f} ms "
                          f"({other / pairs * 1e9:6.2f} ns/pair), ratio {other / ours:5.2f}", flush=True)
            if n == SIZES[0]:
                os.environ["VELMAR_MMD_KERNEL"] = "avx512"
                slow = per_window(queries, E, first, last, ALPHAS)
                check_same("per-window form", slow, want)
                t_fast = best_of(lambda: vr._mmd_window_distances(queries, E, first, last, ALPHAS), reps)[0]
                t_slow = best_of(lambda: per_window(queries, E, first, last, ALPHAS), 1)[0]
                print(f"  {label:<11} N={n:>7,} widest   vs {'per-window numpy (weak peer)':<30}: compiled "
                      f"{t_fast * 1e3:8.1f} ms, peer {t_slow * 1e3:9.1f} ms, ratio {t_slow / t_fast:6.1f}", flush=True)

                # The whole search on the same vectors (static mode, trivial embedder).
                d = tempfile.mkdtemp()
                alerts = [{"id": f"db{i}", "updateTime": {"epoch_time": 1_000_000 + i * STEP}, "vec": list(E[i])}
                          for i in range(n)]
                toi = 1_000_000 + (n + 100 + N_ALERTS) * STEP
                alerts += [{"id": f"q{j}", "updateTime": {"epoch_time": toi - (N_ALERTS - 1 - j) * STEP},
                            "vec": list(alert_vecs[j])} for j in range(N_ALERTS)]
                fn = os.path.join(d, "alerts.json")
                with open(fn, "w") as f:
                    json.dump(alerts, f)
                r = vr.VectorRetrieval({"modelfn": "x"}, fn, verbose=False, experimental_operating_mode=2,
                                       experimental_static_emb_config={"modelfn": "x"})
                res = r.search_drop_each(toi, (N_ALERTS - 1) * STEP)
                assert len(res["dropped_alert_0"]["scores"]) >= n - 2 * N_ALERTS
                t_search = best_of(lambda: r.search_drop_each(toi, (N_ALERTS - 1) * STEP), 3)[0]
                print(f"  {label:<11} N={n:>7,} whole search_drop_each (800,000 ranked matches): "
                      f"{t_search * 1e3:.0f} ms", flush=True)


def main():
    if len(sys.argv) > 1:
        measure(sys.argv[1])
        return
    print(f"drop-each MMD scan: database vectors of width {WIDTH}, {N_ALERTS} drops of {N_ALERTS - 1} alerts, "
          f"windows of {N_ALERTS} rows, bandwidths {ALPHAS}; ratio = peer time / compiled time")
    run_per_mode(__file__)
    print("the compiled scan on one and two CPUs (ratio = one-CPU time / two-CPU time):", flush=True)
    subprocess.run([sys.executable, __file__, CPU_RUN], check=True)


if __name__ == "__main__":
    import numpy as np

    main()
