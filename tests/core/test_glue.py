"""The glue kit's import table, seen through the probe module's preamble."""
import math
import os
import subprocess
import sys
import xml.dom

import numpy as np

from velmar_ts_libs._testing import layer_probe as lp


def test_import_table_binds_names_as_python_import_statements_do():
    assert lp.np is np
    assert lp.os is os  # `import os.path` binds the top package
    assert lp.dom is xml.dom
    assert lp.total is math.fsum
    assert not hasattr(lp, "path") and not hasattr(lp, "fsum")


def test_from_import_finds_a_submodule_not_yet_imported():
    # In a fresh interpreter xml.dom is not loaded before the probe imports it.
    code = (
        "import sys\n"
        "assert 'xml.dom' not in sys.modules\n"
        "from velmar_ts_libs._testing import layer_probe as lp\n"
        "import xml.dom\n"
        "assert lp.dom is xml.dom\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
