"""The parsers of the command lines, held to their recorded behaviour: their settings and
options, help texts, defaults, parsed values and usage errors, byte for byte
(tests/core/cli_parsers.json)."""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD = os.path.join(HERE, "cli_parsers.json")

PIPELINE = "velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline."
SWEEP = "velmar_ts_libs.deps.zorvik.time_series.outlier_sweep"

CASES = {
    "outlier_sweep structure": (SWEEP, [], "structure"),
    "outlier_sweep help": (SWEEP, ["--help"]),
    "outlier_sweep defaults": (SWEEP, []),
    "outlier_sweep all options": (SWEEP, [
        "-df", "d.csv", "-output_df", "o.json", "-em", "STREAM", "-sp", "12", "-fc", "a", "b", "-tc", "b",
        "-tmc", "T", "-tf", "%Y", "-al", "WINDOWAD", "-n", "3", "-dt", "STATS", "-te", "60",
        "-et", "single_node_random_search", "-lb", "5", "-ob", "7", "-sc", "IID", "-st", "2.5",
        "-pt", "BATCH", "-ae", "MIN_COV_DET"]),
    "outlier_sweep long options": (SWEEP, [
        "--dataName=x.json", "--train_test_split_ratio", "0.25", "--lookback_win", "auto",
        "--scoring_method", "CONTEXTUAL_ANOMALY", "--prediction_type", "SLIDING"]),
    "outlier_sweep bad choice": (SWEEP, ["-em", "NEVER"]),
    "outlier_sweep bad split ratio": (SWEEP, ["-sp", "half"]),
    "outlier_sweep bad integer": (SWEEP, ["-n", "four"]),
    "outlier_sweep bad execution type": (SWEEP, ["-et", "cluster"]),
    "outlier_sweep unknown option": (SWEEP, ["--n_jobs", "2"]),
    "bundle_vectorizer structure": (PIPELINE + "bundle_vectorizer", [], "structure"),
    "bundle_vectorizer help": (PIPELINE + "bundle_vectorizer", ["--help"]),
    "bundle_vectorizer missing": (PIPELINE + "bundle_vectorizer", []),
    "bundle_vectorizer all options": (PIPELINE + "bundle_vectorizer", [
        "-packdir", "p", "--feafn", "f.h5", "-modelfn", "m/c-3", "-num_layers", "2", "-cell_size", "8",
        "-l2_weight", "0.5", "-encoder_version", "v3", "-time_resolution", "60", "-dicts_fn", "d.json",
        "-timefield", "updateTime", "-f"]),
    "bundle_vectorizer without force": (PIPELINE + "bundle_vectorizer", [
        "-packdir", "p", "-feafn", "f.h5", "-modelfn", "m", "-num_layers", "x", "-cell_size", "8",
        "-l2_weight", "0.5", "-encoder_version", "v3", "-time_resolution", "60", "-dicts_fn", "d.json",
        "-timefield", "t"]),
    "alarm_console structure": (PIPELINE + "alarm_console", [], "structure"),
    "alarm_console help": (PIPELINE + "alarm_console", ["--help"]),
    "alarm_console missing": (PIPELINE + "alarm_console", ["-taskfn", "t"]),
    "alarm_console required only": (PIPELINE + "alarm_console", [
        "-taskfn", "t.txt", "-outdir", "out", "-incfn", "i.xlsx", "-alertfn", "a.json", "-cachefn", "c.pkl",
        "-packdir", "pk", "-alert_winlen", "2"]),
    "alarm_console all options": (PIPELINE + "alarm_console", [
        "-taskfn", "t.txt", "-outdir", "out", "-incfn", "i.xlsx", "-alertfn", "a.json", "-cachefn", "c.pkl",
        "-packdir", "pk", "--alert-winlen", "2", "-gt_file", "g.pkl", "--incident-hr-before", "3",
        "-subsample_search", "4", "-pca_dim", "5", "-incident_hr_after", "6", "-profile", "p.prof",
        "-mmdlibv", "v1", "-experimental_baseline_mode", "2", "-experimental_static_emb_config", "s.json",
        "-mmd_alphas", "0.2"]),
    "recurrent_codec_console structure": (PIPELINE + "recurrent_codec_console", [], "structure"),
    "recurrent_codec_console help": (PIPELINE + "recurrent_codec_console", ["--help"]),
    "recurrent_codec_console missing": (PIPELINE + "recurrent_codec_console", ["-i", "x.h5"]),
    "recurrent_codec_console required only": (PIPELINE + "recurrent_codec_console", [
        "-i", "x.h5", "-rd", "runs", "-ld", "logs", "-e", "3", "-nl", "2", "-H", "16"]),
    "recurrent_codec_console all options": (PIPELINE + "recurrent_codec_console", [
        "-i", "x.h5", "-rd", "runs", "-ld", "logs", "-lr", "0.01", "-m", "model", "-e", "3", "-exp", "e_",
        "-compress", "4,2,4", "-nl", "2", "-H", "16", "-use_dev_partition", "-train_dev_suffixes", "_a,_b",
        "-B", "5", "-maxcpt", "2", "-tv", "1", "-l2", "0.1", "-go", "0.5", "-att", "2", "-up", "-up_t", "1",
        "-AL", "-dropout", "1,1,1", "-dropout_encdec", "-infofn_exploc", "i.txt", "-subsample_train", "0.5",
        "-subsample_dev", "0.5", "-v"]),
    "vector_retrieval structure": (PIPELINE + "vector_retrieval", [], "structure"),
    "vector_retrieval help": (PIPELINE + "vector_retrieval", ["--help"]),
    "vector_retrieval missing": (PIPELINE + "vector_retrieval", ["-i", "a.json"]),
    "vector_retrieval required only": (PIPELINE + "vector_retrieval", [
        "-i", "a.json", "-o", "c.pkl", "-config", "config.json", "-filters", "datacenter:dc01"]),
    "vector_retrieval all options": (PIPELINE + "vector_retrieval", [
        "--inFile", "a.json", "--outFile=c.pkl", "--config", "config.json", "--filters",
        "datacenter:dc01,datacenter:dc02", "-tfield", "createTime", "--mmd_alphas", "0.2,0.7", "-pca_dim", "5",
        "--silent"]),
    "vector_retrieval unknown option": (PIPELINE + "vector_retrieval", [
        "-i", "a.json", "-o", "c.pkl", "-config", "config.json", "-filters", "", "--topk", "3"]),
}


def probe(module, argv, *mode):
    env = dict(os.environ, COLUMNS="100", LINES="50", TF_CPP_MIN_LOG_LEVEL="3", PYTHONWARNINGS="ignore")
    run = subprocess.run([sys.executable, os.path.join(HERE, "cli_probe.py"), module, json.dumps(argv), *mode],
                         env=env, capture_output=True, text=True, timeout=600)
    # Only the lines argparse writes to stderr (usage and error) are compared there.
    err = [line for line in run.stderr.splitlines() if line.startswith(("usage:", "prog:", " "))]
    return {"status": run.returncode, "stdout": run.stdout, "stderr": "\n".join(err)}


@pytest.fixture(scope="module")
def record():
    with open(RECORD) as f:
        return json.load(f)


@pytest.mark.parametrize("case", sorted(CASES))
def test_parser_behaves_as_recorded(case, record):
    assert probe(*CASES[case]) == record[case]


if __name__ == "__main__":
    # Records the parsers' behaviour of the current build.
    with open(RECORD, "w") as f:
        json.dump({case: probe(*CASES[case]) for case in sorted(CASES)}, f, indent=1, sort_keys=True)
        f.write("\n")
