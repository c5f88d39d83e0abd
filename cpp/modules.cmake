# One line per extension module: its source and its module path.

# --- Lookback forecasting estimator ---

# --- Exogenous-aware forecasting pipeline ---

# --- Model utilities ---
velmar_module(cpp/forecasting/model_helpers.cpp velmar_ts_libs.deps.zorvik.utils.model_helpers)

# --- Series diagnostics and lookback advisor ---
velmar_module(cpp/forecasting/sequence_helpers.cpp velmar_ts_libs.deps.zorvik.utils.sequence_helpers)

# --- Stand-ins for outside modules of the lookback forecasting estimator ---

# --- Stand-ins for outside modules of the model utilities ---

# --- Test support: a small class built with the class layer ---
velmar_module(cpp/testing/layer_probe.cpp velmar_ts_libs._testing.layer_probe)
