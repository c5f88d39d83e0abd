"""Small stand-in embedders for the retrieval tests, and alert files to feed them.

Every alert carries its own vector ("vec") and symbol code ("code"), so the
expected encodings are known exactly. The windowed fake embeds alerts one per
row in time order, as the windowed embedder's last-step ids and times read.
"""
import json
import sys
import types

import numpy as np

PIPELINE = "velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline"


class FakeSpanCodecService:
    """Parameters as the packaged config names them (a few of them)."""

    instances = []

    def __init__(self, modelfn, fea_descr=None, timefield="updateTime", n_codes=6, verbose=False):
        self.modelfn = modelfn
        self.fea_descr = fea_descr
        self.timefield = timefield
        self.n_codes = n_codes
        self.verbose = verbose
        self.calls = 0
        FakeSpanCodecService.instances.append(self)

    def _ordered(self, alerts):
        return sorted(alerts, key=lambda a: a[self.timefield]["epoch_time"])

    def get_embeddings(self, alerts):
        self.calls += 1
        rows = self._ordered(alerts)
        vecs = np.array([a["vec"] for a in rows], dtype=float)
        ids = np.array([a["id"] for a in rows])
        times = np.array([a[self.timefield]["epoch_time"] for a in rows], dtype=float)
        return vecs, ids, times

    def get_oh_encodings(self, alerts):
        rows = self._ordered(alerts)
        oh = np.zeros((len(rows), self.n_codes))
        oh[np.arange(len(rows)), [a["code"] for a in rows]] = 1.0
        ids = np.array([[a["id"], a["id"]] for a in rows])
        times = np.array([[a[self.timefield]["epoch_time"]] * 2 for a in rows], dtype=float)
        return oh, ids, times


class FakeFixedCodecService:
    instances = []

    def __init__(self, modelfn, dictfn=None, timefield="createTime", verbose=False):
        self.modelfn = modelfn
        self.dictfn = dictfn
        self.timefield = timefield
        self.verbose = verbose
        FakeFixedCodecService.instances.append(self)

    def get_embeddings(self, alerts):
        vecs = np.array([np.asarray(a["vec"], dtype=float) * 2.0 for a in alerts])
        info = np.array([[a["id"], a[self.timefield]] for a in alerts], dtype=object)
        return vecs, info, np.arange(len(alerts))


def install_fake_modules():
    """Bare-name embedder modules holding the fakes (what the retrieval imports)."""
    for name, cls in (("span_codec_service", FakeSpanCodecService), ("fixed_codec_service", FakeFixedCodecService)):
        mod = types.ModuleType(name)
        setattr(mod, cls.__name__.replace("Fake", ""), cls)
        sys.modules.setdefault(name, mod)


def make_alerts(n, start=1_000_000, step=60, width=4, seed=0, datacenters=("dc01",), timefield="updateTime",
                jitter=0):
    rng = np.random.default_rng(seed)
    alerts = []
    for i in range(n):
        t = start + i * step + (int(rng.integers(0, jitter)) if jitter else 0)
        alerts.append({
            "id": f"a{i:05d}",
            timefield: {"epoch_time": t},
            "createTime": {"epoch_time": t - 5},
            "datacenter": datacenters[i % len(datacenters)],
            "vec": [float(v) for v in rng.normal(size=width)],
            "code": int(rng.integers(0, 6)),
        })
    return alerts


def write_alerts(path, alerts):
    with open(path, "w") as f:
        json.dump(alerts, f)
    return str(path)


CONFIG = {"modelfn": "model/ckpt", "fea_descr": [["discrete", 7]], "timefield": "updateTime",
          "origin_info": "packaged for the tests"}
