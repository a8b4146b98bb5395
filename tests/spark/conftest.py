"""A Spark dataset class of the tests' own until the concrete Spark datasets exist: the mixin,
then SimpleDataset, with the members a concrete class supplies left out."""

import pytest


@pytest.fixture(scope="session")
def Dataset(spark):
    from tamrix_helmsy.core.datasets.simple_dataset import SimpleDataset
    from tamrix_helmsy.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

    class SparkTestDataset(BaseSparkDatasetMixin, SimpleDataset):
        def filter(self, condition, dataset_segment=None):
            raise NotImplementedError

        def compare_feature(self, other_dataset, afeature):
            raise NotImplementedError

        def cache_predictions(self, predictions, prediction_name, condition):
            raise NotImplementedError

    return SparkTestDataset
