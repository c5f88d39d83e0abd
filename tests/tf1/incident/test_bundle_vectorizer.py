"""The packager: the package it writes from the trained checkpoint, its config.json byte for
byte, and the errors that leave existing files untouched: settings out of range, settings the
checkpoint does not hold, a checkpoint that cannot be read or holds values that are not finite,
and values strict JSON cannot hold."""
import glob
import json
import os
import re
import shutil
import types

import numpy as np
import pytest

import bundle_vectorizer
import common_stuff
import console_runs
import embedder_kit
import vexmor_features_cli_runner
from codec_training_sets import last_checkpoint, write_training_set


def test_key_names_agree_with_the_trainer():
    for name in ("TRAINSET_X_KEY", "TRAINSET_DESCR_KEY"):
        assert getattr(vexmor_features_cli_runner, name) == getattr(common_stuff, name)
        assert getattr(bundle_vectorizer, name) == getattr(common_stuff, name)


def copy_checkpoint(base, folder, name="checkpoints-3999"):
    """Copies the files of the checkpoint `base` into `folder` as the checkpoint `name`."""
    folder.mkdir(parents=True, exist_ok=True)
    for f in glob.glob(glob.escape(base) + ".*"):
        shutil.copy(f, folder / (name + f[len(base):]))


@pytest.fixture(scope="module")
def checkpoints(trained, tmp_path_factory):
    """The training run's last checkpoint (one layer of 8 cells) and a copy of it whose values are
    NaN but the step counters'."""
    base = last_checkpoint(trained[2].run_dir)
    nan = embedder_kit.write_non_finite_checkpoint(base, str(tmp_path_factory.mktemp("nan") / "checkpoints-1"))
    return types.SimpleNamespace(base=base, nan=nan)


def write_sources(src, checkpoints):
    """The checkpoint's three files (as checkpoints-3999), a dictionaries file and a training set."""
    copy_checkpoint(checkpoints.base, src)
    (src / "set1.h5.dicts.json").write_text('{"a": 1}')
    write_training_set(src / "set1.h5", n_train=12, n_dev=4, steps=20)
    return src


@pytest.fixture
def sources(tmp_path, checkpoints):
    """The inputs of a package in a folder of their own."""
    return write_sources(tmp_path / "src", checkpoints)


def strict_json(text):
    """json.loads that takes only JSON: no NaN or Infinity."""
    def refuse(word):
        raise ValueError("not JSON: " + word)
    return json.loads(text, parse_constant=refuse)


def pack(src, package_dir, **kw):
    args = dict(package_dir=str(package_dir), feafn=str(src / "set1.h5"), modelfn=str(src / "checkpoints-3999"),
                num_layers=1, cell_size=8, l2_weight=0.0, encoder_version="v2", time_resolution=60,
                dicts_fn=str(src / "set1.h5.dicts.json"), timefield="createTime")
    args.update(kw)
    bundle_vectorizer.assemble_config_and_package_all(**args)


EXPECTED = """{
    "modelfn": "./emb1/checkpoints-3999",
    "num_layers": 1,
    "cell_size": 8,
    "seq_length": 20,
    "l2_weight": 0.001,
    "fea_dim": 2,
    "encoder_version": "v2",
    "timefield": "updateTime",
    "fea_descr": [
        [
            "discrete",
            5
        ],
        [
            "discrete",
            4
        ]
    ],
    "time_resolution": 60,
    "dicts_fn": "./emb1/set1.h5.dicts.json",
    "origin_info": "Original model location: src/checkpoints-3999; Original dictsfn location: src/set1.h5.dicts.json; \
Original feature file location: src/set1.h5; "
}"""


