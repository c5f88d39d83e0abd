import numpy as np
import pytest
from sklearn.linear_model import Ridge
from sklearn.model_selection import cross_val_score

from velmar_ts_libs.utils.messages.messages import Messages
from velmar_ts_libs.utils.score import Score
from velmar_ts_libs.zorvik.joint_optimizers.cv.time_series_splits import TimeSeriesTrainTestSplit

ESTIMATOR_IDS = [
    "VELMARTSLIBS0042E",
    "VELMARTSLIBS0043E",
    "VELMARTSLIBS0044E",
    "VELMARTSLIBS0045E",
    "VELMARTSLIBS0046E",
    "VELMARTSLIBS0047E",
    "VELMARTSLIBS0048E",
    "VELMARTSLIBS0049E",
    "VELMARTSLIBS0050E",
    "VELMARTSLIBS0051E",
    "VELMARTSLIBS0052E",
    "VELMARTSLIBS0053E",
    "VELMARTSLIBS0055E",
    "VELMARTSLIBS0067E",
]


@pytest.mark.parametrize("message_id", ESTIMATOR_IDS)
def test_every_estimator_identifier_has_a_text(message_id):
    text = Messages.get_message("a", "b", message_id=message_id)
    assert text.startswith(message_id + ": ") and len(text) > len(message_id) + 10
    assert "{" not in text


@pytest.mark.parametrize(
    "values, message_id, fragment",
    [
        (("5", "3"), "VELMARTSLIBS0047E", "at least 5 rows (one lookback window, stored history included), but 3"),
        (("4", "6"), "VELMARTSLIBS0048E", "exactly 4 rows (one lookback window), but 6"),
        (("Rolling",), "VELMARTSLIBS0046E", "Prediction type 'Rolling'"),
        (("shapes differ",), "VELMARTSLIBS0055E", "given rows: shapes differ"),
    ],
)
def test_values_fill_the_text_in_order(values, message_id, fragment):
    assert fragment in Messages.get_message(*values, message_id=message_id)


def test_catalogue_errors():
    with pytest.raises(KeyError, match="VELMARTSLIBS9999E"):
        Messages.get_message(message_id="VELMARTSLIBS9999E")
    with pytest.raises(ValueError, match="VELMARTSLIBS0047E needs more values than the 1 given"):
        Messages.get_message("5", message_id="VELMARTSLIBS0047E")  # one value short
    with pytest.raises(TypeError):
        Messages.get_message(message_id=47)
    with pytest.raises(TypeError):
        Messages.get_message("VELMARTSLIBS0043E")  # the identifier goes by keyword


def test_score_constants_are_their_own_lower_case_and_differ():
    for value in (Score.PREDICT_SLIDING_WINDOW, Score.PREDICT_FORECAST):
        assert isinstance(value, str) and value == value.lower()
    assert Score.PREDICT_SLIDING_WINDOW != Score.PREDICT_FORECAST
    assert "Forecast".lower() == Score.PREDICT_FORECAST


def test_split_holds_out_the_last_rows():
    cv = TimeSeriesTrainTestSplit(n_test_size=3)
    assert cv.get_n_splits() == 1
    [(train, test)] = list(cv.split(np.zeros((10, 2))))
    np.testing.assert_array_equal(train, np.arange(7))
    np.testing.assert_array_equal(test, [7, 8, 9])
    X = np.arange(40.0).reshape(20, 2)
    scores = cross_val_score(Ridge(), X, X.sum(axis=1), cv=cv)
    assert len(scores) == 1


@pytest.mark.parametrize("size", [0, 10, 11, -1])
def test_split_refuses_a_test_part_that_leaves_nothing(size):
    with pytest.raises(ValueError, match="n_test_size"):
        list(TimeSeriesTrainTestSplit(n_test_size=size).split(np.zeros(10)))
