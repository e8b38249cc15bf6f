#!/usr/bin/env python3
"""Generates the instrument driver code of the system from qvtavrelRemote/common/driver_methods.txt.

The table is first checked against interface/qvTavrelEP.thrift (read by qvidl.py): every method
at its place, its wire fields, null flags and reply fields as the driver parameters say. Any
mismatch fails the generation, and with it the build.

Outputs (below --out):
  qvtavrelRemote/common/DriverFunctions.gen.h      the driver functions the library calls
  qvtavrelRemote/common/DriverFunctions.gen.cpp    their lazy stubs and the binding's entry table
  qvtavrelRemote/server/APIServer.methods.gen.h    the service handler's methods (declarations)
  qvtavrelRemote/server/APIServer_<i>.gen.cpp      the generated handlers, in three compile units
  standins/qvtavrel_64/qvtavrel_impl.gen.h         the simulated driver's implementations
  standins/qvtavrel_64/qvtavrel_exports.gen.cpp    its exports and its ordinal table
  standins/qvtavrel_64/qvtavrel_functions.gen.h    the names of its exports (an X-macro list)

A file is rewritten only when its content changes, so an unchanged table rebuilds nothing.
"""

import argparse
import os
import re
import sys

import qvidl

METHOD_ROWS = qvidl.METHOD_COUNT
PRIVILEGES = {"read", "control", "cache", "none"}
HANDLERS = {"generated", "hand"}
STANDIN = {"sim", "plain"}

# Kinds of a method's driver parameter (see the table's header).
INPUT_KINDS = {"in", "text", "array", "null"}          # carried by the request
OUTPUT_KINDS = {"out", "list", "query", "fixed", "handle", "string"}  # carried by the reply
FLAGGED_KINDS = {"text", "array", "null"} | OUTPUT_KINDS  # have a null flag
HAND_ONLY_KINDS = {"handle", "null", "local", "string"}

# The client API's columns after the eight above (see client_exports.py).
CLIENT_COLUMNS = ("export", "client")

# Wire type of a scalar C type, and of the element a pointer type points at.
SCALAR_WIRE = {
    "ViConstString": "string", "ViReal64": "double", "ViInt32": "i32", "ViUInt32": "i32",
    "ViSession": "i32", "ViBoolean": "i16", "ViInt16": "i16", "ViInt64": "i64",
}
ELEMENT_WIRE = {
    "ViReal64": "double", "ViInt32": "i32", "ViSession": "i32", "ViBoolean": "i16",
    "ViInt16": "i16", "ViInt64": "i64", "ViChar": "i8",
}


class TableError(ValueError):
    pass


class Param:
    """One driver parameter: C type, name and (for a method row) its kind and size field."""

    _KIND = re.compile(r"^(in|text|array|out|null|local|handle|string|list|query|fixed)(?:\((\w+)\))?$")

    def __init__(self, text, with_kind, where):
        words = text.split()
        if with_kind:
            if len(words) < 3:
                raise TableError("%s: parameter %r needs a type, a name and a kind" % (where, text))
            kind = words[-1]
            words = words[:-1]
            m = self._KIND.match(kind)
            if not m:
                raise TableError("%s: parameter %r has the unknown kind %r" % (where, text, kind))
            self.kind, self.size = m.group(1), m.group(2)
            if self.kind in ("list", "query", "fixed") and self.size is None:
                raise TableError("%s: kind %r of %r needs a size" % (where, kind, text))
            if self.kind not in ("list", "query", "fixed", "array") and self.size is not None:
                raise TableError("%s: kind %r of %r takes a size only when it is list, query, fixed or array"
                                 % (where, kind, text))
            if self.kind == "fixed" and not self.size.isdigit():
                raise TableError("%s: fixed(%s) needs a number of bytes" % (where, self.size))
        else:
            self.kind, self.size = None, None
        if len(words) < 2 or not re.match(r"^[A-Za-z_]\w*$", words[-1]):
            raise TableError("%s: cannot read parameter %r" % (where, text))
        self.name = words[-1]
        self.type = " ".join(words[:-1])

    @property
    def is_pointer(self):
        return self.type.endswith("*") or self.type == "ViConstString" or self.type == "ViAddr"

    def decl(self):
        return self.type + " " + self.name

    def pointee(self):
        t = self.type
        if t.startswith("const "):
            t = t[len("const "):]
        return t[:-1].strip() if t.endswith("*") else None


