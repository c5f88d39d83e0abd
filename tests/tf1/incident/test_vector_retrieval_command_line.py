"""The cache generator's console script (`vector_retrieval`) failing as a user meets it: one
line on standard error, its exit status, and the earlier cache left as it was."""
import json
import os
import shutil

import pytest

import console_runs
import embedder_kit

EARLIER = b"earlier cache"

NOT_FINITE = ("the embeddings are not finite for 394 of 394 vectors of partition 'datacenter:dal10' (does the "
              "embedder's checkpoint hold values that are not finite?); no cache was written")

# Failed runs: (options replacing those of a good command line, exit status, message). A run whose
# -o is replaced must leave the earlier cache at the good command line's -o as it was too.
FAILURES = {
    "filtered out": (["-filters", "datacenter:zzz99"], 1,
                     "no partition was built, so no cache was written: datacenter:zzz99 matches no alert (filtered out)"),
    "missing alerts file": (["-i", "nope.json"], 1,
                            "cannot read the alerts file 'nope.json' (-i): No such file or directory"),
    "infinite alpha": (["-mmd_alphas", "0.1,inf"], 2, "argument -mmd_alphas/--mmd_alphas: not a finite number: 'inf'"),
    "alpha not a number": (["-mmd_alphas", "0.1;0.5"], 2, "argument -mmd_alphas/--mmd_alphas: invalid float value: "
                                                          "'0.1;0.5'"),
    "missing checkpoint": (["-config", "emb9/config.json"], 1,
                           "cannot read the checkpoint './emb9/checkpoints-9' named by the config file "
                           "'emb9/config.json' (-config): No such checkpoint ('./emb9/checkpoints-9.index' not found)"),
    "pca_dim zero": (["-pca_dim", "0"], 2, "argument -pca_dim/--pca_dim: the PCA dimension must be a positive integer "
                                           "(got 0)"),
    # The package's embeddings are 8 wide (its cell size).
    "pca_dim not below the width": (["-pca_dim", "8"], 1,
                                    "pca_dim must lie between 1 and 7, below the embedding width 8; got 8"),
    "time field not in the alerts": (["-tfield", "nope"], 1, "the first alert record of the alerts file has no time "
                                                             "field 'nope' holding an \"epoch_time\""),
    "cache folder missing": (["-o", "nodir/db.cache"], 1,
                             "the folder 'nodir' of the cache file 'nodir/db.cache' (-o) does not exist."),
    # A package whose checkpoint holds NaN (a training that diverged): every embedding is NaN. With
    # -pca_dim the projection refuses them first, told the same way.
    "checkpoint not finite": (["-config", "embnan/config.json"], 1, NOT_FINITE),
    "checkpoint not finite, pca_dim": (["-config", "embnan/config.json", "-pca_dim", "4"], 1, NOT_FINITE),
}


@pytest.fixture(scope="module")
def failures(package, alerts_path, tmp_path_factory):
    parent, _ = package
    # A package whose config names a checkpoint that is not there (its dictionaries are).
    config = json.loads((parent / "emb1" / "config.json").read_text())
    (parent / "emb9").mkdir(exist_ok=True)
    (parent / "emb9" / "config.json").write_text(json.dumps(dict(config, modelfn="./emb9/checkpoints-9")))
    # A copy of the package whose checkpoint holds NaN, under the file names its config.json gives.
    if not (parent / "embnan").exists():
        shutil.copytree(parent / "emb1", parent / "embnan")
        moved = {k: v.replace("./emb1/", "./embnan/") for k, v in config.items() if k in ("modelfn", "dicts_fn")}
        (parent / "embnan" / "config.json").write_text(json.dumps(dict(config, **moved)))
        embedder_kit.write_non_finite_checkpoint(str(parent / config["modelfn"]), str(parent / moved["modelfn"]))
    runs, caches = {}, {}
    for name, (more, _, _) in FAILURES.items():
        cache = tmp_path_factory.mktemp("cache") / "db.cache"
        cache.write_bytes(EARLIER)
        caches[name] = cache
        runs[name] = ("vector_retrieval", ["-i", os.path.basename(alerts_path), "-o", str(cache), "-config",
                                           "emb1/config.json", "-filters", "datacenter:dal10", *more], parent)
    return {name: (run, caches[name]) for name, run in console_runs.run_all(runs).items()}


@pytest.mark.parametrize("name", sorted(FAILURES))
def test_a_failed_run_tells_its_error_in_one_line_and_keeps_the_earlier_cache(failures, name):
    run, cache = failures[name]
    _, status, message = FAILURES[name]
    assert run.returncode == status
    assert console_runs.error_line(run, "vector_retrieval") == message
    assert "INFO: Completed." not in run.stdout
    assert cache.read_bytes() == EARLIER and os.listdir(cache.parent) == ["db.cache"]
