// Anomaly-detection runner, the module outlier_sweep: its imports, limits
// and functions. The run and the file entry are in outlier_sweep_core.cpp,
// the checks of the input in outlier_sweep_checks.cpp, the family runs in
// outlier_sweep_families.cpp and `main`, the command line, in
// outlier_sweep_cli.cpp.
#include "anomaly/outlier_sweep_core.hpp"

namespace py = pybind11;

// The imported enum types and DEFAULT_TIME_FORMAT are named in the default values of the signature
// strings below, so the imports and constants are set first.
VL_MODULE(outlier_sweep, m) {
    vl::imports(m, {
        "import argparse, copy, sys, time, traceback",
        "from collections import Counter",
        "import numpy as np",
        "import pandas as pd",
        "from pandas.api.types import is_numeric_dtype",
        "from sklearn.model_selection import train_test_split",
        // the outside modules the family runs call
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.TranslationOutlier import TranslationOutlier",
        "from velmar_ts_libs.deps.zorvik.preprocessing.transformer import DataStationarizer",
        "from velmar_ts_libs.deps.zorvik.time_series.pipeline import PredAD, DeepAD",
        "from velmar_ts_libs.deps.zorvik.time_series.utils.lookback import intelligent_lookback_window",
        "from velmar_ts_libs.deps.zorvik.time_series.utils.echodetector_pipeline_collection import "
        "get_echodetector_anomaly_estimator",
        "from velmar_ts_libs.deps.zorvik.time_series.utils.relationshipad_pipeline_collection import "
        "get_relationshipad_anomaly_estimator",
        "from velmar_ts_libs.deps.zorvik.time_series.utils.tsp_pipeline_collection import generate_tsp_models",
        "from velmar_ts_libs.deps.zorvik.time_series.utils.windowad_pipeline_collection import "
        "get_windowad_anomaly_estimator",
        "from velmar_ts_libs.deps.zorvik.time_series.utils.types import AnomalyAlgorithmType, "
        "AnomalyScoringAlgorithmType, AnomalyScoringPredictionType, AnomalyExecutionModeType, TSPDAGType, "
        "WindowADAlgorithmType, RelationshipADAlgorithmType, EchoDetectorAlgorithmType, AnomalyExecutionModeAction, "
        "AnomalyAlgoAction, DagAction, AnomalyScoringAlgoAction, PredTypeAction, AnomalyEstimatorAction, "
        "lookback_win_type",
        "from velmar_ts_libs.deps.zorvik.utils.data_utils import is_present",
    });

    // Row limits of the input: more than 50000 rows or fewer than 50 are refused before any other
    // check.
    m.attr("MAX_DATA_SIZE") = 50000;
    // More than 100 feature columns are refused, for example a request with 101.
    m.attr("MAX_COLUMN_SIZE") = 100;
    // Missing cells are compared with rows times columns. With 1000 rows and 5 columns, more than
    // 500 missing cells (over 0.1 of 5000) are refused, both before gap filling and again after
    // resampling.
    m.attr("MAX_MISSING_VALUES_RATIO") = 0.1;
    m.attr("MIN_DATA_SIZE") = 50;
    // The observation window may not exceed int(rows × 0.1); with 1000 rows, a window of 101 is
    // refused.
    m.attr("OBSERVATION_WINDOW_SIZE") = 0.1;
    // The share of the most common step among the first steps examined must reach 0.9. With 2000
    // rows, that means 1999 steps and at least 1800 of one kind.
    m.attr("UNIFORM_SAMPLING_THRESHOLD") = 0.9;
    m.attr("DEFAULT_TIME_FORMAT") = sweep::kDefaultTimeFormat;

    vl::function(m, "outlier_sweep_wrapper",
                 "data, execution_mode=AnomalyExecutionModeType.STREAM, train_test_split_ratio=1, "
                 "feature_columns=None, target_columns=None, time_column=None, time_format=DEFAULT_TIME_FORMAT, "
                 "algorithm_type=AnomalyAlgorithmType.DEEPAD, num_estimators=1, dag_type=TSPDAGType.BENCHMARK_ML, "
                 "total_execution_time=240, execution_time_per_pipeline=-1, "
                 "execution_type='single_node_random_search', lookback_win='auto', observation_window=10, "
                 "scoring_method=AnomalyScoringAlgorithmType.CHISQUARE, scoring_threshold=10, "
                 "prediction_type=AnomalyScoringPredictionType.RECENT, "
                 "anomaly_estimator=WindowADAlgorithmType.ISOLATION_FOREST, n_jobs=4, from_service=False",
                 sweep::outlier_sweep_wrapper,
                 "Validates and repairs the data frame, checks its sampling, splits it, chooses the lookback window, "
                 "runs the anomaly family of algorithm_type and returns the run summary, or {'error': message}. The "
                 "given frame is not changed.");
    // Its defaults differ from the wrapper's: lookback_win is None rather than 'auto', time_format
    // is written out, and there is no from_service.
    vl::function(m, "outlier_sweep",
                 "dataName, execution_mode=AnomalyExecutionModeType.STREAM, train_test_split_ratio=1, "
                 "feature_columns=None, target_columns=None, time_column=None, time_format='%Y-%m-%d %H:%M:%S', "
                 "algorithm_type=AnomalyAlgorithmType.DEEPAD, num_estimators=1, dag_type=TSPDAGType.BENCHMARK_ML, "
                 "total_execution_time=240, execution_time_per_pipeline=-1, "
                 "execution_type='single_node_random_search', lookback_win=None, observation_window=10, "
                 "scoring_method=AnomalyScoringAlgorithmType.CHISQUARE, scoring_threshold=10, "
                 "prediction_type=AnomalyScoringPredictionType.RECENT, "
                 "anomaly_estimator=WindowADAlgorithmType.ISOLATION_FOREST, outputdataName='', n_jobs=4",
                 sweep::outlier_sweep,
                 "Reads a .csv, .csv.gz or .json data file (or takes a data frame), runs outlier_sweep_wrapper on it "
                 "and returns the result; with outputdataName, also writes it there as one JSON object.");
    families::define(m);
    // Runs only the checks and repair, so they can be called without running any family.
    vl::function(m, "_validated_frame",
                 "data, feature_columns=None, target_columns=None, time_column=None, "
                 "time_format=DEFAULT_TIME_FORMAT, observation_window=10",
                 sweep::validated_frame,
                 "The input checks and gap repair of outlier_sweep_wrapper alone: an error dictionary, or the "
                 "repaired copy of the frame.");
    // Adds the command-line entry for the same run.
    sweep::define_command_line(m);
}
