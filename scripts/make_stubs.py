"""Writes the type stubs of tamrix_helmsy: one .pyi per public registered module and py.typed.

Run by the build after the extension is linked (see CMakeLists.txt), with the freshly built
module first on the path:

    python scripts/make_stubs.py --out build/stubs

Every module is imported and described from what it holds at run time: signatures, annotations,
class bases, fields and docstrings. A module that cannot be imported here (an optional stack
missing) gets a stub that lets every name through as Any, and the build goes on.
"""

import argparse
import ast
import builtins
import dataclasses
import enum
import importlib
import inspect
import keyword
import os
import shutil
import sys
import tempfile
import textwrap
import types
import typing

ROOT = "tamrix_helmsy"
INDENT = "    "
# Values whose repr is the source text of an equal value.
LITERALS = (int, float, str, bytes, bool, type(None))


class Imports:
    """The import lines one stub needs, and the names it binds."""

    def __init__(self, module_name):
        self.module_name = module_name
        self.from_imports = {}  # module -> {name: alias}
        self.plain = {}  # module -> alias (None: plain "import m")
        self.bound = {}  # name bound in the stub -> what binds it

    def bind(self, name, origin):
        """Whether `name` may stand for `origin` in this stub (taken for it when free)."""
        known = self.bound.get(name)
        if known is None:
            self.bound[name] = origin
            return True
        return known == origin

    def from_import(self, module, name, alias=None):
        """`from module import name [as alias]`; returns the name to use, or None."""
        alias = alias or name
        if module == self.module_name:
            return alias if self.bind(alias, ("local", alias)) else None
        if not self.bind(alias, (module, name)):
            return None
        self.from_imports.setdefault(module, {})[name] = alias
        return alias

    def module(self, module, alias=None):
        """`import module [as alias]`; returns the name to use for it."""
        if alias and alias != module:
            if self.bind(alias, (module, None)):
                self.plain[module] = alias
                return alias
        top = module.split(".")[0]
        if not self.bind(top, ("module", top)):
            alias = "_" + module.replace(".", "_")
            self.bind(alias, (module, None))
            self.plain[module] = alias
            return alias
        self.plain.setdefault(module, None)
        return module

    def lines(self):
        out = []
        for module, alias in sorted(self.plain.items()):
            out.append(f"import {module}" + (f" as {alias}" if alias else ""))
        for module, names in sorted(self.from_imports.items()):
            parts = [n if n == a else f"{n} as {a}" for n, a in sorted(names.items())]
            out.append(f"from {module} import {', '.join(parts)}")
        return out