@pytest.mark.parametrize("packdir", ["out/emb1", "out/emb1/", "out/./emb1"])
def test_command_line_writes_the_package(sources, tmp_path, monkeypatch, capsys, packdir):
    monkeypatch.chdir(tmp_path)
    assert bundle_vectorizer.main([
        "-packdir", packdir, "-feafn", "src/set1.h5", "-modelfn", "src/checkpoints-3999", "-num_layers", "1",
        "-cell_size", "8", "-l2_weight", "0.001", "-encoder_version", "v2", "-time_resolution", "60",
        "-dicts_fn", "src/set1.h5.dicts.json", "-timefield", "updateTime"]) == 0
    out = capsys.readouterr().out
    assert (tmp_path / "out/emb1/config.json").read_text() == EXPECTED
    assert sorted(os.listdir("out/emb1")) == ["checkpoints-3999.data-00000-of-00001", "checkpoints-3999.index",
                                               "checkpoints-3999.meta", "config.json", "set1.h5.dicts.json"]
    for name in os.listdir("src"):
        if name != "set1.h5":
            assert (tmp_path / "out/emb1" / name).read_bytes() == (tmp_path / "src" / name).read_bytes()
    assert "INFO: Creating target directory:  %s\n" % packdir in out
    assert "INFO: Reading feature file:  src/set1.h5\n" in out
    assert "INFO: Determined seq_len=20, fea_dim=2, and descr=[['discrete', 5], ['discrete', 4]]\n" in out
    assert "INFO:\t\tsrc/checkpoints-3999.index --> %s\n" % packdir in out
    assert "INFO:\t\tset1.h5.dicts.json --> %s\n" % packdir in out
    assert out.endswith("INFO: Packaging completed successfully. Package directory: %s\n" % packdir)


def test_package_of_absolute_paths_and_odd_descriptions(sources, tmp_path):
    write_training_set(sources / "set1.h5", n_train=3, steps=7, descr=[], train_x=np.zeros((3, 7, 5), np.int32))
    pack(sources, tmp_path / "pk", l2_weight=1e-7, timefield="t\u00e9")
    text = (tmp_path / "pk" / "config.json").read_text()
    assert text.isascii() and "t\\u00e9" in text and '"fea_descr": [],' in text
    config = strict_json(text)
    assert list(config) == ["modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim",
                            "encoder_version", "timefield", "fea_descr", "time_resolution", "dicts_fn", "origin_info"]
    assert (config["modelfn"], config["dicts_fn"]) == ("./pk/checkpoints-3999", "./pk/set1.h5.dicts.json")
    assert (config["seq_length"], config["fea_dim"], config["l2_weight"]) == (7, 0, 1e-7)
    assert config["origin_info"].startswith("Original model location: %s/checkpoints-3999; " % sources)


def test_an_empty_package_directory_is_used_silently(sources, tmp_path, capsys):
    (tmp_path / "pk").mkdir()
    pack(sources, tmp_path / "pk")
    assert "WARN" not in capsys.readouterr().out
    assert (tmp_path / "pk" / "config.json").exists()


def test_force_replaces_an_occupied_package_directory(sources, tmp_path, capsys):
    pk = tmp_path / "pk"
    pk.mkdir()
    (pk / "old.txt").write_text("old")
    with pytest.raises(RuntimeError) as caught:
        pack(sources, pk)
    assert str(caught.value) == 'ERROR: Package directory "%s" already exists and is not empty. (Use "-f" to force)' % pk
    assert os.listdir(pk) == ["old.txt"] and capsys.readouterr().out == ""
    pack(sources, pk, force=True)
    assert 'WARN: Package directory "%s" already exists and is not empty. REMOVING! (-f)' % pk in capsys.readouterr().out
    assert "old.txt" not in os.listdir(pk) and "config.json" in os.listdir(pk)


@pytest.mark.parametrize("inside", ["modelfn", "dicts_fn", "feafn"])
def test_force_keeps_a_package_directory_that_holds_an_input(sources, tmp_path, inside):
    pk = tmp_path / "pk"
    shutil.copytree(sources, pk)
    before = sorted(os.listdir(pk))
    moved = {"modelfn": str(pk / "checkpoints-3999"), "dicts_fn": str(pk / "set1.h5.dicts.json"),
             "feafn": str(pk / "set1.h5")}[inside]
    with pytest.raises(RuntimeError, match="holds a file to be packaged"):
        pack(sources, pk, force=True, **{inside: moved})
    assert sorted(os.listdir(pk)) == before
    # The source folder itself, or one above it, is refused the same way.
    with pytest.raises(RuntimeError, match="holds a file to be packaged"):
        pack(sources, tmp_path, force=True)
    assert os.path.isdir(sources)


