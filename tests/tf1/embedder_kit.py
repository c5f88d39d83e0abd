"""Tiny trained alert embedders for tests.

Import this module (``import embedder_kit``; the folder tests/tf1 is on the
module search path while pytest runs the tests under it) to get:

- ``make_alerts(n, ...)``: synthetic alert records (id, datacenter, severity,
  source, summary, createTime/updateTime holding epoch_time);
- ``write_span_package(parent_dir, alerts, name=...)``: fits the alert feature
  encoder, trains a small recurrent autoencoder on the alerts' windows and
  writes an embedder package ``parent_dir/name`` (checkpoint files, feature
  dictionaries, config.json with the packager's twelve members, paths
  relative to ``parent_dir``). Returns the decoded config.json;
- ``span_service_kwargs(config, verbose=False)``: the config members that name
  SpanCodecService parameters, plus verbose (as the retrieval binds them);
- ``write_non_finite_checkpoint(checkpoint, base, value=nan)``: a copy of
  the checkpoint ``checkpoint`` (a base name) at ``base`` whose floating-point
  variables but the step counters hold ``value``, as a training that diverged
  leaves them;
- ``write_static_model(directory, alerts, ...)``: fits the encoder, trains a
  small feed-forward autoencoder, pickles the dictionaries and writes
  ``static_config.json`` (absolute paths). Returns (config, embeddings of the
  training alerts from the trained graph).

Construct a SpanCodecService from a package with the working directory set to
the package's parent (its stored paths are relative to it).
"""
import contextlib
import inspect
import json
import os
import pickle
import shutil
import sys

import numpy as np

import velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline as _pipeline

PIPELINE_DIR = os.path.dirname(_pipeline.__file__)
if PIPELINE_DIR not in sys.path:
    sys.path.insert(0, PIPELINE_DIR)

import tensorflow.python.util.nest as _nest  # noqa: E402

if not hasattr(_nest, "is_sequence"):
    _nest.is_sequence = _nest.is_nested

SEVERITIES = ["critical", "major", "minor", "warning", "info"]
SOURCES = ["disk", "network", "cpu", "memory", "database", "loadbalancer", "storage", "dns"]
DATACENTERS = ["fra02", "lon04", "dal10", "wdc07", "syd01", "tok02"]
WORDS = ["latency", "timeout", "full", "unreachable", "restart", "degraded", "error", "spike", "packet", "loss",
         "replica", "lag", "certificate", "expired", "throttled", "queue"]


def make_alerts(n, seed=0, start=1_600_000_000.0, mean_gap=45.0, id_prefix="a", burst=0.3):
    """`n` alert records in time order; a share `burst` of the gaps is short
    (a few seconds), so alerts come in bursts as real alerts do."""
    rng = np.random.default_rng(seed)
    gaps = np.where(rng.random(n) < burst, rng.uniform(0.5, 5.0, n), rng.exponential(mean_gap, n))
    times = start + np.cumsum(gaps)
    sev_p = np.array([1, 2, 4, 6, 3], float)
    alerts = []
    for i in range(n):
        words = rng.choice(WORDS, size=3, replace=False)
        alerts.append({
            "id": "%s%06d" % (id_prefix, i),
            "datacenter": str(rng.choice(DATACENTERS)),
            "severity": str(rng.choice(SEVERITIES, p=sev_p / sev_p.sum())),
            "source": str(rng.choice(SOURCES)),
            "summary": "%s %s on host%02d.%s: %s" % (words[0].capitalize(), words[1], rng.integers(0, 40),
                                                    rng.choice(DATACENTERS), words[2]),
            "createTime": {"epoch_time": float(times[i])},
            "updateTime": {"epoch_time": float(times[i] + rng.uniform(0.0, 30.0))},
        })
    return alerts


def _modules():
    import app_adapter_vexmor_features as fe
    import recurrent_codec as rc
    from velmar_ts_libs.deps.mervo.ml.causal_modeling.algorithms import csd_input_adapters as ad
    return fe, rc, ad


