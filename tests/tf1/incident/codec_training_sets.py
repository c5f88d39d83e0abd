"""Tiny HDF5 training sets for the trainer and packager tests. The incident
pipeline modules import each other by bare name, so their directory goes on the
module search path."""
import json
import os
import sys

import h5py
import numpy as np

import velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline as pipeline

PIPELINE_DIR = os.path.dirname(pipeline.__file__)
if PIPELINE_DIR not in sys.path:
    sys.path.insert(0, PIPELINE_DIR)

import common_stuff as keys  # noqa: E402

DESCR = [["discrete", 5], ["discrete", 4]]


def write_training_set(path, n_train=200, n_dev=40, steps=6, descr=DESCR, out_steps=None, seed=0,
                       train_x=None, extra=None):
    """Writes a training set: train and dev tensors of codes shaped samples x steps x segments
    (targets equal to the inputs) and the JSON description."""
    rng = np.random.default_rng(seed)
    out_steps = steps if out_steps is None else out_steps

    def codes(n, k):
        if not descr:
            return np.zeros((n, k, 0), np.int32)
        return np.stack([rng.integers(0, card, size=(n, k)) for _, card in descr], axis=-1).astype(np.int32)

    x_train = codes(n_train, steps) if train_x is None else train_x
    x_dev = codes(n_dev, steps)
    with h5py.File(path, "w") as f:
        f[keys.TRAINSET_X_KEY] = x_train
        f[keys.TRAINSET_Y_KEY] = x_train if out_steps == steps else codes(len(x_train), out_steps)
        f[keys.DEVSET_X_KEY] = x_dev
        f[keys.DEVSET_Y_KEY] = x_dev if out_steps == steps else codes(n_dev, out_steps)
        f[keys.TRAINSET_DESCR_KEY] = json.dumps(descr)
        for name, value in (extra or {}).items():
            f[name] = value
    return str(path)


def trainer_argv(data, base, *more):
    return ["-i", str(data), "-rd", str(base / "runs"), "-ld", str(base / "logs"), "-e", "1", "-nl", "1", "-H", "8",
            "-B", "50", *more]


def last_checkpoint(run_dir):
    """The checkpoint base name a training run left with the largest step (run dir + "-" + step)."""
    steps = sorted(int(f.split("-")[-1].split(".")[0]) for f in os.listdir(os.path.dirname(run_dir))
                   if f.startswith("checkpoints-") and f.endswith(".index"))
    return "%s-%d" % (run_dir, steps[-1])