@pytest.mark.parametrize("change, error", [
    (dict(modelfn="nothing-here"), FileNotFoundError),
    (dict(dicts_fn="no.dicts.json"), FileNotFoundError),
    (dict(feafn="no.h5"), OSError),
    (dict(feafn="set1.h5.dicts.json"), OSError),
])
@pytest.mark.parametrize("occupied", [False, True])
def test_missing_inputs_fail_before_anything_is_touched(sources, tmp_path, change, error, occupied):
    pk = tmp_path / "out" / "pk"
    if occupied:
        pk.mkdir(parents=True)
        (pk / "old.txt").write_text("old")
    change = {k: str(sources / v) for k, v in change.items()}
    with pytest.raises(error) as caught:
        pack(sources, pk, force=True, **change)
    if "modelfn" in change:
        assert str(caught.value).startswith('ERROR: No model files match the checkpoint base name "%s' % sources)
    assert os.listdir(pk) == ["old.txt"] if occupied else not (tmp_path / "out").exists()


def test_training_set_without_the_input_tensor(sources, tmp_path):
    import h5py
    with h5py.File(sources / "set1.h5", "a") as f:
        del f["train_x"]
    with pytest.raises(AssertionError):
        pack(sources, tmp_path / "pk")
    assert not (tmp_path / "pk").exists()


def command_line(sources, tmp_path):
    return ["-packdir", str(tmp_path / "pk"), "-feafn", str(sources / "set1.h5"), "-modelfn",
            str(sources / "checkpoints-3999"), "-num_layers", "1", "-cell_size", "8", "-l2_weight", "0",
            "-encoder_version", "v2", "-time_resolution", "60", "-dicts_fn", str(sources / "set1.h5.dicts.json"),
            "-timefield", "createTime"]


@pytest.mark.parametrize("argv, text", [
    (["-num_layers", "2.0"], "argument -num_layers/--num_layers: invalid int value: '2.0'"),
    (["-cell_size", "x"], "argument -cell_size/--cell_size: invalid int value: 'x'"),
    (["-l2_weight", "none"], "argument -l2_weight/--l2_weight: invalid float value: 'none'"),
    (["-time_resolution", "1e3"], "argument -time_resolution/--time_resolution: invalid int value: '1e3'"),
    (["-encoder_version", "v9"], "argument -encoder_version/--encoder_version: the embedders cannot load a package "
                                 "of this version: unknown feature_version 'v9'; known versions: 'v1', 'v2'"),
    (["-encoder_version", "V2"], "argument -encoder_version/--encoder_version: the embedders cannot load a package "
                                 "of this version: unknown feature_version 'V2'; known versions: 'v1', 'v2'"),
])
def test_bad_values_on_the_command_line_are_usage_errors(sources, tmp_path, capsys, argv, text):
    base = command_line(sources, tmp_path)
    with pytest.raises(SystemExit) as caught:
        bundle_vectorizer.main(base + argv)
    assert caught.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(": error: " + text)
    assert not (tmp_path / "pk").exists()
    with pytest.raises(SystemExit) as caught:
        bundle_vectorizer.main(base[:-2])
    assert caught.value.code == 2


@pytest.mark.parametrize("option, value, text", [
    ("-feafn", "none.h5", "cannot read the training set '{d}/none.h5' (-feafn): No such file or directory"),
    ("-feafn", "set1.h5.dicts.json", "cannot read the training set '{d}/set1.h5.dicts.json' (-feafn): Unable to "
                                     "synchronously open file (file signature not found)"),
    ("-dicts_fn", "none.json", "cannot read the dictionaries file '{d}/none.json' (-dicts_fn): No such file or "
                               "directory"),
    ("-modelfn", "checkpoints-1", 'No model files match the checkpoint base name "{d}/checkpoints-1".'),
    ("-modelfn", "checkpoints-399", "cannot read the checkpoint '{d}/checkpoints-399' (-modelfn): No such checkpoint "
                                    "('{d}/checkpoints-399.index' not found)"),
])
def test_an_input_that_cannot_be_read_is_told_in_one_line(sources, tmp_path, capsys, option, value, text):
    argv = command_line(sources, tmp_path)
    argv[argv.index(option) + 1] = str(sources / value)
    assert bundle_vectorizer.main(argv) == 1
    assert capsys.readouterr().err == "bundle_vectorizer: error: %s\n" % text.format(d=sources)
    assert not (tmp_path / "pk").exists()


