// Reading status elaborations in tests: one member of a JSON text found by a dotted path.
#pragma once

#include <optional>
#include <string>

namespace qvtest {

// The value at `path` ("a.b.c": member c of object b of object a of the top-level object;
// a number after a dot, as in "list.1", indexes an array) in the JSON object `json`: a string
// unescaped, any other value as its text. Nothing when a step is missing or the text is malformed.
std::optional<std::string> jsonMember(const std::string& json, const std::string& path);

}  // namespace qvtest
