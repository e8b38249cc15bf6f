#!/usr/bin/env python3
"""Generates the IVI engine code of the system from krivi/iviwrapper/ivi_functions.txt.

Outputs (below --out):
  krivi/iviwrapper/ivi_functions.gen.h         prototypes of every engine function
  krivi/iviwrapper/IviEngineStubs.gen.cpp      the binding's lazy stubs and the entry-point names
  krivi/iviwrapper/IviWrapperInterface.ops.gen.h  pure virtual operations of the wrapper interface
  krivi/iviwrapper/IviWrapper.ops.gen.h        the wrapper's overrides (declarations)
  krivi/iviwrapper/IviWrapper.gen.cpp          the wrapper's operations
  standins/qvivi/qvivi_impl.gen.h              the stand-in's implementations (declarations)
  standins/qvivi/qvivi_exports.gen.cpp         the stand-in's exports

A file is rewritten only when its content changes, so an unchanged table rebuilds nothing.
"""

import argparse
import os
import re
import sys
from collections import Counter

import qvidl

GROUPS = {"A", "B", "C", "D", "E", "F", "G"}
POLICIES = {"check", "check-norecord", "forward", "-"}
# Sizes the binding and the wrapper are built for; the table must match them exactly.
EXPECTED = {
    "rows": 238, "mandatory": 163, "optional": 75,
    "groups": {"A": 152, "B": 10, "C": 1, "D": 63, "E": 9, "F": 2, "G": 1},
    "operations": 232, "checking": 208, "forwarding": 24, "norecord": 6, "sessionless": 42,
}
# Mandatory entries the stand-in can be built without (for the binding's tests).
OMITTABLE = {"Ivi_ValidateAttribute"}


class Param:
    def __init__(self, text):
        m = re.match(r"^(.*?)([A-Za-z_][A-Za-z0-9_]*)$", text.strip())
        if not m or not m.group(1).strip():
            raise ValueError("bad parameter: %r" % text)
        self.type = m.group(1).strip()
        self.name = m.group(2)

    def decl(self):
        return self.type + " " + self.name


class Row:
    def __init__(self, line, lineno):
        cols = [c.strip() for c in line.split("|")]
        if len(cols) != 8:
            raise ValueError("line %d: expected 8 columns, got %d" % (lineno, len(cols)))
        self.name, self.ret, params, self.entry, self.group, op, self.policy, self.standin = cols
        self.params = [Param(p) for p in params.split(",")] if params else []
        if self.entry not in ("mandatory", "optional"):
            raise ValueError("line %d: bad entry %r" % (lineno, self.entry))
        if self.group not in GROUPS:
            raise ValueError("line %d: bad group %r" % (lineno, self.group))
        if self.policy not in POLICIES:
            raise ValueError("line %d: bad policy %r" % (lineno, self.policy))
        if self.standin not in ("impl", "nsup"):
            raise ValueError("line %d: bad stand-in column %r" % (lineno, self.standin))
        if op == "-":
            self.op, self.slot = None, None
            if self.policy != "-":
                raise ValueError("line %d: a policy without an operation" % lineno)
        else:
            m = re.match(r"^([a-z][A-Za-z0-9]*) @(\d+)$", op)
            if not m:
                raise ValueError("line %d: bad operation %r" % (lineno, op))
            self.op, self.slot = m.group(1), int(m.group(2))
            if self.policy == "-":
                raise ValueError("line %d: an operation needs a policy" % lineno)
        self.index = None

    @property
    def takes_session(self):
        return bool(self.params) and self.params[0].type == "ViSession" and self.params[0].name == "vi"

    def proto_params(self):
        return ", ".join(p.decl() for p in self.params) if self.params else "void"

    def arg_names(self):
        return ", ".join(p.name for p in self.params)

    def fn_type(self):
        return "%s (*)(%s)" % (self.ret, ", ".join(p.type for p in self.params))


def load(path):
    rows = [Row(line, lineno) for lineno, line in qvidl.table_lines(path)]
    for i, r in enumerate(rows):
        r.index = i
    validate(rows)
    return rows