class Row:
    def __init__(self, line, lineno):
        where = "line %d" % lineno
        cols = [c.strip() for c in line.split("|")]
        if len(cols) != 8 + len(CLIENT_COLUMNS):
            raise TableError("%s: expected %d columns, got %d" % (where, 8 + len(CLIENT_COLUMNS), len(cols)))
        pos, self.method, self.driver, self.import_, self.privilege, params, self.handler, self.standin = cols[:8]
        # The client API's columns, read by client_exports.py.
        self.client_columns = dict(zip(CLIENT_COLUMNS, cols[8:]))
        self.lineno = lineno
        self.position = None if pos == "-" else int(pos)
        is_method = self.position is not None
        if is_method != (self.method != "-"):
            raise TableError("%s: a position goes with a method" % where)
        if is_method:
            if self.privilege not in PRIVILEGES:
                raise TableError("%s: bad privilege %r" % (where, self.privilege))
            if self.handler not in HANDLERS:
                raise TableError("%s: bad handler column %r" % (where, self.handler))
        elif self.privilege != "-" or self.handler != "-":
            raise TableError("%s: a driver function alone has no privilege or handler" % where)
        if self.driver == "-":
            if self.import_ != "-" or params != "-" or self.standin != "-":
                raise TableError("%s: a method without a driver function has no import, parameters "
                                 "or stand-in" % where)
            self.params = []
            self.ordinal = None
            return
        if not re.match(r"^qvTavrel_\w+$", self.driver):
            raise TableError("%s: driver function %r is not a qvTavrel_ name" % (where, self.driver))
        if self.standin not in STANDIN:
            raise TableError("%s: bad stand-in column %r" % (where, self.standin))
        m = re.match(r"^@(\d+)$", self.import_)
        if m:
            self.ordinal = int(m.group(1))
            if not 1 <= self.ordinal <= 0xFFFF:
                raise TableError("%s: ordinal %d out of range" % (where, self.ordinal))
        elif self.import_ in ("name", "standin"):
            self.ordinal = None
        else:
            raise TableError("%s: bad import %r" % (where, self.import_))
        self.params = [] if params == "-" else [Param(p, is_method, where) for p in params.split(",")]
        if is_method:
            for p in self.params:
                if p.kind in HAND_ONLY_KINDS and self.handler != "hand":
                    raise TableError("%s: a %s parameter needs a handler written by hand" % (where, p.kind))

    @property
    def bound(self):
        return self.driver != "-" and self.import_ != "standin"

    @property
    def takes_session(self):
        # Method rows list the parameters after the session; a driver function alone lists all.
        return self.position is not None

    def all_params(self):
        if self.takes_session:
            return [Param("ViSession vi", False, "")] + self.params
        return self.params


def load(path):
    return [Row(line, lineno) for lineno, line in qvidl.table_lines(path)]


def fail(row, message):
    raise TableError("line %d (%s): %s" % (row.lineno, row.method if row.position else row.driver, message))


def check_against_idl(rows, structs, methods):
    method_rows = [r for r in rows if r.position is not None]
    if len(method_rows) != METHOD_ROWS or [r.position for r in method_rows] != list(range(1, METHOD_ROWS + 1)):
        raise TableError("the table must hold the %d methods at positions 1 to %d, in order, first"
                         % (METHOD_ROWS, METHOD_ROWS))
    if rows[:METHOD_ROWS] != method_rows:
        raise TableError("driver functions alone must follow the methods")
    for row, method in zip(method_rows, methods):
        if row.method != method.name:
            fail(row, "the service has %s at position %d" % (method.name, method.number))
        if row.driver == "-":
            continue
        check_method(row, method, structs)

    # One driver function named by several rows must be bound the same way every time.
    seen = {}
    ordinals = {}
    for row in rows:
        if row.driver == "-":
            continue
        key = (row.import_, [p.type for p in row.all_params()])
        if row.driver in seen and seen[row.driver] != key:
            fail(row, "%s is bound or declared differently elsewhere" % row.driver)
        seen[row.driver] = key
        if row.ordinal is not None:
            other = ordinals.setdefault(row.ordinal, row.driver)
            if other != row.driver:
                fail(row, "ordinal %d is also %s's" % (row.ordinal, other))


