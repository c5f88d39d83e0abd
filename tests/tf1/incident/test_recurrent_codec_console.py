"""The trainer: one real run imported in-process, then the flow run again through main(argv)
for the run settings (stopped early by a missing or faulty training set, so no training is
needed), and the console script in a process of its own."""
import glob
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import console_runs
from codec_training_sets import DESCR, PIPELINE_DIR, trainer_argv, write_training_set


def test_training_run_leaves_checkpoints_logs_and_settings(trained):
    _, base, module = trained
    exp = "exp_lr0.0010_LS8x1noL2B50"
    assert module.exp_id == exp
    assert module.run_dir == "%s/runs/%s/checkpoints" % (base, exp)
    assert os.path.isdir(module.run_dir) and os.listdir(module.run_dir) == []
    written = glob.glob(module.run_dir + "-*")
    assert {os.path.splitext(f)[1][:5] for f in written} == {".inde", ".meta", ".data"}
    assert os.listdir(module.aux), "TensorBoard events go to the run's log folder"
    assert module.aux == str(base / "logs") + "/" + exp
    assert (base / "where.txt").read_text() == "Rundir=%s\nLogdir=%s\n" % (module.run_dir, module.aux)
    assert module.descr == DESCR and module.raw_inp_seq_len == 6 and module.raw_out_seq_len == 6
    assert module.max_checkpoints == 3 and module.batch_size == 50 and module.learning_rate == 0.001
    assert module.go_value == -1.0 and module.DEFAULT_GO_VALUE == -1
    assert module.train_mode == "train" and module.seq2seq_model_type == "basic_rnn"
    assert len(module.raw_x_train_feed) == 2 and module.raw_x_train_feed[0].shape == (200, 6, 5)
    assert trained[0].main() == 0, "the process's own command line ran at import"


def settings(module, tmp_path, *more, data="missing.h5"):
    """Runs the flow on the given options; a missing training set stops it (status 1) after the
    run locations are settled."""
    assert module.main(trainer_argv(tmp_path / data, tmp_path, *more)) == 1
    return module


@pytest.mark.parametrize("more, exp_id", [
    (["-H", "64", "-nl", "2", "-B", "10"], "exp_lr0.0010_LS64x2noL2B10"),
    (["-H", "64", "-nl", "2", "-B", "10", "-subsample_train", "0.5", "-compress", "10,2,10", "-l2", "0.001",
      "-att", "4", "-AL", "-up_t", "3", "-use_dev_partition"],
     "exp_TrSubsamp0.50lr0.0010_LS64x2Compr10_2_10L20.0010AttAL4UsePrevt3B10_trOnDev"),
    (["-up"], "exp_lr0.0010_LS8x1noL2UsePrevB50"),
    (["-up_t", "0"], "exp_lr0.0010_LS8x1noL2UsePrevB50"),
    (["-up_t", "2"], "exp_lr0.0010_LS8x1noL2UsePrevt2B50"),
    (["-l2", "0"], "exp_lr0.0010_LS8x1L20.0000B50"),
    (["-l2", "0.00001", "-lr", "0.00001"], "exp_lr0.0000_LS8x1L20.0000B50"),
    (["-compress", "010,2"], "exp_lr0.0010_LS8x1Compr10_2noL2B50"),
    (["-att", "2", "-AL"], "exp_lr0.0010_LS8x1noL2Att2B50"),
    (["-att", "0"], "exp_lr0.0010_LS8x1noL2B50"),
    (["-train_dev_suffixes", " _trainSmall , _dev2"], "exp_lr0.0010_LS8x1noL2B50_trOnTrainsmall"),
    (["-dropout", "0.9,0.8,1.0"], "exp_lr0.0010_LS8x1noL2B50DrOut0.9_0.8_1.0"),
    (["-dropout", "0.9, 0.8,1", "-dropout_encdec"], "exp_lr0.0010_LS8x1noL2B50DrOutEncDec0.9_ 0.8_1"),
    (["-dropout_encdec", "-exp", "x_"], "x_lr0.0010_LS8x1noL2B50"),
])
def test_experiment_identifier(trained, tmp_path, more, exp_id):
    module = settings(trained[0], tmp_path, *more)
    assert module.exp_id == module.log_id == exp_id
    assert module.run_dir == "%s/runs/%s/checkpoints" % (tmp_path, exp_id)


