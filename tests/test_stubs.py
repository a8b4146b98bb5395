"""The type stubs installed with the package: one per public registered module, each public name
with the signature it has at run time; and a type checker finds every name the examples use."""

import ast
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import tamrix_helmsy

from public_modules import PUBLIC_MODULES, import_or_skip, native

PACKAGE = os.path.dirname(tamrix_helmsy.__file__)
REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def stub_of(name, package):
    parts = name.split(".")[1:]
    path = os.path.join(PACKAGE, *parts, "__init__.pyi") if package else \
        os.path.join(PACKAGE, *parts[:-1], parts[-1] + ".pyi")
    assert os.path.isfile(path), f"no stub for {name} at {path}"
    with open(path, encoding="utf-8") as f:
        return ast.parse(f.read(), filename=path)


def bound_names(body):
    """What a stub body binds, by name: definitions, annotated names, assignments, imports."""
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            # A property's setter follows its getter; the getter describes the name.
            names.setdefault(node.name, node)
        elif isinstance(node, ast.ClassDef):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    names[target.id] = node
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.asname:
                    names[alias.asname] = node
    return names


def shape_of_stub(node):
    """(name, kind, has default, annotated) of each parameter of a stub function."""
    args = node.args
    shape = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "POSITIONAL_ONLY" if i < len(args.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        shape.append((arg.arg, kind, default is not None, arg.annotation is not None))
    if args.vararg:
        shape.append((args.vararg.arg, "VAR_POSITIONAL", False, args.vararg.annotation is not None))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        shape.append((arg.arg, "KEYWORD_ONLY", default is not None, arg.annotation is not None))
    if args.kwarg:
        shape.append((args.kwarg.arg, "VAR_KEYWORD", False, args.kwarg.annotation is not None))
    return shape


def shape_of(signature):
    return [(p.name, p.kind.name, p.default is not p.empty, p.annotation is not p.empty)
            for p in signature.parameters.values()]


def signature_or_none(obj):
    try:
        return inspect.signature(obj)
    except (TypeError, ValueError):
        return None


def check_function(where, runtime, node, problems):
    if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
        problems.append(f"{where}: not a function in the stub")
        return
    signature = signature_or_none(runtime)
    if signature is None:
        return
    if shape_of(signature) != shape_of_stub(node):
        problems.append(f"{where}: stub {shape_of_stub(node)} != runtime {shape_of(signature)}")
    if (signature.return_annotation is not signature.empty) != (node.returns is not None):
        problems.append(f"{where}: return annotation differs")


def check_class(where, cls, node, problems):
    if not isinstance(node, ast.ClassDef):
        problems.append(f"{where}: not a class in the stub")
        return
    members = bound_names(node.body)
    for attr, value in vars(cls).items():
        if attr.startswith("_") and not (attr.startswith("__") and attr.endswith("__") and
                                         inspect.isfunction(value)):
            continue
        if attr in ("__init_subclass__", "__class_getitem__", "__new__"):
            continue
        function = value.__func__ if isinstance(value, (classmethod, staticmethod)) else \
            value.fget if isinstance(value, property) else value
        if not inspect.isfunction(function):
            continue
        if attr not in members:
            problems.append(f"{where}.{attr}: missing from the stub")
            continue
        check_function(f"{where}.{attr}", function, members[attr], problems)


@pytest.mark.parametrize("module_name, package", PUBLIC_MODULES, ids=[n for n, _ in PUBLIC_MODULES])
def test_every_public_name_is_in_the_stub_with_its_signature(module_name, package):
    module = import_or_skip(module_name)
    stub = bound_names(stub_of(module_name, package).body)
    problems = []
    for name in native.public_names(module):
        try:
            value = getattr(module, name)
        except AttributeError:
            continue  # exported by a module that is not part of this build
        if name not in stub:
            problems.append(f"{module_name}.{name}: missing from the stub")
            continue
        node = stub[name]
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            continue  # a re-export: the defining module's stub describes it
        where = f"{module_name}.{name}"
        if inspect.isclass(value):
            check_class(where, value, node, problems)
        elif inspect.isfunction(value):
            check_function(where, value, node, problems)
    assert not problems, "\n".join(problems)


def test_the_package_is_typed():
    assert os.path.isfile(os.path.join(PACKAGE, "py.typed"))


MYPY_CONFIG = """
[mypy]
follow_imports = silent
show_error_codes = True
no_error_summary = True
cache_dir = {cache}

[mypy-numpy.*,pandas.*,scipy.*,sklearn.*,sqlalchemy.*,pydantic.*,pydantic_core.*,pyspark.*,statsmodels.*,networkx.*,zmq.*,yaml.*,requests.*,jinja2.*,joblib.*,astroid.*,matplotlib.*,IPython.*,great_expectations.*,pydantic_ai.*,polars.*,pyarrow.*]
follow_imports = skip
ignore_missing_imports = True
"""
NAME_ERRORS = ("[attr-defined]", "[name-defined]", "[import-not-found]", "[import-untyped]",
               "[import]", "[misc]")


@pytest.mark.skipif(not os.path.isdir(os.path.join(REPOSITORY, "examples")),
                    reason="no examples beside the tests")
def test_a_type_checker_finds_every_name_the_examples_use(tmp_path):
    pytest.importorskip("mypy")
    config = tmp_path / "mypy.ini"
    config.write_text(textwrap.dedent(MYPY_CONFIG.format(cache=tmp_path / "cache")))
    examples = os.path.join(REPOSITORY, "examples")
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), "--python-executable",
         sys.executable, examples], capture_output=True, text=True, timeout=600)
    unknown = [line for line in run.stdout.splitlines()
               if "tamrix_helmsy" in line or any(code in line for code in NAME_ERRORS)]
    assert not unknown, run.stdout + run.stderr
    assert run.returncode in (0, 1), run.stdout + run.stderr
