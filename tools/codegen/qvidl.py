"""Reads the parts of interface/qvTavrelEP.thrift that the per-method generators need.

The definition is written in a fixed, simple form (see its header comment): one struct field
per line, one method per line in the service block. This reader accepts exactly that form and
fails loudly on anything else, so that a change of form cannot slip through unnoticed.
"""

import argparse
import os
import re
import sys

SERVICE = "qvTavrelEP"
NAMESPACE = "qvTavrelThriftInterface"
METHOD_COUNT = 138


class IdlError(Exception):
    pass


class Field:
    def __init__(self, fid, type_, name):
        self.id = fid
        self.type = type_
        self.name = name


class Method:
    def __init__(self, number, result, name, params):
        self.number = number
        self.result = result      # "void" or the success record's name
        self.name = name
        self.params = params      # [Field]


_STRUCT_OPEN = re.compile(r"^struct (\w+) \{$")
_STRUCT_FIELD = re.compile(r"^  (\d+): ([\w<>]+) (\w+),$")
_SERVICE_OPEN = re.compile(r"^service (\w+) \{$")
_METHOD = re.compile(r"^  /\*\s*(\d+) \*/ (\w+) (\w+)\((.*)\),$")
_PARAM = re.compile(r"^(\d+): ([\w<>]+) (\w+)$")


def _strip_comment(line):
    at = line.find("//")
    return line if at == -1 else line[:at].rstrip()


def read(path):
    """Returns (structs, methods): {name: [Field]} and [Method] in service order."""
    with open(path) as f:
        lines = [_strip_comment(l.rstrip("\n")) for l in f]
    structs = {}
    methods = []
    i = 0
    while i < len(lines):
        line = lines[i]
        m = _STRUCT_OPEN.match(line)
        if m:
            fields = []
            i += 1
            while lines[i] != "}":
                fm = _STRUCT_FIELD.match(lines[i])
                if not fm:
                    raise IdlError("struct %s: cannot read line %r" % (m.group(1), lines[i]))
                fields.append(Field(int(fm.group(1)), fm.group(2), fm.group(3)))
                i += 1
            structs[m.group(1)] = fields
        elif _SERVICE_OPEN.match(line):
            if _SERVICE_OPEN.match(line).group(1) != SERVICE:
                raise IdlError("unexpected service %r" % line)
            i += 1
            while lines[i] != "}":
                mm = _METHOD.match(lines[i])
                if not mm:
                    raise IdlError("service: cannot read line %r" % lines[i])
                params = []
                if mm.group(4):
                    for p in mm.group(4).split(", "):
                        pm = _PARAM.match(p)
                        if not pm:
                            raise IdlError("method %s: cannot read parameter %r" % (mm.group(3), p))
                        params.append(Field(int(pm.group(1)), pm.group(2), pm.group(3)))
                methods.append(Method(int(mm.group(1)), mm.group(2), mm.group(3), params))
                i += 1
        i += 1
    if len(methods) != METHOD_COUNT:
        raise IdlError("%d methods found, expected %d" % (len(methods), METHOD_COUNT))
    for k, method in enumerate(methods, 1):
        if method.number != k:
            raise IdlError("method %s is numbered %d in place %d" % (method.name, method.number, k))
        if [p.id for p in method.params] != list(range(1, len(method.params) + 1)):
            raise IdlError("method %s: parameter ids are not 1 to n" % method.name)
    if len({m.name for m in methods}) != METHOD_COUNT:
        raise IdlError("two methods share a name")
    return structs, methods


def table_lines(path):
    """The (line number, text) of each row of a '|'-separated table file: every line that is
    neither empty nor a '#' comment."""
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.strip() and not line.lstrip().startswith("#"):
                yield lineno, line


SCALAR = {"bool": "bool", "i8": "int8_t", "i16": "int16_t", "i32": "int32_t", "i64": "int64_t",
          "double": "double", "string": "std::string"}


def cpp_type(t, ns=""):
    """The C++ type of an IDL type; records are prefixed with `ns`."""
    if t.startswith("list<"):
        return "std::vector<%s>" % cpp_type(t[5:-1])
    if t in SCALAR:
        return SCALAR[t]
    return ns + t


def param_decl(p, ns=""):
    """A handler parameter as the service interface declares it."""
    t = cpp_type(p.type, ns)
    if p.type == "string" or p.type.startswith("list<") or p.type not in SCALAR:
        return "const %s& %s" % (t, p.name)
    return "const %s %s" % (t, p.name)


def handler_signature(m, qualifier="", ns=""):
    """void <qualifier><method>(<reply>& _return, <arguments>) as the service interface has it."""
    params = [param_decl(p, ns) for p in m.params]
    if m.result != "void":
        params.insert(0, "%s%s& _return" % (ns, m.result))
    return "void %s%s(%s)" % (qualifier, m.name, ", ".join(params))


def split_evenly(items, parts):
    """Cuts a list into `parts` consecutive slices of similar length."""
    size, extra = divmod(len(items), parts)
    result = []
    start = 0
    for p in range(parts):
        end = start + size + (1 if p < extra else 0)
        result.append(items[start:end])
        start = end
    return result


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)


def run_generator(description, generate, extra_arguments=()):
    """The command line shared by the generators that read the IDL: --idl, --out and any extra
    (name, type, default) options; calls generate(idl, out, *extras) and reports an IdlError or
    OSError as one line on standard error with exit code 1."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--idl", required=True)
    parser.add_argument("--out", required=True)
    for name, kind, default in extra_arguments:
        parser.add_argument("--" + name, type=kind, default=default)
    args = parser.parse_args()
    extras = [getattr(args, name) for name, _, _ in extra_arguments]
    try:
        generate(args.idl, args.out, *extras)
    except (IdlError, OSError) as e:
        print("%s: error: %s" % (os.path.basename(sys.argv[0]), e), file=sys.stderr)
        return 1
    return 0



def write_outputs(out, outputs):
    """Writes each {relative path: text} below `out` (creating folders), only where it changed."""
    for rel, text in outputs.items():
        path = os.path.join(out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_if_changed(path, text)


def run_table_generator(description, generate, extra_arguments=()):
    """The command line of the generators that read a method table and the IDL: --table, --idl,
    --out and any extra required options (names); calls generate(table, idl, out, *extras) and
    reports an IdlError, OSError or ValueError (table errors included) as one line with exit code 1."""
    parser = argparse.ArgumentParser(description=description)
    for name in ("table", "idl") + tuple(extra_arguments) + ("out",):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    extras = [getattr(args, name) for name in extra_arguments]
    try:
        generate(args.table, args.idl, *extras, args.out)
    except (IdlError, OSError, ValueError) as e:
        print("%s: error: %s" % (os.path.basename(sys.argv[0]), e), file=sys.stderr)
        return 1
    return 0