def training_windows(codes, times, descr, seq_length, time_resolution):
    """Windows of the alerts as the windowed embedder cuts them."""
    _, _, ad = _modules()
    pad = [int(k) for _, k in descr]
    grid = ad.timeStampedToTimeEquidistant(time_resolution=time_resolution, padding_object=pad, verbose=False)
    feavecs, _, _ = grid.transform(events=codes, timestamp_list=times, drop_n_consecutive_paddings=2 * seq_length)
    win = ad.timeEquidistantToWindowed(wlen=seq_length, verbose=False)
    return win.fit(feavecs, zeroobj=pad, dropz=True, drop_non_tail=True)


def write_span_package(parent_dir, alerts, name="emb1", seq_length=6, cell_size=8, num_layers=1,
                       time_resolution=60, l2_weight=0.001, encoder_version="v2", timefield="createTime",
                       epochs=1, max_symbols=12, extra_symbols=1):
    """Trains a recurrent autoencoder and writes the package `parent_dir/name`.
    Every segment of `fea_descr` gets `extra_symbols` symbols more than the
    encoder's (at least one, for the padding code)."""
    fe, rc, _ = _modules()
    parent_dir = str(parent_dir)
    work = os.path.join(parent_dir, "_training_" + name)
    os.makedirs(work, exist_ok=True)
    enc = fe.appAdapterVexmorFeatures(feature_version=encoder_version, verbose=False)
    enc.fit(alerts, max_symbols=max_symbols)
    dicts_src = os.path.join(work, "trainset.h5.dicts.json")
    enc.save(dicts_src)
    codes, _, descr = enc.encode(alerts=alerts)
    fea_descr = [["discrete", int(k) + extra_symbols] for _, k in descr]
    times = [float(a[timefield]["epoch_time"]) for a in alerts]
    windows = training_windows(codes, times, descr, seq_length, time_resolution)

    ae = rc.recurrent_codec(seq_length, fea_descr, l2_weight=l2_weight)
    model, graph = ae.get_model_graph("train", num_layers=num_layers, cell_size=cell_size,
                                      checkpoint_path=os.path.join(work, "ck"),
                                      tensorboard_dir=os.path.join(work, "tb"), learning_rate=0.01)
    feed = ae.create_input_feed_list(fea_descr, windows)
    with contextlib.redirect_stdout(open(os.devnull, "w")):
        model.fit(feed * 3, None, n_epoch=epochs, shuffle=False, batch_size=64, show_metric=False, run_id="kit")
    base = os.path.join(work, "checkpoints-1")
    with graph.as_default():
        model.save(base)
    model.session.close()

    package = os.path.join(parent_dir, name)
    os.makedirs(package, exist_ok=True)
    for fn in os.listdir(work):
        if fn.startswith("checkpoints-1"):
            shutil.copy(os.path.join(work, fn), package)
    shutil.copy(dicts_src, package)
    published = "." + os.sep + name
    config = {
        "modelfn": os.path.join(published, "checkpoints-1"),
        "num_layers": num_layers,
        "cell_size": cell_size,
        "seq_length": seq_length,
        "l2_weight": float(l2_weight),
        "fea_dim": len(fea_descr),
        "encoder_version": encoder_version,
        "timefield": timefield,
        "fea_descr": fea_descr,
        "time_resolution": time_resolution,
        "dicts_fn": os.path.join(published, os.path.basename(dicts_src)),
        "origin_info": "Original model location: %s; Original dictsfn location: %s; "
                       "Original feature file location: %s; " % (base, dicts_src, os.path.join(work, "trainset.h5")),
    }
    with open(os.path.join(package, "config.json"), "w") as f:
        f.write(json.dumps(config, indent=4))
    return config


# tflearn's step counters, which stay finite however the training goes.
STEP_COUNTERS = ("Global_Step", "Training_step")


