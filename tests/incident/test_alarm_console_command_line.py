"""The command line of the incident runner, run in-process with a scripted
search object in place of the alert embedding search."""
import json
import os
import pickle
import pstats
import time

import numpy as np
import pandas as pd
import pytest

pytestmark = pytest.mark.filterwarnings("ignore")

COLUMNS = ["Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe", "Incident Status",
           "Incident Short Description", "Incident Number"]


@pytest.fixture
def utc():
    saved = os.environ.get("TZ")
    os.environ["TZ"] = "UTC"
    time.tzset()
    yield
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


def ts(text):
    return pd.Timestamp(text)


def incident_rows():
    return [
        # number, opened, outage start, description
        ("INC1", ts("2021-03-01 10:00"), ts("2021-03-01 12:00"), "Disk full on web01.qrs10 after upgrade."),
        ("INC2", ts("2021-03-02 10:00"), ts("2021-03-02 12:00"), "CPU high on db02.zzz99"),
        ("INC3", ts("2021-03-03 10:00"), ts("2021-03-03 12:00"), "Network down"),
        ("INC4", None, ts("2021-03-04 12:00"), "Never opened"),
        ("H1", ts("2021-01-01 10:00"), ts("2021-01-01 12:00"), "Disk full on web01.qrs10"),
        ("H2", ts("2021-01-02 10:00"), ts("2021-01-02 12:00"), "Disks filling  on app1.qrs10"),
        ("H3", ts("2021-01-03 10:00"), ts("2021-01-03 12:00"), "Memory leak"),
        ("INC1", ts("2021-03-05 10:00"), ts("2021-03-05 12:00"), "Second row of the same number"),
        ("H4", ts("2021-01-04 10:00"), ts("2021-01-04 12:00"), "x a.b.c.d y a..b 2.5  z"),
    ]


def write_workbook(path, rows):
    df = pd.DataFrame({
        "Extra": ["x"] * len(rows),
        "Incident Number": [r[0] for r in rows],
        "Opened Date": [r[1] for r in rows],
        "Outage Start": [r[2] for r in rows],
        "Incident Short Description": [r[3] for r in rows],
        "Incident Status": ["Closed"] * len(rows),
        "Incident Tribe": ["ops"] * len(rows),
        "Configuration Item (CI)": ["ci"] * len(rows),
    })
    df.to_excel(path, index=False, engine="openpyxl")


def window_start(outage):
    """A matched window whose start is the outage time as the runner counts it."""
    return time.mktime(outage.timetuple()) - 18000


def matches(*pairs):
    return [[d, "partition", t, t + 3600] for d, t in pairs]


class ScriptedSearch:
    """Stands in for VectorRetrieval: records its calls and answers each
    datacenter with the search info (or error) of `plan`."""

    plan = {}
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.constraints = []
        self.searches = []
        self.datacenter = None
        ScriptedSearch.made.append(self)

    def _setup_query_constraints(self, query_constraints):
        self.constraints.append(query_constraints)
        self.datacenter = query_constraints.split(":", 1)[1]
        if self.datacenter not in self.plan:
            raise ValueError("ERROR: no alerts left after filtering! Check constraints?")

    def search_drop_each(self, time_of_interest, window_len, subsample_search=1, adapt_window_len=True,
                         alert_hit_list=None):
        self.searches.append((time_of_interest, window_len, subsample_search, adapt_window_len, alert_hit_list))
        answer = self.plan[self.datacenter]
        if isinstance(answer, Exception):
            raise answer
        return answer


@pytest.fixture
def run(ac, tmp_path, monkeypatch, capsys, utc):
    """Runs the command line in tmp_path; returns (printed lines, workspace)."""
    ScriptedSearch.made = []
    ScriptedSearch.plan = {}
    monkeypatch.setattr(ac, "VectorRetrieval", ScriptedSearch)
    ws = tmp_path
    write_workbook(ws / "incidents.xlsx", incident_rows())
    (ws / "pack").mkdir()
    (ws / "pack" / "config.json").write_text(json.dumps({"modelfn": "pack/model", "seq_len": 5}))
    # The checkpoint the config names, relative to the working directory.
    (ws / "pack" / "model.index").write_bytes(b"")
    monkeypatch.chdir(ws)
    (ws / "tasks.txt").write_text("INC1 qrs10\n")

    def go(*extra, tasks=None, required=True):
        if tasks is not None:
            (ws / "tasks.txt").write_text(tasks)
        argv = []
        if required:
            argv = ["-taskfn", str(ws / "tasks.txt"), "-outdir", str(ws / "out"), "-incfn", str(ws / "incidents.xlsx"),
                    "-alertfn", "alerts.json", "-cachefn", "db.cache", "-packdir", str(ws / "pack"),
                    "-alert_winlen", "2"]
        go.argv = argv + list(extra)
        capsys.readouterr()
        go.status = None
        try:
            go.status = ac.main(go.argv)
        finally:
            captured = capsys.readouterr()
            go.out, go.err = captured.out, captured.err
        return go.out.splitlines()

    go.ws = ws
    return go