class Renderer:
    """Turns run-time objects of one module into stub text."""

    def __init__(self, module):
        self.module = module
        self.name = module.__name__
        self.imports = Imports(self.name)
        self.namespace = vars(module)
        self.type_vars = {}  # TypeVars of this module: name -> declaration
        self.local_names = set()

    # --- annotations --------------------------------------------------------------------------

    def typing_name(self, name):
        return self.imports.from_import("typing", name) or f"{self.imports.module('typing')}.{name}"

    def qualified(self, obj):
        """A name for a class, function or TypeVar defined somewhere importable."""
        module = getattr(obj, "__module__", None)
        qualname = getattr(obj, "__qualname__", None) or getattr(obj, "__name__", None)
        if module in (None, "builtins") and qualname and hasattr(builtins, qualname):
            return qualname
        if not module or not qualname or "<locals>" in qualname:
            return self.typing_name("Any")
        if module == self.name and qualname.split(".")[0] in self.local_names:
            return qualname
        # A name this module's namespace binds to the object reads as the module reads it.
        for name, value in self.namespace.items():
            if value is obj and not name.startswith("__") and name.isidentifier():
                head = qualname.split(".")[0]
                if module == self.name:
                    return name
                bound = self.imports.from_import(module, head, name if "." not in qualname else None)
                if bound:
                    return bound if "." not in qualname else bound + qualname[len(head):]
        head = qualname.split(".")[0]
        bound = self.imports.from_import(module, head)
        if bound:
            return bound + qualname[len(head):]
        return f"{self.imports.module(module)}.{qualname}"

    def annotation(self, value):
        """Stub text of an annotation; None for no annotation."""
        if value is inspect.Parameter.empty:
            return None
        return self.expression(value)

    def expression(self, value):
        if value is None or value is type(None):
            return "None"
        if value is Ellipsis:
            return "..."
        if isinstance(value, str):
            return self.text_annotation(value)
        if isinstance(value, typing.ForwardRef):
            return self.text_annotation(value.__forward_arg__)
        if isinstance(value, typing.TypeVar):
            return self.type_var(value)
        if isinstance(value, (list, tuple)):  # Callable parameter lists
            return "[" + ", ".join(self.expression(v) for v in value) + "]"
        if value is typing.Generic or value is typing.Protocol:
            return self.typing_name(value.__name__)
        origin = typing.get_origin(value)
        args = typing.get_args(value)
        if origin is value:
            origin = None
        if origin is typing.Union or isinstance(value, types.UnionType):
            members = [a for a in args if a is not type(None)]
            if len(members) == 1 and len(args) == 2:
                return f"{self.typing_name('Optional')}[{self.expression(members[0])}]"
            return f"{self.typing_name('Union')}[{', '.join(self.expression(a) for a in args)}]"
        if origin is typing.Literal:
            return f"{self.typing_name('Literal')}[{', '.join(repr(a) for a in args)}]"
        if origin is typing.Annotated:
            return self.expression(args[0])
        if origin is not None:
            typing_form = getattr(value, "_name", None)
            if isinstance(value, types.GenericAlias) or not typing_form:
                head = self.expression(origin)
            else:
                head = self.typing_name(typing_form)
            if not args:
                return head
            if head.endswith("Callable") and len(args) == 2:
                params, result = args
                params_text = "..." if params is Ellipsis else self.expression(list(params))
                return f"{head}[{params_text}, {self.expression(result)}]"
            if origin is collections_abc_callable() and args and isinstance(args[0], list):
                return f"{head}[{self.expression(args[0])}, {self.expression(args[-1])}]"
            return f"{head}[{', '.join(self.expression(a) for a in args)}]"
        if getattr(value, "__module__", None) == "typing" and getattr(value, "_name", None):
            return self.typing_name(value._name)
        if value is typing.Any:
            return self.typing_name("Any")
        generic = getattr(value, "__pydantic_generic_metadata__", None) if inspect.isclass(
            value) else None
        if generic and generic.get("origin") is not None:  # a parametrized pydantic model
            args = ", ".join(self.expression(a) for a in generic["args"])
            return f"{self.expression(generic['origin'])}[{args}]"
        if inspect.isclass(value) or inspect.isfunction(value):
            return self.qualified(value)
        if getattr(value, "__supertype__", None) is not None:  # NewType
            return self.qualified(value)
        return self.typing_name("Any")

    def type_var(self, var):
        if getattr(var, "__module__", None) == self.name:
            if var.__name__ not in self.type_vars:
                self.imports.from_import("typing", "TypeVar")
                extra = "".join(", " + self.expression(c) for c in var.__constraints__)
                if var.__bound__ is not None:
                    extra += f", bound={self.expression(var.__bound__)}"
                if var.__covariant__:
                    extra += ", covariant=True"
                if var.__contravariant__:
                    extra += ", contravariant=True"
                self.type_vars[var.__name__] = f"{var.__name__} = TypeVar({var.__name__!r}{extra})"
                self.imports.bind(var.__name__, ("local", var.__name__))
            return var.__name__
        return self.qualified(var)

    def text_annotation(self, text):
        """An annotation kept as text: every name in it is resolved in the module's namespace and
        imported; a name that resolves to nothing becomes Any."""
        try:
            tree = ast.parse(text, mode="eval")
        except SyntaxError:
            return self.typing_name("Any")
        renderer = self

        class Resolve(ast.NodeTransformer):
            def visit_Constant(self, node):
                if isinstance(node.value, str):  # a forward reference inside the annotation
                    return ast.parse(renderer.text_annotation(node.value), mode="eval").body
                return node

            def visit_Attribute(self, node):
                chain = []
                inner = node
                while isinstance(inner, ast.Attribute):
                    chain.append(inner.attr)
                    inner = inner.value
                if not isinstance(inner, ast.Name):
                    return self.generic_visit(node)
                value = renderer.lookup(inner.id)
                for attr in reversed(chain):
                    value = getattr(value, attr, _MISSING) if value is not _MISSING else value
                if value is _MISSING:
                    return ast.Name(id=renderer.typing_name("Any"), ctx=ast.Load())
                return ast.parse(renderer.expression(value), mode="eval").body

            def visit_Name(self, node):
                value = renderer.lookup(node.id)
                if value is _MISSING:
                    return ast.Name(id=renderer.typing_name("Any"), ctx=ast.Load())
                if isinstance(value, types.ModuleType):
                    return ast.Name(id=renderer.imports.module(value.__name__, node.id), ctx=ast.Load())
                return ast.parse(renderer.expression(value), mode="eval").body

        return ast.unparse(Resolve().visit(tree))

    def lookup(self, name):
        if name in self.namespace:
            return self.namespace[name]
        if name in ("None", "Ellipsis"):
            return None if name == "None" else Ellipsis
        if hasattr(builtins, name):
            return getattr(builtins, name)
        if hasattr(typing, name):
            return getattr(typing, name)
        return _MISSING

    # --- functions ----------------------------------------------------------------------------

    def signature(self, fn):
        try:
            return inspect.signature(fn)
        except (TypeError, ValueError):
            return None

    def parameters(self, sig, drop_first=False):
        parts = []
        previous = None
        params = list(sig.parameters.values())
        if drop_first and params:
            params = params[1:]
        for p in params:
            kind = p.kind
            if previous == p.POSITIONAL_ONLY and kind != p.POSITIONAL_ONLY:
                parts.append("/")
            if kind == p.KEYWORD_ONLY and previous not in (p.KEYWORD_ONLY, p.VAR_POSITIONAL):
                parts.append("*")
            text = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(kind, "") + safe(p.name)
            note = self.annotation(p.annotation)
            if note is not None:
                text += f": {note}"
            if p.default is not p.empty:
                text += " = ..." if note is not None else "=..."
            parts.append(text)
            previous = kind
        if previous == inspect.Parameter.POSITIONAL_ONLY:
            parts.append("/")
        return ", ".join(parts)

    def function(self, name, fn, indent="", decorators=(), drop_first=False):
        sig = self.signature(fn)
        if sig is None:
            return [f"{indent}{name}: {self.typing_name('Callable')}[..., {self.typing_name('Any')}]"]
        lines = [f"{indent}@{d}" for d in decorators]
        if getattr(fn, "__isabstractmethod__", False):
            lines.append(f"{indent}@{self.imports.from_import('abc', 'abstractmethod')}")
        prefix = "async def" if inspect.iscoroutinefunction(fn) else "def"
        result = self.annotation(sig.return_annotation)
        head = f"{indent}{prefix} {name}({self.parameters(sig, drop_first)})"
        head += f" -> {result}:" if result is not None else ":"
        lines.append(head)
        lines.extend(self.body(fn.__doc__ if isinstance(fn, types.FunctionType) else
                               inspect.getdoc(fn), indent + INDENT))
        return lines

    def body(self, doc, indent):
        if doc and doc.strip():
            return [indent + docstring(doc, indent)]
        return [indent + "..."]

    # --- values and classes -------------------------------------------------------------------

    def value_type(self, value):
        if isinstance(value, bool):
            return "bool"
        kind = type(value)
        if kind.__module__ == "builtins":
            return kind.__name__
        return self.qualified(kind)

    def is_alias(self, value):
        return (typing.get_origin(value) is not None or isinstance(value, types.GenericAlias)
                or (getattr(value, "__module__", None) == "typing" and hasattr(value, "_name")))

    def member(self, name, value, indent, owner=None):
        """Stub lines for one name bound in a module or a class body."""
        if isinstance(value, staticmethod):
            return self.function(name, value.__func__, indent,
                                 [self.builtin_name("staticmethod")])
        if isinstance(value, classmethod):
            return self.function(name, value.__func__, indent, [self.builtin_name("classmethod")],
                                 drop_first=False)
        if isinstance(value, property):
            lines = []
            if value.fget is not None:
                lines += self.function(name, value.fget, indent, [self.builtin_name("property")])
            if value.fset is not None:
                lines += self.function(name, value.fset, indent, [f"{name}.setter"])
            return lines or [f"{indent}{name}: {self.typing_name('Any')}"]
        if inspect.isclass(value):
            return self.class_def(name, value, indent)
        if inspect.isroutine(value) or isinstance(value, types.FunctionType):
            return self.function(name, value, indent)
        if isinstance(value, typing.TypeVar):
            self.type_var(value)
            return []
        if self.is_alias(value):
            return [f"{indent}{name} = {self.expression(value)}"]
        if callable(value) and not isinstance(value, LITERALS + (list, dict, set, tuple)):
            sig = self.signature(value)
            if sig is not None:
                return self.function(name, value, indent)
        return [f"{indent}{name}: {self.value_type(value)}"]

    def builtin_name(self, name):
        return name

    def bases(self, cls):
        bases = list(cls.__dict__.get("__orig_bases__") or cls.__bases__)
        texts = []
        for base in bases:
            if base is object:
                continue
            if base is typing.NamedTuple or getattr(base, "__name__", "") == "NamedTuple":
                texts.append(self.typing_name("NamedTuple"))
            elif base is getattr(typing, "TypedDict", None):
                texts.append(self.typing_name("TypedDict"))
            elif base is typing.Generic:
                texts.append(self.typing_name("Generic"))
            else:
                texts.append(self.expression(base))
        meta = type(cls)
        real_bases = [b for b in cls.__bases__ if b is not object]
        if meta is not type and not any(isinstance(b, meta) and type(b) is meta
                                        for b in real_bases):
            if not any(issubclass(type(b), meta) for b in real_bases):
                texts.append(f"metaclass={self.qualified(meta)}")
        return texts

    def class_def(self, name, cls, indent=""):
        lines = []
        if dataclasses.is_dataclass(cls):
            params = cls.__dataclass_params__
            options = "frozen=True" if params.frozen else ""
            deco = self.imports.from_import("dataclasses", "dataclass")
            lines.append(f"{indent}@{deco}" + (f"({options})" if options else ""))
        if getattr(cls, "_is_runtime_protocol", False):
            lines.append(f"{indent}@{self.imports.from_import('typing', 'runtime_checkable')}")
        bases = self.bases(cls)
        lines.append(f"{indent}class {name}" + (f"({', '.join(bases)})" if bases else "") + ":")
        inner = indent + INDENT
        body = []
        doc = cls.__dict__.get("__doc__")
        if isinstance(doc, str) and doc.strip():
            body.append(inner + docstring(doc, inner))
        annotations = cls.__dict__.get("__annotations__", {})
        members = cls.__members__ if isinstance(cls, enum.EnumMeta) else {}
        for member_name, member in members.items():
            if member.name != member_name:
                continue
            value = member.value
            text = repr(value) if type(value) in LITERALS else "..."
            body.append(f"{inner}{safe(member_name)} = {text}")
        for field, note in annotations.items():
            if field in members or not field.isidentifier():
                continue
            text = f"{inner}{safe(field)}: {self.expression(note)}"
            if has_default(cls, field):
                text += " = ..."
            body.append(text)
        for attr, value in cls.__dict__.items():
            if attr in members or attr in annotations:
                continue
            if attr.startswith("__") and attr.endswith("__"):
                if not (inspect.isfunction(value) or isinstance(value, (classmethod,
                                                                          staticmethod))):
                    continue
                if attr in ("__init_subclass__", "__class_getitem__", "__new__"):
                    continue
            elif attr.startswith("_"):
                continue
            if not isinstance(value, (staticmethod, classmethod, property)) and not (
                    inspect.isfunction(value) or inspect.isclass(value) or
                    inspect.isroutine(value)):
                if any(attr in vars(b) for b in cls.__mro__[1:]):
                    continue  # a value for an attribute its base declares
                if isinstance(value, (types.MemberDescriptorType, types.GetSetDescriptorType)):
                    continue
            body.extend(self.member(safe(attr), value, inner, owner=cls))
        lines.extend(body or [inner + "..."])
        return lines

    # --- the module ---------------------------------------------------------------------------

    def reexport(self, name, value):
        """`from defining_module import X as name` for a name the module takes from another."""
        if isinstance(value, types.ModuleType):
            parent, _, leaf = value.__name__.rpartition(".")
            if parent and leaf == name:
                return f"from {parent} import {leaf} as {name}"
            return f"import {value.__name__} as {name}"
        module = getattr(value, "__module__", None)
        qualname = getattr(value, "__qualname__", None)
        if (inspect.isclass(value) or inspect.isroutine(value)) and module and qualname and \
                module != self.name and "." not in qualname and "<" not in qualname:
            defining = sys.modules.get(module)
            if defining is not None and getattr(defining, qualname, None) is value:
                return f"from {module} import {qualname} as {name}"
        return None

    def defined_here(self):
        """Classes and functions this module defines besides its public names: annotations of
        the public names may refer to them."""
        return [name for name, value in self.namespace.items()
                if name.isidentifier() and not name.startswith("_")
                and (inspect.isclass(value) or inspect.isroutine(value))
                and getattr(value, "__module__", None) == self.name]

    def render(self, public_names):
        blocks = []
        exports = []
        public_names = list(public_names)
        listed = set(public_names)
        for name in self.defined_here():
            if name not in public_names:
                public_names.append(name)
        for name in public_names:
            if not name.isidentifier():
                continue
            try:
                value = getattr(self.module, name)
            except AttributeError:
                continue  # listed, but not part of this build
            if name in listed:
                exports.append(name)
            line = self.reexport(name, value)
            if line is not None:
                blocks.append([line])
                self.imports.bind(name, ("reexport", name))
                continue
            self.local_names.add(name)
            self.imports.bind(name, ("local", name))
        for name in public_names:
            if name not in self.local_names:
                continue
            blocks.append(self.member(name, getattr(self.module, name), ""))
        head = []
        doc = self.module.__doc__
        if isinstance(doc, str) and doc.strip():
            head.append(docstring(doc, ""))
            head.append("")
        head.extend(self.imports.lines())
        if hasattr(self.module, "__all__"):
            head.append("")
            head.append(f"__all__ = {list(exports)!r}")
        if self.type_vars:
            head.append("")
            head.extend(self.type_vars.values())
        text = "\n".join(head) + "\n"
        for block in blocks:
            text += "\n" + "\n".join(block) + "\n"
        return text


