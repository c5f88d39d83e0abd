"""Dropped-alert scores of the incident runner: compute_dropped_score of
alarm_console (compiled tokenizer, stemmer and BLEU-1 with a memo per
description, outage times converted once per column and searched by
bisection) against the same work written with nltk, pandas and the time
module, in two forms:
- headline: what a competent user writes, nltk's tokenizer and stemmer
  behind functools.lru_cache (token list per incident, stem per word),
  the outage times converted once into a sorted numpy array and searched
  with searchsorted, nltk's sentence_bleu for the scores;
- the plain transcription of the runner (every outage time converted and
  every neighbour tokenised and stemmed again at every call), timed once.

10,000 incidents over a year, 200 dropped alerts x 10 ranked matches, the
runner's default intervals (1 h before, 8 h after each matched window). Every
score of both sides is checked equal (==) first.

The compiled side and the cached nltk form are timed cold, each repeat in a
fresh process (so the conversion of the outage times and the memos of token
lists are paid inside the timing; the two sides' processes alternate), and
warm (repeats in one process, memos kept). Both sides run on one thread
(nltk is plain Python; the compiled helpers use no threads), so the
one-thread and all-CPU runs differ only in the CPUs the process may use.
Run with --skip-transcription to leave out the plain transcription (about
a minute and a half).
"""
import json
import os
import random
import re
import subprocess
import sys
import time

from measure import pin_one_cpu

N_INCIDENTS, N_DROPS, N_MATCHES = 10_000, 200, 10
BEFORE, AFTER = 3600.0, 8 * 3600.0
REPEATS = 5
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
MODULE = "velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.alarm_console"

WORDS = ("disk disks full filling cpu high load network down latency packet loss memory leak restarted "
         "failing service unavailable timeout connection refused database replication lag storage "
         "degraded controller rebooted upgrade rollback alert storm certificate expired").split()
SITES = ["qrs10", "tuv04", "lmn03", "abc12", "xyz77"]


SITE = re.compile("[a-zA-Z]{3}[0-9]{2}")


def host_tokens(hosts):
    """The site and rack tokens of a list of host names, as the runner takes them."""
    tokens = []
    for host in hosts:
        for label in host.split("."):
            m = SITE.search(label)
            if m:
                tokens += [m.group(0)[:3], m.group(0)[3:]]
            elif len(label) == 4:
                tokens += [label[:2], label[2:]]
    return tokens