def full_plan(inc1_outage, history):
    """Search info for datacenter qrs10: four window alerts (ids 101, 102, 103,
    101), the first drop with 12 matches, the second with 3, the third with
    none, the fourth (101 again) with one."""
    h1, h2, h3 = (window_start(t) for t in history)
    many = matches(*[(0.05 * k, [h1, h2, h3][k % 3]) for k in range(12)])
    return {
        "all_window_alerts": [101, 102, 103, 101],
        "dropped_alert_0": {"id": 101, "scores": many},
        "dropped_alert_1": {"id": 102, "scores": matches((0.1, h2), (0.4, h3), (0.2, h1))},
        "dropped_alert_2": {"id": 103, "scores": []},
        "dropped_alert_3": {"id": 101, "scores": matches((0.3, h1))},
    }


def test_a_run_scores_every_window_alert_and_writes_one_file_per_task(ac, run):
    history = [ts("2021-01-01 12:00"), ts("2021-01-02 12:00"), ts("2021-01-03 12:00")]
    ScriptedSearch.plan = {"qrs10": full_plan(ts("2021-03-01 12:00"), history), "emp01": {},
                           "bail01": {"all_window_alerts": [1, 2]}, "bad01": ValueError("ERROR: window trouble")}
    lines = run("-subsample_search", "3", tasks="INC1 qrs10\n\nINC2\tzzz99\n  INC3 emp01  \nINC3 bail01\nINC3 bad01\n")
    out = run.ws / "out"

    df = ac.df_select
    assert list(df.columns) == COLUMNS + ["Description w/o hostnames", "hostnames"]
    assert df["Incident Number"].tolist() == ["INC1", "INC2", "INC3", "H1", "H2", "H3", "INC1", "H4"]
    assert df["Description w/o hostnames"].tolist()[:2] == ["Disk full on after", "CPU high on"]
    assert df["hostnames"].tolist()[:2] == [["web01.qrs10", "upgrade."], ["db02.zzz99"]]
    assert df["Description w/o hostnames"].tolist()[4] == "Disks filling  on"
    assert df["Description w/o hostnames"].tolist()[7] == "x a.b.c.d y  z"
    assert df["hostnames"].tolist()[7] == ["a..b", "2.5"]

    plan = ScriptedSearch.plan["qrs10"]
    expected = {}
    for j in range(4):
        drop = plan["dropped_alert_%d" % j]
        expected[drop["id"]] = (1.0 if not drop["scores"] else
                                ac.compute_dropped_score(drop["scores"][:10], 0, 3600.0, 28800.0, df, verbose=False))
    assert list(expected) == [101, 102, 103]
    opened = ts("2021-03-01 10:00").timestamp()
    R = {"alert_scores": expected, "incident_id": "INC1", "alert_window_hours": 2.0, "inc_before_hours": 1.0,
         "inc_after_hours": 8.0, "time_of_incident": opened, "datacenter": "qrs10", "cachefile": "db.cache",
         "configfn": str(run.ws / "pack") + "/config.json", "alertfn": "alerts.json"}
    text = (out / "results_INC1_qrs10.json").read_text()
    assert text == json.dumps(R, indent=5)
    assert sorted(os.listdir(out)) == ["results_INC1_qrs10.json"]

    search = ScriptedSearch.made[0]
    assert search.constraints == ["datacenter:qrs10", "datacenter:zzz99", "datacenter:emp01", "datacenter:bail01",
                                  "datacenter:bad01"]
    assert search.searches[0] == (opened, 7200.0, 3, True, None)
    assert type(search.searches[0][2]) is int

    assert lines.count("INFO: ================================================") == 5
    assert [line for line in lines if line.startswith("INFO: Task number")] == [
        "INFO: Task number 0: INCID=INC1, DC=qrs10", "INFO: Task number 1: INCID=INC2, DC=zzz99",
        "INFO: Task number 2: INCID=INC3, DC=emp01", "INFO: Task number 3: INCID=INC3, DC=bail01",
        "INFO: Task number 4: INCID=INC3, DC=bad01"]
    first = lines.index("INFO: Task number 0: INCID=INC1, DC=qrs10")
    assert lines[first + 1] == "['web01.qrs10', 'upgrade.']"
    assert lines[first + 2].startswith("INFO: Incident INC1 time = time.struct_time(tm_year=2021, tm_mon=3")
    assert lines[first + 2].endswith(" (%.1fs)" % opened)
    assert lines[first + 3:first + 7] == ["Less than 10 entries", "WARN: ignoring alert drop (index 2)",
                                          "Less than 10 entries",
                                          "INFO: Saving results in " + str(out) + "/results_INC1_qrs10.json"]
    skipped = lines.index("INFO: Task number 1: INCID=INC2, DC=zzz99")
    assert lines[skipped + 2:skipped + 4] == [
        "Exception=ERROR: no alerts left after filtering! Check constraints?",
        "INFO: No alerts found for incident INC2 within a 2 hrs window. Skipping this task."]
    assert lines.count("INFO: Problem finding alerts. Skipping this task...") == 2
    assert "Exception=ERROR: window trouble" in lines