def check_method(row, method, structs):
    fields = method.params
    flagged = [p for p in row.params if p.kind in FLAGGED_KINDS]
    if flagged:
        if not fields or fields[0].name != "nulls":
            fail(row, "pointer parameters need a nulls field first")
        nulls = [f.name for f in structs.get(fields[0].type, [])]
        if nulls != [p.name for p in flagged]:
            fail(row, "%s holds %s, the table flags %s" % (fields[0].type, nulls, [p.name for p in flagged]))
        fields = fields[1:]
    elif fields and fields[0].name == "nulls":
        fail(row, "the service sends null flags the table does not name")
    if not fields or fields[0].name != "vi" or fields[0].type != "i32":
        fail(row, "the client id vi (i32) must come next")
    wire_inputs = fields[1:]
    inputs = [p for p in row.params if p.kind in INPUT_KINDS]
    named = {f.name: f for f in wire_inputs}
    if row.handler == "generated" and [f.name for f in wire_inputs] != [p.name for p in inputs]:
        fail(row, "the request carries %s, the table %s" % ([f.name for f in wire_inputs], [p.name for p in inputs]))
    for p in inputs:
        field = named.get(p.name)
        if field is None:
            fail(row, "the request has no field %s" % p.name)
        if field.type != wire_type_of_input(row, p):
            fail(row, "%s travels as %s, not as the %s of a %s" % (p.name, field.type, wire_type_of_input(row, p), p.type))
    for p in row.params:
        if p.size is not None and p.kind != "fixed" and p.size != "channels":
            if not any(q.name == p.size and q.kind == "in" and q.type in ("ViInt32", "ViUInt32") for q in row.params):
                fail(row, "the size %s of %s is no 32-bit input of the method" % (p.size, p.name))
        if p.size == "channels" and row.handler != "hand":
            fail(row, "a list sized by the channel count needs a handler written by hand")
    if row.privilege == "cache" and not any(p.name == "retrieveFromCache" and p.kind == "in" for p in row.params):
        fail(row, "the privilege cache needs the input retrieveFromCache")

    outputs = [p for p in row.params if p.kind in OUTPUT_KINDS]
    if not outputs:
        if method.result != "RetStatus":
            fail(row, "the service replies %s, the table has no output" % method.result)
        return
    reply = structs.get(method.result)
    if reply is None or not reply or reply[0].name != "status" or reply[0].type != "RetStatus":
        fail(row, "the reply %s must start with status" % method.result)
    expected = [(p.name, wire_type_of_output(row, p)) for p in outputs]
    if any(p.kind == "query" for p in outputs):
        expected.append(("returnSizeOnNullArray", "i32"))
    actual = [(f.name, f.type) for f in reply[1:]]
    for (name, wire), (aname, atype) in zip(expected, actual):
        if name != aname or (wire is not None and wire != atype):
            fail(row, "the reply %s holds %s, the table %s" % (method.result, actual, expected))
    if len(expected) != len(actual):
        fail(row, "the reply %s holds %s, the table %s" % (method.result, actual, expected))


def wire_type_of_input(row, p):
    if p.kind in ("in", "text"):
        if p.kind == "text" and p.type != "ViConstString":
            fail(row, "the text %s must be a ViConstString" % p.name)
        if p.kind == "in" and p.type == "ViConstString":
            fail(row, "the text %s must be of kind text" % p.name)
        wire = SCALAR_WIRE.get(p.type)
        if wire is None:
            fail(row, "no wire type for %s %s" % (p.type, p.name))
        return wire
    element = p.pointee()
    if element is None or element not in ELEMENT_WIRE:
        fail(row, "%s %s is no array" % (p.type, p.name))
    if p.kind == "array" and not p.type.startswith("const "):
        fail(row, "the input array %s must be const" % p.name)
    return "list<%s>" % ELEMENT_WIRE[element]


def wire_type_of_output(row, p):
    if p.kind == "handle":
        if p.type != "unsigned char**":
            fail(row, "the handle %s must be an unsigned char**" % p.name)
        return None  # the list's element type is the hand-written handler's business
    if p.kind == "string":
        if p.type != "ViChar*":
            fail(row, "the text output %s must be a ViChar*" % p.name)
        return "string"
    element = p.pointee()
    if element is None or p.type.startswith("const ") or element not in ELEMENT_WIRE:
        fail(row, "the output %s %s is no writable pointer" % (p.type, p.name))
    if p.kind == "out":
        if element == "ViChar":
            fail(row, "the scalar output %s cannot be a ViChar" % p.name)
        return ELEMENT_WIRE[element]
    if p.kind in ("query", "fixed") and element != "ViChar":
        fail(row, "the byte buffer %s must be a ViChar*" % p.name)
    return "list<%s>" % ELEMENT_WIRE[element]


