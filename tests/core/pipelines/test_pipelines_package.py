import pytest

import tamrix_helmsy.core.pipelines as pipelines
from tamrix_helmsy.core.pipelines import pipeline


def test_framework_names_are_the_defining_modules_objects():
    from tamrix_helmsy.core.pipelines import Pipeline, PipelineState

    assert Pipeline is pipeline.Pipeline and PipelineState is pipeline.PipelineState


def test_the_data_pipeline_and_the_steps_are_their_modules_objects():
    from tamrix_helmsy.core.pipelines import data_pipeline, steps

    assert pipelines.DataPipeline is data_pipeline.DataPipeline
    for name in ("BinningStep", "DebiasPipelineKPIsStep", "make_repaired_dataset",
                 "resample_group"):
        assert getattr(pipelines, name) is getattr(steps, name)


def test_pipelines_of_later_modules_say_they_are_not_available_yet():
    from tamrix_helmsy.core.pipelines import identify_pipeline_auto

    assert pipelines.IdentifyBiasSourcesAuto is identify_pipeline_auto.IdentifyBiasSourcesAuto
    name = "IdentifyFeatureLeakPipelineAuto"
    with pytest.raises(AttributeError, match=f"^'{name}' of tamrix_helmsy.core.pipelines is not "
                                             "available yet"):
        getattr(pipelines, name)


def test_the_custom_measure_leakage_pipelines_are_their_modules_objects():
    from tamrix_helmsy.core.pipelines import identify_pipeline

    for name in ("IdentifyTargetLeakagePipeline", "IdentifyDemographicLeakagePipeline"):
        assert getattr(pipelines, name) is getattr(identify_pipeline, name)


def test_the_data_issue_and_expectation_pipelines_are_their_modules_objects():
    from tamrix_helmsy.core.pipelines import data_issues_pipeline, ge_pipeline

    assert pipelines.IdentifyDataIssuesPipeline is data_issues_pipeline.IdentifyDataIssuesPipeline
    assert (pipelines.IdentifySoloDatasetIssuesPipeline
            is data_issues_pipeline.IdentifySoloDatasetIssuesPipeline)
    assert pipelines.GEPipeline is ge_pipeline.GEPipeline
    for name in data_issues_pipeline.__all__[:4]:
        assert not hasattr(pipelines, name)


def test_names_outside_the_export_list_are_not_offered():
    for name in ("Step", "update_segments", "GetTreeSegmentLabelStep"):
        with pytest.raises(AttributeError):
            getattr(pipelines, name)


def test_the_exploratory_evaluation_and_inference_pipelines_are_their_modules_objects():
    from tamrix_helmsy.core.pipelines import (
        debias_pipeline, eda_pipeline, evaluate_debias_pipeline, infer_protected_pipeline)

    assert pipelines.BiasEDAPipeline is eda_pipeline.BiasEDAPipeline
    assert pipelines.EvaluateSourcesBiasStep is debias_pipeline.EvaluateSourcesBiasStep
    assert pipelines.EvaluateDebiasPipeline is evaluate_debias_pipeline.EvaluateDebiasPipeline
    assert (pipelines.InferProtectedDataPipeline
            is infer_protected_pipeline.InferProtectedDataPipeline)