def test_run_settings_of_the_options(trained, tmp_path, capsys):
    module = settings(trained[0], tmp_path, "-go", "0", "-use_dev_partition", "-train_dev_suffixes", "_train,_dev2",
                      "-att", "2", "-nl", "2", "-AL", "-up_t", "3", "-tv", "9", "-maxcpt", "5", "-m", "ck-1")
    out = capsys.readouterr().out
    assert "INFO: Using non-default go value of 0.000000\n" in out
    assert out.index("INFO: Will train on DEV partition!") < out.index("INFO: Will train/dev on _train/_dev2 \n")
    assert "WARNING: capping -tv value 9 to 4 - max. supported by tflearn" in out
    assert (module.what_to_train_on, module.what_to_validate_on) == (("X_train", "Y_train"), ("X_dev2", "Y_dev2"))
    assert module.train_partition_descr == "_trOnTrain"
    assert module.attention_heads == 2 and module.att_all_layers is True
    assert module.dec_use_previous is True and module.dec_use_previous_t == 3
    assert module.tensorboard_verbose == 4 and module.max_checkpoints == 5 and module.load_model_fn == "ck-1"
    assert module.tensorboard_dir == str(tmp_path / "logs") + "/"

    module = settings(module, tmp_path, "-go", "-1", "-use_dev_partition", "-AL", "-ld", str(tmp_path) + "/",
                      "-dropout", "0.9,0.8,1.0")
    out = capsys.readouterr().out
    assert "go value" not in out and "WARNING" not in out
    assert module.what_to_train_on == ("dev_x", "dev_y") and module.what_to_validate_on == ("train_x", "train_y")
    assert module.att_all_layers is False and module.attention_heads is None
    assert module.dropout_keep_probs == [0.9, 0.8, 1.0] and module.tensorboard_dir == str(tmp_path) + "/"
    assert module.tensorboard_verbose == 0 and module.max_checkpoints is None and module.load_model_fn is None


@pytest.mark.parametrize("more, error, text", [
    (["-dropout", "0.9,0.8"], SystemExit,
     'argument -dropout/--dropout: Dropout keep probs must come in threes. ("0.9,0.8"'),
    (["-dropout", "x", "-att", "1"], NotImplementedError, "ERROR: Dropout not implemented for Attention EncDec!"),
    (["-train_dev_suffixes", "_a"], SystemExit,
     "argument -train_dev_suffixes/--train_dev_suffixes: expected two comma-separated suffixes (train,dev), got '_a'"),
    (["-train_dev_suffixes", ""], SystemExit,
     "argument -train_dev_suffixes/--train_dev_suffixes: expected two comma-separated suffixes (train,dev), got ''"),
    (["-train_dev_suffixes", "_a,_b,_c"], SystemExit, "expected two comma-separated suffixes (train,dev), got "
                                                      "'_a,_b,_c'"),
    (["-e", "10.5"], SystemExit, "argument -e/--numEpochs: invalid int value: '10.5'"),
    (["-e", "0"], SystemExit, "argument -e/--numEpochs: the number of training epochs must be at least 1 (got 0)"),
    (["-e", "-3"], SystemExit, "argument -e/--numEpochs: the number of training epochs must be at least 1 (got -3)"),
    (["-B", "0"], SystemExit, "argument -B/--batchSize: the batch size must be a positive integer (got 0)"),
    (["-B", "-5"], SystemExit, "argument -B/--batchSize: the batch size must be a positive integer (got -5)"),
    (["-H", "0"], SystemExit, "argument -H/--cellSize: the cell size must be a positive integer (got 0)"),
    (["-H", "-8"], SystemExit, "argument -H/--cellSize: the cell size must be a positive integer (got -8)"),
    (["-lr", "fast"], SystemExit, "argument -lr/--learningRate: invalid float value: 'fast'"),
    (["-compress", "10,,2"], SystemExit, "argument -compress/--compress: invalid int value: ''"),
    (["-subsample_train", "-0.5"], SystemExit, "argument -subsample_train/--subsample_train: the subsampling "
                                               "fraction must be above 0 and at most 1 (got -0.5)"),
    (["-subsample_train", "1.5"], SystemExit, "argument -subsample_train/--subsample_train: the subsampling "
                                              "fraction must be above 0 and at most 1 (got 1.5)"),
    (["-subsample_dev", "nan"], SystemExit, "argument -subsample_dev/--subsample_dev: the subsampling fraction must "
                                            "be above 0 and at most 1 (got nan)"),
    (["-subsample_dev", "half"], SystemExit, "argument -subsample_dev/--subsample_dev: invalid float value: 'half'"),
    (["-maxcpt", "all"], SystemExit, "argument -maxcpt/--maxCheckpoints: invalid int value: 'all'"),
])
def test_bad_options_fail_before_any_file_is_written(trained, tmp_path, capsys, more, error, text):
    """Option values the run cannot take are usage errors (status 2, one line after the usage)."""
    info = tmp_path / "where.txt"
    capsys.readouterr()
    with pytest.raises(error) as caught:
        trained[0].main(trainer_argv(tmp_path / "missing.h5", tmp_path, "-infofn_exploc", str(info), *more))
    if error is SystemExit:
        assert caught.value.code == 2
        assert text in capsys.readouterr().err.splitlines()[-1]
    else:
        assert text in str(caught.value)
    assert not info.exists() and sorted(os.listdir(tmp_path)) == []