# A list that holds itself.
CIRCULAR = []
CIRCULAR.append(CIRCULAR)
NOT_FINITE = "the config.json member '{}' cannot be {}: JSON has no numbers that are not finite (NaN, infinity)"


@pytest.mark.parametrize("change, error, text", [
    (dict(num_layers=object()), TypeError, "Object of type object is not JSON serializable"),
    (dict(l2_weight=float("nan")), ValueError, NOT_FINITE.format("l2_weight", "nan")),
    (dict(time_resolution=float("inf")), ValueError, NOT_FINITE.format("time_resolution", "inf")),
    (dict(cell_size=-float("inf")), ValueError, NOT_FINITE.format("cell_size", "-inf")),
    # Another ValueError of the JSON writer keeps its own text.
    (dict(timefield=CIRCULAR), ValueError, "Circular reference detected"),
])
@pytest.mark.parametrize("occupied", [False, True])
def test_a_value_json_cannot_hold_makes_nothing(sources, tmp_path, change, error, text, occupied):
    """The function stores the values it is given unchecked, but config.json is strict JSON: a value
    it cannot hold is refused before the package directory is made or cleared."""
    pk = tmp_path / "out" / "pk"
    if occupied:
        pk.mkdir(parents=True)
        (pk / "old.txt").write_text("old")
    with pytest.raises(error) as caught:
        pack(sources, pk, force=True, **change)
    assert str(caught.value) == text
    assert os.listdir(pk) == ["old.txt"] if occupied else not (tmp_path / "out").exists()


def other_model(path):
    """A checkpoint at `path` of a model that is no recurrent autoencoder (one dense kernel)."""
    import tensorflow as tf
    graph = tf.Graph()
    with graph.as_default():
        tf.compat.v1.Variable(np.ones((4, 3), np.float32), name="dense/kernel")
        saver = tf.compat.v1.train.Saver()
        with tf.compat.v1.Session(graph=graph) as session:
            session.run(tf.compat.v1.global_variables_initializer())
            saver.save(session, str(path), write_meta_graph=False, write_state=False)


NO_ENCODER = "the checkpoint '{}' (-modelfn) holds no LSTM encoder of the recurrent autoencoder, so no embedder can " \
             "be built from it"


@pytest.mark.parametrize("modelfn, text", [
    # Another model's checkpoint.
    ("other/model-1", NO_ENCODER.format("other/model-1")),
    # One file of the trained checkpoint in place of its base name: TensorFlow reads the index file
    # as a checkpoint of its own, which holds no variables.
    ("src/checkpoints-3999.index", NO_ENCODER.format("src/checkpoints-3999.index") +
     "; give the checkpoint's base name, without the file suffix"),
])
@pytest.mark.parametrize("occupied", [False, True])
def test_a_checkpoint_without_the_encoder_is_refused(sources, tmp_path, monkeypatch, capsys, modelfn, text, occupied):
    """Only a checkpoint holding the recurrent autoencoder's encoder loads into the embedder: any other
    is refused in one line before anything is made, and an earlier package stays (also with -f)."""
    other_model(tmp_path / "other" / "model-1")
    monkeypatch.chdir(tmp_path)
    if occupied:
        occupy(tmp_path)
    argv = CONSOLE_ARGV + ["-modelfn", modelfn, "-num_layers", "1", "-cell_size", "8"] + (["-f"] if occupied else [])
    assert bundle_vectorizer.main(argv) == 1
    assert capsys.readouterr().err == "bundle_vectorizer: error: %s\n" % text
    assert os.listdir(tmp_path / "pk") == ["old.txt"] if occupied else not (tmp_path / "pk").exists()


def occupy(tmp_path):
    (tmp_path / "pk").mkdir()
    (tmp_path / "pk" / "old.txt").write_text("old")


def checkpoint_folder(tmp_path):
    """A folder whose name the checkpoint base name matches: its copy fails after the package
    directory is made (and, in glob order, maybe after some checkpoint files are copied)."""
    (tmp_path / "src" / "checkpoints-3999.old").mkdir()