def driver_functions(rows):
    """The distinct driver functions in table order."""
    seen = set()
    result = []
    for row in rows:
        if row.driver != "-" and row.driver not in seen:
            seen.add(row.driver)
            result.append(row)
    return result


# ---------------------------------------------------------------------------------------------
# Driver binding

BINDING_HEADER = """\
// Generated by tools/codegen/driver_methods.py from qvtavrelRemote/common/driver_methods.txt.
// Do not edit.
//
// The functions of the instrument driver qvtavrel_64.dll that the library calls. Each one binds
// its export on first use (by ordinal or by name, as the table says) and forwards the call; when
// the driver cannot be loaded or lacks the export it answers ivierrors::ERR_FUNCTION_NOT_SUPPORTED.
#pragma once

#include <cstddef>

#include "krivi/iviwrapper/ivi.h"

namespace qvtavreldriver {{

// Number of driver functions the binding knows, and each one's export (name and ordinal, 0 for
// an export bound by its name), in table order.
constexpr std::size_t kFunctionCount = {count};
struct Export {{
    const char* name;
    unsigned short ordinal;
}};
extern const Export kExports[kFunctionCount];

{declarations}
}}  // namespace qvtavreldriver
"""

BINDING_SOURCE = """\
// Generated by tools/codegen/driver_methods.py from qvtavrelRemote/common/driver_methods.txt.
// Do not edit.
#include "qvtavrelRemote/common/DriverFunctions.gen.h"

#include "qvtavrelRemote/common/DriverBinding.h"

namespace qvtavreldriver {{

const Export kExports[kFunctionCount] = {{
{exports}
}};

{stubs}
}}  // namespace qvtavreldriver
"""


def binding_outputs(rows):
    bound = [r for r in driver_functions(rows) if r.bound]
    decls = []
    exports = []
    stubs = []
    for index, r in enumerate(bound):
        params = r.all_params()
        proto = ", ".join(p.decl() for p in params)
        decls.append("ViStatus %s(%s);" % (r.driver, proto))
        exports.append('    {"%s", %d},' % (r.driver, r.ordinal or 0))
        stubs.append(
            "ViStatus %s(%s) {\n"
            "    using Function = ViStatus (*)(%s);\n"
            "    const auto function = reinterpret_cast<Function>(entry(%d));\n"
            "    if (function == nullptr) {\n"
            "        return ivierrors::ERR_FUNCTION_NOT_SUPPORTED;\n"
            "    }\n"
            "    return function(%s);\n"
            "}\n" % (r.driver, proto, ", ".join(p.type for p in params), index,
                     ", ".join(p.name for p in params)))
    header = BINDING_HEADER.format(count=len(bound), declarations="\n".join(decls))
    source = BINDING_SOURCE.format(exports="\n".join(exports), stubs="\n".join(stubs))
    return header, source


# ---------------------------------------------------------------------------------------------
# Simulated driver

IMPL_HEADER = """\
// Generated by tools/codegen/driver_methods.py from qvtavrelRemote/common/driver_methods.txt.
// Do not edit.
//
// The simulated driver's implementation of every function it exports. The exports (generated)
// log the call and run it through qvtavrelsim::Call, which holds the session lock and applies the
// controls of qvsim_qvtavrel.h; the functions the table marks "sim" are modelled by hand, the
// others ("plain") share qvtavrelsim::plainCall.
#pragma once

#include "platform/standins/qvtavrel_64/sim.h"

namespace qvtavrelsim {{

{declarations}
}}  // namespace qvtavrelsim
"""

EXPORTS_SOURCE = """\
// Generated by tools/codegen/driver_methods.py from qvtavrelRemote/common/driver_methods.txt.
// Do not edit.
#include "standins/qvtavrel_64/qvtavrel_impl.gen.h"

#include "platform/win32/layer/standin_exports.h"

#define QVTAVREL_EXPORT extern "C" __attribute__((visibility("default")))

// The exports reachable by ordinal.
extern "C" __attribute__((visibility("default"))) const QvsimOrdinalExport qvsim_ordinals[] = {{
{ordinals}
    {{0, nullptr}},
}};

{exports}
"""


FUNCTIONS_LIST = """\
// Generated by tools/codegen/driver_methods.py from qvtavrelRemote/common/driver_methods.txt.
// Do not edit.
//
// Every function the simulated driver exports, as QVTAVRELSIM_FUNCTION(name) (no include guard).
{functions}
"""