class _Missing:
    pass


_MISSING = _Missing()


def collections_abc_callable():
    import collections.abc
    return collections.abc.Callable


def has_default(cls, field):
    """Whether the class gives the field a default (dataclass, named tuple, pydantic model or a
    plain class attribute)."""
    info = getattr(cls, "__dataclass_fields__", {}).get(field)
    if info is not None:
        return (info.default is not dataclasses.MISSING or
                info.default_factory is not dataclasses.MISSING)
    if issubclass(cls, tuple) and hasattr(cls, "_field_defaults"):
        return field in cls._field_defaults
    model_fields = cls.__dict__.get("__pydantic_fields__")
    if model_fields is not None and field in model_fields:
        return not model_fields[field].is_required()
    return field in cls.__dict__


def safe(name):
    return name + "_" if keyword.iskeyword(name) else name


def docstring(doc, indent):
    text = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    if "\n" not in text:
        return f'"""{text}"""'
    return '"""' + textwrap.indent(text, indent).lstrip() + "\n" + indent + '"""'


def stub_path(out, module_name, is_package):
    parts = module_name.split(".")
    if is_package:
        return os.path.join(out, *parts, "__init__.pyi")
    return os.path.join(out, *parts[:-1], parts[-1] + ".pyi")


def fallback_stub(module_name, error):
    return (f'"""Stub of {module_name}: the module could not be imported when the stubs were '
            f'made ({type(error).__name__}); every name is Any."""\n\n'
            "from typing import Any\n\n"
            "def __getattr__(name: str) -> Any: ...\n")