def test_start_up_with_the_required_options_only(ac, run):
    ScriptedSearch.plan = {}
    lines = run()
    assert lines[0] == "INFO: Using speedy version of mmd (cython)..."
    assert lines[1].startswith("INFO: Read 1 tasks from file ")
    assert lines[2:5] == ['INFO: Creating folder "%s"' % (run.ws / "out"),
                          'INFO: All results will be dumped in directory "%s"' % (run.ws / "out"),
                          "INFO: Using MMD alphas = [0.1, 0.5]"]
    assert lines[5] == "INFO: Reading incident file %s" % (run.ws / "incidents.xlsx")
    assert lines[6:8] == ["8", "8"]
    assert (ac.alert_winlen_hours, ac.incident_hours_before, ac.incident_hours_after) == (2.0, 1.0, 8.0)
    assert (ac.interval_before, ac.interval_after, ac.interval_before_alerts) == (3600.0, 28800.0, 7200.0)
    assert ac.subsample_search == 1 and ac.pca_dim is None and ac.experimental_baseline_mode is None
    assert ac.gt_dict is None and ac.profiler is None
    assert ac.packfn == str(run.ws / "pack") + "/config.json"
    kwargs = ScriptedSearch.made[0].kwargs
    assert list(kwargs) == ["embedding_mdl_config", "alertfn", "verbose", "mmd_alphas", "query_constraints",
                            "emb_database_input_cache_file", "pca_dim", "mmd_lib_version",
                            "experimental_operating_mode", "experimental_static_emb_config"]
    assert kwargs["embedding_mdl_config"] == {"modelfn": "pack/model", "seq_len": 5}
    assert (kwargs["alertfn"], kwargs["emb_database_input_cache_file"], kwargs["mmd_lib_version"]) == (
        "alerts.json", "db.cache", "v2")
    assert kwargs["verbose"] is True and kwargs["query_constraints"] is None
    assert kwargs["mmd_alphas"] == [0.1, 0.5]


EMPTY_WINDOW = ("give an empty neighbour window (it runs from the hours before to the hours after each matched "
                "time): their sum must be at least 0")


