#!/usr/bin/env python3
"""Generates the C++ code of the service qvTavrelEP from interface/qvTavrelEP.thrift.

Runs the Thrift compiler (cpp:no_skeleton) into a scratch folder, then:

- patches the concurrent client and the list readers where the system needs them to differ
  from what the compiler writes (see patch_concurrent_client_header, patch_unexpected_message_type
  and patch_list_readers), and fails if a pattern is not found exactly as often as expected, so
  that a different compiler release cannot slip through unnoticed;
- splits the two large generated sources into several compile units of similar size, so the
  build can compile them in parallel and no unit needs a lot of memory.

The outputs go to --out:
  qvTavrelEP_types.h, qvTavrelEP.h                  the headers (the second one patched)
  qvTavrelEP_types_<i>.cpp                          the value records (RetStatus, Nulls_*, Ret_*)
  qvTavrelEP_calls_<i>.cpp                          the call records (_args, _pargs, _result, _presult)
  qvTavrelEP_concurrent_client.cpp                  the concurrent client (patched)
  qvTavrelEP_client.cpp, qvTavrelEP_processor.cpp   the compiler's plain client and dispatch
                                                    processor, which the system does not use
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

SERVICE = "qvTavrelEP"
NAMESPACE = "qvTavrelThriftInterface"
# The fixed size of the service: a change of the definition that alters these numbers must be
# deliberate, so the generator checks them.
METHOD_COUNT = 138
RECORD_COUNT = 160
# The list fields the records read: in the value records and in the call records.
TYPES_LIST_READERS = 30
CALLS_LIST_READERS = 6

# The compiler suggests `binary` for every list<i8>; the wire format needs lists of bytes, so
# that advice is dropped from the output. Every other message of the compiler is passed on.
IGNORED_COMPILER_ADVICE = 'Consider using the more efficient "binary" type instead of "list<byte>".'


class GenerationError(Exception):
    pass


def replace_exactly(text, old, new, expected, what):
    found = text.count(old)
    if found != expected:
        raise GenerationError(
            "%s: the pattern was found %d times, expected %d" % (what, found, expected))
    return text.replace(old, new)


def count_exactly(text, pattern, expected, what):
    found = text.count(pattern)
    if found != expected:
        raise GenerationError(
            "%s: found %d times, expected %d" % (what, found, expected))


def run_compiler(thrift, idl, scratch):
    proc = subprocess.run([thrift, "--gen", "cpp:no_skeleton", "-out", scratch, idl],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    for line in proc.stdout.splitlines():
        if IGNORED_COMPILER_ADVICE not in line:
            print(line)
    if proc.returncode != 0:
        raise GenerationError("thrift failed with exit code %d" % proc.returncode)
    produced = sorted(os.listdir(scratch))
    expected = sorted([SERVICE + ".h", SERVICE + ".cpp",
                       SERVICE + "_types.h", SERVICE + "_types.cpp"])
    if produced != expected:
        raise GenerationError("thrift produced %s, expected %s" % (produced, expected))


# ---------------------------------------------------------------------------------------------
# Patches of the concurrent client

def patch_concurrent_client_header(header):
    # The client owns the state that matches replies to calls; it is never shared with another
    # client object, so the only constructor takes the one protocol of the connection.
    cls = SERVICE + "ConcurrentClient"
    prot = "std::shared_ptr< ::apache::thrift::protocol::TProtocol>"
    sync = "std::shared_ptr< ::apache::thrift::async::TConcurrentClientSyncInfo>"
    old = (
        "  %(cls)s(%(prot)s prot, %(sync)s sync) : sync_(sync)\n"
        "{\n"
        "    setProtocol(prot);\n"
        "  }\n"
        "  %(cls)s(%(prot)s iprot, %(prot)s oprot, %(sync)s sync) : sync_(sync)\n"
        "{\n"
        "    setProtocol(iprot,oprot);\n"
        "  }\n") % dict(cls=cls, prot=prot, sync=sync)
    new = (
        "  // One protocol for both directions; the state that matches replies to calls\n"
        "  // belongs to this client alone.\n"
        "  explicit %(cls)s(%(prot)s prot)\n"
        "    : sync_(std::make_shared< ::apache::thrift::async::TConcurrentClientSyncInfo>())\n"
        "  {\n"
        "    setProtocol(prot);\n"
        "  }\n") % dict(cls=cls, prot=prot)
    return replace_exactly(header, old, new, 1, "concurrent client constructors")


# A message that carries the call's sequence id but is neither a reply nor an exception. The
# compiler's code skips its body and then goes on as if it had been a reply: with the right
# name it reads the next frame on the connection, which belongs to another call, as this call's
# result; with another name it skips that frame too. Either way the stream is out of step. The
# call must fail with invalid data instead, without commit, so the client becomes unusable.
UNEXPECTED_TYPE_BLOCK = (
    "{i}if (mtype != ::apache::thrift::protocol::T_REPLY) {{\n"
    "{i}  iprot_->skip(::apache::thrift::protocol::T_STRUCT);\n"
    "{i}  iprot_->readMessageEnd();\n"
    "{i}  iprot_->getTransport()->readEnd();\n"
    "{i}}}\n")
UNEXPECTED_TYPE_FIX = (
    "{i}if (mtype != ::apache::thrift::protocol::T_REPLY) {{\n"
    "{i}  iprot_->skip(::apache::thrift::protocol::T_STRUCT);\n"
    "{i}  iprot_->readMessageEnd();\n"
    "{i}  iprot_->getTransport()->readEnd();\n"
    "\n"
    "{i}  // neither a reply nor an exception: the stream is out of step, don't commit\n"
    "{i}  throw ::apache::thrift::protocol::TProtocolException(\n"
    "{i}      ::apache::thrift::protocol::TProtocolException::INVALID_DATA);\n"
    "{i}}}\n")


def patch_unexpected_message_type(section, indent, what):
    return replace_exactly(section,
                           UNEXPECTED_TYPE_BLOCK.format(i=indent),
                           UNEXPECTED_TYPE_FIX.format(i=indent),
                           METHOD_COUNT, what)


# ---------------------------------------------------------------------------------------------
# Patches of the list readers

# A generated list reader sizes its list by the count the wire gives, then reads each element
# as the type the field stores, whatever element type the wire names. The protocol bounds the
# count by the least size of the type the wire names only, so a list of doubles announced as
# one-byte elements would make the reader allocate eight times the bytes the message holds.
# The reader therefore also bounds the count by the type it stores, before it sizes the list.
LIST_READER = re.compile(
    r"(?P<indent> *)xfer \+= iprot->readListBegin\((?P<etype>_etype\d+), (?P<size>_size\d+)\);\n"
    r"(?P<rest>(?P=indent)this->(?P<field>\w+)\.resize\((?P=size)\);\n"
    r"(?P=indent)uint32_t (?P<i>_i\d+);\n"
    r"(?P=indent)for \((?P=i) = 0; (?P=i) < (?P=size); \+\+(?P=i)\)\n"
    r"(?P=indent)\{\n"
    r"(?P=indent)  xfer \+= iprot->read(?P<kind>\w+)\(this->(?P=field)\[(?P=i)\]\);\n)")
LIST_READ_TYPES = {"Bool": "T_BOOL", "Byte": "T_BYTE", "I16": "T_I16", "I32": "T_I32",
                   "I64": "T_I64", "Double": "T_DOUBLE", "String": "T_STRING"}
BOUNDED_PROTOCOL_INCLUDE = '#include "transport/TBoundedBinaryProtocol.h"\n'


def patch_list_readers(text, expected, what):
    def bounded(match):
        kind = match.group("kind")
        if kind not in LIST_READ_TYPES:
            raise GenerationError("%s: a list of %s elements has no bound" % (what, kind))
        indent, size = match.group("indent"), match.group("size")
        return ("%sxfer += iprot->readListBegin(%s, %s);\n"
                "%s::qvtransport::TBoundedBinaryProtocol::requireRoomForElements(\n"
                "%s    *iprot, %s, ::apache::thrift::protocol::%s);\n"
                "%s") % (indent, match.group("etype"), size, indent, indent, size,
                         LIST_READ_TYPES[kind], match.group("rest"))
    count_exactly(text, "iprot->readListBegin(", expected, what + ": list readers")
    text, patched = LIST_READER.subn(bounded, text)
    if patched != expected:
        raise GenerationError("%s: %d list readers patched, expected %d" % (what, patched, expected))
    return text


def include_bounded_protocol(preamble, first_include, what):
    return replace_exactly(preamble, first_include, first_include + BOUNDED_PROTOCOL_INCLUDE, 1,
                           what + ": include")


# ---------------------------------------------------------------------------------------------
# Splitting into compile units

def split_namespace(text, what):
    """Returns (preamble, body, epilogue) around the one namespace block of a generated source."""
    opening = "namespace %s {\n" % NAMESPACE
    closing = "} // namespace\n"
    count_exactly(text, opening, 1, what + ": namespace opening")
    count_exactly(text, closing, 1, what + ": namespace closing")
    start = text.index(opening) + len(opening)
    end = text.index(closing)
    return text[:start], text[start:end], text[end:]


def cut_at(body, markers, what):
    """Cuts body into pieces, each beginning at one of the (unique) marker strings."""
    positions = []
    for marker in markers:
        count_exactly(body, marker, 1, what + ": " + marker.strip())
        positions.append(body.index(marker))
    if positions != sorted(positions):
        raise GenerationError(what + ": the sections are not in the expected order")
    bounds = [0] + positions + [len(body)]
    return [body[a:b] for a, b in zip(bounds, bounds[1:])]


def line_starts(body, prefix):
    """Offsets of the lines of body that begin with prefix."""
    offsets = [0] if body.startswith(prefix) else []
    at = body.find("\n" + prefix)
    while at != -1:
        offsets.append(at + 1)
        at = body.find("\n" + prefix, at + 1)
    return offsets


def method_boundaries(calls):
    """Offsets where the records of each method begin: the destructor of its _args record."""
    result = []
    for offset in line_starts(calls, SERVICE + "_"):
        cls, _, member = calls[offset:calls.index("\n", offset)].partition("::")
        if cls.endswith("_args") and member.startswith("~"):
            result.append(offset)
    if len(result) != METHOD_COUNT:
        raise GenerationError("call records: %d methods found, expected %d"
                              % (len(result), METHOD_COUNT))
    return result


def balance(body, boundaries, parts):
    """Cuts body at some of the boundaries into `parts` pieces of similar size."""
    bounds = [0]
    target = len(body) / parts
    for b in boundaries:
        if len(bounds) < parts and b - bounds[-1] >= target and b > 0:
            bounds.append(b)
    bounds.append(len(body))
    if len(bounds) != parts + 1:
        raise GenerationError("cannot split into %d parts" % parts)
    return [body[a:b] for a, b in zip(bounds, bounds[1:])]


def record_boundaries(body):
    """Offsets just after the printTo of each value record: the records are independent."""
    result = []
    at = 0
    while True:
        at = body.find("::printTo(std::ostream& out) const {\n", at)
        if at == -1:
            break
        end = body.find("\n}\n", at)
        result.append(end + 3)
        at = end
    if len(result) != RECORD_COUNT:
        raise GenerationError("value records: %d found, expected %d" % (len(result), RECORD_COUNT))
    return result


def unit(preamble, piece):
    return preamble + piece + "\n} // namespace\n"


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def generate(args):
    with tempfile.TemporaryDirectory() as scratch:
        run_compiler(args.thrift, args.idl, scratch)

        def read(name):
            with open(os.path.join(scratch, name)) as f:
                return f.read()
        types_h, types_cpp = read(SERVICE + "_types.h"), read(SERVICE + "_types.cpp")
        service_h, service_cpp = read(SERVICE + ".h"), read(SERVICE + ".cpp")

    service_h = patch_concurrent_client_header(service_h)

    # The service source: call records, plain client, dispatch processor, concurrent client.
    preamble, body, _ = split_namespace(service_cpp, SERVICE + ".cpp")
    calls, client, processor, concurrent = cut_at(body, [
        "void %sClient::pingServer()\n" % SERVICE,
        "bool %sProcessor::dispatchCall(" % SERVICE,
        "void %sConcurrentClient::pingServer()\n" % SERVICE,
    ], SERVICE + ".cpp")
    concurrent = patch_unexpected_message_type(concurrent, "      ", "concurrent client replies")
    # The plain client has the same fault; it is fixed the same way in case anyone uses it.
    client = patch_unexpected_message_type(client, "  ", "plain client replies")

    calls = patch_list_readers(calls, CALLS_LIST_READERS, "call records")
    calls_preamble = include_bounded_protocol(preamble, '#include "%s.h"\n' % SERVICE, "call records")

    types_preamble, types_body, _ = split_namespace(types_cpp, SERVICE + "_types.cpp")
    types_body = patch_list_readers(types_body, TYPES_LIST_READERS, "value records")
    types_preamble = include_bounded_protocol(types_preamble, '#include "%s_types.h"\n' % SERVICE,
                                              "value records")

    os.makedirs(args.out, exist_ok=True)
    write(os.path.join(args.out, SERVICE + "_types.h"), types_h)
    write(os.path.join(args.out, SERVICE + ".h"), service_h)
    for i, piece in enumerate(balance(types_body, record_boundaries(types_body), args.types_parts)):
        write(os.path.join(args.out, "%s_types_%d.cpp" % (SERVICE, i + 1)), unit(types_preamble, piece))
    for i, piece in enumerate(balance(calls, method_boundaries(calls), args.calls_parts)):
        write(os.path.join(args.out, "%s_calls_%d.cpp" % (SERVICE, i + 1)), unit(calls_preamble, piece))
    write(os.path.join(args.out, SERVICE + "_concurrent_client.cpp"), unit(preamble, concurrent))
    write(os.path.join(args.out, SERVICE + "_client.cpp"), unit(preamble, client))
    write(os.path.join(args.out, SERVICE + "_processor.cpp"), unit(preamble, processor))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--thrift", required=True, help="the Thrift compiler")
    parser.add_argument("--idl", required=True, help="the service definition")
    parser.add_argument("--out", required=True, help="the output folder")
    parser.add_argument("--types-parts", type=int, default=2)
    parser.add_argument("--calls-parts", type=int, default=2)
    args = parser.parse_args()
    try:
        generate(args)
    except (GenerationError, OSError) as e:
        print("%s: error: %s" % (os.path.basename(sys.argv[0]), e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
