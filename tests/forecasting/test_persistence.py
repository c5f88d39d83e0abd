import io
import os
import pickle
import sys
import threading
import types
import zipfile

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from velmar_ts_libs.deps.zorvik.pipeline.zorvik_pipeline import ZorvikPipeline
from velmar_ts_libs.deps.zorvik.utils import persistence
from model_utils_nets import build_regressor, local_build_fn

MODULE_NAMES = ("os", "pickle", "shutil", "tempfile", "zipfile", "Pipeline", "load_model", "Path", "deeper_copy")


class UnpicklableList(list):
    def __reduce_ex__(self, protocol):
        raise TypeError("this list cannot be pickled")


def temp_dirs(root):
    # TensorFlow also writes files of its own there; the calls make directories.
    return [p for p in root.iterdir() if p.is_dir()]


def flat(a):
    return np.ravel(np.asarray(a))


def members(path):
    with zipfile.ZipFile(path) as zf:
        return [(i.filename, i.compress_type) for i in zf.infolist()]


def read_member(path, name):
    with zipfile.ZipFile(path) as zf:
        return pickle.loads(zf.read(name))


def write_archive(path, metadata, result, extra=None):
    """An archive put together by hand: metadata, search result and any further members."""
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("metadata.pkl", pickle.dumps(metadata))
        zf.writestr("zorvik_pipeline.pkl", pickle.dumps(result))
        for name, content in (extra or {}).items():
            zf.writestr(name, content)
    return path


def empty_result():
    result = ZorvikPipeline([])
    result.best_estimators = None
    return result


def network_file_bytes(net, tmp_path, name="net.h5"):
    path = tmp_path / name
    net.save(str(path))
    return path.read_bytes()


@pytest.fixture
def unpicklable_networks(tf, monkeypatch):
    """Keras networks that refuse pickling, as they did before Keras learnt to pickle them."""

    def refuse(self):
        raise TypeError("cannot pickle a Keras network")

    monkeypatch.setattr(tf.keras.Model, "__reduce__", refuse)


@pytest.fixture
def search(tf, data):
    """A fitted search over a Keras pipeline and a linear one."""
    from scikeras.wrappers import KerasRegressor

    def make(build):
        X, y = data
        keras_pipe = Pipeline([("scale", StandardScaler()), ("nn", KerasRegressor(model=build, epochs=3, verbose=0))])
        linear_pipe = Pipeline([("scale", StandardScaler()), ("lr", LinearRegression())])
        return ZorvikPipeline([keras_pipe, linear_pipe]).fit(X, y)

    return make


# ------------------------------------------------------------ round trips --


@pytest.mark.parametrize("source", ["disk", "s3"])
@pytest.mark.parametrize("mode", ["pipeline", "path"], ids=["whole", "apart"])
def test_search_result_survives_save_and_load(request, tmp_path, temp_root, data, search, source, mode):
    X, _ = data
    # A wrapper whose build function is a closure cannot be pickled.
    result = search(build_regressor if mode == "pipeline" else local_build_fn())
    best, bests = result.best_estimator, result.best_estimators
    expected = [flat(p.predict(X)) for p in bests]
    archive = tmp_path / "search.zip"

    persistence.save_pipeline(result, str(archive))
    assert read_member(archive, "metadata.pkl")["mode"] == mode
    assert result.best_estimator is best and result.best_estimators is bests

    if source == "disk":
        loaded = persistence.load_pipeline(str(archive))
    else:
        client = request.getfixturevalue("s3_endpoint")
        client.put_object(Bucket="pipelines", Key="runs/2026/search.zip", Body=archive.read_bytes())
        loaded = persistence.load_pipeline_from_cos(client, "pipelines", "runs/2026/search.zip")

    assert isinstance(loaded, ZorvikPipeline)
    assert [name for name, _ in loaded.best_estimator.steps] == [name for name, _ in best.steps]
    np.testing.assert_allclose(flat(loaded.best_estimator.predict(X)), expected[0], rtol=1e-5)
    assert len(loaded.best_estimators) == 2
    for pipe, want in zip(loaded.best_estimators, expected):
        np.testing.assert_allclose(flat(pipe.predict(X)), want, rtol=1e-5)
    assert loaded.scores_ == result.scores_
    assert temp_dirs(temp_root) == []


# ----------------------------------------------------------- archive format --


