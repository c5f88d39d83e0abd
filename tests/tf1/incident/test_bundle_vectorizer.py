"""The packager: the package it writes from the trained checkpoint, its config.json byte for
byte, and the errors that leave existing files untouched."""
import glob
import json
import os
import shutil
import types

import numpy as np
import pytest

import bundle_vectorizer
import common_stuff
import console_runs
import vexmor_features_cli_runner
from codec_training_sets import DESCR, write_training_set


def test_key_names_agree_with_the_trainer():
    for name in ("TRAINSET_X_KEY", "TRAINSET_DESCR_KEY"):
        assert getattr(vexmor_features_cli_runner, name) == getattr(common_stuff, name)
        assert getattr(bundle_vectorizer, name) == getattr(common_stuff, name)


@pytest.fixture
def sources(tmp_path):
    """A checkpoint's three files, a dictionaries file and a training set, in a folder of their own."""
    src = tmp_path / "src"
    src.mkdir()
    for suffix in (".index", ".meta", ".data-00000-of-00001"):
        (src / ("checkpoints-3999" + suffix)).write_bytes(b"w" + suffix.encode())
    (src / "set1.h5.dicts.json").write_text('{"a": 1}')
    write_training_set(src / "set1.h5", n_train=12, n_dev=4, steps=20)
    return src


def pack(src, package_dir, **kw):
    args = dict(package_dir=str(package_dir), feafn=str(src / "set1.h5"), modelfn=str(src / "checkpoints-3999"),
                num_layers=1, cell_size=8, l2_weight=0.0, encoder_version="v2", time_resolution=60,
                dicts_fn=str(src / "set1.h5.dicts.json"), timefield="createTime")
    args.update(kw)
    bundle_vectorizer.assemble_config_and_package_all(**args)


EXPECTED = """{
    "modelfn": "./emb1/checkpoints-3999",
    "num_layers": 2,
    "cell_size": 16,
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
        "-packdir", packdir, "-feafn", "src/set1.h5", "-modelfn", "src/checkpoints-3999", "-num_layers", "2",
        "-cell_size", "16", "-l2_weight", "0.001", "-encoder_version", "v2", "-time_resolution", "60",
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
    config = json.loads(text)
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
])
def test_an_input_that_cannot_be_read_is_told_in_one_line(sources, tmp_path, capsys, option, value, text):
    argv = command_line(sources, tmp_path)
    argv[argv.index(option) + 1] = str(sources / value)
    assert bundle_vectorizer.main(argv) == 1
    assert capsys.readouterr().err == "bundle_vectorizer: error: %s\n" % text.format(d=sources)
    assert not (tmp_path / "pk").exists()


def test_a_value_json_cannot_hold_leaves_no_config(sources, tmp_path):
    with pytest.raises(TypeError):
        pack(sources, tmp_path / "pk", num_layers=object())
    assert not (tmp_path / "pk" / "config.json").exists()


def occupy(tmp_path):
    (tmp_path / "pk").mkdir()
    (tmp_path / "pk" / "old.txt").write_text("old")


def checkpoint_folder(tmp_path):
    """A folder whose name the checkpoint base name matches: its copy fails after the package
    directory is made (and, in glob order, maybe after some checkpoint files are copied)."""
    (tmp_path / "src" / "checkpoints-3999.old").mkdir()


# Console runs: (option changed in a good command line, its value, exit status, message, set-up of the
# folder before the run). A failed run leaves the folder as it found it.
CONSOLE_FAILURES = {
    "unknown encoder version": ("-encoder_version", "v9", 2, "argument -encoder_version/--encoder_version: the "
                                "embedders cannot load a package of this version: unknown feature_version 'v9'; "
                                "known versions: 'v1', 'v2'", None),
    "no checkpoint file": ("-modelfn", "runs/nope-1", 1, 'No model files match the checkpoint base name "runs/nope-1".',
                           None),
    "missing training set": ("-feafn", "src/none.h5", 1,
                             "cannot read the training set 'src/none.h5' (-feafn): No such file or directory", None),
    "occupied package directory": ("-packdir", "pk", 1,
                                   'Package directory "pk" already exists and is not empty. (Use "-f" to force)', occupy),
    "a folder among the checkpoint files": ("-packdir", "out/pk", 1,
                                            "[Errno 21] Is a directory: 'src/checkpoints-3999.old'", checkpoint_folder),
}


CONSOLE_ARGV = ["-packdir", "pk", "-feafn", "src/set1.h5", "-modelfn", "src/checkpoints-3999", "-num_layers", "1",
                "-cell_size", "8", "-l2_weight", "0", "-encoder_version", "v2", "-time_resolution", "60",
                "-dicts_fn", "src/set1.h5.dicts.json", "-timefield", "createTime"]


def test_console_script_exit_status(sources, tmp_path):
    good = console_runs.run_all({"good": ("bundle_vectorizer", CONSOLE_ARGV, tmp_path)})["good"]
    assert good.returncode == 0, good.stderr[-3000:]
    assert (tmp_path / "pk" / "config.json").exists()


def folder_tree(top):
    return sorted((str(p.relative_to(top)), p.read_bytes() if p.is_file() else None) for p in top.rglob("*"))


@pytest.mark.parametrize("name", sorted(CONSOLE_FAILURES))
def test_console_script_failures_tell_their_error_in_one_line(sources, tmp_path, name):
    option, value, status, message, setup = CONSOLE_FAILURES[name]
    if setup:
        setup(tmp_path)
    before = folder_tree(tmp_path)
    argv = list(CONSOLE_ARGV)
    argv[argv.index(option) + 1] = value
    run = console_runs.run_all({name: ("bundle_vectorizer", argv, tmp_path)})[name]
    assert run.returncode == status
    assert console_runs.error_line(run, "bundle_vectorizer") == message
    assert "Packaging completed" not in run.stdout
    assert folder_tree(tmp_path) == before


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
