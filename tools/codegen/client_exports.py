#!/usr/bin/env python3
"""Generates the client API's exports and the public C header from qvtavrelRemote/common/driver_methods.txt.

The table is read and checked as driver_methods.py does (against interface/qvTavrelEP.thrift);
its client columns ("export", "client") say which method has which export and how it is made.
Any inconsistency fails the generation, and with it the build.

Outputs (below --out):
  qvtavrelRemote/client/ClientExports_<i>.gen.cpp   the generated exports, in the export frame
                                                    (qvtavrelRemote/client/ExportFrame.h)
  include/qvtavrelRemote.h                          the public header: the template
                                                    qvtavrelRemote/client/qvtavrelRemote.h.in
                                                    with the generated exports' declarations,
                                                    grouped by the privilege level their method
                                                    needs, each group under its comment

An export written by hand must be declared in the template; a generated one must not.
"""

import os
import re
import sys

import driver_methods
import qvidl
from driver_methods import TableError

PARTS = 3
CLIENT_KINDS = {"generated", "hand", "pending"}
GENERATED_KINDS = {"in", "text", "array", "out", "list", "query", "fixed"}
MARKER = "@DRIVER_EXPORTS@"

# The groups of generated declarations in the public header: the table's privilege classes in
# the order the header lists them, each with the comment that heads its group.
PRIVILEGE_GROUPS = (
    ("read", "Functions that read: privilege level 1 or more."),
    ("cache", "Privilege level 1 or more when retrieveFromCache is not 0, level 2 or more when it is 0."),
    ("control", "Functions that change the instrument's state, measure, or hold the session: privilege\n"
                " * level 2 or more (refused with 0xBFFA4003 at level 1)."),
    ("none", "Functions that need no privilege."),
)

# Comments placed before the declarations of single generated exports.
NOTES = {
    "qvTavrelRemote_LockSession": "Exclusive use of the instrument until the matching qvTavrelRemote_UnlockSession:\n"
                                  " * see \"Exclusive use of the instrument\" above.",
    "qvTavrelRemote_UnlockSession": "Ends one hold that qvTavrelRemote_LockSession took.",
}

# The C++ type of a wire type in the generated records.
WIRE_CPP = {"double": "double", "i64": "std::int64_t", "i32": "std::int32_t", "i16": "std::int16_t",
            "i8": "std::int8_t", "string": "std::string", "bool": "bool"}


class Export:
    """The client columns of one method row."""

    _OPTION = re.compile(r"^(count|timeout)\(([^)]*)\)$")

    def __init__(self, row):
        self.row = row
        cols = row.client_columns
        self.name = cols["export"]
        client = cols["client"].split()
        self.kind = client[0] if client else ""
        self.counts = {}
        self.timeout = None
        where = "line %d (%s)" % (row.lineno, row.method if row.position else row.driver)
        if row.position is None or self.name == "-":
            if self.name != "-" or cols["client"] != "-":
                raise TableError("%s: only a method can have an export" % where)
            self.kind = None
            return
        if not re.match(r"^(GV_)?qvTavrelRemote_\w+$", self.name):
            raise TableError("%s: the export %r is no qvTavrelRemote_ name" % (where, self.name))
        if self.kind not in CLIENT_KINDS:
            raise TableError("%s: bad client column %r" % (where, cols["client"]))
        if self.kind != "generated" and len(client) > 1:
            raise TableError("%s: only a generated export takes options" % where)
        params = {p.name: p for p in row.params}
        for option in client[1:]:
            m = self._OPTION.match(option)
            if not m:
                raise TableError("%s: bad client option %r" % (where, option))
            if m.group(1) == "count":
                # Says again what the array's kind array(n) says; taken only when the two agree,
                # so that a row written with it still reads.
                array, _, count = m.group(2).partition("=")
                a = params.get(array)
                if a is None or a.kind != "array" or a.size != count:
                    raise TableError("%s: count(%s) disagrees with the table: the input array's count is its "
                                     "kind array(n)" % (where, m.group(2)))
            else:
                t = params.get(m.group(2))
                if t is None or t.kind != "in" or t.type != "ViReal64":
                    raise TableError("%s: timeout(%s) needs a ViReal64 input" % (where, m.group(2)))
                self.timeout = m.group(2)
        if self.kind == "generated":
            for p in row.params:
                if p.kind not in GENERATED_KINDS:
                    raise TableError("%s: a %s parameter needs an export written by hand" % (where, p.kind))
                if p.kind == "array":
                    # The export copies as many elements as the array's count input says.
                    n = params.get(p.size)
                    if p.size is None or n is None or n.kind != "in" or n.type not in ("ViInt32", "ViUInt32"):
                        raise TableError("%s: the input array %s needs a 32-bit count input, array(<input>)"
                                         % (where, p.name))
                    self.counts[p.name] = p.size
            if len([p for p in row.params if p.kind == "query"]) > 1:
                raise TableError("%s: at most one buffer with size query" % where)


