"""The Spark packages: loaded only when imported, without PySpark until a Spark module needs it,
and saying which of their names are not available yet."""

import os
import re
import subprocess
import sys

import tamrix_helmsy

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          cwd=os.path.dirname(TESTS)).stdout.strip()


def test_spark_packages_load_only_when_imported_and_name_what_is_missing():
    out = run(
        "import sys, tamrix_helmsy\n"
        "assert 'tamrix_helmsy.spark' not in sys.modules and 'pyspark' not in sys.modules\n"
        "import tamrix_helmsy.spark.datasets as d\n"
        "print(d.__all__)\n"
        "try:\n"
        "    from tamrix_helmsy.spark.datasets import *\n"
        "except AttributeError as e:\n"
        "    print(e)\n"
        "import tamrix_helmsy.spark.metrics as sm\n"
        "print(hasattr(sm, 'spark_rmse'), len(sm.__all__))\n")
    exports, message, recommender = out.splitlines()
    assert exports == ("['SimpleSparkDataset', 'BiasSparkDataset', 'SimpleSparkDatasetBuilder', "
                       "'BiasSparkDatasetBuilder', 'SparkRecommenderDataset', "
                       "'SparkEmbeddingsDataset', 'SparkTimeSeriesDataset']")
    assert message == ("'SparkRecommenderDataset' of tamrix_helmsy.spark.datasets is not available "
                       "yet in this version of tamrix_helmsy.")
    assert recommender == "False 23"


REGISTRY_COUNT = (
    "import tamrix_helmsy.core.calculation_handlers as c\n"
    "import tamrix_helmsy.core.metrics.accuracy.metrics as a, tamrix_helmsy.core.metrics.bias.metrics as b\n"
    "import tamrix_helmsy.core.metrics.encodings.metrics as e\n"
    "def count():\n"
    "    regs = [getattr(a, '__ACCURACY_METRIC_HANDLER_REGISTRY'), getattr(b, '__BIAS_METRIC_HANDLER_REGISTRY'),\n"
    "            getattr(e, '__ENCODING_METRIC_HANDLER_REGISTRY'), c.GENERIC_CALCULATION_HANDLERS]\n"
    "    return len(c.HISTOGRAM_CALCULATION_HANDLERS) + sum(len(v) for r in regs for v in r.values())\n")


def test_importing_the_spark_packages_registers_each_handler_for_both_frame_classes():
    out = run(
        REGISTRY_COUNT +
        "before = count()\n"
        "import tamrix_helmsy.spark.metrics.accuracy\n"
        "spark = count() - before\n"
        "from pyspark.sql.classic.dataframe import DataFrame as Classic\n"
        "print(spark, c.get_calculation_handler('predictions', Classic))\n"
        "import tamrix_helmsy.spark.models as sm\n"
        "print(count() - before, c.get_calculation_handler('predictions', Classic) is sm.predictions_from_sklearn,\n"
        "      c.get_histogram_calculator(Classic).__module__, c.get_calculation_handler('missing_data', Classic))\n")
    # Two histogram entries, ks_2samp and metric_diff, 3 accuracy, 5 bias and 2 embedding
    # metrics, each for both frame classes; the recommender handlers are not part of this build.
    first, second = out.splitlines()
    assert first == "26 None"
    assert second == "28 True tamrix_helmsy.spark.calculation_handlers None"


def test_pyspark_without_the_classic_frame_registers_nothing():
    out = subprocess.run(
        [sys.executable, "-c",
         "import sys\n"
         "sys.modules['pyspark.sql.classic'] = None\n" + REGISTRY_COUNT +
         "before = count()\n"
         "try:\n"
         "    import tamrix_helmsy.spark\n"
         "except ImportError as error:\n"
         "    print(type(error).__name__, 'pyspark.sql.classic' in str(error), count() - before)\n"],
        capture_output=True, text=True, cwd=os.path.dirname(TESTS))
    assert out.stdout.strip() == "ModuleNotFoundError True 0", out.stderr


def test_spark_tests_skip_without_pyspark():
    out = subprocess.run(
        [sys.executable, "-c",
         "import sys, pytest\n"
         "sys.modules['pyspark'] = None\n"
         "sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', sys.argv[1]]))",
         os.path.join(TESTS, "spark", "datasets")],
        capture_output=True, text=True, cwd=os.path.dirname(TESTS))
    assert out.returncode == 0 and re.search(r"^\d+ skipped in", out.stdout, re.M), out.stdout
