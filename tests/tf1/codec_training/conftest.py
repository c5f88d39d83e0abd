"""One real training run of the trainer, shared by the trainer and packager tests."""
import os
import sys
import types

import pytest

from codec_training_sets import trainer_argv, write_training_set


@pytest.fixture(scope="session")
def trained(tmp_path_factory):
    """The trainer module, imported once with the command line of a tiny training run (one
    epoch over 200 windows), that run's folder, and the run settings as the import left them
    (later main(argv) calls rebind the module's)."""
    base = tmp_path_factory.mktemp("trained")
    data = write_training_set(base / "set1.h5")
    (base / "set1.h5.dicts.json").write_text("{}")
    saved = sys.argv
    sys.argv = ["recurrent_codec_console",
                *trainer_argv(data, base, "-infofn_exploc", str(base / "where.txt"), "-maxcpt", "3")]
    try:
        import recurrent_codec_console
    finally:
        sys.argv = saved
    return recurrent_codec_console, base, types.SimpleNamespace(**vars(recurrent_codec_console))


@pytest.fixture
def checkpoint(trained):
    """The checkpoint base name the training run left (run dir + "-" + last step)."""
    run_dir = trained[2].run_dir
    steps = sorted(int(f.split("-")[-1].split(".")[0]) for f in os.listdir(os.path.dirname(run_dir))
                   if f.startswith("checkpoints-") and f.endswith(".index"))
    return "%s-%d" % (run_dir, steps[-1])