def damaged_checkpoint(tmp_path):
    """A checkpoint base name whose files are not a checkpoint's."""
    (tmp_path / "bad").mkdir()
    for suffix in (".index", ".meta", ".data-00000-of-00001"):
        (tmp_path / "bad" / ("checkpoints-1" + suffix)).write_bytes(b"w" + suffix.encode())


# Console runs: (options changed in a good command line, each with its value or None for a flag,
# exit status, message, set-up of the folder before the run). The folder holds the inputs under
# src/ and the checkpoint with NaN values under nan/. A failed run leaves the folder as it found
# it: it makes nothing, and with -f an earlier package at -packdir stays.
CONSOLE_FAILURES = {
    "unknown encoder version": ({"-encoder_version": "v9"}, 2, "argument -encoder_version/--encoder_version: the "
                                "embedders cannot load a package of this version: unknown feature_version 'v9'; "
                                "known versions: 'v1', 'v2'", None),
    "no checkpoint file": ({"-modelfn": "runs/nope-1"}, 1,
                           'No model files match the checkpoint base name "runs/nope-1".', None),
    "missing training set": ({"-feafn": "src/none.h5"}, 1,
                             "cannot read the training set 'src/none.h5' (-feafn): No such file or directory", None),
    "occupied package directory": ({"-packdir": "pk"}, 1,
                                   'Package directory "pk" already exists and is not empty. (Use "-f" to force)', occupy),
    "a folder among the checkpoint files": ({"-packdir": "out/pk"}, 1,
                                            "[Errno 21] Is a directory: 'src/checkpoints-3999.old'", checkpoint_folder),
    # Settings out of range.
    "no layers": ({"-num_layers": "0", "-f": None}, 2,
                  "argument -num_layers/--num_layers: the number of layers must be a positive integer (got 0)", occupy),
    "a negative cell size": ({"-cell_size": "-8", "-packdir": "out/pk"}, 2,
                             "argument -cell_size/--cell_size: the cell size must be a positive integer (got -8)", None),
    "no time resolution": ({"-time_resolution": "0", "-f": None}, 2, "argument -time_resolution/--time_resolution: "
                           "the time resolution must be a positive integer (got 0)", occupy),
    "an L2 weight of NaN": ({"-l2_weight": "nan", "-f": None}, 2, "argument -l2_weight/--l2_weight: the L2 weight "
                            "must be a finite number (got nan)", occupy),
    "an infinite L2 weight": ({"-l2_weight": "inf", "-packdir": "out/pk"}, 2, "argument -l2_weight/--l2_weight: the L2 "
                              "weight must be a finite number (got inf)", None),
    # The checkpoint: one layer of 8 cells, values finite.
    "more cells than the checkpoint's": ({"-cell_size": "16", "-f": None}, 1, "the checkpoint 'src/checkpoints-3999' "
                                         "(-modelfn) holds 1 layer of 8 cells; -cell_size 16 does not match", occupy),
    "more layers than the checkpoint's": ({"-num_layers": "2", "-packdir": "out/pk"}, 1, "the checkpoint "
                                          "'src/checkpoints-3999' (-modelfn) holds 1 layer of 8 cells; -num_layers 2 "
                                          "does not match", None),
    "a checkpoint of NaN values": ({"-modelfn": "nan/checkpoints-3999", "-f": None}, 1, re.compile(
        r"the checkpoint 'nan/checkpoints-3999' \(-modelfn\) holds values that are not finite in ([1-9][0-9]*) of \1 "
        r"variables \(a training that diverged\); it is not packaged"), occupy),
    "a base name that is no checkpoint": ({"-modelfn": "src/checkpoints-399", "-packdir": "out/pk"}, 1,
                                          "cannot read the checkpoint 'src/checkpoints-399' (-modelfn): No such "
                                          "checkpoint ('src/checkpoints-399.index' not found)", None),
    "a damaged checkpoint": ({"-modelfn": "bad/checkpoints-1", "-packdir": "out/pk"}, 1, "cannot read the checkpoint "
                             "'bad/checkpoints-1' (-modelfn): file is too short to be an sstable", damaged_checkpoint),
}


CONSOLE_ARGV = ["-packdir", "pk", "-feafn", "src/set1.h5", "-modelfn", "src/checkpoints-3999", "-num_layers", "1",
                "-cell_size", "8", "-l2_weight", "0", "-encoder_version", "v2", "-time_resolution", "60",
                "-dicts_fn", "src/set1.h5.dicts.json", "-timefield", "createTime"]