@pytest.mark.parametrize("extra, text", [
    (["-mmdlibv", "V2"], 'argument -mmdlibv/--mmdlibv: Unknown mmd version requested. Use "-v2" (MMD).'),
    (["-mmdlibv", "v1"], "argument -mmdlibv/--mmdlibv: torch-two-sample not supported in this version."),
    (["-alert_winlen", "abc"], "argument -alert_winlen/--alert-winlen: invalid float value: 'abc'"),
    (["-incident_hr_after", "late"], "argument -incident_hr_after/--incident-hr-after: invalid float value: 'late'"),
    (["-subsample_search", "2.5"], "argument -subsample_search/--subsample-search: invalid int value: '2.5'"),
    (["-pca_dim", "None"], "argument -pca_dim/--pca_dim: invalid int value: 'None'"),
    (["-experimental_baseline_mode", "two"],
     "argument -experimental_baseline_mode/--experimental_baseline_mode: invalid int value: 'two'"),
    (["-experimental_baseline_mode", "2"], "argument -experimental_baseline_mode/--experimental_baseline_mode: "
                                           "Static embedder config must be provided via option."),
    (["-mmd_alphas", "0.1,,0.5"], "argument -mmd_alphas/--mmd_alphas: invalid float value: ''"),
    (["-mmd_alphas", "0.1, nan"], "argument -mmd_alphas/--mmd_alphas: not a finite number: 'nan'"),
    (["-mmd_alphas", "inf"], "argument -mmd_alphas/--mmd_alphas: not a finite number: 'inf'"),
    (["-mmd_alphas", "0.5,-1e999"], "argument -mmd_alphas/--mmd_alphas: not a finite number: '-1e999'"),
    (["-subsample_search", "0"],
     "argument -subsample_search/--subsample-search: the subsampling step must be a positive integer (got 0)"),
    (["-subsample_search", "-2"],
     "argument -subsample_search/--subsample-search: the subsampling step must be a positive integer (got -2)"),
    (["-alert_winlen", "nan"],
     "argument -alert_winlen/--alert-winlen: the window length must be a positive number of hours (got nan)"),
    (["-alert_winlen", "0"],
     "argument -alert_winlen/--alert-winlen: the window length must be a positive number of hours (got 0)"),
    (["-alert_winlen", "-1.5"],
     "argument -alert_winlen/--alert-winlen: the window length must be a positive number of hours (got -1.5)"),
    # Finite in hours, infinite in seconds.
    (["-alert_winlen", "1e305"],
     "argument -alert_winlen/--alert-winlen: the window length must be a positive number of hours (got 1e305)"),
    (["-incident_hr_before", "nan"], "argument -incident_hr_before/--incident-hr-before: the hours before the "
                                     "incident must be a finite number (got nan)"),
    (["-incident_hr_after", "inf"], "argument -incident_hr_after/--incident-hr-after: the hours after the "
                                    "incident must be a finite number (got inf)"),
    # A window that ends before it starts (the hours after default to 8, before to 1).
    (["-incident_hr_before", "-10"], "-incident_hr_before -10 and -incident_hr_after 8.0 %s" % EMPTY_WINDOW),
    (["-incident_hr_after", "-1.5"], "-incident_hr_before 1.0 and -incident_hr_after -1.5 %s" % EMPTY_WINDOW),
    (["-incident_hr_after", "1e305"], "argument -incident_hr_after/--incident-hr-after: the hours after the "
                                      "incident are too many to count in seconds (got 1e305)"),
])
def test_an_option_value_the_run_cannot_take_is_a_usage_error(ac, run, capsys, extra, text):
    """Before anything is read or made: no task file read, no output folder, no search object."""
    with pytest.raises(SystemExit) as caught:
        run(*extra)
    assert caught.value.code == 2
    assert run.err.splitlines()[-1].endswith(": error: " + text)
    assert run.out == "" and not (run.ws / "out").exists()
    assert not ScriptedSearch.made


class ReadingSearch(ScriptedSearch):
    """A scripted search that opens the alerts file and the cache, as the alert embedding search does."""

    def __init__(self, **kwargs):
        for key in ("alertfn", "emb_database_input_cache_file"):
            open(kwargs[key], "rb").close()
        super().__init__(**kwargs)


