// The one Thrift configuration of the system.
//
// Every transport that the system creates (the pipe transport on both sides, the framed
// transport above it, memory buffers over request frames) is constructed with this
// configuration, so that frame size, message size and nesting depth have the same limits at
// both ends of a connection.
#pragma once

#include <memory>

#include <thrift/TConfiguration.h>

namespace nQVKRRemote100 {

// Largest frame, and largest message, that a transport accepts: 0x10000000 bytes.
constexpr int kThriftMaxFrameSize = 0x10000000;
constexpr int kThriftMaxMessageSize = 0x10000000;
// Nesting levels that a protocol reads or writes before it fails with a depth-limit error.
constexpr int kThriftRecursionLimit = 64;

// The shared configuration, created on first use. All callers receive the same object; no
// one changes it after creation.
std::shared_ptr<apache::thrift::TConfiguration> thriftConfiguration();

}  // namespace nQVKRRemote100