def write_non_finite_checkpoint(checkpoint, base, value=float("nan")):
    """Writes the checkpoint `base` (.index, .data and a copy of the .meta of `checkpoint`):
    the variables of `checkpoint` with the same names, shapes and types, every floating-point
    one but the step counters filled with `value`. Returns `base`."""
    import tensorflow as tf
    reader = tf.train.load_checkpoint(checkpoint)
    dtypes = reader.get_variable_to_dtype_map()
    graph = tf.Graph()
    with graph.as_default():
        variables = {}
        for name, dtype in dtypes.items():
            tensor = reader.get_tensor(name)
            if dtype.is_floating and name not in STEP_COUNTERS:
                tensor = np.full(tensor.shape, value, dtype=tensor.dtype)
            variables[name] = tf.compat.v1.Variable(tensor, name="v%d" % len(variables))
        saver = tf.compat.v1.train.Saver(variables)
        with tf.compat.v1.Session(graph=graph) as session:
            session.run(tf.compat.v1.global_variables_initializer())
            saver.save(session, base, write_meta_graph=False, write_state=False)
    if os.path.exists(checkpoint + ".meta"):
        shutil.copy(checkpoint + ".meta", base + ".meta")
    return base


def span_service_kwargs(config, verbose=False):
    """The members of a config.json that name SpanCodecService parameters, plus verbose."""
    from span_codec_service import SpanCodecService
    params = [p.name for p in inspect.signature(SpanCodecService).parameters.values()
              if p.kind == p.POSITIONAL_OR_KEYWORD]
    kwargs = {k: config[k] for k in params if k in config}
    kwargs["verbose"] = verbose
    return kwargs


@contextlib.contextmanager
def working_directory(path):
    old = os.getcwd()
    os.chdir(str(path))
    try:
        yield
    finally:
        os.chdir(old)


def write_static_model(directory, alerts, layer_sizes=(16, 4, 16), dropout_prob=None, l2_weight=0.001,
                       encoder_version="v2", epochs=3, max_symbols=12, prefix="static"):
    """Trains a feed-forward autoencoder on single alerts; writes its checkpoint,
    the pickled feature dictionaries and `<prefix>_config.json` into
    `directory`. Returns (config, bottleneck embeddings of `alerts` computed by
    the trained graph before saving)."""
    fe, _, _ = _modules()
    from fixed_codec_net import static_autoencoder_oh
    import tensorflow as tf

    directory = str(directory)
    os.makedirs(directory, exist_ok=True)
    enc = fe.appAdapterVexmorFeatures(feature_version=encoder_version, verbose=False)
    enc.fit(alerts, max_symbols=max_symbols)
    dicts = enc.dicts
    dicts_fn = os.path.join(directory, prefix + ".dicts.pkl")
    with open(dicts_fn, "wb") as f:
        pickle.dump(dicts, f)
    _, descr = fe.encode_one_vexmor_alert_v4(alerts[0], master_dict=dicts, text_preproc_fct=fe.my_tokenize,
                                             generate_descr=True)
    fea_descr = [[k, int(c)] for k, c in descr]
    codes = np.asarray([fe.encode_one_vexmor_alert_v4(a, master_dict=dicts, text_preproc_fct=fe.my_tokenize)
                        for a in alerts])
    ae = static_autoencoder_oh(fea_descr)
    model, graph = ae.get_model_graph(list(layer_sizes), dropoutp=dropout_prob, learning_rate=0.01,
                                      tensorboard_dir=os.path.join(directory, "tb"),
                                      checkpoint_path=os.path.join(directory, "ck"))
    feed = ae.create_input_feed_list(fea_descr, codes)
    with contextlib.redirect_stdout(open(os.devnull, "w")):
        model.fit(feed, np.concatenate(feed, axis=-1), n_epoch=epochs, shuffle=False, batch_size=64,
                  show_metric=False, run_id="kit")
    modelfn = os.path.join(directory, prefix + "_model")
    with graph.as_default():
        model.save(modelfn)
        import tflearn
        tflearn.is_training(False, session=model.session)
        bottleneck = tf.compat.v1.get_collection("bottleneck")[0]
        trained = model.session.run(bottleneck, feed_dict=dict(zip(model.inputs, feed)))
    model.session.close()
    config = {
        "modelfn": modelfn,
        "layer_sizes": list(layer_sizes),
        "dropout_prob": dropout_prob,
        "l2_weight": float(l2_weight),
        "dicts_fn": dicts_fn,
        "fea_descr": fea_descr,
        "encoder_version": encoder_version,
    }
    with open(os.path.join(directory, prefix + "_config.json"), "w") as f:
        json.dump(config, f, indent=4)
    return config, trained