def log_argument(p):
    if p.type == "ViConstString":
        return "call.text(\"%s\", %s);" % (p.name, p.name)
    if p.is_pointer:
        return "call.pointer(\"%s\", %s);" % (p.name, p.name)
    return "call.value(\"%s\", %s);" % (p.name, p.name)


def standin_outputs(rows):
    functions = driver_functions(rows)
    decls = []
    exports = []
    for r in functions:
        params = r.all_params()
        proto = ", ".join(p.decl() for p in params)
        impl_name = r.driver[len("qvTavrel_"):]
        if r.standin == "sim":
            decls.append("ViStatus %s(Call& call%s);" % (impl_name, "".join(", " + p.decl() for p in params)))
        session = "vi" if any(p.name == "vi" and p.type == "ViSession" for p in params) else "0"
        body = ["    qvtavrelsim::Call call(\"%s\", %s);" % (r.driver, session)]
        body += ["    " + log_argument(p) for p in params]
        if r.standin == "sim":
            impl = "qvtavrelsim::%s(call%s)" % (impl_name, "".join(", " + p.name for p in params))
        else:
            channel = next((p.name for p in r.params if p.name == "channelName" and p.type == "ViConstString"),
                           None)
            impl = "qvtavrelsim::plainCall(call, %s)" % (channel if channel else "nullptr")
        locked = "true" if r.takes_session else "false"
        body.append("    return call.run(%s, [&]() -> ViStatus { return %s; });" % (locked, impl))
        exports.append("QVTAVREL_EXPORT ViStatus %s(%s) {\n%s\n}\n" % (r.driver, proto, "\n".join(body)))
    ordinals = ['    {%d, "%s"},' % (r.ordinal, r.driver) for r in functions if r.ordinal is not None]
    header = IMPL_HEADER.format(declarations="\n".join(decls))
    source = EXPORTS_SOURCE.format(ordinals="\n".join(ordinals), exports="\n".join(exports))
    names = FUNCTIONS_LIST.format(functions="\n".join("QVTAVRELSIM_FUNCTION(%s)" % r.driver for r in functions))
    return header, source, names


# ---------------------------------------------------------------------------------------------
# Service handlers

HANDLER_PARTS = 3
WIRE_BYTES = {"double": 8, "i64": 8, "i32": 4, "i16": 2, "i8": 1}

METHODS_HEADER = """\
// Generated by tools/codegen/driver_methods.py from interface/qvTavrelEP.thrift.
// Do not edit.
//
// The methods of qvtavrelremote::APIServer, one per method of the service, in service order
// (included inside the class).
{declarations}
"""

HANDLERS_SOURCE = """\
// Generated by tools/codegen/driver_methods.py from qvtavrelRemote/common/driver_methods.txt.
// Do not edit.
//
// The handlers that run one driver call in the frame of HandlerFrame (HandlerFrame::serve).
#include "qvtavrelRemote/server/APIServer.h"

#include "qvtavrelRemote/common/DriverFunctions.gen.h"
#include "qvtavrelRemote/server/HandlerFrame.h"

using namespace qvTavrelThriftInterface;

namespace qvtavrelremote {{
{handlers}
}}  // namespace qvtavrelremote
"""


def element_type(p):
    return p.pointee()


def driver_argument(p):
    if p.kind == "in":
        return "static_cast<%s>(%s)" % (p.type, p.name)
    if p.kind == "text":
        return "nulls.%s ? nullptr : %s.c_str()" % (p.name, p.name)
    if p.kind == "array":
        return "nulls.%s || %s.empty() ? nullptr : reinterpret_cast<%s>(%s.data())" % (p.name, p.name, p.type, p.name)
    if p.kind == "out":
        return "nulls.%s ? nullptr : reinterpret_cast<%s>(&_return.%s)" % (p.name, p.type, p.name)
    if p.kind in ("list", "query", "fixed"):
        return "nulls.%s ? nullptr : reinterpret_cast<%s>(_return.%s.data())" % (p.name, p.type, p.name)
    raise TableError("no generated argument for a %s parameter" % p.kind)


def count_check(row, p):
    """Refuses a negative count and a count beyond the elements of an unflagged input list; an
    unsigned count compares unsigned."""
    count = next(q for q in row.params if q.name == p.size)
    if count.type == "ViUInt32":
        bad = "!nulls.%s && static_cast<std::uint32_t>(%s) > %s.size()" % (p.name, p.size, p.name)
    else:
        bad = "%s < 0 || (!nulls.%s && static_cast<std::size_t>(%s) > %s.size())" % (p.size, p.name, p.size, p.name)
    return "frame.checkCount(%s, QVERR_SOURCE_LOCATION());" % bad


