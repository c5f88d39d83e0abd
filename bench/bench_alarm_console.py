"""Dropped-alert scores of the incident runner: compute_dropped_score of
alarm_console (compiled tokenizer, stemmer and BLEU-1 with a memo per
description, outage times converted once per column and searched by
bisection) against the same work written with nltk, pandas and the time
module (the transcription below, which converts every outage time and
tokenises every neighbour at every call).

10,000 incidents over a year, 200 dropped alerts x 10 ranked matches, the
runner's default intervals (1 h before, 8 h after each matched window). Every
score of both sides is checked equal (==) first.

The compiled side is timed cold, each repeat in a fresh process (so the
conversion of the outage times and the memo of token lists are paid inside
the timing), and warm (repeats in one process). Both sides run on one thread
(the transcription is plain Python; the compiled helpers use no threads), so
the one-thread and all-CPU runs differ only in the CPUs the process may use.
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

    site = re.compile("[a-zA-Z]{3}[0-9]{2}")

    def find_incident_indices(column, start, end):
        values = column.tolist()
        found = []
        for i in range(len(values)):
            s = time.mktime(values[i].timetuple()) - 18000
            if start <= s and end >= s:
                found.append(i)
        return found

    def listify_hostname(index, hostnames_list):
        tokens = []
        for host in hostnames_list[index]:
            for label in host.split("."):
                m = site.search(label)
                if m:
                    tokens += [m.group(0)[:3], m.group(0)[3:]]
                elif len(label) == 4:
                    tokens += [label[:2], label[2:]]
        return tokens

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


def compiled_scores(ac, df, drops):
    return [ac.compute_dropped_score(r, i, BEFORE, AFTER, df, verbose=False) for r, i in drops]


def import_runner():
    import importlib

    return importlib.import_module(MODULE)


def worker(one_thread):
    """Prints the cold time of one pass, then the best warm time."""
    if one_thread:
        pin_one_cpu()
    ac = import_runner()
    df, drops = make_data()
    t0 = time.perf_counter()
    compiled_scores(ac, df, drops)
    cold = time.perf_counter() - t0
    warm = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        compiled_scores(ac, df, drops)
        warm.append(time.perf_counter() - t0)
    print(json.dumps({"cold": cold, "warm": min(warm)}))


def main():
    os.environ["TZ"] = "UTC"
    time.tzset()
    import warnings

    warnings.simplefilter("ignore")
    from threadpoolctl import threadpool_limits

    ac = import_runner()
    df, drops = make_data()
    t0 = time.perf_counter()
    with threadpool_limits(1):
        plain = plain_scores(df, drops)
    t_plain = time.perf_counter() - t0
    ours = compiled_scores(ac, df, drops)
    assert len(ours) == len(plain) == N_DROPS
    assert all(a == b for a, b in zip(ours, plain)), "scores differ"
    print(f"{N_INCIDENTS} incidents, {N_DROPS} drops x {N_MATCHES} matches: all {N_DROPS} scores equal")
    print(f"  nltk + pandas transcription (one pass, single-threaded Python): {t_plain:8.2f} s")
    env = dict(os.environ, TZ="UTC")
    for label, flag in [("one thread", "1"), ("all CPUs", "0")]:
        colds, warm = [], None
        for _ in range(REPEATS):
            out = subprocess.run([sys.executable, __file__, "--worker", flag], env=env, check=True,
                                 capture_output=True, text=True).stdout
            res = json.loads(out.strip().splitlines()[-1])
            colds.append(res["cold"])
            warm = res["warm"] if warm is None else min(warm, res["warm"])
        cold = min(colds)
        print(f"  {label}: compiled cold {cold * 1e3:8.1f} ms (ratio {t_plain / cold:7.1f}x), "
              f"warm {warm * 1e3:8.1f} ms (ratio {t_plain / warm:7.1f}x)")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        worker(sys.argv[2] == "1")
    else:
        main()
