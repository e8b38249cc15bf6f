// The option-string information: the engine's resolution of a resource name and option string, and
// what a temporary engine session opened with it reports; that session never outlives the
// constructor, on any path.
#include <gtest/gtest.h>

#include <string>

#include "foundation/qverr/Exception.h"
#include "krivi/iviwrapper/OptionStringInformation.h"
#include "tests/krivi/engine_control.h"

namespace {

using krivi::OptionStringInformation;
using qvtest::EngineControl;

constexpr ViStatus kInvalidParameter = -52005;
constexpr ViStatus kInvalidText = -52027;
constexpr ViStatus kSoftwareFault = -52003;

// The code a construction throws (0 when it does not throw).
ViStatus constructionFailure(const char* resource, const char* options, int32_t language, std::string* text = nullptr) {
    try {
        OptionStringInformation info(resource, options, language);
    } catch (const qverr::Exception& e) {
        if (text != nullptr) {
            *text = e.what();
        }
        return e.code();
    }
    return 0;
}

class OptionString : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::installStandin("qvivi");
        engine = std::make_unique<EngineControl>();
    }

    std::unique_ptr<EngineControl> engine;
};

TEST_F(OptionString, ALogicalNameIsResolvedAndItsSessionOptionsRead) {
    qvtest::writeFile(qvtest::logicalNamesFile(),
                      "[MySupply]\n"
                      "Resource=PXI1Slot2\n"
                      "Options=Simulate=1, DriverSetup=Model:4163; BoardType:PXIe\n");
    OptionStringInformation info("mysupply", "Cache=1", 0);
    EXPECT_EQ("PXI1Slot2", info.getResourceName());
    EXPECT_EQ("Simulate=1, Cache=1, DriverSetup=Model:4163; BoardType:PXIe", info.getOptionString());
    EXPECT_TRUE(info.isLogicalName());
    EXPECT_TRUE(info.isSimulating());
    EXPECT_EQ("Model:4163; BoardType:PXIe", info.getDriverSetup());

    // One temporary session, of the system's driver prefix, opened and closed again.
    EXPECT_EQ(1, engine->calls("Ivi_SpecificDriverNew"));
    EXPECT_EQ(1, engine->calls("Ivi_Dispose"));
    EXPECT_EQ(0, engine->openSessions());

    OptionStringInformation plain("PXI1Slot3", nullptr, 0);
    EXPECT_EQ("PXI1Slot3", plain.getResourceName());
    EXPECT_EQ("", plain.getOptionString());
    EXPECT_FALSE(plain.isLogicalName());
    EXPECT_FALSE(plain.isSimulating());
    EXPECT_EQ("", plain.getDriverSetup());
    EXPECT_EQ(0, engine->openSessions());
}

TEST_F(OptionString, TheOptionStringReachesTheEngineCutTo255Characters) {
    const std::string setup(288, 'x');
    const std::string options = "DriverSetup=" + setup;  // 300 characters
    OptionStringInformation info("PXI1Slot2", options.c_str(), 0);
    EXPECT_EQ(options.substr(0, 255), info.getOptionString());
    EXPECT_EQ(setup.substr(0, 255 - 12), info.getDriverSetup());
}

TEST_F(OptionString, TheResolvedNameIsDecodedFromTheCodePageOfTheLanguage) {
    const struct {
        const char* name;
        int32_t language;
        const char* utf8;
    } cases[] = {
        {"PXI1Slot2", 3, "PXI1Slot2"},           // ASCII is kept as it is
        {"caf\xE9", 0, "caf\xC3\xA9"},           // English: Windows-1252
        {"Ger\xE4t", 2, "Ger\xC3\xA4t"},         // German: Windows-1252
        {"\x83\x65\x83\x58", 3, "\xE3\x83\x86\xE3\x82\xB9"},  // Japanese: 932
        {"\xC7\xD1", 4, "\xED\x95\x9C"},         // Korean: 949
        {"\xD6\xD0", 5, "\xE4\xB8\xAD"},         // simplified Chinese: 936
    };
    for (const auto& c : cases) {
        OptionStringInformation info(c.name, "", c.language);
        EXPECT_EQ(c.utf8, info.getResourceName()) << c.language;
    }

    // A name the code page refuses fails with the conversion's elaboration, before any session.
    const int64_t opened = engine->calls("Ivi_SpecificDriverNew");
    std::string text;
    EXPECT_EQ(kInvalidText, constructionFailure("Slot\x82", "", 3, &text));
    EXPECT_NE(std::string::npos, text.find(R"("error_constant":"err")")) << text;
    EXPECT_NE(std::string::npos, text.find("foundation/qvtxu/")) << text;
    EXPECT_EQ(opened, engine->calls("Ivi_SpecificDriverNew"));
}

