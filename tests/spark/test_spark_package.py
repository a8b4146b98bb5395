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


def test_spark_packages_load_no_pyspark_and_name_what_is_missing():
    out = run(
        "import sys, tamrix_helmsy\n"
        "assert 'tamrix_helmsy.spark' not in sys.modules\n"
        "import tamrix_helmsy.spark.datasets as d\n"
        "print('pyspark' in sys.modules, d.__all__)\n"
        "try:\n"
        "    from tamrix_helmsy.spark.datasets import *\n"
        "except AttributeError as e:\n"
        "    print(e)\n"
        "print(hasattr(d, 'SparkRecommenderDataset'), tamrix_helmsy.spark.__doc__)\n")
    loaded, message, rest = out.splitlines()
    assert loaded == ("False ['SimpleSparkDataset', 'BiasSparkDataset', 'SimpleSparkDatasetBuilder', "
                      "'BiasSparkDatasetBuilder', 'SparkRecommenderDataset', "
                      "'SparkEmbeddingsDataset', 'SparkTimeSeriesDataset']")
    assert message == ("'SparkRecommenderDataset' of tamrix_helmsy.spark.datasets is not available "
                       "yet in this version of tamrix_helmsy.")
    assert rest.startswith("False ") and "not available yet" in rest


def test_spark_tests_skip_without_pyspark():
    out = subprocess.run(
        [sys.executable, "-c",
         "import sys, pytest\n"
         "sys.modules['pyspark'] = None\n"
         "sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', sys.argv[1]]))",
         os.path.join(TESTS, "spark", "datasets")],
        capture_output=True, text=True, cwd=os.path.dirname(TESTS))
    assert out.returncode == 0 and re.search(r"^\d+ skipped in", out.stdout, re.M), out.stdout