@pytest.mark.parametrize("extra, setup, text", [
    (["-taskfn", "{ws}/nope.txt"], None, "cannot read the task file '{ws}/nope.txt' (-taskfn): No such file or directory"),
    (["-taskfn", "{ws}"], None, "cannot read the task file '{ws}' (-taskfn): Is a directory"),
    (["-gt_file", "{ws}/gt.pkl"], None,
     "cannot read the ground-truth file '{ws}/gt.pkl' (-gt_file): No such file or directory"),
    (["-incfn", "{ws}/none.xlsx"], None,
     "cannot read the incident workbook '{ws}/none.xlsx' (-incfn): No such file or directory"),
    (["-packdir", "{ws}/nopack"], None,
     "cannot read the embedder package config '{ws}/nopack/config.json' (-packdir): No such file or directory"),
    (["-packdir", "{ws}/pack"], lambda ws: (ws / "pack" / "config.json").write_text("{'modelfn': 1}"),
     "cannot read the embedder package config '{ws}/pack/config.json' (-packdir): not valid JSON: Expecting "
     "property name enclosed in double quotes: line 1 column 2 (char 1)"),
    (["-experimental_baseline_mode", "2", "-experimental_static_emb_config", "{ws}/static.json"], None,
     "cannot read the static embedder config '{ws}/static.json' (-experimental_static_emb_config): No such file or "
     "directory"),
    (["-alertfn", "{ws}/none.json"], "reading",
     "cannot read the alerts file '{ws}/none.json' (-alertfn): No such file or directory"),
    (["-alertfn", "{ws}/tasks.txt", "-cachefn", "{ws}/none.cache"], "reading",
     "cannot read the database cache '{ws}/none.cache' (-cachefn): No such file or directory"),
    # Files that open but are not what they must be.
    (["-taskfn", "{ws}/binary.dat"], lambda ws: (ws / "binary.dat").write_bytes(b"\x85INC1 qrs10\n"),
     "cannot read the task file '{ws}/binary.dat' (-taskfn): not a text file: 'utf-8' codec can't decode byte 0x85 "
     "in position 0: invalid start byte"),
    (["-incfn", "{ws}/tasks.txt"], None,
     "cannot read the incident workbook '{ws}/tasks.txt' (-incfn): not an .xlsx workbook: File is not a zip file"),
    (["-gt_file", "{ws}/incidents.xlsx"], None,
     "cannot read the ground-truth file '{ws}/incidents.xlsx' (-gt_file): not a pickle: A load persistent id "
     "instruction was encountered, but no persistent_load function was specified."),
    (["-gt_file", "{ws}/tasks.txt"], None,
     "cannot read the ground-truth file '{ws}/tasks.txt' (-gt_file): not a pickle: could not convert string to int"),
    (["-gt_file", "{ws}/gt.pkl"], lambda ws: (ws / "gt.pkl").write_bytes(b""),
     "cannot read the ground-truth file '{ws}/gt.pkl' (-gt_file): not a pickle: Ran out of input"),
    # A package whose config names a checkpoint that is not there.
    (["-packdir", "{ws}/pack"], lambda ws: (ws / "pack" / "model.index").unlink(),
     "cannot read the checkpoint 'pack/model' named by the embedder package config '{ws}/pack/config.json' "
     "(-packdir): No such checkpoint ('pack/model.index' not found)"),
])
def test_an_input_that_cannot_be_read_is_told_in_one_line(ac, run, capsys, monkeypatch, extra, setup, text):
    if setup == "reading":
        monkeypatch.setattr(ac, "VectorRetrieval", ReadingSearch)
    elif setup:
        setup(run.ws)
    ScriptedSearch.plan = {"qrs10": {}}
    run(*[a.format(ws=run.ws) for a in extra])
    assert run.status == 1
    assert run.err == "alarm_console: error: %s\n" % text.format(ws=run.ws)
    assert not os.path.exists(run.ws / "out") or os.listdir(run.ws / "out") == []


def test_a_missing_option_is_a_usage_error(ac, run, capsys):
    with pytest.raises(SystemExit) as caught:
        run("-taskfn", "t.txt", required=False)
    assert caught.value.code == 2


def test_help_lists_the_options(ac, capsys):
    with pytest.raises(SystemExit) as caught:
        ac.main(["--help"])
    assert caught.value.code == 0
    out = capsys.readouterr().out
    assert "Runner of Incident-Ticket Search'n'Rank (SPEEDY version)." in out
    for option in ["-taskfn", "--alert-winlen", "--incident-hr-before", "--subsample-search", "-gt_file",
                   "--experimental_static_emb_config", "-mmd_alphas"]:
        assert option in out


@pytest.mark.parametrize("extra, messages, pca_dim, mode", [
    (["-pca_dim", "16"], ["INFO: PCA dimension to project embeddings is 16"], 16, None),
    (["-pca_dim", "16", "-experimental_baseline_mode", "1"],
     ["INFO: Switching to experimental mode!", "INFO: --> Will use one-hot encodings."], None, 1),
    (["-experimental_baseline_mode", "3"], ["INFO: Switching to experimental mode!"], None, 3),
])
def test_projection_and_experimental_modes(ac, run, extra, messages, pca_dim, mode):
    lines = run(*extra)
    at = lines.index('INFO: All results will be dumped in directory "%s"' % (run.ws / "out"))
    assert lines[at + 1:at + 1 + len(messages)] == messages
    assert lines[at + 1 + len(messages)].startswith("INFO: Using MMD alphas")
    kwargs = ScriptedSearch.made[0].kwargs
    assert (kwargs["pca_dim"], kwargs["experimental_operating_mode"]) == (pca_dim, mode)


def test_static_embedder_mode_reads_its_config(ac, run):
    (run.ws / "static.json").write_text(json.dumps({"modelfn": "m", "layer_sizes": [4]}))
    lines = run("-experimental_baseline_mode", "2", "-experimental_static_emb_config", str(run.ws / "static.json"))
    assert "INFO: --> Will use static embeddings." in lines
    assert ScriptedSearch.made[0].kwargs["experimental_static_emb_config"] == {"modelfn": "m", "layer_sizes": [4]}