TEST_F(OptionString, ALanguageOutsideTheSixFailsAfterTheNameWasDecoded) {
    for (int32_t language : {6, -1}) {
        std::string text;
        EXPECT_EQ(kInvalidParameter, constructionFailure("caf\xE9", "", language, &text)) << language;
        EXPECT_NE(std::string::npos, text.find("qvplomaerr_invalidParameter")) << text;
    }
    // Decoded as English: a byte Japanese refuses passes.
    EXPECT_EQ(kInvalidParameter, constructionFailure("Slot\x82", "", 6));
    EXPECT_EQ(0, engine->calls("Ivi_SpecificDriverNew"));
}

TEST_F(OptionString, EveryFailureLeavesNoSessionOpen) {
    const ViStatus error = ivierrors::ERR_INSTR_SPECIFIC;
    const struct {
        const char* function;
        ViStatus status;
        ViStatus thrown;
        int64_t disposals;  // calls of Ivi_Dispose
    } cases[] = {
        {"Ivi_GetInfoFromResourceName", error, error, 0},
        {"Ivi_SpecificDriverNew", ivierrors::ERR_BAD_OPTION_VALUE, ivierrors::ERR_BAD_OPTION_VALUE, 0},
        {"Ivi_GetAttributeViString", error, error, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        const int64_t disposals = engine->calls("Ivi_Dispose");
        engine->force(c.function, c.status);
        EXPECT_EQ(c.thrown, constructionFailure("PXI1Slot2", "Simulate=1", 0));
        EXPECT_EQ(0, engine->openSessions());
        EXPECT_EQ(disposals + c.disposals, engine->calls("Ivi_Dispose"));
        engine->clearForced();
    }

    // A DriverSetup value that grows between the reads is refused, not cut.
    engine->forceString(IVI_ATTR_DRIVER_SETUP, std::string(400, 'v').c_str());
    engine->force("Ivi_GetAttributeViString", 300);  // the first read claims 300 bytes
    EXPECT_EQ(kSoftwareFault, constructionFailure("PXI1Slot2", "", 0));
    EXPECT_EQ(0, engine->openSessions());
}

TEST_F(OptionString, ATemporarySessionThatCannotBeClosedDoesNotFailTheConstruction) {
    engine->force("Ivi_Dispose", ivierrors::ERR_INSTR_SPECIFIC);
    OptionStringInformation info("PXI1Slot2", "Simulate=1, DriverSetup=Model:4163", 0);
    EXPECT_TRUE(info.isSimulating());
    EXPECT_EQ("Model:4163", info.getDriverSetup());
    EXPECT_EQ(1, engine->calls("Ivi_Dispose"));
}

TEST_F(OptionString, ALongDriverSetupIsReadWholeWithTheSizeTheEngineReports) {
    std::string setup = "Model:4163; BoardType:PXIe";
    while (setup.size() < 1000) {
        setup += "; Token" + std::to_string(setup.size()) + ":1";
    }
    engine->forceString(IVI_ATTR_DRIVER_SETUP, setup.c_str());
    OptionStringInformation info("PXI1Slot2", "", 0);
    EXPECT_EQ(setup, info.getDriverSetup());
    EXPECT_EQ(2, engine->calls("Ivi_GetAttributeViString"));
    EXPECT_EQ(0, engine->openSessions());
    // The size answers are not warnings: nothing is recorded as error information.
    EXPECT_EQ(0, engine->calls("Ivi_SetErrorInfo"));

    // A warning is no size: the value as read is kept, without a second read.
    engine->forceString(IVI_ATTR_DRIVER_SETUP, nullptr);
    engine->force("Ivi_GetAttributeViString", static_cast<ViStatus>(0x3FFA0042u));
    OptionStringInformation warned("PXI1Slot2", "DriverSetup=Model:4163", 0);
    EXPECT_EQ("", warned.getDriverSetup());  // the forced call wrote nothing
    EXPECT_EQ(3, engine->calls("Ivi_GetAttributeViString"));
}

TEST(OptionStringEngine, AnEngineWithoutTheResolutionEntryIsRefused) {
    qvtest::installStandin("qvivi_noopt", "qvivi");
    EXPECT_EQ(ivierrors::ERR_ENGINE_FUNCTION_NOT_FOUND, constructionFailure("PXI1Slot2", "", 0));
}

TEST(OptionStringEngine, WithoutAnEngineTheBindingsLoadStatusIsThrown) {
    EXPECT_EQ(ivierrors::ERR_CANNOT_LOAD_IVI_ENGINE, constructionFailure("PXI1Slot2", "", 0));
}

}  // namespace
