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


def test_the_automatic_identify_pipelines_are_their_modules_objects():
    from tamrix_helmsy.core.pipelines import identify_pipeline_auto

    for name in ("IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"):
        assert getattr(pipelines, name) is getattr(identify_pipeline_auto, name)


def test_the_export_list_is_ordered_and_binds_every_present_module_on_import():
    exported = pipelines.__all__
    assert len(exported) == 51 and len(set(exported)) == 51
    assert exported[-2:] == ["PipelineState", "Pipeline"]
    assert exported[:-2] == sorted(exported[:-2], key=str.lower)
    # Bound by the import itself, not on first access.
    assert "DataPipeline" in vars(pipelines) and "ResampleCustomSegmentsStep" in vars(pipelines)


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