def test_parser_errors_exit_with_status_2_and_help_with_0(trained, capsys):
    with pytest.raises(SystemExit) as caught:
        trained[0].main(["-i", "x.h5", "-rd", "r", "-ld", "l", "-e", "1", "-nl", "1"])
    assert caught.value.code == 2 and "-H/--cellSize" in capsys.readouterr().err
    with pytest.raises(SystemExit) as caught:
        trained[0].main(["-h"])
    assert caught.value.code == 0
    listing = " ".join(capsys.readouterr().out.split())
    assert "Encoder-Decoder Autoencoder Trainer." in listing
    assert "Must contain following keys: {input_descr, train_x,train_y,dev_x,dev_y}" in listing
    assert "Initial value to start off the decoder [-1.0]" in listing
    options = ["--inFile", "--runDir", "--logDir", "--learningRate", "--modelFile", "--numEpochs", "--expPrefix",
               "--compress", "--numLayers", "--cellSize", "--use_dev_partition", "--train_dev_suffixes",
               "--batchSize", "--maxCheckpoints", "--tensorboardVerbose", "--l2RegularizerWeight", "--goValue",
               "--attHeads", "--usePrevious", "--usePreviousFromT", "--attLayers", "--dropout", "--dropout_encdec",
               "--infofn_exploc", "--subsample_train", "--subsample_dev", "--v"]
    help_part = listing.split("options:")[1]
    positions = [help_part.index(" " + o + " ") for o in options]
    assert positions == sorted(positions) and len(trained[0].parser._actions) == 28


@pytest.mark.parametrize("make, error, text", [
    (lambda p: write_training_set(p, train_x=np.zeros((500, 24), np.int32)), RuntimeError,
     "ERROR: input data expected to be a 3d-tensor (found (500, 24))."),
    (lambda p: write_training_set(p, descr=[["vector", 3]]), RuntimeError,
     "This implementation does not allow vector input."),
    (lambda p: write_training_set(p, train_x=np.full((20, 6, 2), 5, np.int32)), RuntimeError,
     "ERROR: interpreting input data segment 0 as discrete symbol seq.(range=[5,5] but vocab is [0,4])"),
])
def test_faulty_training_sets(trained, tmp_path, make, error, text):
    data = make(tmp_path / "bad.h5")
    with pytest.raises(error) as caught:
        trained[0].main(trainer_argv(data, tmp_path))
    assert text in str(caught.value)


