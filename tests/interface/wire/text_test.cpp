// The text form of the records: name, then each field as name=value in id order.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "interface/qvTavrelEP_types.h"

using namespace qvTavrelThriftInterface;

namespace {

// Prints the record both through printTo and through operator<<, checks that the two texts agree,
// and returns the printTo text, so every expectation below covers both paths at once.
template <class Record>
std::string printed(const Record& record)
{
    std::ostringstream viaPrintTo;
    record.printTo(viaPrintTo);
    std::ostringstream viaOperator;
    viaOperator << record;
    EXPECT_EQ(viaPrintTo.str(), viaOperator.str());
    return viaPrintTo.str();
}

// Puts a double into an otherwise default Ret_qvTavrel_Measure, so number formatting can be
// checked against one fixed prefix.
std::string measurement(double value)
{
    Ret_qvTavrel_Measure r;
    r.measurement = value;
    return printed(r);
}

}  // namespace

TEST(WireText, RecordsPrintTheirFieldsInIdOrder)
{
    // A default record prints code 0 and an empty description, with nothing after the equals sign.
    EXPECT_EQ(printed(RetStatus()), "RetStatus(code=0, localizedTextDescription=)");

    // Null flags print as 1 or 0, not as true or false.
    Nulls_qvTavrel_MeasureMultiple nulls;
    nulls.voltageMeasurements = true;
    EXPECT_EQ(printed(nulls),
              "Nulls_qvTavrel_MeasureMultiple(channelName=0, voltageMeasurements=1, currentMeasurements=0)");

    Ret_qvTavrel_GetSequenceStep step;
    step.stepNumber = 3;
    step.hasSequenceStarted = 1;
    EXPECT_EQ(printed(step),
              "Ret_qvTavrel_GetSequenceStep(status=RetStatus(code=0, localizedTextDescription=), "
              "stepNumber=3, hasSequenceStarted=1)");

    EXPECT_EQ(printed(Ret_qvTavrel_GetTriggerState()),
              "Ret_qvTavrel_GetTriggerState(status=RetStatus(code=0, localizedTextDescription=), "
              "waitingTriggerState=0, missedTriggerState=0)");

    // The description holds a comma and parentheses and is printed raw, with no quoting or
    // escaping.
    RetRegisterClientSession registration;
    registration.status.code = -1074118654;
    registration.status.localizedTextDescription = "Refused, (five) clients";
    registration.clientID = 12;
    EXPECT_EQ(printed(registration),
              "RetRegisterClientSession(status=RetStatus(code=-1074118654, "
              "localizedTextDescription=Refused, (five) clients), clientID=12, stolenClientID=0)");

    Nulls_GV_qvTavrel_MeasureMultiple gv;
    EXPECT_EQ(printed(gv),
              "Nulls_GV_qvTavrel_MeasureMultiple(channelName=0, voltageMeasurements=0, currentMeasurements=0)");
}

TEST(WireText, ListsPrintTheirElements)
{
    // Elements 65 and 66 print as A and B, so this list's elements are written as characters.
    Ret_qvTavrel_ReadFlashEEPROMBlock block;
    block.data = {65, 66};
    EXPECT_EQ(printed(block),
              "Ret_qvTavrel_ReadFlashEEPROMBlock(status=RetStatus(code=0, localizedTextDescription=), "
              "data=[A, B])");

    // A text buffer prints as its characters, the terminating zero included.
    Ret_qvTavrel_GetChannelName name;
    // The zero element goes into the text as a raw NUL byte, which is why the expected value is
    // built by std::string concatenation rather than as one literal.
    name.name = {'C', 'h', 0};
    name.returnSizeOnNullArray = 0;
    EXPECT_EQ(printed(name),
              std::string("Ret_qvTavrel_GetChannelName(status=RetStatus(code=0, localizedTextDescription=), "
                          "name=[C, h, ") +
                  '\0' + "], returnSizeOnNullArray=0)");

    // Each list prints in brackets with comma-space separators; the unset currentMeasurements
    // prints as [].
    Ret_qvTavrel_GetLastRetrievedMeasurement last;
    last.voltageMeasurements = {1.5, -2};
    last.inCompliance = {1, 0};
    // A value beyond 32 bits prints in full.
    last.changeCounter = {-9000000000LL};
    last.outputFunction = {1006};
    EXPECT_EQ(printed(last),
              "Ret_qvTavrel_GetLastRetrievedMeasurement(status=RetStatus(code=0, localizedTextDescription=), "
              "voltageMeasurements=[1.5, -2], currentMeasurements=[], inCompliance=[1, 0], "
              "changeCounter=[-9000000000], outputFunction=[1006])");
}

TEST(WireText, NumbersPrintInTheirPlainForm)
{
    const std::string prefix = "Ret_qvTavrel_Measure(status=RetStatus(code=0, localizedTextDescription=), measurement=";
    EXPECT_EQ(measurement(25.0), prefix + "25)");
    // 0.1 prints with 17 significant digits, enough to read back the same double, rather than the
    // stream default of six.
    EXPECT_EQ(measurement(0.1), prefix + "0.10000000000000001)");
    // At 1e21 the text switches to exponent form.
    EXPECT_EQ(measurement(1e21), prefix + "1e+21)");
    // Negative zero keeps its sign, and infinities and NaNs print as inf and nan with their signs.
    EXPECT_EQ(measurement(-0.0), prefix + "-0)");
    EXPECT_EQ(measurement(std::numeric_limits<double>::infinity()), prefix + "inf)");
    EXPECT_EQ(measurement(-std::numeric_limits<double>::infinity()), prefix + "-inf)");
    EXPECT_EQ(measurement(std::numeric_limits<double>::quiet_NaN()), prefix + "nan)");
    EXPECT_EQ(measurement(-std::numeric_limits<double>::quiet_NaN()), prefix + "-nan)");

    Ret_qvTavrel_GetAttributeViInt64 big;
    big.value = 1234567890123LL;
    EXPECT_EQ(printed(big),
              "Ret_qvTavrel_GetAttributeViInt64(status=RetStatus(code=0, localizedTextDescription=), "
              "value=1234567890123)");

    Ret_qvTavrel_ReadRegister reg;
    // The lowest 16-bit value, -32768, prints with its sign.
    reg.value = -32768;
    EXPECT_EQ(printed(reg),
              "Ret_qvTavrel_ReadRegister(status=RetStatus(code=0, localizedTextDescription=), value=-32768)");
}

// The text does not depend on the program's global locale (no digit grouping, "." as the
// decimal point).
TEST(WireText, GlobalLocaleDoesNotChangeTheText)
{
    // A numpunct facet with ',' as the decimal point and '.' grouping every three digits; under
    // it, a locale-aware printer would write 1234567 as 1.234.567 and 1234.5 as 1.234,5.
    struct Grouping : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The previous global locale is kept so it can be put back after printing.
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    Ret_qvTavrel_GetSelfCalLastTemp t;
    t.temperature = 1234.5;
    t.status.code = 1234567;
    std::string text = printed(t);
    // Restored right after printing, so only the printing runs under the grouping locale and later
    // tests see the old one.
    std::locale::global(previous);
    EXPECT_EQ(text,
              "Ret_qvTavrel_GetSelfCalLastTemp(status=RetStatus(code=1234567, localizedTextDescription=), "
              "temperature=1234.5)");
}
