"""Stand-ins used by the alert embedders: the alert feature encoder and the
time-grid / window adapters."""
import importlib
import json

import numpy as np
import pytest

PIPELINE = "velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline"
fe = importlib.import_module(PIPELINE + ".app_adapter_vexmor_features")
from velmar_ts_libs.deps.mervo.ml.causal_modeling.algorithms import csd_input_adapters as ad  # noqa: E402

MARKER = ad.timeEquidistantToWindowed.PADDING_INDEX_MARKER


def _alert(i, sev="major", src="disk", dc="fra02", summary="Disk full on host1.fra02", t=0.0):
    return {"id": "a%d" % i, "severity": sev, "source": src, "datacenter": dc, "summary": summary,
            "createTime": {"epoch_time": t}}


TRAIN = [_alert(0, "major", "disk", "fra02", "Disk full on web01.fra02"),
         _alert(1, "major", "network", "fra02", "Packet loss, latency spike"),
         _alert(2, "minor", "disk", "lon04", "disk latency high"),
         _alert(3, "major", "disk", "fra02", "Latency 250ms on db2")]


class TestFeatureEncoder:
    def test_codes_follow_frequency_and_unknowns_are_zero(self, tmp_path):
        enc = fe.appAdapterVexmorFeatures(feature_version="v2", verbose=False).fit(TRAIN, max_symbols=3)
        codes, ids, descr = enc.encode(alerts=TRAIN + [_alert(9, "bogus", None, "new01", "nothing known here")])
        assert ids == ["a0", "a1", "a2", "a3", "a9"]
        # severity: major(3) minor(1); source: disk(3) network(1); datacenter fra02(3) lon04(1);
        # summary keywords by alerts holding them: latency(3) disk(2) then "full"/"loss"... capped at 3.
        assert descr == [("discrete", 3), ("discrete", 3), ("discrete", 3), ("discrete", 4)]
        np.testing.assert_array_equal(codes, [[1, 1, 1, 2], [1, 2, 1, 1], [2, 1, 2, 1], [1, 1, 1, 1], [0, 0, 0, 0]])
        assert codes.dtype == np.int64

        fn = tmp_path / "d.json"
        enc.save(str(fn))
        again = fe.appAdapterVexmorFeatures(feature_version="v2", verbose=False)
        again.load(str(fn))
        np.testing.assert_array_equal(again.encode(alerts=TRAIN)[0], codes[:4])
        # The per-alert encoder gives the same codes from the same dictionaries.
        for a, row in zip(TRAIN, codes):
            assert fe.encode_one_vexmor_alert_v4(a, master_dict=json.loads(fn.read_text()),
                                                 text_preproc_fct=fe.my_tokenize) == list(row)
        c, d = fe.encode_one_vexmor_alert_v4(TRAIN[0], master_dict=enc.dicts, text_preproc_fct=fe.my_tokenize,
                                             generate_descr=True)
        assert d == descr and c == list(codes[0])

    def test_versions(self, tmp_path):
        v1 = fe.appAdapterVexmorFeatures(feature_version="v1", verbose=False).fit(TRAIN)
        assert len(v1.encode(alerts=TRAIN)[2]) == 3
        fn = tmp_path / "v1.json"
        v1.save(str(fn))
        with pytest.raises(ValueError, match="feature version 'v1'.*version 'v2'"):
            fe.appAdapterVexmorFeatures(feature_version="v2").load(str(fn))
        with pytest.raises(ValueError, match="unknown feature_version"):
            fe.appAdapterVexmorFeatures(feature_version="v9")

    def test_refusals(self, tmp_path):
        with pytest.raises(RuntimeError, match="load"):
            fe.appAdapterVexmorFeatures().encode(alerts=TRAIN)
        with pytest.raises(FileNotFoundError):
            fe.appAdapterVexmorFeatures().load(str(tmp_path / "missing.json"))
        bad = tmp_path / "bad.json"
        bad.write_text("[1, 2]")
        with pytest.raises(ValueError, match="not a feature dictionaries file"):
            fe.appAdapterVexmorFeatures().load(str(bad))
        enc = fe.appAdapterVexmorFeatures(verbose=False).fit(TRAIN)
        with pytest.raises(KeyError):
            enc.encode(alerts=[{"severity": "major"}])  # no id

    @pytest.mark.parametrize("text, tokens", [
        ("Disk FULL on web01.fra02: 95%", ["disk", "full", "on", "web01", "fra02"]),
        ("a b 12 x9", ["x9"]),
        ("Störung im Netz", ["störung", "im", "netz"]),
        (None, []),
    ])
    def test_tokenize(self, text, tokens):
        assert fe.my_tokenize(text) == tokens


