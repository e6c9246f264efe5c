# The type stubs and the module agree: the same public names, and for every
# function the same parameters, defaults and keyword-only marker.
import ast
import re
from pathlib import Path

import vrjpeg

STUBS = Path(__file__).resolve().parents[1] / "vrjpeg" / "__init__.pyi"


def stub_tree():
    return ast.parse(STUBS.read_text())


def runtime_parameters(fn):
    """(name, default text or None) pairs and the keyword-only start, from the
    signature pybind11 writes on the docstring's first line."""
    first = fn.__doc__.split("\n")[0]
    inside = first[first.index("(") + 1: first.rindex(") ->")]
    params, star = [], None
    for part in re.split(r",\s*(?![^()]*\))", inside):
        if part == "*":
            star = len(params)
            continue
        name, _, rest = part.partition(":")
        default = rest.split(" = ", 1)[1] if " = " in rest else None
        params.append((name.strip(), default))
    return params, star


def test_same_names():
    tree = stub_tree()
    names = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert names == set(vrjpeg.__all__)
    header = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Header")
    props = {n.name for n in header.body if isinstance(n, ast.FunctionDef)}
    assert props == {p for p in dir(vrjpeg.Header) if not p.startswith("_")}


def test_same_parameters():
    for node in stub_tree().body:
        if not isinstance(node, ast.FunctionDef):
            continue
        params, star = runtime_parameters(getattr(vrjpeg, node.name))
        a = node.args
        stub = [(p.arg, None) for p in a.args] + [
            (p.arg, ast.unparse(d) if d is not None else None)
            for p, d in zip(a.kwonlyargs, a.kw_defaults)]
        assert [n for n, _ in stub] == [n for n, _ in params], node.name
        assert (star if star is not None else len(params)) == len(a.args), node.name
        for (name, want), (_, got) in zip(stub, params):
            if want is not None:
                assert want.strip("'\"") == got.strip("'\""), (node.name, name)
