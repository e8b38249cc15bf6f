// The name both sides derive for one served driver session, and the null check of the exports'
// out parameters.
#pragma once

#include <string>

#include "krivi/iviwrapper/ivi.h"

namespace qvtavrelremote {

// The prefix of every server name of this driver.
constexpr const char* kServerNamePrefix = "QV-TAVREL_18.2_";

// The names of the session's channels in the engine's order, joined by ","; empty when the engine
// knows no channel of it (or cannot be loaded).
std::string getChannelList(ViSession vi);

// prefix + resourceName + "(" + channelList + ")", nothing changed or escaped.
std::string makeServerName(const std::string& prefix, const std::string& resourceName,
                           const std::string& channelList);

// Throws 0xBFFA0058 naming `parameterName` (may be null) when `pointer` is null.
void checkNotNull(const void* pointer, const char* parameterName);

}  // namespace qvtavrelremote