def handler_definition(row, method):
    lines = []
    for p in row.params:
        if p.kind == "array" and p.size is not None:
            lines.append(count_check(row, p))
    lists = [p for p in row.params if p.kind in ("list", "query")]
    for p in lists:
        if element_type(p) == "ViChar":
            lines.append("frame.checkBufferSize(%s, QVERR_SOURCE_LOCATION());" % p.size)
    if lists:
        total = " + ".join("std::uint64_t(atLeastOne(%s)) * %d" % (p.size, WIRE_BYTES[ELEMENT_WIRE[element_type(p)]])
                           for p in lists)
        lines.append("frame.checkReplySize(%s, QVERR_SOURCE_LOCATION());" % total)
    for p in row.params:
        if p.kind in ("list", "query"):
            lines.append("_return.%s.assign(atLeastOne(%s), 0);" % (p.name, p.size))
        elif p.kind == "fixed":
            lines.append("_return.%s.assign(%s, 0);" % (p.name, p.size))
    lines.append("frame.cacheAndClearError();")
    arguments = ["frame.session()"] + [driver_argument(p) for p in row.params]
    lines.append("const ViStatus rc = qvtavreldriver::%s(%s);" % (row.driver, ", ".join(arguments)))
    query = next((p for p in row.params if p.kind == "query"), None)
    if query is not None:
        lines.append("if (%s == 0) {" % query.size)
        lines.append("    _return.returnSizeOnNullArray = rc;")
        lines.append("} else {")
        lines.append("    frame.mergeDriverResult(rc, QVERR_SOURCE_LOCATION());")
        lines.append("}")
    else:
        lines.append("frame.mergeDriverResult(rc, QVERR_SOURCE_LOCATION());")
    if row.privilege == "cache":
        control = "retrieveFromCache == 0"
    else:
        control = "true" if row.privilege == "control" else "false"
    reply = "_return" if method.result == "RetStatus" else "_return.status"
    body = "\n".join("        " + l for l in lines)
    return ("\n%s {\n"
            "    HandlerFrame::serve(this, vi, %s, QVERR_SOURCE_LOCATION(), %s, [&](HandlerFrame& frame) {\n%s\n    });\n"
            "}\n" % (qvidl.handler_signature(method, "APIServer::"), control, reply, body))


def handler_outputs(rows, methods):
    declarations = "\n".join("%s override;" % qvidl.handler_signature(m, "", "::" + qvidl.NAMESPACE + "::")
                             for m in methods)
    generated = [(r, m) for r, m in zip(rows, methods) if r.handler == "generated"]
    # By name, as the handlers' source positions rise with their place in the source.
    generated.sort(key=lambda rm: rm[1].name)
    parts = qvidl.split_evenly(generated, HANDLER_PARTS)
    sources = [HANDLERS_SOURCE.format(handlers="".join(handler_definition(r, m) for r, m in part)) for part in parts]
    return METHODS_HEADER.format(declarations=declarations), sources


def generate(table, idl, out):
    rows = load(table)
    structs, methods = qvidl.read(idl)
    check_against_idl(rows, structs, methods)
    binding_h, binding_cpp = binding_outputs(rows)
    impl_h, exports_cpp, functions_h = standin_outputs(rows)
    methods_h, handler_sources = handler_outputs(rows[:METHOD_ROWS], methods)
    outputs = {
        "qvtavrelRemote/server/APIServer.methods.gen.h": methods_h,
        "qvtavrelRemote/common/DriverFunctions.gen.h": binding_h,
        "qvtavrelRemote/common/DriverFunctions.gen.cpp": binding_cpp,
        "standins/qvtavrel_64/qvtavrel_impl.gen.h": impl_h,
        "standins/qvtavrel_64/qvtavrel_exports.gen.cpp": exports_cpp,
        "standins/qvtavrel_64/qvtavrel_functions.gen.h": functions_h,
    }
    for i, text in enumerate(handler_sources, 1):
        outputs["qvtavrelRemote/server/APIServer_%d.gen.cpp" % i] = text
    for rel, text in outputs.items():
        path = os.path.join(out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        qvidl.write_if_changed(path, text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", required=True)
    parser.add_argument("--idl", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    try:
        generate(args.table, args.idl, args.out)
    except (TableError, qvidl.IdlError, OSError, ValueError) as e:
        print("%s: error: %s" % (os.path.basename(sys.argv[0]), e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
