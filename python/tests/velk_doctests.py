"""A pytest plugin for the examples in the package's docstrings (pytest -p velk_doctests
--doctest-modules <build>/python/velk): each example runs in a folder of its own, with
numpy as np and velk imported, as the reference pages assume."""
import numpy as np
import pytest


@pytest.fixture(autouse=True)
def _example_folder(request, doctest_namespace, tmp_path, monkeypatch):
    if isinstance(request.node, pytest.DoctestItem):
        import velk

        doctest_namespace.update(np=np, velk=velk)
        monkeypatch.chdir(tmp_path)
