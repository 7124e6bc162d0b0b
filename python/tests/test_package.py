import ast
import inspect
import os
import re
import subprocess
import sys

import velk

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def test_import_leaves_dask_alone():
    # velk.dask is imported on first use only: a plain import must not pull in Dask.
    code = "import sys, velk; print('dask' in sys.modules, 'velk.dask' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True, env=dict(os.environ)).stdout.split()
    assert out == ["False", "False"]


def test_every_name_has_a_docstring_a_signature_and_a_stub():
    # Public functions are Python functions over velk._velk, whose names the stub types;
    # each compiled name a public one wraps is in the stub.
    stub = os.path.join(os.path.dirname(velk.__file__), "_velk.pyi")
    tree = ast.parse(open(stub).read())
    stubbed = {node.name for node in tree.body
               if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    stubbed |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    compiled = {name for name in dir(velk._velk) if not name.startswith("_")}
    assert compiled <= stubbed | {"CTSliceIterator"}, compiled - stubbed
    for name in velk.__all__:
        value = getattr(velk, name)
        assert name in stubbed or value.__module__.startswith("velk._"), name
        assert len(value.__doc__ or "") > 40, name
        if name not in ("FileError", "Volume"):
            signature = inspect.signature(value)
            assert all(p.annotation is not p.empty for p in signature.parameters.values()
                       if p.name != "self"), name
    assert str(inspect.signature(velk.read_raw)).startswith("(path: '_Path', dim_x: 'int'")
    assert "(z, y, x)" in velk.label.__doc__ and "int32" in velk.label.__doc__
    assert os.path.exists(os.path.join(os.path.dirname(velk.__file__), "py.typed"))


def test_the_example_labels_its_phantom(tmp_path):
    example = os.path.join(ROOT, "examples", "velk_demo.py")
    out = subprocess.run([sys.executable, example, str(tmp_path / "phantom.ct")], check=True,
                         capture_output=True, text=True, env=dict(os.environ)).stdout
    assert "5 components at or above 800" in out
    assert "component 3: 8572 voxels" in out.splitlines()[2]  # the hollow shell, largest


def test_version_is_the_projects():
    cmake = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    assert velk.__version__ == re.search(r"project\(velk VERSION ([0-9.]+)", cmake).group(1)
