# One line per extension module: its source and its module path.

# Model utilities
velmar_module(cpp/forecasting/model_helpers.cpp velmar_ts_libs.deps.zorvik.utils.model_helpers)

# Test support: a small class built with the class layer
velmar_module(cpp/testing/layer_probe.cpp velmar_ts_libs._testing.layer_probe)
