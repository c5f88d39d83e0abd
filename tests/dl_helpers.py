"""Layer records and series for the tests of the sequence models and their stand-ins
(tests/dl, tests/standins); tests/ is on the module search path, as for readme_blocks."""
import numpy as np


def lstm(units, **extra):
    return {"type": "LSTM", "units": units, **extra}


def series(mervo, values, start=0, step=1, key=None):
    values = np.asarray(values, dtype=float)
    return mervo.TimeSeries(start + step * np.arange(len(values)), values, key=key)
