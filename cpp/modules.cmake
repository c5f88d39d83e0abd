# One line per extension module: its source, its module path and, after the
# path, any further sources of the same module (<module>_core.cpp,
# <module>_cli.cpp).

# --- Lookback forecasting estimator ---
velmar_module(cpp/forecasting/lookback_models.cpp velmar_ts_libs.zorvik.estimators.time_series.models.lookback_models)
# lookback_models.cpp binds and registers the classes; the methods are
# implemented by concern in the lookback_models_*.cpp sources, the typed
# forecast core in lookback_models_core.cpp, the direct recursive forecasts in
# lookback_direct.cpp.
target_sources(velmar_ts_libs_zorvik_estimators_time_series_models_lookback_models
               PRIVATE cpp/forecasting/lookback_models_steps.cpp
                       cpp/forecasting/lookback_models_fit.cpp
                       cpp/forecasting/lookback_models_params.cpp
                       cpp/forecasting/lookback_models_values.cpp
                       cpp/forecasting/lookback_models_columns.cpp
                       cpp/forecasting/lookback_models_history.cpp
                       cpp/forecasting/lookback_models_predict.cpp
                       cpp/forecasting/lookback_models_multistep.cpp
                       cpp/forecasting/lookback_models_intervals.cpp
                       cpp/forecasting/lookback_models_presets.cpp
                       cpp/forecasting/lookback_models_core.cpp
                       cpp/forecasting/lookback_direct.cpp)

# --- Exogenous-aware forecasting pipeline ---
velmar_module(cpp/forecasting/stage_chain.cpp velmar_ts_libs.utils.stage_chain)

# --- Model utilities ---
velmar_module(cpp/forecasting/model_helpers.cpp velmar_ts_libs.deps.zorvik.utils.model_helpers)
velmar_module(cpp/forecasting/clone_helpers.cpp velmar_ts_libs.deps.zorvik.utils.clone_helpers)
velmar_module(cpp/forecasting/persistence.cpp velmar_ts_libs.deps.zorvik.utils.persistence)

# --- Series diagnostics and lookback advisor ---
velmar_module(cpp/forecasting/sequence_helpers.cpp velmar_ts_libs.deps.zorvik.utils.sequence_helpers)

# --- Stand-ins for outside modules of the lookback forecasting estimator ---
velmar_module(cpp/standins/messages.cpp velmar_ts_libs.utils.messages.messages)
velmar_module(cpp/standins/score.cpp velmar_ts_libs.utils.score)
velmar_module(cpp/standins/feature_engineering_base.cpp velmar_ts_libs.zorvik.transformers.feature_engineering.base)
velmar_module(cpp/standins/ts_transformer.cpp velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer)
velmar_module(cpp/standins/time_series_splits.cpp velmar_ts_libs.zorvik.joint_optimizers.cv.time_series_splits)
velmar_module(cpp/standins/auto_ensemble_regressor.cpp velmar_ts_libs.zorvik.estimators.regression.auto_ensemble_regressor)
velmar_module(cpp/standins/estimator_utils.cpp velmar_ts_libs.zorvik.estimators.utils.time_series)

# --- Stand-ins for outside modules of the model utilities ---
velmar_module(cpp/standins/zorvik_pipeline.cpp velmar_ts_libs.deps.zorvik.pipeline.zorvik_pipeline)

# --- Stand-ins for outside modules of the exogenous-aware pipeline ---
velmar_module(cpp/standins/imputers.cpp velmar_ts_libs.transforms.imputers)
velmar_module(cpp/standins/velmar_stage_chain.cpp velmar_ts_libs.sklearn.velmar_stage_chain)

# --- Test support: a small class built with the class layer ---
velmar_module(cpp/testing/layer_probe.cpp velmar_ts_libs._testing.layer_probe)
velmar_module(cpp/testing/lag_probe.cpp velmar_ts_libs._testing.lag_probe)

# --- Stand-ins for outside modules of the deep-learning sequence models ---
# The package velmar_ts_libs.deps.mervo is itself a compiled module (its __init__), so that
# `velmar_ts_libs.deps.mervo.builder` exists; its folder needs no __init__.py.
velmar_module(cpp/standins/mervo_series.cpp velmar_ts_libs.deps.mervo.__init__)
velmar_module(cpp/standins/feature_vectors.cpp velmar_ts_libs.deps.mervo.ml.feature_vectors)
velmar_module(cpp/standins/data_preparation.cpp velmar_ts_libs.deps.mervo.data_structures.ml.data_preparation)
velmar_module(cpp/standins/dl_config.cpp velmar_ts_libs.deps.mervo.ml.dl.config)
velmar_module(cpp/standins/attention.cpp velmar_ts_libs.deps.mervo.ml.dl.attention)