def fail(msg):
    sys.exit("ivi_functions.txt: " + msg)


def validate(rows):
    names = [r.name for r in rows]
    if len(set(names)) != len(names):
        fail("duplicate names")
    if len(rows) != EXPECTED["rows"]:
        fail("%d rows, expected %d" % (len(rows), EXPECTED["rows"]))
    entries = [r.entry for r in rows]
    nmand = entries.count("mandatory")
    if nmand != EXPECTED["mandatory"] or entries[:nmand] != ["mandatory"] * nmand:
        fail("the %d mandatory entries must come first" % EXPECTED["mandatory"])
    if Counter(r.group for r in rows) != Counter(EXPECTED["groups"]):
        fail("group sizes %s" % dict(Counter(r.group for r in rows)))
    for r in rows:
        mandatory_group = r.group in ("A", "B", "C")
        if mandatory_group != (r.entry == "mandatory"):
            fail("%s: group %s does not fit a %s entry" % (r.name, r.group, r.entry))
        if r.group in ("A", "D") and r.ret != "ViStatus":
            fail("%s: group %s returns a status" % (r.name, r.group))
        if r.group == "B" and r.ret == "ViStatus":
            fail("%s: group B returns a value" % r.name)
        if r.group == "F" and r.ret != "ViBoolean":
            fail("%s: group F returns ViBoolean" % r.name)
        if r.group == "G" and not r.ret.endswith("*"):
            fail("%s: group G returns a pointer" % r.name)
    ops = [r for r in rows if r.op]
    if len(ops) != EXPECTED["operations"]:
        fail("%d operations, expected %d" % (len(ops), EXPECTED["operations"]))
    if sorted(r.slot for r in ops) != list(range(1, EXPECTED["operations"] + 1)):
        fail("operation positions must be 1..%d, each once" % EXPECTED["operations"])
    if len({r.op for r in ops}) != len(ops):
        fail("duplicate operation names")
    pol = Counter(r.policy for r in ops)
    if pol["forward"] != EXPECTED["forwarding"] or pol["check-norecord"] != EXPECTED["norecord"] or \
            pol["check"] + pol["check-norecord"] != EXPECTED["checking"]:
        fail("policy counts %s" % dict(pol))
    if sum(1 for r in ops if not r.takes_session) != EXPECTED["sessionless"]:
        fail("%d operations without a session, expected %d"
             % (sum(1 for r in ops if not r.takes_session), EXPECTED["sessionless"]))
    for r in ops:
        if r.policy != "forward" and r.ret != "ViStatus":
            fail("%s: a checking operation needs a status result" % r.name)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


HEADER = "// Generated by tools/codegen/ivi_engine.py from krivi/iviwrapper/ivi_functions.txt. Do not edit.\n"


def gen_prototypes(rows):
    out = [HEADER, "#pragma once\n",
           "// Included by krivi/iviwrapper/ivi.h, after the types.\n",
           "// IVI_ENGINE_API decorates the engine's functions (the stand-in engine exports them).",
           "#ifndef IVI_ENGINE_API", "#define IVI_ENGINE_API", "#endif\n",
           "extern \"C\" {"]
    for r in rows:
        out.append("IVI_ENGINE_API %s %s(%s);" % (r.ret, r.name, r.proto_params()))
    out.append("}  // extern \"C\"\n")
    out.append("namespace krivi {")
    out.append("// Number of engine entry points, the mandatory ones first.")
    out.append("constexpr int kEngineEntryPointCount = %d;" % len(rows))
    out.append("constexpr int kEngineMandatoryEntryPointCount = %d;" % EXPECTED["mandatory"])
    out.append("}  // namespace krivi")
    return "\n".join(out) + "\n"


