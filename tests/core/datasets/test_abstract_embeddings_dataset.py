"""The embeddings dataset contract, its back-end enumeration and the dataset package surface."""
import subprocess
import sys
import typing

import pytest

import tamrix_helmsy.core.datasets as datasets
from tamrix_helmsy.core.datasets.abstract_embeddings_dataset import (AbstractEmbeddingsDataset,
                                                                     EmbeddingsDatasetBackend)
from tamrix_helmsy.core.datasets.backend import DataBackend

MEMBERS = ["backend", "checksum", "id", "name", "item_identifier", "items", "number_of_items",
           "embedding_values", "embedding_values_for"]


def implementation(skip=None):
    body = {name: property(lambda self: getattr(super(type(self), self), "name"))
            for name in MEMBERS[:-1] if name != skip}
    if skip != "embedding_values_for":
        body["embedding_values_for"] = lambda self, item_id: None
    return type("Impl", (AbstractEmbeddingsDataset,), body)


def test_contract_members_and_instantiation():
    assert AbstractEmbeddingsDataset.__abstractmethods__ == frozenset(MEMBERS)
    for name in MEMBERS[:-1]:
        member = AbstractEmbeddingsDataset.__dict__[name]
        assert isinstance(member, property) and member.fget.__isabstractmethod__
    assert AbstractEmbeddingsDataset.embedding_values_for.__isabstractmethod__
    with pytest.raises(TypeError, match="embedding_values_for"):
        implementation(skip="embedding_values_for")()
    assert implementation()().name is None  # the abstract body reached through super()
    assert typing.get_args(AbstractEmbeddingsDataset.__orig_bases__[0])[0].__name__ == "T"
    AbstractEmbeddingsDataset[int, str]
    with pytest.raises(TypeError):
        AbstractEmbeddingsDataset[int]


def test_backends_are_separate_plain_enumerations():
    assert EmbeddingsDatasetBackend(2) is EmbeddingsDatasetBackend.POLARS
    assert EmbeddingsDatasetBackend.SPARK.value == 1 and DataBackend(1) is DataBackend.SPARK
    assert EmbeddingsDatasetBackend.PANDAS != 0 and DataBackend.PANDAS != 0
    assert EmbeddingsDatasetBackend.PANDAS != DataBackend.PANDAS
    with pytest.raises(ValueError):
        DataBackend(2)


def test_package_exports_are_the_modules_objects():
    namespace = {}
    exec("from tamrix_helmsy.core.datasets import *", namespace)
    names = [name for name in namespace if name != "__builtins__"]
    assert names == datasets.__all__ and len(names) == 12
    for name in names:
        module = sys.modules.get(namespace[name].__module__)
        assert getattr(module, name) is namespace[name]
    assert datasets.DataBackend is DataBackend


def test_importing_a_dataset_module_first_still_works():
    code = ("import tamrix_helmsy.core.datasets.pandas.bias_pandas_dataset as m; "
            "from tamrix_helmsy.core.datasets import BiasDatasetBuilder, BiasDataset; "
            "assert issubclass(m.BiasPandasDataset, BiasDataset)")
    subprocess.run([sys.executable, "-c", code], check=True)