def test_subsampling_and_the_unbuilt_attention_model(trained, tmp_path, capsys):
    module = trained[0]
    data = write_training_set(tmp_path / "set.h5", n_train=10, n_dev=8)
    with pytest.raises(NotImplementedError, match="Unknown seq2seq model requested attention_rnn"):
        module.main(trainer_argv(data, tmp_path, "-subsample_train", "0.25", "-subsample_dev", "1", "-att", "2"))
    out = capsys.readouterr().out
    assert "INFO Randomly subsampled DEV set from 8 to 8 samples (fraction 1.000)" in out
    assert "INFO Randomly subsampled TRAIN set from 10 to 2 samples (fraction 0.250)" in out
    assert 'INFO: Creating run dir: "%s"' % module.run_dir in out and "Starting training" not in out
    with h5py_open(data) as f:
        stored = f["train_x"][()]
    assert module.X_train.shape == (2, 6, 2) and module.X_train_dims == (10, 6, 2)
    for row, target in zip(module.X_train, module.Y_train):
        assert any((row == s).all() for s in stored) and (row == target).all()
    assert sorted(map(tuple, module.X_dev.reshape(8, -1))) == sorted(map(tuple, module.Y_dev.reshape(8, -1)))
    with pytest.raises(NotImplementedError):
        module.main(trainer_argv(data, tmp_path, "-subsample_train", "0.25", "-subsample_dev", "1", "-att", "2"))
    assert 'INFO: Using existing dir "%s"\n' % module.run_dir in capsys.readouterr().out


def test_report_before_a_failing_encoding(trained, tmp_path, capsys):
    data = write_training_set(tmp_path / "bad.h5", train_x=np.full((20, 6, 2), 5, np.int32))
    with pytest.raises(RuntimeError, match="interpreting input data segment 0"):
        trained[0].main(trainer_argv(data, tmp_path, "-m", "", "-compress", "4,2,4", "-up_t", "1"))
    out = capsys.readouterr().out
    assert ("\n=================================\nINFO: Starting training. Parameters as follows:\nCellsize=8\n"
            "NumLayers=1\nBatchsize=50\nNum epochs=1\nLearning rate=0.001000\nStarting point=\n"
            "Compress network active (sizes=Compr4_2_4)\n\n\n") in out
    assert "loading pre-existing" not in out and trained[0].train_mode == "predict"


@pytest.mark.parametrize("more, sizes, text", [
    (["-subsample_train", "0.01"], {}, "The TRAIN set holds no samples after subsampling to a fraction of 0.01."),
    (["-subsample_dev", "0.1"], {"n_dev": 8}, "The DEV set holds no samples after subsampling to a fraction of 0.1."),
    ([], {"n_dev": 0}, "The DEV set holds no samples."),
])
def test_a_set_without_samples_fails_before_the_run_folders_are_made(trained, tmp_path, capsys, more, sizes, text):
    """A set left without samples is the user's mistake: one line, status 1, and the location file
    this run wrote is taken back."""
    data = write_training_set(tmp_path / "set.h5", n_train=20, **sizes)
    capsys.readouterr()
    assert trained[0].main(trainer_argv(data, tmp_path, "-infofn_exploc", str(tmp_path / "where.txt"), *more)) == 1
    err = capsys.readouterr().err
    assert "Traceback" not in err and err.splitlines()[-1] == "recurrent_codec_console: error: " + text
    assert os.listdir(tmp_path) == ["set.h5"]


def h5py_open(path):
    import h5py
    return h5py.File(path, "r")


def test_continues_from_a_checkpoint(trained, checkpoint, tmp_path, capsys):
    module = trained[0]
    module.main(trainer_argv(trained[1] / "set1.h5", tmp_path, "-m", checkpoint, "-exp", "again_", "-maxcpt", "1"))
    out = capsys.readouterr().out
    assert out.index("INFO: loading pre-existing model from %s" % checkpoint) < out.index("Starting point=%s" % checkpoint)
    assert "Will only keep most recent 1 checkpoints (per option)" in out
    assert out.rstrip().endswith("Model dir = %s\nLog dir = %s/" % (module.run_dir, tmp_path / "logs"))
    # The step count goes on from the restored model.
    step = int(checkpoint.rsplit("-", 1)[1])
    assert glob.glob(module.run_dir + "-%d.index" % (2 * step))