def gen_stubs(rows):
    out = [HEADER,
           '#include "krivi/iviwrapper/IviEngineLoader.h"\n',
           "namespace krivi {",
           "namespace detail {\n",
           "// The engine's exported names in resolution order: the mandatory ones, then the optional ones.",
           "const char* const kEngineEntryPointNames[kEngineEntryPointCount] = {"]
    out += ['    "%s",' % r.name for r in rows]
    out += ["};\n", "}  // namespace detail", "}  // namespace krivi\n",
            "using krivi::IviEngineLoader;",
            "using krivi::detail::engineEntryPoint;\n",
            "extern \"C\" {\n"]
    for r in rows:
        call = "reinterpret_cast<%s>(engineEntryPoint(%d))(%s)" % (r.fn_type(), r.index, r.arg_names())
        out.append("%s %s(%s) {" % (r.ret, r.name, r.proto_params()))
        if r.group in ("A",):
            out.append("    const ViStatus loaded = IviEngineLoader::load();")
            out.append("    return loaded != 0 ? loaded : %s;" % call)
        elif r.group == "B":
            out.append("    return IviEngineLoader::load() != 0 ? %s(0) : %s;" % (r.ret, call))
        elif r.group == "C":
            code, buf = r.params[0].name, r.params[1].name
            out.append("    const ViStatus loaded = IviEngineLoader::load();")
            out.append("    return loaded != 0 ? krivi::detail::cannotLoadMessage(loaded, %s, %s) : %s;"
                       % (code, buf, call))
        elif r.group == "D":
            out.append("    const ViStatus loaded = IviEngineLoader::load();")
            out.append("    if (loaded != 0) return loaded;")
            out.append("    if (engineEntryPoint(%d) == nullptr) return ivierrors::ERR_ENGINE_FUNCTION_NOT_FOUND;" % r.index)
            out.append("    return %s;" % call)
        elif r.group == "E":
            out.append("    const ViStatus loaded = IviEngineLoader::load();")
            out.append("    if (loaded != 0) return static_cast<%s>(loaded);" % r.ret)
            out.append("    if (engineEntryPoint(%d) == nullptr) return 0;" % r.index)
            out.append("    return %s;" % call)
        elif r.group == "F":
            out.append("    if (IviEngineLoader::load() != 0) return VI_FALSE;")
            out.append("    if (engineEntryPoint(%d) == nullptr) return VI_TRUE;" % r.index)
            out.append("    return %s;" % call)
        elif r.group == "G":
            out.append("    if (IviEngineLoader::load() != 0 || engineEntryPoint(%d) == nullptr) {" % r.index)
            out.append("        return krivi::detail::specialValueFallback();")
            out.append("    }")
            out.append("    return %s;" % call)
        out.append("}\n")
    out.append("}  // extern \"C\"")
    return "\n".join(out) + "\n"


def op_params(r):
    ps = r.params[1:] if r.takes_session else r.params
    return ps


def op_decl_params(r, with_default):
    ps = [p.decl() for p in op_params(r)]
    if r.policy != "forward":
        ps.append("ViInt32 noThrow" + (" = 0" if with_default else ""))
    return ", ".join(ps)


def ops_in_order(rows):
    return sorted((r for r in rows if r.op), key=lambda r: r.slot)


def gen_interface_ops(rows):
    out = [HEADER, "// Included inside the class body of krivi::IviWrapperInterface.\n"]
    for r in ops_in_order(rows):
        out.append("virtual %s %s(%s) = 0;" % (r.ret, r.op, op_decl_params(r, True)))
    return "\n".join(out) + "\n"


def gen_wrapper_ops(rows):
    out = [HEADER, "// Included inside the class body of krivi::IviWrapper.\n"]
    for r in ops_in_order(rows):
        out.append("%s %s(%s) override;" % (r.ret, r.op, op_decl_params(r, True)))
    return "\n".join(out) + "\n"


def gen_wrapper_cpp(rows):
    out = [HEADER,
           "// Each operation calls its engine entry point through the binding and applies its policy;",
           "// the line of the call is the \"line\" of the status raised for a negative result.\n",
           '#include "krivi/iviwrapper/IviWrapper.h"\n',
           "namespace krivi {\n"]
    for r in ops_in_order(rows):
        args = ([ "session_" ] if r.takes_session else []) + [p.name for p in op_params(r)]
        call = "::%s(%s)" % (r.name, ", ".join(args))
        out.append("%s IviWrapper::%s(%s) {" % (r.ret, r.op, op_decl_params(r, False)))
        if r.policy == "forward":
            out.append("    return %s;" % call)
        else:
            settle = "settle" if r.policy == "check" else "settleWithoutRecording"
            out.append("    const ViStatus r = %s;" % call)
            out.append("    return (noThrow != 0 || r == 0) ? r : %s(r, __FILE__, __LINE__);" % settle)
        out.append("}\n")
    out.append("}  // namespace krivi")
    return "\n".join(out) + "\n"


