// The transport library's diagnostics are dropped in this system: its global output, which writes
// to the standard error stream by default, discards every message from the moment the library is
// loaded. (Tests that want to see the texts install their own output function.)
#include <string>  // TOutput.h uses it without including it

#include <thrift/TOutput.h>

namespace qvtransport {

namespace {

void discardDiagnostic(const char*) {}

struct DropDiagnostics {
    DropDiagnostics() {
        apache::thrift::GlobalOutput.setOutputFunction(&discardDiagnostic);
    }
} g_dropDiagnostics;

}  // namespace

}  // namespace qvtransport