def test_archive_of_a_result_that_pickles_whole(tmp_path, temp_root, search):
    result = search(build_regressor)
    state = dict(vars(result))
    persistence.save_pipeline(pipeline=result, save_path=tmp_path / "a.zip")
    assert members(tmp_path / "a.zip") == [("metadata.pkl", 8), ("zorvik_pipeline.pkl", 8)]
    assert read_member(tmp_path / "a.zip", "metadata.pkl") == {"mode": "pipeline"}
    assert all(vars(result)[k] is v for k, v in state.items())
    assert temp_dirs(temp_root) == []


def test_archive_stores_best_pipelines_apart_when_the_result_cannot_be_pickled(
    tf, tmp_path, temp_root, data, unpicklable_networks
):
    X, y = data
    net0, net2 = build_regressor(), build_regressor()
    net2.fit(X, y, epochs=1, verbose=0)
    scaler = StandardScaler().fit(X)
    three = Pipeline([("first", net0), ("scale", scaler), ("last", net2)])
    linear = Pipeline([("scale", StandardScaler()), ("lr", LinearRegression())]).fit(X, y)
    result = ZorvikPipeline([linear, three])
    result.best_estimator = three
    archive = tmp_path / "search"

    persistence.save_pipeline(result, archive)

    assert members(archive) == [
        (name, zipfile.ZIP_DEFLATED)
        for name in [
            "sklearn_pipeline_best_est.pkl",
            "keras_model_pbest_ests0.h5",
            "keras_model_pbest_ests2.h5",
            "sklearn_pipeline_0.pkl",
            "sklearn_pipeline_1.pkl",
            "keras_model_p1s0.h5",
            "keras_model_p1s2.h5",
            "metadata.pkl",
            "zorvik_pipeline.pkl",
        ]
    ]
    metadata = read_member(archive, "metadata.pkl")
    assert list(metadata) == ["mode", "best_estimator", "best_estimators"]
    assert metadata == {
        "mode": "path",
        "best_estimator": {
            "pipeline_save_path": "sklearn_pipeline_best_est.pkl",
            "model_pathlist": ["keras_model_pbest_ests0.h5", 0, "keras_model_pbest_ests2.h5"],
        },
        "best_estimators": [
            {"pipeline_save_path": "sklearn_pipeline_0.pkl", "model_pathlist": [0, 0]},
            {"pipeline_save_path": "sklearn_pipeline_1.pkl", "model_pathlist": ["keras_model_p1s0.h5", 0, "keras_model_p1s2.h5"]},
        ],
    }
    stored = read_member(archive, "zorvik_pipeline.pkl")
    assert stored.best_estimator is None and stored.best_estimators is None
    emptied = read_member(archive, "sklearn_pipeline_1.pkl")
    assert [s[0] for s in emptied.steps] == ["first", "scale", "last"]
    assert emptied.steps[0][1] is None and emptied.steps[2][1] is None
    np.testing.assert_array_equal(emptied.steps[1][1].mean_, scaler.mean_)
    # The caller's objects are untouched.
    assert result.best_estimator is three and three.steps[0][1] is net0 and three.steps[2][1] is net2
    assert temp_dirs(temp_root) == []

    loaded = persistence.load_pipeline(archive)
    for pipe in (loaded.best_estimator, loaded.best_estimators[1]):
        assert [s[0] for s in pipe.steps] == ["first", "scale", "last"]
        for i, source in ((0, net0), (2, net2)):
            assert isinstance(pipe.steps[i][1], tf.keras.Model)
            for a, b in zip(pipe.steps[i][1].get_weights(), source.get_weights()):
                np.testing.assert_array_equal(a, b)
    np.testing.assert_allclose(loaded.best_estimators[0].predict(X), linear.predict(X))


def test_empty_list_of_best_pipelines_is_kept_as_an_empty_list(tmp_path, temp_root):
    result = ZorvikPipeline([])
    bests = result.best_estimators = UnpicklableList()
    persistence.save_pipeline(result, tmp_path / "a.zip")
    assert [m for m, _ in members(tmp_path / "a.zip")] == ["metadata.pkl", "zorvik_pipeline.pkl"]
    assert read_member(tmp_path / "a.zip", "metadata.pkl") == {"mode": "path", "best_estimators": []}
    assert result.best_estimators is bests and result.best_estimator is None
    loaded = persistence.load_pipeline(tmp_path / "a.zip")
    assert loaded.best_estimators == [] and loaded.best_estimator is None