def make_data():
    import pandas as pd

    rng = random.Random(7)
    base = pd.Timestamp("2021-01-01")
    outage = [base + pd.Timedelta(seconds=rng.randrange(365 * 86400)) for _ in range(N_INCIDENTS)]
    hostnames, descriptions = [], []
    for _ in range(N_INCIDENTS):
        hosts = ["%s%02d.%s" % (rng.choice(["web", "db", "app", "node"]), rng.randrange(40), rng.choice(SITES))
                 for _ in range(rng.randint(0, 3))]
        hostnames.append(hosts)
        descriptions.append(" ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12))))
    df = pd.DataFrame({"Outage Start": pd.to_datetime(outage), "hostnames": hostnames,
                       "Description w/o hostnames": descriptions})
    starts = [time.mktime(t.timetuple()) - 18000 for t in outage[:2000]]
    drops = []
    for _ in range(N_DROPS):
        r = sorted([rng.uniform(0.0, 0.95), "partition", rng.choice(starts) + rng.uniform(-7200, 7200), 0.0]
                   for _ in range(N_MATCHES))
        drops.append((r, rng.randrange(N_INCIDENTS)))
    return df, drops


# ---------------------------------------------------------------- transcription --

def plain_scores(df, drops):
    from nltk.stem import PorterStemmer
    from nltk.tokenize import word_tokenize
    from nltk.translate.bleu_score import sentence_bleu

    def find_incident_indices(column, start, end):
        values = column.tolist()
        found = []
        for i in range(len(values)):
            s = time.mktime(values[i].timetuple()) - 18000
            if start <= s and end >= s:
                found.append(i)
        return found

    def listify_hostname(index, hostnames_list):
        return host_tokens(hostnames_list[index])

    def bleu(index1_list, index2, descriptions, hostnames):
        stemmer = PorterStemmer()

        def tokens(i):
            words = [stemmer.stem(t.lower()) for t in word_tokenize(descriptions[i], preserve_line=True) if t.isalpha()]
            return words + listify_hostname(i, hostnames)

        refs = [tokens(i) for i in index1_list]
        hyp = tokens(index2)
        if not refs:
            return 0
        return sentence_bleu(refs, hyp, weights=(1, 0, 0, 0))

    def compute_dropped_score(r, index, before, after, frame):
        hostnames = frame["hostnames"].tolist()
        descriptions = frame["Description w/o hostnames"].tolist()
        sims = []
        for m in r:
            near = find_incident_indices(frame["Outage Start"], m[2] - before, m[2] + after)
            if index in near:
                near.remove(index)
            sims.append(bleu(near, index, descriptions, hostnames))
        weights = [1 - abs(m[0]) for m in r]
        total = 0
        for w, s in zip(weights, sims):
            total += w * s
        return total / sum(weights)

    return [compute_dropped_score(r, i, BEFORE, AFTER, df) for r, i in drops]


class CachedScorer:
    """The same scores with the caching a user adds: each incident's token
    list made once (lru_cache), each word stemmed once (lru_cache), the
    outage times converted once and searched with searchsorted."""

    def __init__(self, frame):
        import functools

        import numpy as np
        from nltk.stem import PorterStemmer
        from nltk.tokenize import word_tokenize
        from nltk.translate.bleu_score import sentence_bleu

        self.sentence_bleu = sentence_bleu
        hostnames = frame["hostnames"].tolist()
        descriptions = frame["Description w/o hostnames"].tolist()
        seconds = np.array([time.mktime(t.timetuple()) - 18000 for t in frame["Outage Start"].tolist()])
        self.order = np.argsort(seconds, kind="stable")
        self.sorted_seconds = seconds[self.order]
        stem = functools.lru_cache(maxsize=None)(PorterStemmer().stem)

        @functools.lru_cache(maxsize=None)
        def tokens(index):
            words = [stem(t.lower()) for t in word_tokenize(descriptions[index], preserve_line=True) if t.isalpha()]
            return words + host_tokens(hostnames[index])

        self.tokens = tokens

    def near(self, start, end):
        lo = self.sorted_seconds.searchsorted(start, "left")
        hi = self.sorted_seconds.searchsorted(end, "right")
        return sorted(self.order[lo:hi].tolist())

    def score(self, r, index, before, after):
        sims = []
        for m in r:
            refs = [self.tokens(i) for i in self.near(m[2] - before, m[2] + after) if i != index]
            sims.append(self.sentence_bleu(refs, self.tokens(index), weights=(1, 0, 0, 0)) if refs else 0)
        weights = [1 - abs(m[0]) for m in r]
        total = 0
        for w, s in zip(weights, sims):
            total += w * s
        return total / sum(weights)


def cached_scores(scorer, drops):
    return [scorer.score(r, i, BEFORE, AFTER) for r, i in drops]


def compiled_scores(ac, df, drops):
    return [ac.compute_dropped_score(r, i, BEFORE, AFTER, df, verbose=False) for r, i in drops]


def import_runner():
    import importlib

    return importlib.import_module(MODULE)


def worker(side, one_thread):
    """Prints the cold time of one pass of one side, then its best warm time."""
    if one_thread:
        pin_one_cpu()
    ac = import_runner()
    import nltk.stem  # noqa: F401  (imports are not timed on either side)
    import nltk.tokenize  # noqa: F401
    import nltk.translate.bleu_score  # noqa: F401

    df, drops = make_data()
    if side == "ours":
        run = lambda: compiled_scores(ac, df, drops)
        t0 = time.perf_counter()
        run()
    else:
        t0 = time.perf_counter()
        scorer = CachedScorer(df)
        cached_scores(scorer, drops)
        run = lambda: cached_scores(scorer, drops)
    cold = time.perf_counter() - t0
    warm = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        run()
        warm.append(time.perf_counter() - t0)
    print(json.dumps({"cold": cold, "warm": min(warm)}))


def main(skip_transcription=False):
    os.environ["TZ"] = "UTC"
    time.tzset()
    import warnings

    warnings.simplefilter("ignore")
    from threadpoolctl import threadpool_limits

    ac = import_runner()
    df, drops = make_data()
    ours = compiled_scores(ac, df, drops)
    cached = cached_scores(CachedScorer(df), drops)
    assert len(ours) == len(cached) == N_DROPS
    assert all(a == b for a, b in zip(ours, cached)), "scores differ from the cached nltk form"
    t_plain = None
    if not skip_transcription:
        t0 = time.perf_counter()
        with threadpool_limits(1):
            plain = plain_scores(df, drops)
        t_plain = time.perf_counter() - t0
        assert all(a == b for a, b in zip(ours, plain)), "scores differ from the transcription"
    print(f"{N_INCIDENTS} incidents, {N_DROPS} drops x {N_MATCHES} matches: all {N_DROPS} scores equal")
    if t_plain is not None:
        print(f"  plain nltk + pandas transcription (one pass, single-threaded Python): {t_plain:8.2f} s")
    env = dict(os.environ, TZ="UTC")
    for label, flag in [("one thread", "1"), ("all CPUs", "0")]:
        cold = {"ours": [], "nltk": []}
        warm = {"ours": float("inf"), "nltk": float("inf")}
        for _ in range(REPEATS):
            for side in ("ours", "nltk"):  # the two sides' processes in turns
                out = subprocess.run([sys.executable, __file__, "--worker", side, flag], env=env, check=True,
                                     capture_output=True, text=True).stdout
                res = json.loads(out.strip().splitlines()[-1])
                cold[side].append(res["cold"])
                warm[side] = min(warm[side], res["warm"])
        c_ours, c_nltk = min(cold["ours"]), min(cold["nltk"])
        print(f"  {label}: compiled cold {c_ours * 1e3:8.1f} ms, warm {warm['ours'] * 1e3:8.1f} ms")
        print(f"    cached nltk + searchsorted: cold {c_nltk * 1e3:8.1f} ms (ratio {c_nltk / c_ours:6.2f}), "
              f"warm {warm['nltk'] * 1e3:8.1f} ms (ratio {warm['nltk'] / warm['ours']:6.2f})")
        if t_plain is not None:
            print(f"    plain transcription: ratio cold {t_plain / c_ours:7.1f}, warm {t_plain / warm['ours']:7.1f}")


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3] == "1")
    else:
        main(skip_transcription="--skip-transcription" in sys.argv[1:])