def test_output_folder(ac, run, tmp_path):
    nested = tmp_path / "a" / "b" / "c"
    lines = run("-outdir", str(nested))
    assert nested.is_dir() and 'INFO: Creating folder "%s"' % nested in lines
    lines = run("-outdir", str(nested))
    assert not any(line.startswith("INFO: Creating folder") for line in lines)


def test_results_file_names_stay_in_the_output_folder(ac, run):
    rows = incident_rows()
    rows[0] = ("../../escape%", *rows[0][1:])
    write_workbook(run.ws / "incidents.xlsx", rows)
    history = [ts("2021-01-01 12:00"), ts("2021-01-02 12:00"), ts("2021-01-03 12:00")]
    ScriptedSearch.plan = {"q/rs10": full_plan(rows[0][2], history)}
    run(tasks="../../escape% q/rs10\n")
    assert os.listdir(run.ws / "out") == ["results_..%2F..%2Fescape%25_q%2Frs10.json"]
    saved = json.loads((run.ws / "out" / "results_..%2F..%2Fescape%25_q%2Frs10.json").read_text())
    assert (saved["incident_id"], saved["datacenter"]) == ("../../escape%", "q/rs10")


def test_an_unknown_incident_ends_the_run_and_keeps_earlier_results(ac, run):
    history = [ts("2021-01-01 12:00"), ts("2021-01-02 12:00"), ts("2021-01-03 12:00")]
    ScriptedSearch.plan = {"qrs10": full_plan(None, history)}
    with pytest.raises(RuntimeError) as caught:
        run(tasks="INC1 qrs10\nINC9 qrs10\nINC1 qrs10\n")
    assert str(caught.value) == "ERROR: Incident id  INC9 not found in %s." % (run.ws / "incidents.xlsx")
    assert os.listdir(run.ws / "out") == ["results_INC1_qrs10.json"]
    assert len(ScriptedSearch.made[0].searches) == 1


def test_ground_truth_gives_each_incident_its_hits(ac, run):
    records = [("INC1", "x", "a1"), ("INC1", "y", "a2"), ("INC2", "z", "a1"), ("INC1", "w", "a1")]
    with open(run.ws / "gt.pkl", "wb") as f:
        pickle.dump(records, f)
    ScriptedSearch.plan = {"qrs10": {}, "zzz99": {}}
    lines = run("-gt_file", str(run.ws / "gt.pkl"), tasks="INC1 qrs10\nINC3 zzz99\n")
    assert "INFO: Loaded 4 entries from ground-truth file %s" % (run.ws / "gt.pkl") in lines
    assert "INFO: Early-stopping due to no hits ACTIVE!" in lines
    assert ac.gt_dict == {"INC1": ["a1", "a2", "a1"], "INC2": ["a1"]}
    assert [s[4] for s in ScriptedSearch.made[0].searches] == [["a1", "a2", "a1"], None]


def test_profiling(ac, run):
    stats = run.ws / "stats.prof"
    history = [ts("2021-01-01 12:00"), ts("2021-01-02 12:00"), ts("2021-01-03 12:00")]
    ScriptedSearch.plan = {"qrs10": full_plan(None, history)}
    lines = run("-profile", str(stats))
    assert lines[0] == "INFO: Profiling ACTIVE. Will dump stats in %s" % stats
    assert lines[-1] == "INFO: Profile stats dumped in %s" % stats
    assert pstats.Stats(str(stats)).total_calls > 0
    # A run that measured nothing still leaves a statistics file.
    stats.unlink()
    lines = run("-profile", str(stats), tasks="")
    assert lines[-1] == "INFO: Profile stats dumped in %s" % stats
    assert stats.exists()


def test_opened_time_is_read_as_utc_and_a_blank_outage_start_is_no_neighbour(ac, run):
    rows = incident_rows()
    rows[0] = ("INC1", ts("1970-01-01 01:00:00.5"), None, "Disk full on web01.qrs10")
    write_workbook(run.ws / "incidents.xlsx", rows)
    history = [ts("2021-01-01 12:00"), ts("2021-01-02 12:00"), ts("2021-01-03 12:00")]
    ScriptedSearch.plan = {"qrs10": full_plan(None, history)}
    os.environ["TZ"] = "EST5EDT"  # set back by the utc fixture
    time.tzset()
    lines = run()
    assert ScriptedSearch.made[0].searches[0][0] == 3600.5
    assert any(line.endswith("(3600.5s)") for line in lines)
    saved = json.loads((run.ws / "out" / "results_INC1_qrs10.json").read_text())
    assert saved["time_of_incident"] == 3600.5 and len(saved["alert_scores"]) == 3


