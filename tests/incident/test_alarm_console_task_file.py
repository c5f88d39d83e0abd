"""The task file and the selection of rows with an opened date."""
import pandas as pd
import pytest


@pytest.mark.parametrize("content, tasks", [
    ("", []),
    ("\n  \n\t\n", []),
    ("INC1 dc1\n", [["INC1", "dc1"]]),
    ("  INC1 \t  dc1  \r\nINC2\tdc2", [["INC1", "dc1"], ["INC2", "dc2"]]),
    ("INC1 dc1\nINC1 dc1\n", [["INC1", "dc1"], ["INC1", "dc1"]]),
    ("00042 DC1\n#INC x\n", [["00042", "DC1"], ["#INC", "x"]]),
])
def test_task_lines(ac, tmp_path, capsys, content, tasks):
    fn = tmp_path / "tasks.txt"
    fn.write_bytes(content.encode())
    assert ac.read_task_file(str(fn)) == tasks
    assert capsys.readouterr().out == "INFO: Read %d tasks from file %s\n" % (len(tasks), fn)


@pytest.mark.parametrize("content, line, count", [
    ("\nINC1\n", 2, 1),
    ("INC1 dc1\nINC2 dc2\nINC3 dc3 extra\n", 3, 3),
])
def test_a_line_without_two_fields_is_an_error(ac, tmp_path, capsys, content, line, count):
    fn = tmp_path / "tasks.txt"
    fn.write_text(content)
    with pytest.raises(RuntimeError) as caught:
        ac.read_task_file(str(fn))
    assert str(caught.value) == "ERROR: expecting 2 entries on line %d of file %s (but found %d)" % (line, fn, count)
    assert capsys.readouterr().out == ""


def test_a_missing_task_file(ac, tmp_path):
    with pytest.raises(FileNotFoundError):
        ac.read_task_file(str(tmp_path / "none.txt"))


def test_rows_without_an_opened_date_are_left_out(ac):
    opened = pd.Series(pd.to_datetime(["2021-01-01", None, "2021-01-03", None]))
    assert ac.sub_select("NaT", opened) == [0, 2]
    # A column without any date: an empty cell is a missing number, not a missing date-time.
    assert ac.sub_select("NaT", pd.Series([float("nan"), 3.0])) == [0, 1]
    assert ac.sub_select("NaT", ["NaT", None, "x"]) == [1, 2]