def c_parameters(row):
    return ", ".join(["ViSession vi"] + [p.decl() for p in row.params])


def element_cpp(p):
    return WIRE_CPP[driver_methods.ELEMENT_WIRE[p.pointee()]]


def export_definition(export, method):
    row = export.row
    lines = []
    fields = list(method.params)
    flagged = [p for p in row.params if p.kind in driver_methods.FLAGGED_KINDS]
    call_args = ["reply"]
    if flagged:
        nulls_type = fields[0].type
        fields = fields[1:]
        lines.append("qvTavrelThriftInterface::%s nulls;" % nulls_type)
        for p in flagged:
            lines.append("nulls.%s = %s == nullptr;" % (p.name, p.name))
        call_args.append("nulls")
    call_args.append("client.getClientId()")
    params = {p.name: p for p in row.params}
    for field in fields[1:]:
        p = params.get(field.name)
        if p is None or p.kind not in driver_methods.INPUT_KINDS:
            raise TableError("line %d (%s): the request's field %s is no input of the table"
                             % (row.lineno, row.method, field.name))
        if p.kind == "text":
            lines.append("const std::string %s_ = qvtavrelremote::textArgument(%s);" % (p.name, p.name))
            call_args.append(p.name + "_")
        elif p.kind == "array":
            lines.append("const std::vector<%s> %s_ = qvtavrelremote::arrayArgument<%s>(%s, %s);"
                         % (element_cpp(p), p.name, element_cpp(p), p.name, export.counts[p.name]))
            call_args.append(p.name + "_")
        else:
            call_args.append("static_cast<%s>(%s)" % (WIRE_CPP[field.type], p.name))
    lines.append("qvTavrelThriftInterface::%s reply;" % method.result)
    if export.timeout:
        lines.append("const qvtavrelremote::CallTimeout callTimeout_(client, %s);" % export.timeout)
    lines.append("client.service().%s(%s);" % (method.name, ", ".join(call_args)))
    query = next((p for p in row.params if p.kind == "query"), None)
    if query is not None:
        lines.append("returnSize = reply.returnSizeOnNullArray;")
    for p in row.params:
        if p.kind == "out":
            lines.append("if (%s != nullptr) {" % p.name)
            lines.append("    *%s = static_cast<%s>(reply.%s);" % (p.name, p.pointee(), p.name))
            lines.append("}")
        elif p.kind in ("list", "query", "fixed"):
            limit = "reply.%s.size()" % p.name if p.size == "channels" else p.size
            lines.append("qvtavrelremote::copyList(%s, reply.%s, static_cast<std::int64_t>(%s));"
                         % (p.name, p.name, limit))
    status = "reply" if method.result == "RetStatus" else "reply.status"
    lines.append("client.checkReturnStatus(%s);" % status)
    body = "\n".join("        " + l for l in lines)
    head = "QV_EXPORT ViStatus %s(%s) {\n" % (export.name, c_parameters(row))
    if query is None:
        return (head +
                "    return qvtavrelremote::runExport(vi, [&](qvtavrelremote::Client& client) {\n"
                "%s\n"
                "    });\n"
                "}\n" % body)
    return (head +
            "    ViInt32 returnSize = 0;\n"
            "    const ViStatus result = qvtavrelremote::runExport(vi, [&](qvtavrelremote::Client& client) {\n"
            "%s\n"
            "    });\n"
            "    // The size the driver reported for a buffer size of 0, when the caller asked for it.\n"
            "    return result != 0 || %s != nullptr ? result : returnSize;\n"
            "}\n" % (body, query.name))