# ------------------------------------------------------------ saving pipes --


def test_pipeline_without_keras_steps_is_one_pickle_in_the_working_directory(tmp_path, monkeypatch, data):
    X, y = data
    monkeypatch.chdir(tmp_path)
    pipe = Pipeline([("scale", StandardScaler()), ("lr", LinearRegression())]).fit(X, y)
    record = persistence.sklearn_pipeline_save(pipe)
    assert record == {"pipeline_save_path": str(tmp_path / "sklearn_pipeline_0.pkl"), "model_pathlist": [0, 0]}
    assert list(record) == ["pipeline_save_path", "model_pathlist"]
    assert os.listdir(tmp_path) == ["sklearn_pipeline_0.pkl"]
    with open(record["pipeline_save_path"], "rb") as f:
        np.testing.assert_allclose(pickle.load(f).predict(X), pipe.predict(X))


def test_fitted_scikeras_step_is_saved_from_its_fitted_network(tf, tmp_path, data, fitted_regressor):
    X, y = data
    scaler = StandardScaler().fit(X)
    pipe = Pipeline([("scale", scaler), ("nn", fitted_regressor)])
    record = persistence.sklearn_pipeline_save(pipe, tmp_path, artifact_name="run", artifact_id=3)
    assert record == {
        "pipeline_save_path": str(tmp_path / "run_sklearn_pipeline_3.pkl"),
        "model_pathlist": [0, str(tmp_path / "keras_model_p3s1.h5")],
    }
    net = tf.keras.models.load_model(record["model_pathlist"][1])
    np.testing.assert_allclose(flat(net.predict(X, verbose=0)), flat(fitted_regressor.predict(X)), rtol=1e-5)
    with open(record["pipeline_save_path"], "rb") as f:
        assert pickle.load(f).steps[1] == ("nn", None)
    assert pipe.steps[1][1] is fitted_regressor and pipe.steps[0][1] is scaler


def test_bare_network_step_is_emptied_in_the_pickle_and_kept_by_the_caller(tmp_path, trained_network):
    pipe = Pipeline([("nn", trained_network)])
    record = persistence.sklearn_pipeline_save(pipe, str(tmp_path), artifact_id="x")
    assert record["model_pathlist"] == [str(tmp_path / "keras_model_pxs0.h5")]
    assert os.path.exists(record["model_pathlist"][0])
    with open(record["pipeline_save_path"], "rb") as f:
        assert pickle.load(f).steps == [("nn", None)]
    assert pipe.steps[0][1] is trained_network


@pytest.fixture
def legacy_wrappers(monkeypatch):
    """Wrapper classes from a module whose path contains "keras.wrappers", as older Keras had."""
    names = ["legacy", "legacy.keras", "legacy.keras.wrappers"]
    for name in names:
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
    module = sys.modules["legacy.keras.wrappers"]
    for cls_name in ("HoldsModel", "NoModel"):
        cls = type(cls_name, (), {"__module__": module.__name__})
        setattr(module, cls_name, cls)
    return module


def test_older_wrappers_are_saved_from_model_or_pickled_in_place(tf, tmp_path, data, legacy_wrappers, trained_network):
    X, _ = data
    holder, plain = legacy_wrappers.HoldsModel(), legacy_wrappers.NoModel()
    holder.model = trained_network
    plain.setting = 7
    record = persistence.sklearn_pipeline_save(Pipeline([("a", plain), ("b", holder)]), tmp_path)
    assert record["model_pathlist"] == [0, str(tmp_path / "keras_model_p0s1.h5")]
    net = tf.keras.models.load_model(record["model_pathlist"][1])
    np.testing.assert_allclose(net.predict(X, verbose=0), trained_network.predict(X, verbose=0), rtol=1e-5)
    with open(record["pipeline_save_path"], "rb") as f:
        steps = pickle.load(f).steps
    assert steps[0][0] == "a" and steps[0][1].setting == 7 and steps[1] == ("b", None)


def test_unfitted_scikeras_step_has_no_network_and_is_pickled_in_place(tf, tmp_path):
    from scikeras.wrappers import KerasRegressor

    record = persistence.sklearn_pipeline_save(Pipeline([("nn", KerasRegressor(model=build_regressor))]), tmp_path)
    assert record["model_pathlist"] == [0]
    with open(record["pipeline_save_path"], "rb") as f:
        assert pickle.load(f).steps[0][1].model is build_regressor