def test_mmd_alphas_option(ac, run):
    lines = run("-mmd_alphas", "0.2 , 1")
    assert "INFO: Using MMD alphas = [0.2, 1.0]" in lines
    assert ScriptedSearch.made[0].kwargs["mmd_alphas"] == [0.2, 1.0]
    # Zero and negative alphas stay accepted (only NaN and infinity are refused).
    run("-mmd_alphas", "0,-0.5")
    assert ScriptedSearch.made[-1].kwargs["mmd_alphas"] == [0.0, -0.5]


# ------------------------------------------------------------- exit status, skips and results files

class WindowedSearch(ScriptedSearch):
    """A scripted search that also carries the query alert times and the
    window-length tolerance, as the alert embedding search does."""

    win_len_tol = 0.3
    times = {}

    def _setup_query_constraints(self, query_constraints):
        super()._setup_query_constraints(query_constraints)
        import numpy as np
        self.sorted_query_alert_times = np.asarray(self.times.get(self.datacenter, []), dtype=float)


def test_a_run_where_every_task_is_skipped_fails_and_says_why(ac, run, monkeypatch, capsys):
    monkeypatch.setattr(ac, "VectorRetrieval", WindowedSearch)
    opened = ts("2021-03-01 10:00").timestamp()
    hour = 3600.0
    WindowedSearch.plan = {"wide": {}, "few": {}, "none": {}, "bail": {"all_window_alerts": [1, 2, 3, 4]}}
    WindowedSearch.times = {
        # The alerts nearest to the window's ends span 3.5 hours against the 2 asked for.
        "wide": [opened - 4 * hour, opened - 3.5 * hour, opened - 0.1 * hour, opened],
        "few": [opened - 2 * hour, opened - hour, opened],
        "none": [opened + hour, opened + 2 * hour],
    }
    tasks = "INC1 wide\nINC1 few\nINC1 none\nINC1 bail\nINC1 nodc\n"
    (run.ws / "tasks.txt").write_text(tasks)
    argv = ["-taskfn", str(run.ws / "tasks.txt"), "-outdir", str(run.ws / "out"), "-incfn",
            str(run.ws / "incidents.xlsx"), "-alertfn", "alerts.json", "-cachefn", "db.cache", "-packdir",
            str(run.ws / "pack"), "-alert_winlen", "2"]
    capsys.readouterr()
    assert ac.main(argv) == 1
    captured = capsys.readouterr()
    lines = captured.out.splitlines()
    skipped = [line for line in lines if " skipped: " in line]
    assert skipped == [
        "INFO: Task 0 (INC1, wide) skipped: the alerts nearest to the window's ends span 3.50 hours, outside the "
        "window-length tolerance of 30% around the requested 2 hours (1.40 to 2.60 hours accepted).",
        "INFO: Task 1 (INC1, few) skipped: the window holds 3 alerts; the search needs at least 4.",
        "INFO: Task 2 (INC1, none) skipped: no alert of the datacenter lies within the 2 hours before the opened "
        "time.",
        "INFO: Task 3 (INC1, bail) skipped: none of the 4 window alerts is a hit of the ground-truth file.",
        "INFO: Task 4 (INC1, nodc) skipped: the search refused it: ERROR: no alerts left after filtering! Check "
        "constraints?",
    ]
    assert "INFO: No alerts found for incident INC1 within a 2 hrs window. Skipping this task." in lines
    assert captured.err.splitlines() == ["ERROR: no task produced a results file (5 tasks, all skipped)"]
    assert os.listdir(run.ws / "out") == []


def test_a_run_with_one_results_file_succeeds(ac, run):
    history = [ts("2021-01-01 12:00"), ts("2021-01-02 12:00"), ts("2021-01-03 12:00")]
    ScriptedSearch.plan = {"qrs10": full_plan(None, history)}
    run(tasks="INC1 qrs10\nINC1 nodc\n")
    assert ac.main(run.argv) is None
    assert os.listdir(run.ws / "out") == ["results_INC1_qrs10.json"]
    # No hours before or after the incident are taken too.
    assert ac.main(run.argv + ["-incident_hr_before", "0", "-incident_hr_after", "0"]) is None
    saved = json.loads((run.ws / "out" / "results_INC1_qrs10.json").read_text())
    assert (saved["inc_before_hours"], saved["inc_after_hours"]) == (0.0, 0.0)
    # A negative side shifts the neighbour window (here from half an hour after to two hours after).
    assert ac.main(run.argv + ["-incident_hr_before", "-0.5", "-incident_hr_after", "2"]) is None
    saved = json.loads((run.ws / "out" / "results_INC1_qrs10.json").read_text())
    assert (saved["inc_before_hours"], saved["inc_after_hours"]) == (-0.5, 2.0)