def grouped_declarations(generated):
    """The generated exports' declarations, grouped by privilege class in table order, each group
    under its comment and each noted export under its note."""
    classes = [c for c, _ in PRIVILEGE_GROUPS]
    for e in generated:
        if e.row.privilege not in classes:
            raise TableError("line %d (%s): no header group for the privilege %r"
                             % (e.row.lineno, e.row.method, e.row.privilege))
    names = {e.name for e in generated}
    for name in NOTES:
        if name not in names:
            raise TableError("the header note for %s names no generated export" % name)
    groups = []
    for privilege, comment in PRIVILEGE_GROUPS:
        lines = []
        for e in generated:
            if e.row.privilege != privilege:
                continue
            if e.name in NOTES:
                lines.append("/* %s */" % NOTES[e.name])
            lines.append("QVTAVRELREMOTE_API ViStatus %s(%s);" % (e.name, c_parameters(e.row)))
        if lines:
            groups.append("/* %s */\n%s\n" % (comment, "\n".join(lines)))
    return "\n".join(groups)


SOURCE = """\
// Generated by tools/codegen/client_exports.py from qvtavrelRemote/common/driver_methods.txt.
// Do not edit.
//
// Client exports of driver functions, each one remote call in the export frame.
#include "include/qvtavrelRemote.h"

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/qvexport.h"
#include "qvtavrelRemote/client/ExportFrame.h"

{exports}"""


def generate(table, idl, template, out):
    rows = driver_methods.load(table)
    structs, methods = qvidl.read(idl)
    driver_methods.check_against_idl(rows, structs, methods)
    with open(template, encoding="utf-8") as f:
        header = f.read()
    if header.count(MARKER) != 1:
        raise TableError("%s must hold %s once" % (template, MARKER))
    # Declarations only: the template's comments name exports too.
    code = re.sub(r"/\*.*?\*/", " ", header, flags=re.S)
    declared = set(re.findall(r"\b((?:GV_)?qvTavrelRemote_\w+)\s*\(", code))
    by_name = {m.name: m for m in methods}
    exports = [Export(r) for r in rows]
    names = [e.name for e in exports if e.kind]
    if len(names) != len(set(names)):
        raise TableError("an export is named twice")
    generated = []
    for e in exports:
        if e.kind == "hand" and e.name not in declared:
            raise TableError("the hand-written export %s is not declared in %s" % (e.name, template))
        if e.kind == "generated":
            if e.name in declared:
                raise TableError("the generated export %s is declared by hand in %s" % (e.name, template))
            generated.append(e)
    outputs = {"include/qvtavrelRemote.h": header.replace(MARKER, grouped_declarations(generated))}
    for index, part in enumerate(qvidl.split_evenly(generated, PARTS), 1):
        text = SOURCE.format(exports="\n".join(export_definition(e, by_name[e.row.method]) for e in part))
        outputs["qvtavrelRemote/client/ClientExports_%d.gen.cpp" % index] = text
    qvidl.write_outputs(out, outputs)


def main():
    return qvidl.run_table_generator(__doc__.splitlines()[0], generate, ("template",))


if __name__ == "__main__":
    sys.exit(main())
