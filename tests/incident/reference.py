"""Per-window reference of the searches: each located window is compared with
the queries by its own numpy MMD, in the order the scan finds it. It reads the
same attributes as the compiled searches and follows the same window rules."""
import numpy as np


def mmd2(x, y, gamma):
    def k(a, b):
        d = (a * a).sum(1)[:, None] + (b * b).sum(1)[None, :] - 2.0 * a @ b.T
        return np.exp(-gamma * np.maximum(d, 0.0))
    return k(x, x).mean() + k(y, y).mean() - 2.0 * k(x, y).mean()


def distance(q, w, alphas):
    return sum(mmd2(np.asarray(q, float), np.asarray(w, float), g) for g in alphas)


def nearest(t, x):
    return int(np.argmin(np.abs(t - x)))


def locate(t, end, length, tol):
    if len(t) <= 1:
        raise AssertionError
    i_end, i_start = nearest(t, end), nearest(t, end - length)
    if i_start >= i_end:
        return None, None
    if tol is not None:
        rel = (t[i_end] - t[i_start]) / length
        if rel > 1.0 + tol or rel < 1 - tol:
            return None, None
    return i_start, i_end


def scan(r, queries, window_len, ts, te, subsample):
    """Per query: list of (distance, key, t_first, t_last) in scan order."""
    found = [[] for _ in queries]
    for k in r.emb_db:
        t = np.asarray(r.db_time_array[k], dtype=float)
        n = len(t)
        step = subsample if n / subsample >= 10 else 1
        t1i = t2i = -1
        for ti in range(0, n, step):
            tt = t[ti]
            if n < 2 or tt == 0.0 or tt - window_len < t[0]:
                continue
            if ts <= tt - window_len <= te or ts <= tt <= te:
                continue
            if t1i < 0:
                a, b = locate(t, tt, window_len, r.win_len_tol)
                t1i, t2i = (-1, -1) if a is None else (a, b)
            else:
                a, b = locate(t[t1i:ti + 1], tt, window_len, r.win_len_tol)
                if a is None:
                    continue
                a, b = a + t1i, b + t1i
                if (a, b) == (t1i, t2i):
                    continue
                t1i, t2i = a, b
            if t2i - t1i < 2:
                continue
            w = r.emb_db[k][t1i:t2i + 1]
            for j, q in enumerate(queries):
                found[j].append((distance(q, w, r.mmd_alphas), k, r.db_time_array[k][t1i], r.db_time_array[k][t2i]))
    return found


def drop_each(r, time_of_interest, window_len, subsample=1, adapt=True):
    times = r.sorted_query_alert_times
    tsi, tei = locate(np.asarray(times, float), time_of_interest, window_len, r.win_len_tol if adapt else None)
    if tsi is None or tei - tsi < 3:
        return {}
    ts, te = times[tsi], times[tei]
    if adapt:
        window_len = te - ts
    pool = r.alerts_for_query
    queries, dropped = [], []
    for j in range(tei - tsi + 1):
        alerts = [pool[i] for i in range(tsi, tei + 1) if i != tsi + j]
        m = r._encoding_func(alerts)[0]
        if len(m) >= 2:
            queries.append(m)
            dropped.append(j)
    found = scan(r, queries, window_len, ts, te, subsample)
    return {j: sorted(f, key=lambda m: m[0]) for j, f in zip(dropped, found)}