@pytest.mark.parametrize("problem", ["missing directory", "unpicklable step"])
def test_pipeline_that_cannot_be_pickled(tmp_path, problem):
    from sklearn.preprocessing import FunctionTransformer

    if problem == "missing directory":
        pipe, save_dir, cause = Pipeline([("lr", LinearRegression())]), tmp_path / "absent", FileNotFoundError
    else:
        pipe, save_dir, cause = Pipeline([("f", FunctionTransformer(lambda x: x))]), tmp_path, Exception
    with pytest.raises(Exception) as info:
        persistence.sklearn_pipeline_save(pipe, save_dir)
    assert type(info.value) is Exception and str(info.value) == "Model cannot be pickled!"
    assert isinstance(info.value.__context__, cause)


# ------------------------------------------------------------ saving errors --


def test_save_refuses_what_is_not_a_search_result(tmp_path, temp_root):
    with pytest.raises(Exception, match="^Pipeline is not an Zorvik Pipeline$") as info:
        persistence.save_pipeline(Pipeline([("lr", LinearRegression())]), tmp_path / "a.zip")
    assert type(info.value) is Exception
    assert temp_dirs(temp_root) == [] and not (tmp_path / "a.zip").exists()


def test_failed_second_pickling_puts_the_best_pipelines_back(tmp_path, temp_root):
    pipe = Pipeline([("lr", LinearRegression())])
    result = ZorvikPipeline([pipe])
    result.best_estimator = pipe
    bests = result.best_estimators
    result.lock = threading.Lock()
    with pytest.raises(TypeError):
        persistence.save_pipeline(result, tmp_path / "a.zip")
    assert result.best_estimator is pipe and result.best_estimators is bests
    assert not (tmp_path / "a.zip").exists()


def test_archive_left_incomplete_by_a_failure_is_removed(tmp_path, temp_root, monkeypatch):
    def dump(obj, f):
        if isinstance(obj, dict):
            raise OSError("disk full")
        pickle.dump(obj, f)

    monkeypatch.setattr(persistence, "pickle", types.SimpleNamespace(dump=dump, load=pickle.load))
    result = ZorvikPipeline([Pipeline([("lr", LinearRegression())])])
    with pytest.raises(OSError, match="disk full"):
        persistence.save_pipeline(result, tmp_path / "a.zip")
    assert [p for p in tmp_path.iterdir() if p.is_file()] == []


def test_failed_save_keeps_the_archive_already_saved(tmp_path, temp_root, monkeypatch, data):
    X, y = data
    pipe = Pipeline([("lr", LinearRegression())]).fit(X, y)
    persistence.save_pipeline(ZorvikPipeline([pipe]), tmp_path / "a.zip")
    saved = (tmp_path / "a.zip").read_bytes()

    def dump(obj, f):
        if isinstance(obj, dict):
            raise OSError("disk full")
        pickle.dump(obj, f)

    monkeypatch.setattr(persistence, "pickle", types.SimpleNamespace(dump=dump, load=pickle.load))
    with pytest.raises(OSError, match="disk full"):
        persistence.save_pipeline(ZorvikPipeline([pipe]), tmp_path / "a.zip")
    assert (tmp_path / "a.zip").read_bytes() == saved
    assert [p.name for p in tmp_path.iterdir() if p.is_file()] == ["a.zip"]


def test_unpicklable_pipeline_leaves_an_earlier_pickle_of_its_name_intact(tmp_path):
    from sklearn.preprocessing import FunctionTransformer

    record = persistence.sklearn_pipeline_save(Pipeline([("s", StandardScaler())]), tmp_path)
    before = open(record["pipeline_save_path"], "rb").read()
    with pytest.raises(Exception, match="Model cannot be pickled!"):
        persistence.sklearn_pipeline_save(Pipeline([("f", FunctionTransformer(lambda x: x))]), tmp_path)
    assert open(record["pipeline_save_path"], "rb").read() == before


class Interrupting:
    def __reduce__(self):
        raise KeyboardInterrupt