def isolate():
    """Modules are imported here, not used: user folders and databases point into a temporary
    folder, so importing one touches none of the builder's own files."""
    home = tempfile.mkdtemp(prefix="tamrix-stubs-")
    os.environ["HOME"] = home
    for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
        os.environ[name] = os.path.join(home, name.lower())
    os.environ["TAMRIX_HELMSY_DSN"] = "sqlite:///" + os.path.join(home, "library.db")
    os.environ["TAMRIX_DSN"] = "sqlite:///" + os.path.join(home, "engine.db")
    os.environ["TAMRIX_LLM_ENABLED"] = "0"
    return home


def write_stubs(out):
    shutil.rmtree(os.path.join(out, ROOT), ignore_errors=True)
    native = importlib.import_module(f"{ROOT}._native")
    written, failed = 0, []
    modules = [(n, p) for n, p in native.modules()
               if not any(part.startswith("_") for part in n.split("."))]
    # Every package on the way to a module needs a stub of its own, or checkers stop there.
    packages = {n for n, p in modules if p}
    for name, _ in list(modules):
        parts = name.split(".")
        for i in range(1, len(parts)):
            parent = ".".join(parts[:i])
            if parent not in packages:
                packages.add(parent)
                modules.append((parent, True))
    for name, is_package in sorted(modules):
        try:
            module = importlib.import_module(name)
            text = Renderer(module).render(list(native.public_names(module)))
        except Exception as error:  # noqa: BLE001 - an optional stack may be missing here
            failed.append(f"{name}: {type(error).__name__}: {error}")
            text = fallback_stub(name, error)
        path = stub_path(out, name, is_package)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        written += 1
    with open(os.path.join(out, ROOT, "py.typed"), "w", encoding="utf-8") as f:
        f.write("")
    return written, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="folder that receives tamrix_helmsy/")
    args = parser.parse_args()
    home = isolate()
    try:
        written, failed = write_stubs(args.out)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"make_stubs: {written} stubs in {os.path.join(args.out, ROOT)}")
    for line in failed:
        print(f"make_stubs: partial stub for {line}")


if __name__ == "__main__":
    main()
