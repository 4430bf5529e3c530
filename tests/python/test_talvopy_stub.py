"""The type stub installed beside the module names exactly the module's members."""

import ast
import inspect
from pathlib import Path

import _talvopy

STUB = Path(_talvopy.__file__).with_name("_talvopy.pyi")


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def public_members(names):
    return {name for name in names if not name.startswith("_")}


def test_stub_is_installed_with_the_module():
    assert STUB.is_file()
    # The same stub as a stub-only package, the form that mypy looks for.
    package = STUB.with_name("_talvopy-stubs") / "__init__.pyi"
    assert package.read_text(encoding="utf-8") == STUB.read_text(encoding="utf-8")


def test_stub_names_the_module_attributes():
    tree = stub_tree()
    defined = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert defined == public_members(dir(_talvopy))
    # Names the stub adds for its own use are private type aliases.
    aliases = {t.id for node in tree.body if isinstance(node, ast.Assign) for t in node.targets}
    assert all(name.startswith("_") for name in aliases)


def overload_count(doc):
    lines = (doc or "").splitlines()
    return sum(1 for line in lines if line[:1].isdigit() and ". " in line) or 1


def test_stub_classes_have_every_member_and_overload():
    base = set(dir(object()))
    for node in (n for n in stub_tree().body if isinstance(n, ast.ClassDef)):
        cls = getattr(_talvopy, node.name)
        functions = [n for n in node.body if isinstance(n, ast.FunctionDef)]
        stub_names = {f.name for f in functions}
        real = {name for name in dir(cls) if name not in base or name == "__init__"} - {"__dict__", "__module__",
                                                                                      "__weakref__"}
        real = {name for name in real if "pybind11" not in name}  # pybind11 bookkeeping, not an API
        assert stub_names == real, node.name
        for name in stub_names - {"__init__"}:
            member = inspect.getattr_static(cls, name)
            decorators = [[ast.unparse(d) for d in f.decorator_list] for f in functions if f.name == name]
            if isinstance(member, property):
                assert ["property"] in decorators, name
                has_setter = any(d == [f"{name}.setter"] for d in decorators)
                assert has_setter == (member.fset is not None), name
            else:
                assert len(decorators) == overload_count(member.__doc__), name


def test_stub_overloads_parallel_refine_per_class():
    functions = [n for n in stub_tree().body if isinstance(n, ast.FunctionDef) and n.name == "parallel_refine"]
    assert len(functions) == overload_count(_talvopy.parallel_refine.__doc__) == 3
    assert [ast.unparse(f.args.posonlyargs[0].annotation) for f in functions] == ["TALVO_t", "TALVO_txy", "TALVO_xy"]