# --- Deep-learning sequence models ---
velmar_module(cpp/dl/recurrent_projection.cpp velmar_ts_libs.deps.mervo.ml.dl.recurrent_projection)
velmar_module(cpp/dl/recurrent_predictor.cpp velmar_ts_libs.deps.mervo.ml.dl.RecurrentPredictor)
velmar_module(cpp/dl/multivar_focus_net.cpp velmar_ts_libs.deps.mervo.ml.dl.multivar_focus_net)
velmar_module(cpp/dl/stepwise_focus_net.cpp velmar_ts_libs.deps.mervo.ml.dl.stepwise_focus_net)
# --- Alert autoencoder graphs (incident pipeline directory) ---
velmar_module(cpp/incident/recurrent_codec.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.recurrent_codec)
velmar_module(cpp/incident/fixed_codec_net.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.fixed_codec_net)
velmar_module(cpp/incident/recurrent_codec_trial.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.recurrent_codec_trial)

# --- Stand-ins for sibling scripts of the incident pipeline directory ---
velmar_module(cpp/standins/modified_multi_rnn.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.modified_multi_rnn)
velmar_module(cpp/standins/common_stuff.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.common_stuff)
velmar_module(cpp/standins/vexmor_features_cli_runner.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.vexmor_features_cli_runner)

# --- Autoencoder trainer and model packager (incident pipeline directory) ---
velmar_module(cpp/incident/recurrent_codec_console.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.recurrent_codec_console
              cpp/incident/recurrent_codec_console_cli.cpp)
velmar_module(cpp/incident/bundle_vectorizer.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.bundle_vectorizer
              cpp/incident/bundle_vectorizer_cli.cpp)

# --- Stand-ins for outside modules of the forecasting pipeline ---
velmar_module(cpp/standins/zorvik_transformer.cpp velmar_ts_libs.deps.zorvik.preprocessing.transformer)
velmar_module(cpp/standins/zorvik_ts_transformer.cpp velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer)
velmar_module(cpp/standins/ts_column_transformer.cpp velmar_ts_libs.deps.zorvik.preprocessing.ts_column_transformer)
velmar_module(cpp/standins/state_space_base.cpp velmar_ts_libs.deps.zorvik.time_series.models.base)
velmar_module(cpp/standins/interval_regressor.cpp velmar_ts_libs.deps.zorvik.estimators.interval_regressor)
velmar_module(cpp/standins/dl_regressor.cpp velmar_ts_libs.deps.zorvik.deep_learning.regressor)

# --- Forecasting pipeline ---
velmar_module(cpp/forecasting/forecaster.cpp velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster)
# --- Stand-ins for outside modules of the anomaly runner ---
velmar_module(cpp/standins/anomaly_run/run_types.cpp velmar_ts_libs.deps.zorvik.time_series.utils.types)
velmar_module(cpp/standins/anomaly_run/data_utils.cpp velmar_ts_libs.deps.zorvik.utils.data_utils)
velmar_module(cpp/standins/anomaly_run/lookback.cpp velmar_ts_libs.deps.zorvik.time_series.utils.lookback)
# The package velmar_ts_libs.deps.zorvik.time_series.pipeline is itself a compiled module (its
# __init__) that holds the anomaly pipelines; its folder needs no __init__.py.
velmar_module(cpp/standins/anomaly_run/anomaly_pipelines.cpp velmar_ts_libs.deps.zorvik.time_series.pipeline.__init__)
velmar_module(cpp/standins/anomaly_run/tsp_pipeline_collection.cpp velmar_ts_libs.deps.zorvik.time_series.utils.tsp_pipeline_collection)
function(velmar_collection dotted)
  velmar_module(cpp/standins/anomaly_run/anomaly_collections.cpp ${dotted})
  string(REPLACE "." "_" target "${dotted}")
  string(REGEX REPLACE ".*\\." "" name "${dotted}")
  target_compile_definitions(${target} PRIVATE VL_COLLECTION=${name})
endfunction()
velmar_collection(velmar_ts_libs.deps.zorvik.time_series.utils.windowad_pipeline_collection)
velmar_collection(velmar_ts_libs.deps.zorvik.time_series.utils.relationshipad_pipeline_collection)
velmar_collection(velmar_ts_libs.deps.zorvik.time_series.utils.echodetector_pipeline_collection)