def _console(*args, cwd):
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2")
    script = os.path.join(os.path.dirname(sys.executable), "recurrent_codec_console")
    return subprocess.run([script, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def test_console_script_trains_once(tmp_path):
    data = write_training_set(tmp_path / "set.h5", n_train=40, n_dev=10)
    # An L2 weight of 0 adds no term, as a run without -l2.
    run = _console(*trainer_argv(data, tmp_path, "-l2", "0"), cwd=tmp_path)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.count("INFO: Training completed.") == 1
    assert run.stdout.count("INFO: Starting training.") == 1


def test_importing_without_a_trainer_command_line_exits_2(tmp_path):
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2", PYTHONPATH=PIPELINE_DIR)
    run = subprocess.run([sys.executable, "-c", "import recurrent_codec_console"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 2 and "the following arguments are required" in run.stderr
    assert os.listdir(tmp_path) == []


# An earlier run's location file, at the path a failed run writes its own.
EARLIER_LOCATION = "Rundir=runs/exp_earlier/checkpoints\nLogdir=logs/exp_earlier\n"
MISSING_CHECKPOINT = "cannot read the checkpoint 'nope' (-m): No such checkpoint ('nope.index' not found)"
NO_CHECKPOINT = "the training run left no checkpoint (runs/exp_lr0.0010_LS8x1noL2B50/checkpoints-<step>.index, .meta " \
                "and .data); "
SAME_AS_TRAINING_SET = "the location file '%s' is the training set; writing the location file would replace it. " \
                       "Choose another -infofn_exploc."
# -go nan feeds NaN to the decoder: the loss and every update are NaN from the first step on, which
# leaves all weights and their optimizer slots NaN (Adam's powers stay finite; tflearn's bookkeeping
# is not counted).
DIVERGED = "the training diverged: 18 of 20 variables of the checkpoint 'runs/exp_lr0.0010_LS8x1noL2B50/" \
           "checkpoints-1' are not finite (NaN or infinite); its files are kept for inspection; "
FRACTION = "the subsampling fraction must be above 0 and at most 1"

# Failed console runs: (options after a good command line, training set named, exit status, message,
# the location file found before the run or None).
CONSOLE_FAILURES = {
    "no epoch": (["-e", "0"], "set.h5", 2,
                 "argument -e/--numEpochs: the number of training epochs must be at least 1 (got 0)", None),
    "negative epochs": (["-e", "-3"], "set.h5", 2,
                        "argument -e/--numEpochs: the number of training epochs must be at least 1 (got -3)", None),
    "epochs not a number": (["-e", "one"], "set.h5", 2, "argument -e/--numEpochs: invalid int value: 'one'", None),
    "missing training set": ([], "none.h5", 1,
                             "cannot read the training set 'none.h5' (-i): No such file or directory", None),
    "missing training set, earlier location file": (
        [], "none.h5", 1, "cannot read the training set 'none.h5' (-i): No such file or directory", EARLIER_LOCATION),
    # A negative checkpoint limit removes every checkpoint the run writes.
    "no checkpoint left": (["-maxcpt", "-1"], "set.h5", 1, NO_CHECKPOINT + "the location file 'where.txt' was removed",
                           None),
    "no checkpoint left, earlier location file": (
        ["-maxcpt", "-1"], "set.h5", 1,
        NO_CHECKPOINT + "the location file 'where.txt' was restored to its earlier content", EARLIER_LOCATION),
    "missing checkpoint to continue from": (["-m", "nope"], "set.h5", 1, MISSING_CHECKPOINT, None),
    "missing checkpoint to continue from, earlier location file": (
        ["-m", "nope"], "set.h5", 1, MISSING_CHECKPOINT, EARLIER_LOCATION),
    # A later -infofn_exploc takes the place of where.txt.
    "location file is a folder": (["-infofn_exploc", "adir"], "set.h5", 1,
                                  "cannot write the location file 'adir' (-infofn_exploc): Is a directory", None),
    "location file in a missing folder": (
        ["-infofn_exploc", "nowhere/where.txt"], "set.h5", 1,
        "cannot write the location file 'nowhere/where.txt' (-infofn_exploc): No such file or directory", None),
    "location file is the training set": (["-infofn_exploc", "set.h5"], "set.h5", 2, SAME_AS_TRAINING_SET % "set.h5",
                                          None),
    "location file is the training set by another name": (
        ["-infofn_exploc", "./set.h5"], "set.h5", 2, SAME_AS_TRAINING_SET % "./set.h5", None),
    # A later -rd or -ld takes the place of the good one.
    "run folder under a file": (["-rd", "afile"], "set.h5", 1,
                                "cannot write the run folder 'afile' (-rd): Not a directory", None),
    "run folder under a file, earlier location file": (
        ["-rd", "afile/runs"], "set.h5", 1, "cannot write the run folder 'afile' (-rd): Not a directory",
        EARLIER_LOCATION),
    "run folder under a link to nothing": (["-rd", "alink"], "set.h5", 1,
                                           "cannot write the run folder 'alink' (-rd): File exists", None),
    "log folder under a file": (["-ld", "afile"], "set.h5", 1,
                                "cannot write the log folder 'afile' (-ld): Not a directory", None),
    # The experiment's name holds the learning rate in full: 1e300 writes hundreds of digits, more
    # than a folder name may have.
    "experiment name too long": (["-lr", "1e300"], "set.h5", 1, "cannot write the run folder 'runs/exp_lr%.4f_LS8x1"
                                 "noL2B50' (-rd): File name too long" % 1e300, EARLIER_LOCATION),
    # Option values no run can take, refused before an earlier location file is replaced or a run or
    # log folder made.
    "learning rate NaN": (["-lr", "nan"], "set.h5", 2, "argument -lr/--learningRate: the learning rate must be a "
                          "positive finite number (got nan)", EARLIER_LOCATION),
    "learning rate infinite": (["-lr", "inf"], "set.h5", 2, "argument -lr/--learningRate: the learning rate must be "
                               "a positive finite number (got inf)", EARLIER_LOCATION),
    "learning rate 0": (["-lr", "0"], "set.h5", 2, "argument -lr/--learningRate: the learning rate must be a "
                        "positive finite number (got 0)", EARLIER_LOCATION),
    "learning rate negative": (["-lr", "-1"], "set.h5", 2, "argument -lr/--learningRate: the learning rate must be "
                               "a positive finite number (got -1)", EARLIER_LOCATION),
    "L2 weight NaN": (["-l2", "nan"], "set.h5", 2, "argument -l2/--l2RegularizerWeight: the L2 weight must be a "
                      "finite number of at least 0 (got nan)", EARLIER_LOCATION),
    "L2 weight negative": (["-l2", "-0.1"], "set.h5", 2, "argument -l2/--l2RegularizerWeight: the L2 weight must be "
                           "a finite number of at least 0 (got -0.1)", EARLIER_LOCATION),
    "no layers": (["-nl", "0"], "set.h5", 2, "argument -nl/--numLayers: the number of layers must be a positive "
                  "integer (got 0)", EARLIER_LOCATION),
    "compress sizes 0": (["-compress", "0,0"], "set.h5", 2, "argument -compress/--compress: each compress layer size "
                         "must be a positive integer (got 0)", EARLIER_LOCATION),
    "compress size negative": (["-compress", "-2"], "set.h5", 2, "argument -compress/--compress: each compress "
                               "layer size must be a positive integer (got -2)", EARLIER_LOCATION),
    "subsample to 0": (["-subsample_train", "0"], "set.h5", 2,
                       "argument -subsample_train/--subsample_train: %s (got 0)" % FRACTION, EARLIER_LOCATION),
    # A run whose newest checkpoint holds values that are not finite is no success.
    "training diverged": (["-go", "nan"], "set.h5", 1, DIVERGED + "the location file 'where.txt' was removed", None),
    "training diverged, earlier location file": (
        ["-go", "nan"], "set.h5", 1, DIVERGED + "the location file 'where.txt' was restored to its earlier content",
        EARLIER_LOCATION),
}
# Runs that diverged, whose checkpoint stays.
DIVERGED_RUNS = {"training diverged", "training diverged, earlier location file"}
# Runs refused before anything is written or made, and what is made beside the training set first.
REFUSED_UNTOUCHED = {"missing checkpoint to continue from": [],
                     "missing checkpoint to continue from, earlier location file": [],
                     "location file is a folder": ["adir"], "location file in a missing folder": [],
                     "run folder under a file": ["afile"], "run folder under a file, earlier location file": ["afile"],
                     "run folder under a link to nothing": ["alink"], "log folder under a file": ["afile"],
                     "experiment name too long": []}
AFILE = "not a folder\n"
MAKE_BESIDE = {"adir": pathlib.Path.mkdir, "afile": lambda path: path.write_text(AFILE),
               "alink": lambda path: path.symlink_to("nowhere")}


@pytest.fixture(scope="module")
def console_failures(tmp_path_factory):
    runs, training_sets = {}, {}
    for name, (more, data, _, _, earlier) in CONSOLE_FAILURES.items():
        folder = tmp_path_factory.mktemp("console")
        write_training_set(folder / "set.h5", n_train=40, n_dev=10)
        training_sets[name] = (folder / "set.h5").read_bytes()
        if earlier is not None:
            (folder / "where.txt").write_text(earlier)
        for made in REFUSED_UNTOUCHED.get(name, []):
            MAKE_BESIDE[made](folder / made)
        argv = trainer_argv(data, pathlib.Path("."), "-infofn_exploc", "where.txt", *more)
        runs[name] = ("recurrent_codec_console", argv, folder)
    return {name: (run, runs[name][2], training_sets[name]) for name, run in console_runs.run_all(runs).items()}


@pytest.mark.parametrize("name", sorted(CONSOLE_FAILURES))
def test_console_script_failures_tell_their_error_in_one_line(console_failures, name):
    run, folder, training_set = console_failures[name]
    _, _, status, message, earlier = CONSOLE_FAILURES[name]
    assert run.returncode == status
    assert console_runs.error_line(run, "recurrent_codec_console") == message
    assert "INFO: Training completed." not in run.stdout
    # No location file points at checkpoints that do not exist: this run's is removed, an earlier one
    # keeps its content, and the run says which (in its error line or an INFO line).
    files = ["set.h5", *REFUSED_UNTOUCHED.get(name, [])]
    if earlier is None:
        assert not (folder / "where.txt").exists()
    else:
        assert (folder / "where.txt").read_bytes() == earlier.encode()
        files.append("where.txt")
    if status == 1 and name not in REFUSED_UNTOUCHED:
        told = "the location file 'where.txt' was " + ("removed" if earlier is None else
                                                        "restored to its earlier content")
        assert told in message or "INFO: The run left no checkpoint: %s.\n" % told in run.stdout
    if status == 2 or name.startswith("missing training set") or name in REFUSED_UNTOUCHED:
        assert sorted(os.listdir(folder)) == sorted(files)
        assert not (folder / "adir").exists() or os.listdir(folder / "adir") == []
        assert not (folder / "afile").exists() or (folder / "afile").read_text() == AFILE
    elif name in DIVERGED_RUNS:
        checkpoint = folder / "runs" / "exp_lr0.0010_LS8x1noL2B50" / "checkpoints-1"
        assert all(glob.glob(str(checkpoint) + ext) for ext in (".index", ".meta", ".data-*"))
    else:
        assert not glob.glob(str(folder / "runs" / "*" / "checkpoints-*.index"))
    # The training set is only read, whatever other option names it.
    assert (folder / "set.h5").read_bytes() == training_set
