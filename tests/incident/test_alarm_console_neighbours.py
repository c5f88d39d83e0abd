"""Neighbour incidents around matched windows and the dropped-alert score,
against the plain nltk / pandas / time-module transcription."""
import os
import random
import time

import numpy as np
import pandas as pd
import pytest

import transcription as plain

pytestmark = pytest.mark.filterwarnings("ignore:(?s).*contains 0 counts of:UserWarning")

EASTERN = "EST5EDT,M3.2.0,M11.1.0"  # a POSIX rule: no zone files needed


@pytest.fixture
def set_tz():
    saved = os.environ.get("TZ")

    def set_to(name):
        os.environ["TZ"] = name
        time.tzset()

    yield set_to
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


WORDS = ["disk", "disks", "full", "cpu", "high", "network", "down", "restarted", "failing", "latency", "memory"]
HOSTS = ["web01.qrs10", "db02.qrs10", "app1.tuv04", "x.lmn03", "node.abc12.east"]


def incidents(n, seed=0, start="2020-01-01", span_hours=24 * 400):
    rng = random.Random(seed)
    base = pd.Timestamp(start)
    outage = sorted(base + pd.Timedelta(seconds=rng.randrange(span_hours * 3600)) for _ in range(n))
    rng.shuffle(outage)  # the column need not be sorted
    return pd.DataFrame({
        "Outage Start": pd.to_datetime(outage),
        "hostnames": [rng.sample(HOSTS, rng.randint(0, 2)) for _ in range(n)],
        "Description w/o hostnames": [" ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 6))) for _ in range(n)],
    })


def seconds(ts):
    return time.mktime(ts.timetuple()) - 18000


@pytest.mark.parametrize("zone", ["UTC", EASTERN])
@pytest.mark.parametrize("form", ["series", "object series", "list"])
def test_neighbours_match_the_plain_conversion(ac, set_tz, zone, form):
    set_tz(zone)
    df = incidents(400, seed=1, span_hours=24 * 60)
    column = {"series": df["Outage Start"], "object series": df["Outage Start"].astype(object),
              "list": df["Outage Start"].tolist()}[form]
    rng = random.Random(2)
    for _ in range(60):
        t = seconds(df["Outage Start"].iloc[rng.randrange(len(df))]) + rng.uniform(-7200, 7200)
        lo, hi = t - 3600 * rng.uniform(0, 3), t + 3600 * rng.uniform(0, 9)
        assert ac.find_incident_indices(column, lo, hi) == plain.find_incident_indices(df["Outage Start"], lo, hi)


def test_bounds_are_inclusive_and_follow_the_time_zone(ac, set_tz):
    column = pd.Series(pd.to_datetime(["2020-01-01 05:00:00", "2020-01-01 06:00:00.7", "2020-07-01 05:00:00"], format="ISO8601"))
    set_tz("UTC")
    midnight = pd.Timestamp("2020-01-01").timestamp()
    assert ac.find_incident_indices(column, midnight, midnight) == [0]
    assert ac.find_incident_indices(column, midnight + 1, midnight + 3600) == [1]  # whole seconds
    set_tz(EASTERN)
    assert ac.find_incident_indices(column, midnight, midnight + 3600) == []
    assert ac.find_incident_indices(column, midnight + 5 * 3600, midnight + 5 * 3600) == [0]
    july = pd.Timestamp("2020-07-01").timestamp()
    assert ac.find_incident_indices(column, july + 4 * 3600, july + 4 * 3600) == [2]  # daylight-saving time


def test_a_changed_column_is_converted_again(ac, set_tz):
    set_tz("UTC")
    df = incidents(50, seed=3)
    lo, hi = seconds(df["Outage Start"].iloc[7]) - 10, seconds(df["Outage Start"].iloc[7]) + 10
    assert 7 in ac.find_incident_indices(df["Outage Start"], lo, hi)
    df.loc[7, "Outage Start"] = pd.Timestamp("1999-01-01")
    assert 7 not in ac.find_incident_indices(df["Outage Start"], lo, hi)
    objects = df["Outage Start"].astype(object)
    objects.iloc[7] = df["Outage Start"].iloc[8]
    assert ac.find_incident_indices(objects, lo, hi) == plain.find_incident_indices(objects, lo, hi)


def test_missing_outage_times_are_never_neighbours(ac, set_tz):
    set_tz("UTC")
    column = pd.Series(pd.to_datetime(["2020-01-01 05:00", None, "2020-01-01 06:00"]))
    assert ac.find_incident_indices(column, -1e12, 1e12) == [0, 2]
    assert ac.find_incident_indices([None, float("nan"), pd.NaT, pd.Timestamp("2020-01-01 05:00")],
                                    -1e12, 1e12) == [3]
    with pytest.raises(TypeError, match="Outage Start value at position 1 is not a time: 'soon'"):
        ac.find_incident_indices([pd.Timestamp("2020-01-01"), "soon"], -1e12, 1e12)


def test_similarity_scores_leave_the_incident_itself_out(ac, set_tz, capsys):
    set_tz("UTC")
    df = pd.DataFrame({
        "Outage Start": pd.to_datetime(["2020-01-01 05:00", "2020-01-01 05:30", "2020-01-03 05:00"]),
        "hostnames": [["web01.qrs10"], ["web01.qrs10"], []],
        "Description w/o hostnames": ["disk full", "disks full", "disk full"],
    })
    t1 = pd.Timestamp("2020-01-01").timestamp()
    t3 = pd.Timestamp("2020-01-03").timestamp()
    scores = ac.return_similarity_scores(2, [t1, t3], 0, 3600, df["Outage Start"], df["hostnames"],
                                         df["Description w/o hostnames"], verbose=False)
    assert scores == [plain.pairwise_bleu([0, 1], 2, df["Description w/o hostnames"].tolist(),
                                          df["hostnames"].tolist()), 0]
    assert type(scores[1]) is int
    ac.return_similarity_scores(2, [t3], 0, 3600, df["Outage Start"], df["hostnames"],
                                df["Description w/o hostnames"])
    assert capsys.readouterr().out == "[]\n['disk', 'full']\n0\n"


def test_dropped_scores_equal_the_plain_transcription(ac, set_tz):
    set_tz(EASTERN)
    df = incidents(600, seed=4)
    rng = random.Random(5)
    starts = [seconds(t) for t in df["Outage Start"]]
    for _ in range(40):
        r = sorted([rng.uniform(0.0, 0.99), "part", rng.choice(starts) + rng.uniform(-3600, 3600), 0.0]
                   for _ in range(rng.randint(1, 10)))
        index = rng.randrange(len(df))
        got = ac.compute_dropped_score(r, index, 3600.0, 8 * 3600.0, df, verbose=False)
        assert got == plain.compute_dropped_score(r, index, 3600.0, 8 * 3600.0, df)


def frame_with_similarities(sims):
    """Incident 0 and, per wanted similarity, one window whose only neighbour
    scores it: 1.0 (same text) or 0.5 (half its tokens and as long)."""
    texts = {1.0: "disk full", 0.5: "disk cpu", 0.0: "cpu high"}
    outage = [pd.Timestamp("2020-01-01 05:00")]
    for k, _ in enumerate(sims):
        outage.append(pd.Timestamp("2020-02-01 05:00") + pd.Timedelta(days=k))
    df = pd.DataFrame({"Outage Start": outage, "hostnames": [[]] * len(outage),
                       "Description w/o hostnames": ["disk full"] + [texts[s] for s in sims]})
    times = [seconds(t) for t in outage[1:]]
    return df, times


@pytest.mark.parametrize("distances, sims, score", [
    ([0.2, 0.6], [0.5, 1.0], (0.8 * 0.5 + 0.4 * 1.0) / 1.2),
    ([0.3], [0.5], 0.5),
    ([-0.2], [1.0], 1.0),
    # A match at distance 1 (or more) carries no weight...
    ([0.5, 1.0], [1.0, 0.0], 1.0),
    ([0.5, 1.5], [0.0, 1.0], 0.0),
    # ... and when none carries any, all count the same.
    ([1.0], [0.5], 0.5),
    ([1.0, -1.2], [1.0, 0.0], 0.5),
])
def test_dropped_score_weights(ac, set_tz, distances, sims, score):
    set_tz("UTC")
    df, times = frame_with_similarities(sims)
    r = [[d, "p", t, t + 600] for d, t in zip(distances, times)]
    assert ac.compute_dropped_score(r, 0, 0, 3600, df, verbose=False) == pytest.approx(score)


def test_dropped_score_prints_its_summary(ac, set_tz, capsys):
    set_tz("UTC")
    df, times = frame_with_similarities([1.0, 0.5])
    r = [[0.25, "p", times[0], 0], [1.5, "p", times[1] + 10 * 86400, 0]]
    score = ac.compute_dropped_score(r, 0, 0, 3600, df)
    assert score == 1.0
    assert capsys.readouterr().out.splitlines() == [
        "[['disk', 'full']]", "['disk', 'full']", "1.0",
        "[]", "['disk', 'full']", "0",
        "Scores of various intervals", "[1.0, 0]",
        "Distances of corresponding intervals in the embedding space", "[0.75, 0.0]",
        "Weighted Similarity score after dropping", "1.0"]


def test_dropped_score_needs_a_match(ac):
    with pytest.raises(ValueError, match="no ranked matches"):
        ac.compute_dropped_score([], 0, 0, 3600, incidents(3))


def test_numpy_distances_and_times(ac, set_tz):
    set_tz("UTC")
    df, times = frame_with_similarities([0.5, 1.0])
    r = [(np.float64(0.2), "p", np.float64(times[0]), 0), (np.float32(0.6), "p", int(times[1]), 0)]
    assert ac.compute_dropped_score(r, np.int64(0), 0, 3600, df, verbose=False) == pytest.approx(
        (0.8 * 0.5 + (1 - np.float32(0.6)) * 1.0) / (0.8 + (1 - np.float32(0.6))))