# --- Anomaly-detection runner ---
velmar_module(cpp/anomaly/outlier_sweep.cpp velmar_ts_libs.deps.zorvik.time_series.outlier_sweep
              cpp/anomaly/outlier_sweep_core.cpp cpp/anomaly/outlier_sweep_checks.cpp
              cpp/anomaly/outlier_sweep_families.cpp
              cpp/anomaly/outlier_sweep_cli.cpp)

# --- Pipeline graph catalogues ---
velmar_module(cpp/forecasting/forecast_graph.cpp velmar_ts_libs.deps.zorvik.utils.forecast_graph)
velmar_module(cpp/anomaly/outlier_graph.cpp velmar_ts_libs.deps.zorvik.utils.outlier_graph)

# --- Stand-ins for the outside classes the catalogues name: one table
# (cpp/standins/catalogue/catalogue.cpp), one small module per module path ---
velmar_module(cpp/standins/catalogue/catalogue.cpp velmar_ts_libs._standins.catalogue
              cpp/standins/catalogue/forecasting.cpp cpp/standins/catalogue/anomaly.cpp)
function(velmar_standin dotted)
  velmar_module(cpp/standins/catalogue/standin_module.cpp ${dotted})
  string(REPLACE "." "_" target "${dotted}")
  string(REGEX REPLACE ".*\\." "" name "${dotted}")
  target_compile_definitions(${target} PRIVATE VL_STANDIN_MODULE=${name})
endfunction()
velmar_standin(velmar_ts_libs.deps.zorvik.utils.no_op)
velmar_standin(velmar_ts_libs.deps.zorvik.time_series.models.arima)
velmar_standin(velmar_ts_libs.deps.zorvik.time_series.models.mean)
velmar_standin(velmar_ts_libs.deps.zorvik.time_series.models.MT2RForecaster)
velmar_standin(velmar_ts_libs.deps.zorvik.time_series.models.sarima)
velmar_standin(velmar_ts_libs.deps.zorvik.time_series.models.T2RForecaster)
velmar_standin(velmar_ts_libs.deps.zorvik.time_series.models.zero)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.anomaly_ensembler)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.anomaly_robust_pca)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.bayesian_gmm_outlier)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.extended_isolation_forest)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.ggm_pgscps)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.ggm_quic)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.gmm_outlier)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.hotteling_t2)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.lof_nearest_neighbor)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.nearest_neighbor)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.negative_sample_anomaly)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.neural_network_nsa)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.pca_q)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.pca_t2)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.random_partition_forest)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.sample_svdd)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.gaussian_graphical_anomaly_model)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.cusum)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.spad)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.extended_spad)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.oob)
velmar_standin(velmar_ts_libs.deps.zorvik.deep_learning.anomaly_detector)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.anomaly_pca)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.kde)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.sparse_structure_learning)
velmar_standin(velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.hbos)

# --- Run-time alert embedders ---
velmar_module(cpp/incident/span_codec_service.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.span_codec_service)
velmar_module(cpp/incident/fixed_codec_service.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.fixed_codec_service)

# --- Stand-ins for the alert feature encoder and the time-grid adapters ---
velmar_module(cpp/standins/app_adapter_vexmor_features.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.app_adapter_vexmor_features)
velmar_module(cpp/standins/csd_input_adapters.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.algorithms.csd_input_adapters)
# --- Stand-in for the anomaly scorers of the reconstruction pipeline ---
velmar_module(cpp/standins/anomaly_scoring.cpp velmar_ts_libs.deps.zorvik.time_series.utils.anomaly)

# --- Reconstruction anomaly detection ---
velmar_module(cpp/anomaly/echo_detector.cpp velmar_ts_libs.deps.zorvik.time_series.pipeline._echo_detector)
velmar_module(cpp/anomaly/translation_outlier.cpp velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.TranslationOutlier)

# --- Alert embedding search and rank ---
velmar_module(cpp/incident/vector_retrieval.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.vector_retrieval
              cpp/incident/vector_retrieval_setup.cpp cpp/incident/vector_retrieval_database.cpp
              cpp/incident/vector_retrieval_cache.cpp cpp/incident/vector_retrieval_core.cpp
              cpp/incident/retrieval_scan.cpp cpp/incident/vector_retrieval_cli.cpp)

# --- Stand-ins for the outside modules of the alert embedding search: the
# top-level package `mmd` (the sibling alert filter is with the sibling stand-ins above) ---
velmar_module(cpp/standins/mmd.cpp mmd)

# --- Incident search-and-rank runner (incident pipeline directory) ---
velmar_module(cpp/incident/alarm_console.cpp velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline.alarm_console
              cpp/incident/alarm_console_cli.cpp cpp/incident/incident_similarity.cpp)
