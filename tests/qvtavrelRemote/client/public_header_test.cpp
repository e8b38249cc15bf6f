// The public header declares exactly the functions the library exports.
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::set<std::string> declaredFunctions() {
    std::ifstream in(std::string(QV_BINARY_DIR) + "/generated/include/qvtavrelRemote.h");
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    std::set<std::string> names;
    // A declaration: the marker, its return type, the name and "(" (not the marker's definitions).
    const std::regex declaration(R"(\nQVTAVRELREMOTE_API\s+[\w\s\*]*?\b(\w+)\s*\()");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration); it != std::sregex_iterator();
         ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

// The library's defined dynamic symbols with C names (C++ names are mangled, starting with "_").
std::set<std::string> exportedFunctions() {
    const std::string command = "nm -D --defined-only '" + std::string(QV_BINARY_DIR) + "/libqvtavrelRemote.so'";
    std::set<std::string> names;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return names;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, kind, name;
        fields >> address >> kind >> name;
        if ((kind == "T" || kind == "W" || kind == "i") && !name.empty() && name[0] != '_') {
            names.insert(name);
        }
    }
    pclose(pipe);
    return names;
}

TEST(PublicHeader, DeclaresExactlyTheLibrarysExports) {
    const std::set<std::string> declared = declaredFunctions();
    const std::set<std::string> exported = exportedFunctions();
    ASSERT_FALSE(exported.empty());
    for (const auto& name : exported) {
        EXPECT_EQ(1u, declared.count(name)) << name << " is exported but not declared in qvtavrelRemote.h";
    }
    for (const auto& name : declared) {
        EXPECT_EQ(1u, exported.count(name)) << name << " is declared in qvtavrelRemote.h but not exported";
    }
}

}  // namespace