def test_interrupts_while_pickling_are_not_taken_for_unpicklable_objects(tmp_path, temp_root):
    from sklearn.preprocessing import FunctionTransformer

    with pytest.raises(KeyboardInterrupt):
        persistence.sklearn_pipeline_save(Pipeline([("f", FunctionTransformer(kw_args={"x": Interrupting()}))]),
                                          tmp_path)
    result = ZorvikPipeline([Pipeline([("lr", LinearRegression())])])
    result.extra = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        persistence.save_pipeline(result, tmp_path / "a.zip")
    assert not (tmp_path / "a.zip").exists()


# ------------------------------------------------------------------ loading --


def test_complete_result_is_returned_as_unpickled_whatever_else_the_metadata_holds(tmp_path, temp_root):
    result = ZorvikPipeline([Pipeline([("lr", LinearRegression())])])
    bogus = {"pipeline_save_path": "missing.pkl", "model_pathlist": ["keras_missing.h5"]}
    path = write_archive(
        tmp_path / "a.zip", {"mode": "pipeline", "best_estimator": bogus, "best_estimators": [bogus]}, result
    )
    loaded = persistence.load_pipeline(str(path))
    assert loaded.best_estimator is None and [p.steps[0][0] for p in loaded.best_estimators] == ["lr"]
    assert temp_dirs(temp_root) == []


def test_path_mode_without_records_leaves_both_attributes_none(tmp_path):
    path = write_archive(tmp_path / "a.zip", {"mode": "path"}, empty_result())
    loaded = persistence.load_pipeline(path)
    assert loaded.best_estimator is None and loaded.best_estimators is None


def test_networks_go_back_into_their_steps_by_position(tf, tmp_path, trained_network):
    emptied = Pipeline([("scale", StandardScaler()), ("n1", None), ("odd", None), ("n3", None)])
    record = {
        "pipeline_save_path": "sklearn_pipeline_0.pkl",
        "model_pathlist": [0, "keras_model_p0s1.h5", "notes.txt", "keras_model_p0s3.h5"],
    }
    net_bytes = network_file_bytes(trained_network, tmp_path)
    path = write_archive(
        tmp_path / "a.zip",
        {"mode": "path", "best_estimators": [record]},
        empty_result(),
        {"sklearn_pipeline_0.pkl": pickle.dumps(emptied), "keras_model_p0s1.h5": net_bytes,
         "keras_model_p0s3.h5": net_bytes, "notes.txt": b"not a network"},
    )
    (pipe,) = persistence.load_pipeline(path).best_estimators
    assert [s[0] for s in pipe.steps] == ["scale", "n1", "odd", "n3"]
    assert isinstance(pipe.steps[0][1], StandardScaler) and pipe.steps[2][1] is None
    for i in (1, 3):
        assert isinstance(pipe.steps[i][1], tf.keras.Model)


def test_best_pipelines_come_back_in_record_order(tmp_path):
    pipes = {f"sklearn_pipeline_{i}.pkl": Pipeline([(f"step{i}", LinearRegression())]) for i in range(3)}
    records = [{"pipeline_save_path": name, "model_pathlist": [0]} for name in pipes]
    path = write_archive(
        tmp_path / "a.zip",
        {"mode": "path", "best_estimator": records[2], "best_estimators": records},
        empty_result(),
        {name: pickle.dumps(p) for name, p in pipes.items()},
    )
    loaded = persistence.load_pipeline(path)
    assert [p.steps[0][0] for p in loaded.best_estimators] == ["step0", "step1", "step2"]
    assert loaded.best_estimator.steps[0][0] == "step2"


