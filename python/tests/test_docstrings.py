"""Every public function and class of velk and velk.dask documents itself in numpydoc form
with an example that the doctest run (ctest python_doctest) executes, so that the site's
reference has a complete page for each."""
import inspect

import pytest

import velk

PUBLIC = [(velk, name) for name in velk.__all__]
try:
    import velk.dask

    PUBLIC += [(velk.dask, name) for name in velk.dask.__all__]
except ImportError:  # without Dask: velk's own names only
    pass


@pytest.mark.parametrize("module, name", PUBLIC, ids=[f"{m.__name__}.{n}" for m, n in PUBLIC])
def test_public_names_have_numpydoc_and_an_example(module, name):
    doc = inspect.getdoc(getattr(module, name)) or ""
    summary = doc.split("\n\n")[0]
    assert summary and "\n" not in summary, f"{name}: a one-line summary comes first"
    assert "Examples\n--------\n" in doc and "\n>>> " in doc, f"{name}: no Examples section"
    if inspect.isfunction(getattr(module, name)) and inspect.signature(getattr(module, name)).parameters:
        assert "Parameters\n----------\n" in doc, f"{name}: no Parameters section"