def console_argv(changes):
    argv = list(CONSOLE_ARGV)
    for option, value in changes.items():
        if value is None:
            argv.append(option)
        else:
            argv[argv.index(option) + 1] = value
    return argv


def folder_tree(top):
    return sorted((str(p.relative_to(top)), p.read_bytes() if p.is_file() else None) for p in top.rglob("*"))


@pytest.fixture(scope="module")
def console(checkpoints, tmp_path_factory):
    """The console runs of the table and two good runs (-l2_weight 0 and -0.5), each in a folder of
    its own, started together: {name: (run, folder, the folder's files before the run)}."""
    cases = dict(CONSOLE_FAILURES, good=({}, 0, None, None), good_negative_l2=({"-l2_weight": "-0.5"}, 0, None, None))
    runs, folders = {}, {}
    for name, (changes, _, _, setup) in cases.items():
        top = tmp_path_factory.mktemp("console")
        write_sources(top / "src", checkpoints)
        copy_checkpoint(checkpoints.nan, top / "nan")
        if setup:
            setup(top)
        folders[name] = top, folder_tree(top)
        runs[name] = ("bundle_vectorizer", console_argv(changes), top)
    done = console_runs.run_all(runs)
    return {name: (done[name], *folders[name]) for name in runs}


def test_console_script_exit_status(console, checkpoints):
    import tensorflow as tf
    # tflearn's validation accuracy of a model without an accuracy metric is NaN after the
    # trainer's run; it is no weight of the model, and the checkpoint is packaged.
    assert np.isnan(tf.train.load_checkpoint(checkpoints.base).get_tensor("val_acc"))
    good, top, _ = console["good"]
    assert good.returncode == 0, good.stderr[-3000:]
    assert good.stdout.endswith("INFO: Packaging completed successfully. Package directory: pk\n")
    config = strict_json((top / "pk" / "config.json").read_text())
    assert (config["num_layers"], config["cell_size"], config["l2_weight"]) == (1, 8, 0.0)
    # The weight is a record of the training, unused by the embedder: a negative one is stored as given.
    good, top, _ = console["good_negative_l2"]
    assert good.returncode == 0, good.stderr[-3000:]
    assert strict_json((top / "pk" / "config.json").read_text())["l2_weight"] == -0.5


@pytest.mark.parametrize("name", sorted(CONSOLE_FAILURES))
def test_console_script_failures_tell_their_error_in_one_line(console, name):
    _, status, message, _ = CONSOLE_FAILURES[name]
    run, top, before = console[name]
    assert run.returncode == status
    line = console_runs.error_line(run, "bundle_vectorizer")
    assert message.fullmatch(line) if isinstance(message, re.Pattern) else line == message
    assert "Packaging completed" not in run.stdout
    assert folder_tree(top) == before


@pytest.mark.parametrize("found, force, left", [
    (None, [], []),                        # folders the run made are removed, parents included
    ("empty", [], ["out", "out/pk"]),      # a folder that was there stays, emptied of the run's files
    ("occupied", ["-f"], ["out", "out/pk"]),  # -f removed its files as asked; the folder stays
])
def test_a_failed_packaging_removes_only_what_it_made(sources, tmp_path, monkeypatch, capsys, found, force, left):
    monkeypatch.chdir(tmp_path)
    checkpoint_folder(tmp_path)
    # In name order the three checkpoint files are copied before the folder fails.
    monkeypatch.setattr(bundle_vectorizer, "glob", types.SimpleNamespace(glob=lambda p: sorted(glob.glob(p))))
    if found:
        (tmp_path / "out" / "pk").mkdir(parents=True)
    if found == "occupied":
        (tmp_path / "out" / "pk" / "old.txt").write_text("old")
    argv = list(CONSOLE_ARGV) + force
    argv[argv.index("-packdir") + 1] = "out/pk"
    assert bundle_vectorizer.main(argv) == 1
    assert capsys.readouterr().err == "bundle_vectorizer: error: [Errno 21] Is a directory: 'src/checkpoints-3999.old'\n"
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if "src" not in p.parts) == left