class TestGridAdapter:
    def _grid(self, res=10.0, pad=(9, 9)):
        return ad.timeStampedToTimeEquidistant(time_resolution=res, padding_object=list(pad), verbose=False)

    def test_nearest_step_collisions_and_unsorted_input(self):
        events = [[1, 1], [2, 2], [3, 3], [4, 4]]
        # Event 2 is the earliest (the origin); events 0 and 3 both round to step 2
        # (t=120), so the later one moves to step 3; event 1 rounds to step 5.
        feavecs, times, origidx = self._grid().transform(events=events, timestamp_list=[121.0, 149.0, 100.0, 123.0])
        np.testing.assert_array_equal(times, 100.0 + 10.0 * np.arange(6))
        assert list(origidx) == [2, MARKER, 0, 3, MARKER, 1]
        np.testing.assert_array_equal(feavecs, [[3, 3], [9, 9], [1, 1], [4, 4], [9, 9], [2, 2]])

    @pytest.mark.parametrize("drop, expected_times", [
        (None, [0, 10, 20, 30, 40, 50, 60]),
        (4, [0, 10, 20, 30, 40, 50, 60]),
        (3, [0, 10, 20, 60]),   # the run of three empty steps (30, 40, 50) goes
        (1, [0, 20, 60]),
    ])
    def test_runs_of_empty_steps_are_dropped(self, drop, expected_times):
        feavecs, times, origidx = self._grid().transform(events=[[0, 0], [1, 1], [2, 2]],
                                                         timestamp_list=[0.0, 20.0, 60.0],
                                                         drop_n_consecutive_paddings=drop)
        np.testing.assert_array_equal(times, expected_times)
        assert [i for i in origidx if i != MARKER] == [0, 1, 2]
        assert ((feavecs == 9).all(axis=1) == (origidx == MARKER)).all()

    def test_no_events_and_refusals(self):
        feavecs, times, origidx = self._grid().transform(events=[], timestamp_list=[])
        assert feavecs.shape == (0, 2) and len(times) == 0 and len(origidx) == 0
        with pytest.raises(ValueError, match="one timestamp per event"):
            self._grid().transform(events=[[1, 1]], timestamp_list=[1.0, 2.0])
        with pytest.raises(ValueError, match="finite"):
            self._grid().transform(events=[[1, 1]], timestamp_list=[float("nan")])
        with pytest.raises(ValueError, match="time_resolution"):
            self._grid(res=0)


class TestWindowAdapter:
    PAD = [9]

    def _cut(self, seq, wlen=3, **kw):
        w = ad.timeEquidistantToWindowed(wlen=wlen, padding_mode=ad.timeEquidistantToWindowed.PADDING_MODE_TAILPADDING,
                                         verbose=False)
        X = np.array(seq).reshape(-1, 1)
        wins = w.fit(X, zeroobj=self.PAD, **kw)
        return wins[..., 0], w.getOriginalIndexes()

    def test_every_step_starts_a_window_tail_padded(self):
        wins, idx = self._cut([1, 9, 2, 3])
        np.testing.assert_array_equal(wins, [[1, 9, 2], [9, 2, 3], [2, 3, 9], [3, 9, 9]])
        np.testing.assert_array_equal(idx, [[0, 1, 2], [1, 2, 3], [2, 3, MARKER], [3, MARKER, MARKER]])

    @pytest.mark.parametrize("dropz, drop_non_tail, starts", [
        (True, False, [0, 1, 3]),
        (False, True, [1, 2, 3]),   # window 0 ends on padding inside the grid
        (True, True, [1, 3]),
    ])
    def test_dropping_windows_that_start_or_end_with_padding(self, dropz, drop_non_tail, starts):
        wins, idx = self._cut([1, 2, 9, 3], dropz=dropz, drop_non_tail=drop_non_tail)
        assert list(idx[:, 0]) == starts

    def test_short_grid_and_refusals(self):
        wins, idx = self._cut([5], wlen=4, dropz=True, drop_non_tail=True)
        np.testing.assert_array_equal(wins, [[5, 9, 9, 9]])
        wins, idx = self._cut([], wlen=4)
        assert wins.shape == (0, 4) and idx.shape == (0, 4)
        with pytest.raises(RuntimeError, match="fit"):
            ad.timeEquidistantToWindowed(wlen=2).getOriginalIndexes()
        with pytest.raises(ValueError, match="padding_mode"):
            ad.timeEquidistantToWindowed(wlen=2, padding_mode="head")
        with pytest.raises(ValueError, match="wlen"):
            ad.timeEquidistantToWindowed(wlen=0)


class Interrupted:
    """A setting whose conversion to a number is interrupted (a Ctrl-C)."""

    def __float__(self):
        raise KeyboardInterrupt

    def __index__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("make", [
    lambda v: ad.timeStampedToTimeEquidistant(time_resolution=v, padding_object=[9], verbose=False),
    lambda v: ad.timeEquidistantToWindowed(wlen=v),
], ids=["time_resolution", "wlen"])
def test_an_interrupted_setting_is_not_refused_as_a_wrong_type(make):
    with pytest.raises(KeyboardInterrupt):
        make(Interrupted())