@pytest.mark.parametrize(
    "metadata, text",
    [
        ({}, "'mode' must be"),
        ("not a dict", "it is not a dict"),
        ({"mode": "other"}, "'mode' must be"),
        ({"mode": "path", "best_estimator": {"pipeline_save_path": "p.pkl"}}, "model_pathlist"),
        ({"mode": "path", "best_estimator": ["p.pkl"]}, "'best_estimator' is not a dict"),
        ({"mode": "path", "best_estimators": {"pipeline_save_path": "p.pkl"}}, "'best_estimators' is not a list"),
        ({"mode": "path", "best_estimator": {"pipeline_save_path": 3, "model_pathlist": []}}, "pipeline_save_path"),
        ({"mode": "path", "best_estimator": {"pipeline_save_path": "p.pkl", "model_pathlist": [0, 5]}},
         "neither 0 nor a file name"),
        ({"mode": "path", "best_estimator": {"pipeline_save_path": "p.pkl", "model_pathlist": [0, 0, "keras.h5"]}},
         "listed for step 2 of a pipeline of 1 steps"),
        ({"mode": "path", "best_estimators": [{"pipeline_save_path": "absent.pkl", "model_pathlist": []}]},
         "which the archive does not hold"),
    ],
    ids=["no mode", "not a dict", "unknown mode", "no model list", "record not a dict", "records not a list",
         "pickle name not text", "number entry", "entry past last step", "missing member"],
)
def test_broken_archive_metadata_is_a_value_error_and_leaves_no_folder(
    tmp_path, temp_root, trained_network, metadata, text
):
    net_bytes = network_file_bytes(trained_network, tmp_path)
    extra = {"p.pkl": pickle.dumps(Pipeline([("lr", LinearRegression())])), "keras.h5": net_bytes}
    path = write_archive(tmp_path / "a.zip", metadata, empty_result(), extra)
    with pytest.raises(ValueError, match="^Broken pipeline archive metadata: .*" + text):
        persistence.load_pipeline(path)
    assert temp_dirs(temp_root) == []


@pytest.mark.parametrize("member", ["metadata.pkl", "zorvik_pipeline.pkl"])
def test_archive_without_its_main_members_is_refused(tmp_path, temp_root, member):
    with zipfile.ZipFile(tmp_path / "a.zip", "w") as zf:
        for name in {"metadata.pkl", "zorvik_pipeline.pkl"} - {member}:
            zf.writestr(name, pickle.dumps({"mode": "pipeline"}))
    with pytest.raises(ValueError, match="Not a pipeline archive: it holds no " + member):
        persistence.load_pipeline(tmp_path / "a.zip")
    assert temp_dirs(temp_root) == []


def test_unreadable_metadata_is_broken_metadata(tmp_path, temp_root):
    with zipfile.ZipFile(tmp_path / "a.zip", "w") as zf:
        zf.writestr("metadata.pkl", b"not a pickle")
        zf.writestr("zorvik_pipeline.pkl", pickle.dumps(empty_result()))
    with pytest.raises(ValueError, match="metadata.pkl cannot be read"):
        persistence.load_pipeline(tmp_path / "a.zip")
    assert temp_dirs(temp_root) == []


@pytest.mark.parametrize("where", ["pipeline pickle", "model file"])
@pytest.mark.parametrize("how", ["absolute", "parent"])
def test_member_names_that_leave_the_extraction_folder_are_refused(
    tmp_path, temp_root, trained_network, where, how
):
    # Real files wait outside the extraction folder: reading them would succeed.
    (temp_root / "sklearn_pipeline_0.pkl").write_bytes(pickle.dumps(Pipeline([("nn", None)])))
    trained_network.save(str(temp_root / "keras_model_p0s0.h5"))
    outside = {
        "absolute": lambda n: str(temp_root / n),
        "parent": lambda n: "../" + n,
    }[how]
    pickle_name, model_name = "sklearn_pipeline_0.pkl", "keras_model_p0s0.h5"
    if where == "pipeline pickle":
        pickle_name = outside(pickle_name)
    else:
        model_name = outside(model_name)
    inside = {"sklearn_pipeline_0.pkl": pickle.dumps(Pipeline([("nn", None)]))}
    record = {"pipeline_save_path": pickle_name, "model_pathlist": [model_name]}
    path = write_archive(tmp_path / "a.zip", {"mode": "path", "best_estimator": record}, empty_result(), inside)
    with pytest.raises(ValueError, match="member names must be file names inside the archive"):
        persistence.load_pipeline(path)


def test_extraction_writes_nothing_outside_its_folder(tmp_path, temp_root):
    path = write_archive(
        tmp_path / "a.zip", {"mode": "pipeline"}, empty_result(), {"../escaped.txt": b"x", "/abs/escaped.txt": b"y"}
    )
    persistence.load_pipeline(path)
    assert temp_dirs(temp_root) == []
    assert not (tmp_path / "escaped.txt").exists() and not os.path.exists("/abs/escaped.txt")


# ------------------------------------------------------- object storage ---


class Body:
    def __init__(self, data):
        self.data = data

    def read(self, *args):
        assert args == ()
        return self.data


class Response:
    """Answers only the mapping-style get("Body"), not indexing."""

    def __init__(self, data):
        self.data, self.asked = data, []

    def get(self, key):
        self.asked.append(key)
        return Body(self.data)


