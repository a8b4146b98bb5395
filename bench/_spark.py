"""The local Spark session the Spark benchmarks share."""

import os
import sys
import time


def local_session(app="tamrix-bench", driver_memory=None, shuffle_partitions=2, arrow=False):
    """A quiet `local[2]` session on loopback whose workers run this interpreter."""
    os.environ["PYSPARK_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession

    builder = (SparkSession.builder.master("local[2]").appName(app)
               .config("spark.sql.shuffle.partitions", str(shuffle_partitions))
               .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
               .config("spark.driver.host", "127.0.0.1")
               .config("spark.driver.bindAddress", "127.0.0.1"))
    if driver_memory:
        builder = builder.config("spark.driver.memory", driver_memory)
    if arrow:
        builder = builder.config("spark.sql.execution.arrow.pyspark.enabled", "true")
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def in_job_group(spark, group, fn):
    """Runs `fn()` under Spark job group `group`: (its result, seconds, Spark jobs started)."""
    sc = spark.sparkContext
    sc.setJobGroup(group, group)
    try:
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
    finally:
        sc.setJobGroup("idle", "idle")
    return result, elapsed, len(sc.statusTracker().getJobIdsForGroup(group))