def gen_standin_impl(rows):
    out = [HEADER, "#pragma once\n",
           '#include "krivi/iviwrapper/ivi.h"\n',
           "// What the stand-in engine implements; the exports forward to these.",
           "namespace qvivi {",
           "namespace impl {\n"]
    for r in rows:
        if r.standin == "impl":
            out.append("%s %s(%s);" % (r.ret, r.name, r.proto_params()))
    out += ["\n}  // namespace impl", "}  // namespace qvivi"]
    return "\n".join(out) + "\n"


def not_supported_value(r):
    if r.ret == "ViStatus":
        return "ivierrors::ERR_FUNCTION_NOT_SUPPORTED"
    if r.ret.endswith("*"):
        return "nullptr"
    return "%s(0)" % r.ret


def gen_standin_exports(rows):
    out = [HEADER,
           "// The stand-in engine's exports. Every call is counted; a status-returning function answers a",
           "// status forced through qvsim_forceStatus instead of running.",
           "//   QVIVI_WITHOUT_OPTIONAL_ENTRIES    builds the engine without its optional entries",
           "//   QVIVI_WITHOUT_<name>              builds it without that mandatory entry\n",
           "#define IVI_ENGINE_API __attribute__((visibility(\"default\")))",
           '#include "standins/qvivi/qvivi_impl.gen.h"',
           '#include "platform/standins/qvivi/engine.h"\n',
           "namespace qvivi {",
           "const char* const kFunctionNames[kFunctionCount] = {"]
    out += ['    "%s",' % r.name for r in rows]
    out += ["};", "}  // namespace qvivi\n", "extern \"C\" {\n"]
    for r in rows:
        guard = None
        if r.entry == "optional":
            guard = "QVIVI_WITHOUT_OPTIONAL_ENTRIES"
        elif r.name in OMITTABLE:
            guard = "QVIVI_WITHOUT_" + r.name
        if guard:
            out.append("#ifndef " + guard)
        out.append("%s %s(%s) {" % (r.ret, r.name, r.proto_params()))
        if r.ret == "ViStatus":
            out.append("    ViStatus forced = 0;")
            out.append("    if (qvivi::enter(%d, &forced)) return forced;" % r.index)
        else:
            out.append("    qvivi::enter(%d, nullptr);" % r.index)
        if r.standin == "impl":
            out.append("    return qvivi::impl::%s(%s);" % (r.name, r.arg_names()))
        else:
            for p in r.params:
                out.append("    (void)%s;" % p.name)
            out.append("    return %s;" % not_supported_value(r))
        out.append("}")
        if guard:
            out.append("#endif")
        out.append("")
    out.append("}  // extern \"C\"")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--table", required=True)
    ap.add_argument("--out", required=True, help="root of the generated tree")
    a = ap.parse_args()
    rows = load(a.table)
    k = os.path.join(a.out, "krivi", "iviwrapper")
    s = os.path.join(a.out, "standins", "qvivi")
    write(os.path.join(k, "ivi_functions.gen.h"), gen_prototypes(rows))
    write(os.path.join(k, "IviEngineStubs.gen.cpp"), gen_stubs(rows))
    write(os.path.join(k, "IviWrapperInterface.ops.gen.h"), gen_interface_ops(rows))
    write(os.path.join(k, "IviWrapper.ops.gen.h"), gen_wrapper_ops(rows))
    write(os.path.join(k, "IviWrapper.gen.cpp"), gen_wrapper_cpp(rows))
    write(os.path.join(s, "qvivi_impl.gen.h"), gen_standin_impl(rows))
    write(os.path.join(s, "qvivi_exports.gen.cpp"), gen_standin_exports(rows))


if __name__ == "__main__":
    main()