class CachedSearch(ScriptedSearch):
    """A scripted search holding the embedding database it loaded from the cache."""

    emb_db = {}


def nan_rows(rows, bad, width=3):
    vectors = np.arange(rows * width, dtype=float).reshape(rows, width)
    for i, value in bad.items():
        vectors[i, i % width] = value
    return vectors


QRS10, ZZZ99 = "{'datacenter': 'qrs10'}", "{'datacenter': 'zzz99'}"


# Databases whose embeddings are not all finite, and the partitions told (None: all finite, the run ranks).
@pytest.mark.parametrize("emb_db, told", [
    ({QRS10: np.full((4, 3), np.nan), ZZZ99: nan_rows(5, {})}, "4 of 4 vectors of partition 'datacenter:qrs10'"),
    ({QRS10: nan_rows(3, {1: np.inf}), ZZZ99: nan_rows(5, {0: np.nan, 4: -np.inf}).astype(np.float32)},
     "1 of 3 vectors of partition 'datacenter:qrs10', 2 of 5 vectors of partition 'datacenter:zzz99'"),
    ({"by hand": [[0.0, float("nan")], [1.0, 2.0]]}, "1 of 2 vectors of partition 'by hand'"),
    # Finite floats, integers and what is no numeric array are left to the search.
    ({QRS10: nan_rows(3, {}), ZZZ99: np.ones((2, 3), dtype=int), "x": ["a", "b"], "y": np.empty((0, 3))}, None),
])
@pytest.mark.parametrize("outdir", ["new/out", "out"])
def test_a_cache_whose_embeddings_are_not_finite_is_refused_before_ranking(ac, run, monkeypatch, emb_db, told, outdir):
    """Nothing is ranked or written; an output folder the run made is removed again, an earlier one kept."""
    monkeypatch.setattr(ac, "VectorRetrieval", CachedSearch)
    monkeypatch.setattr(CachedSearch, "emb_db", emb_db)
    history = [ts("2021-01-01 12:00"), ts("2021-01-02 12:00"), ts("2021-01-03 12:00")]
    CachedSearch.plan = {"qrs10": full_plan(None, history)}
    out = run.ws / outdir
    if outdir == "out":
        out.mkdir()
        (out / "results_earlier.json").write_text("{}")
    lines = run("-outdir", str(out))
    if told is None:
        assert run.status is None and "results_INC1_qrs10.json" in os.listdir(out)
        return
    assert run.status == 1
    assert run.err == ("alarm_console: error: the database cache 'db.cache' (-cachefn) holds embeddings that are not "
                       "finite: %s; nothing was ranked\n" % told)
    assert not CachedSearch.made[0].constraints and not any(line.startswith("INFO: Task") for line in lines)
    if outdir == "out":
        assert os.listdir(out) == ["results_earlier.json"]
    else:
        assert not (run.ws / "new").exists()


def test_an_empty_task_file_fails(ac, run, capsys):
    run(tasks="")
    assert ac.main(run.argv) == 1
    assert "ERROR: the task file holds no task; no results file was written" in capsys.readouterr().err


def test_a_results_file_that_cannot_be_written_whole_leaves_the_earlier_one(ac, run):
    history = [ts("2021-01-01 12:00"), ts("2021-01-02 12:00"), ts("2021-01-03 12:00")]
    ScriptedSearch.plan = {"qrs10": full_plan(None, history)}
    run()
    out = run.ws / "out"
    earlier = (out / "results_INC1_qrs10.json").read_text()
    # An alert id that JSON cannot hold as a member name fails the write half way.
    plan = full_plan(None, history)
    plan["dropped_alert_3"] = {"id": (1, 2), "scores": matches((0.3, window_start(history[0])))}
    ScriptedSearch.plan = {"qrs10": plan}
    with pytest.raises(TypeError):
        run()
    assert os.listdir(out) == ["results_INC1_qrs10.json"]
    assert (out / "results_INC1_qrs10.json").read_text() == earlier


def test_help_tells_the_tolerance_rule_and_the_exit_status(ac, capsys, monkeypatch):
    monkeypatch.setenv("COLUMNS", "400")
    with pytest.raises(SystemExit):
        ac.main(["--help"])
    out = capsys.readouterr().out
    assert "its span must lie within 30% of this length (0.7 to 1.3 times)" in out
    assert "Exit status: 0 when at least one task wrote its results file; 1 when no task did" in out
