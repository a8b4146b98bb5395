"""The Spark packages: loaded only when imported, without PySpark until a Spark module needs it,
and registering every Spark handler for both frame classes."""

import os
import re
import subprocess
import sys

import tamrix_helmsy

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          cwd=os.path.dirname(TESTS)).stdout.strip()


def test_spark_packages_load_only_when_imported_and_export_their_names():
    out = run(
        "import sys, tamrix_helmsy\n"
        "assert 'tamrix_helmsy.spark' not in sys.modules and 'pyspark' not in sys.modules\n"
        "import tamrix_helmsy.spark.datasets as d\n"
        "print(d.__all__)\n"
        "names = {}\n"
        "exec('from tamrix_helmsy.spark.datasets import *', names)\n"
        "import importlib\n"
        "print(sorted(k for k in names if k != '__builtins__') == sorted(d.__all__),\n"
        "      all(names[n] is getattr(d, n) and getattr(importlib.import_module(names[n].__module__), n) is names[n]\n"
        "          for n in d.__all__))\n"
        "import tamrix_helmsy.spark.metrics as sm, tamrix_helmsy.spark.metrics.recommender as r\n"
        "import tamrix_helmsy.spark.metrics.recommender.metrics as rm\n"
        "print(sm.spark_rmse is rm.spark_rmse, len(sm.__all__), len(r.__all__),\n"
        "      hasattr(r, 'spark_reconstruction_loss'), callable(rm.spark_reconstruction_loss))\n")
    exports, star, recommender = out.splitlines()
    assert exports == ("['SimpleSparkDataset', 'BiasSparkDataset', 'SimpleSparkDatasetBuilder', "
                       "'BiasSparkDatasetBuilder', 'SparkRecommenderDataset', "
                       "'SparkEmbeddingsDataset', 'SparkTimeSeriesDataset']")
    assert star == "True True"
    assert recommender == "True 23 13 False True"


REGISTRY_COUNT = (
    "import tamrix_helmsy.core.calculation_handlers as c\n"
    "import tamrix_helmsy.core.metrics.accuracy.metrics as a, tamrix_helmsy.core.metrics.bias.metrics as b\n"
    "import tamrix_helmsy.core.metrics.encodings.metrics as e\n"
    "import tamrix_helmsy.core.metrics.recommender.metrics as r\n"
    "def count():\n"
    "    regs = [getattr(a, '__ACCURACY_METRIC_HANDLER_REGISTRY'), getattr(b, '__BIAS_METRIC_HANDLER_REGISTRY'),\n"
    "            getattr(e, '__ENCODING_METRIC_HANDLER_REGISTRY'), c.GENERIC_CALCULATION_HANDLERS,\n"
    "            getattr(r, '__RECOMMENDATION_METRIC_HANDLER_REGISTRY')]\n"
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
        "      c.get_histogram_calculator(Classic).__module__, c.get_calculation_handler('missing_data', Classic))\n"
        "import tamrix_helmsy.spark.metrics.recommender.metrics as rm\n"
        "from pyspark.sql.dataframe import DataFrame as Frame\n"
        "reg = getattr(r, '__RECOMMENDATION_METRIC_HANDLER_REGISTRY')\n"
        "print(len([n for n in reg if reg[n]]),\n"
        "      all(list(reg[m.__name__]) == [Classic, Frame] and reg[m.__name__][Classic] is reg[m.__name__][Frame]\n"
        "          is getattr(rm, 'spark_' + m.__name__) for m in r.RECOMMENDER_METRICS_REGISTRY))\n")
    # Two histogram entries, ks_2samp and metric_diff, 3 accuracy, 5 bias, 2 embedding and 14
    # recommender metrics, each for both frame classes.
    first, second, recommender = out.splitlines()
    assert first == "54 None"
    assert second == "56 True tamrix_helmsy.spark.calculation_handlers None"
    assert recommender == "14 True"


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