class Client:
    def __init__(self, data):
        self.data, self.calls = data, []

    def get_object(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.response = Response(self.data)
        return self.response


def test_load_from_a_plain_client(tmp_path, temp_root, monkeypatch):
    result = ZorvikPipeline([Pipeline([("lr", LinearRegression())])])
    archive = write_archive(tmp_path / "a.zip", {"mode": "pipeline"}, result)
    client = Client(archive.read_bytes())
    seen = []
    real = persistence.load_pipeline

    def spy(path):
        seen.append(path)
        return real(path)

    monkeypatch.setattr(persistence, "load_pipeline", spy)
    loaded = persistence.load_pipeline_from_cos(client, "bucket", "deep/folder/a.zip")
    assert client.calls == [((), {"Bucket": "bucket", "Key": "deep/folder/a.zip"})]
    assert client.response.asked == ["Body"]
    assert os.path.basename(seen[0]) == "tmp_pipeline_cos_download.zip"
    assert loaded.best_estimators[0].steps[0][0] == "lr"
    assert temp_dirs(temp_root) == []


def test_client_errors_reach_the_caller(temp_root):
    class Failing:
        def get_object(self, **kwargs):
            raise error

    error = PermissionError("access denied")
    with pytest.raises(PermissionError) as info:
        persistence.load_pipeline_from_cos(Failing(), "bucket", "a.zip")
    assert info.value is error


def test_missing_object_on_the_s3_endpoint(s3_endpoint):
    with pytest.raises(s3_endpoint.exceptions.NoSuchKey):
        persistence.load_pipeline_from_cos(s3_endpoint, "pipelines", "absent.zip")


def test_module_surface_and_trust_warnings():
    for name in MODULE_NAMES:
        assert hasattr(persistence, name), name
    from velmar_ts_libs.deps.zorvik.utils.clone_helpers import deeper_copy

    assert persistence.deeper_copy is deeper_copy
    for fn in (persistence.load_pipeline, persistence.load_pipeline_from_cos):
        assert "trusted" in fn.__doc__


# ---------------------------------------------------- temporary folders ---


def interrupting_pickle(when):
    """A pickle module whose dump or load raises KeyboardInterrupt for the object or file it is given."""

    def dump(obj, f):
        if when == "dump":
            raise KeyboardInterrupt
        pickle.dump(obj, f)

    def load(f):
        if when == "load":
            raise KeyboardInterrupt
        return pickle.load(f)

    return types.SimpleNamespace(dump=dump, load=load, dumps=pickle.dumps)


@pytest.mark.parametrize("failure", ["missing folder", "interrupt", "error"])
def test_failed_saves_leave_no_temporary_folder(tmp_path, temp_root, monkeypatch, failure):
    result = ZorvikPipeline([Pipeline([("lr", LinearRegression())])])
    target = tmp_path / "a.zip"
    if failure == "missing folder":
        target = tmp_path / "absent" / "a.zip"
        error = FileNotFoundError
    elif failure == "interrupt":
        monkeypatch.setattr(persistence, "pickle", interrupting_pickle("dump"))
        error = KeyboardInterrupt
    else:
        def refuse(*args):
            raise OSError("rename refused")

        monkeypatch.setattr(persistence.os, "replace", refuse)
        error = OSError
    with pytest.raises(error):
        persistence.save_pipeline(result, target)
    assert temp_dirs(temp_root) == []
    assert not target.exists()


@pytest.mark.parametrize("source", ["disk", "client"])
@pytest.mark.parametrize("failure", ["interrupt", "not a zip"])
def test_failed_loads_leave_no_temporary_folder(tmp_path, temp_root, monkeypatch, source, failure):
    path = write_archive(tmp_path / "a.zip", {"mode": "pipeline"}, ZorvikPipeline([]))
    if failure == "interrupt":
        monkeypatch.setattr(persistence, "pickle", interrupting_pickle("load"))
        error = KeyboardInterrupt
    else:
        path.write_bytes(b"not a zip file")
        error = zipfile.BadZipFile
    with pytest.raises(error):
        if source == "disk":
            persistence.load_pipeline(path)
        else:
            persistence.load_pipeline_from_cos(Client(path.read_bytes()), "bucket", "a.zip")
    assert temp_dirs(temp_root) == []
