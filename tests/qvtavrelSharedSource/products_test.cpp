// The product table, the channel counts, the product resolution of a session open and the
// object factory that makes them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "krivi/iviwrapper/IviWrapper.h"
#include "qvtavrelSharedSource/ObjectFactory.h"
#include "qvtavrelSharedSource/productidmap/ProductTable.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"
#include "sysapiwrap/framework/FrameworkHandle.h"
#include "tests/krivi/engine_control.h"
#include "tests/qvtavrelSharedSource/thrown.h"
#include "tests/support/sysconfig.h"

namespace {

using namespace qvtavrelsharedsource;
using qvtest::Thrown;
using qvtest::thrownBy;

// Code the product map is built with; each lookup failure below is expected to carry it unchanged.
constexpr std::int32_t kProductError = static_cast<std::int32_t>(0xBFFA004Cu);
// Code given to ChannelCountMap; an id that has no count throws it, with no usage item.
constexpr std::int32_t kCountError = static_cast<std::int32_t>(0xBFFA4000u);
// Product id expected whenever no model option picks one; the first table row holds it.
constexpr std::uint32_t kDefaultProduct = 0x7A30u;

// Builds the list of possible values expected for an unknown model: distinct model names, sorted
// by std::set and joined with ", ".
std::string allModels() {
    std::set<std::string> models;
    for (const ProductRow& row : kProductRows) {
        models.insert(row.model);
    }
    std::string text;
    for (const std::string& m : models) {
        text += (text.empty() ? "" : ", ") + m;
    }
    return text;
}

TEST(ProductTable, RowsAndChannelCounts) {
    std::set<std::string> models;
    std::set<std::uint32_t> ids;
    std::set<std::uint32_t> counts;
    ChannelCountMap channels(kCountError);
    for (const ProductRow& row : kProductRows) {
        models.insert(row.model);
        ids.insert(row.productId);
        // Ids must stay below 0x80000000 so that each fits a non-negative int32, which the signed
        // id list built further down relies on.
        EXPECT_LT(row.productId, 0x80000000u);
        EXPECT_TRUE(std::string(row.boardType) == "PXI" || std::string(row.boardType) == "PXIe");
        // Each row's channel count must agree with ChannelCountMap, so the table and the map
        // cannot drift apart.
        EXPECT_EQ(row.channels, channels.getChannelCount(row.productId));
        counts.insert(row.channels);
    }
    // 21 distinct models and 21 distinct ids mean no model and no id repeats across rows.
    EXPECT_EQ(21u, models.size());
    EXPECT_EQ(21u, ids.size());
    EXPECT_EQ((std::set<std::uint32_t>{1, 2, 3, 4, 12, 24}), counts);
    EXPECT_EQ(kDefaultProduct, kProductRows[0].productId);
    EXPECT_STREQ("PXI", kProductRows[0].boardType);
    EXPECT_EQ(3u, kProductRows[0].channels);

    // An id without a count: the map's code, no usage item.
    const Thrown t = thrownBy([&] { channels.getChannelCount(0x1234); });
    EXPECT_EQ(kCountError, t.code);
    EXPECT_EQ("errorCodeToThrow", t.errorConstant);
    // Unlike the product map's failures, a count failure carries no usage item.
    EXPECT_EQ("", t.item());
}

TEST(ProductIDMap, LookupsAndTheirPossibleValues) {
    ProductIDMap map(kProductError);
    // With both model and board given, getProductID matches them exactly; with only a model, the
    // board type comes from the table.
    EXPECT_EQ(0x7A63u, map.getProductID("TAVREL-4163", "PXIe"));
    EXPECT_EQ(0x7A63u, map.getProductIDWithDefaults(std::string("TAVREL-4163"), std::nullopt));
    // With no model, the default id is returned for any valid board type, even PXIe, although the
    // default row is PXI.
    EXPECT_EQ(kDefaultProduct, map.getProductIDWithDefaults(std::nullopt, std::nullopt));
    EXPECT_EQ(kDefaultProduct, map.getProductIDWithDefaults(std::nullopt, std::string("PXIe")));
    EXPECT_EQ(kDefaultProduct, map.getProductIDWithDefaults(std::nullopt, std::string("PXI")));
    EXPECT_EQ((std::pair<std::string, std::string>{"TAVREL-4151", "PXI"}), map.getModelAndBoardType(0x7A51));

    // Possible values expected for an unknown id: every product id in signed decimal, sorted and
    // joined with ", ".
    std::string ids;
    {
        std::set<std::int32_t> sorted;
        for (const ProductRow& row : kProductRows) {
            sorted.insert(static_cast<std::int32_t>(row.productId));
        }
        for (std::int32_t id : sorted) {
            ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        }
    }
    // Each failing call comes with the possible values its item must list: the board types for an
    // unknown or wrongly cased board, all models for an unknown or wrongly cased model, and the
    // model's own board type when the given board does not match it.
    struct Case {
        std::function<void()> call;
        std::string possible;
    } cases[] = {
        {[&] { map.getProductIDWithDefaults(std::nullopt, std::string("pxie")); }, "PXI, PXIe"},
        {[&] { map.getProductIDWithDefaults(std::string("tavrel-4163"), std::nullopt); }, allModels()},
        {[&] { map.getProductIDWithDefaults(std::string("NoSuch"), std::string("PXI")); }, allModels()},
        {[&] { map.getProductIDWithDefaults(std::string("TAVREL-4163"), std::string("PXI")); }, "PXIe"},
        {[&] { map.getProductID("TAVREL-4110", "PXIe"); }, "PXI"},
        {[&] { map.getModelAndBoardType(5); }, ids},
    };
    for (const Case& c : cases) {
        const Thrown t = thrownBy(c.call);
        EXPECT_EQ(kProductError, t.code) << c.possible;
        EXPECT_EQ("errorCodeToThrow", t.errorConstant);
        // Every product-map failure names this component, next to the errorCodeToThrow constant.
        EXPECT_EQ("qvtavrelRemote", t.component);
        EXPECT_EQ("kUsageTypePossibleValues/" + c.possible, t.item());
    }
}

// Product resolution over the stand-in system configuration, with options parsed as a session
// open parses them.
class Resolution : public ::testing::Test {
protected:
    // PXI1Slot2 holds a product the table knows, Stranger holds an id the table lacks, and Twin
    // appears twice with two different ids.
    void SetUp() override {
        qvtest::installSysApi();
        qvtest::writeSysDevices({
            {{"PXI1Slot2"}, {"uint32 0x1005000 0x7A51"}},
            {{"Stranger"}, {"uint32 0x1005000 0x1234"}},
            {{"Twin"}, {"uint32 0x1005000 0x7A10"}},
            {{"Twin"}, {"uint32 0x1005000 0x7A12"}},
        });
        helper = std::make_unique<SysAPIHelper>(sysapiwrap::getFrameworkHandle(), sessionDeviceFilter());
    }

    // Parses the options as a session open would, then resolves the resource through the product
    // map and the system-device helper.
    std::uint32_t resolve(const std::string& setup, const std::string& resource, bool simulate) {
        TavrelxDriverSetupParser options;
        options.parse(setup);
        ProductIDResolver resolver(options, map, *helper);
        return resolver.resolveProductID(resource, simulate);
    }

    ProductIDMap map{kProductError};
    std::unique_ptr<SysAPIHelper> helper;
};

TEST_F(Resolution, SimulatedSessions) {
    // A simulated session with neither a model nor a known device falls back to the default
    // product, whether the resource is unknown or empty.
    EXPECT_EQ(kDefaultProduct, resolve("", "Nobody", true));
    EXPECT_EQ(kDefaultProduct, resolve("", "", true));
    EXPECT_EQ(kDefaultProduct, resolve("BoardType:PXIe", "Nobody", true));
    EXPECT_EQ(0x7A51u, resolve("", "PXI1Slot2", true));              // the device, not the default
    // In simulation a Model option takes precedence over the id stored for the device.
    EXPECT_EQ(0x7A63u, resolve("Model:TAVREL-4163", "PXI1Slot2", true));  // an option wins
    Thrown t = thrownBy([&] { resolve("BoardType:pxie", "Nobody", true); });
    EXPECT_EQ(kProductError, t.code);
    EXPECT_EQ("kUsageTypePossibleValues/PXI, PXIe", t.item());
    t = thrownBy([&] { resolve("Model:NoSuch", "", true); });
    EXPECT_EQ("kUsageTypePossibleValues/" + allModels(), t.item());
    t = thrownBy([&] { resolve("", "Twin", true); });
    // Twin maps to two different ids, so resolution throws a code of its own instead of choosing
    // one.
    EXPECT_EQ(static_cast<std::int32_t>(0xBFFA9175u), t.code);
}

TEST_F(Resolution, RealSessions) {
    // A real session takes its id from the device and ignores Model and BoardType.
    EXPECT_EQ(0x7A51u, resolve("Model:TAVREL-4163", "PXI1Slot2", false));  // options are ignored
    for (const char* resource : {"", "Nobody"}) {
        const Thrown t = thrownBy([&] { resolve("Model:TAVREL-4163;BoardType:PXIe", resource, false); });
        // An empty or unknown resource in a real session throws ERROR_UNKNOWN_DEVICE, with the
        // resource name as the identifier in the item.
        EXPECT_EQ(qvtavrelerrors::ERROR_UNKNOWN_DEVICE, t.code);
        EXPECT_EQ("qvtavrelerrors::ERROR_UNKNOWN_DEVICE", t.errorConstant);
        EXPECT_EQ(std::string("kUsageTypeInvalidIdentifier/") + resource, t.item());
    }
    // A product id the table does not know fails at its channel count.
    const std::uint32_t stranger = resolve("", "Stranger", false);
    // Resolution passes through an id the table lacks; the failure comes only later, when its
    // channel count is asked for.
    EXPECT_EQ(0x1234u, stranger);
    const Thrown t = thrownBy([&] { ChannelCountMap(kCountError).getChannelCount(stranger); });
    EXPECT_EQ(kCountError, t.code);
    EXPECT_EQ("errorCodeToThrow", t.errorConstant);
}

// The chain of a session open, every object made by the factory.
TEST(ObjectFactory, MakesTheObjectsOfASessionOpen) {
    // Four threads call instance at once; each must get the same object that later calls return.
    ObjectFactory* seen[4] = {};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) {
        threads[i] = std::thread([&seen, i] { seen[i] = &ObjectFactory::instance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (ObjectFactory* f : seen) {
        EXPECT_EQ(&ObjectFactory::instance(), f);
    }

    qvtest::installSysApi();
    qvtest::writeSysDevices({{{"PXI1Slot2"}, {"uint32 0x1005000 0x7A63"}}});
    qvtest::installStandin("qvivi");
    // The whole chain below runs against this open session, with the device PXI1Slot2 holding
    // product 0x7A63.
    const ViSession vi = qvtest::openEngineSession();
    ASSERT_NE(0u, vi);
    krivi::IviWrapper wrapper(vi);
    ObjectFactoryInterface& factory = ObjectFactory::instance();

    std::unique_ptr<TavrelxDriverSetupParserInterface> options(factory.createDriverSetupParser());
    std::unique_ptr<TavrelxDriverSetupParserInterface> other(factory.createDriverSetupParser());
    // Each call makes a new parser, so parsing into one leaves the other empty.
    EXPECT_NE(options.get(), other.get());
    options->parse("BoardType:PXIe");
    EXPECT_EQ(std::nullopt, other->getBoardType());  // each has a parser of its own
    std::unique_ptr<ProductIDMapInterface> products(factory.createProductIDMap(kProductError));
    std::unique_ptr<SysAPIHelperInterface> sysApi(
        factory.createSysAPIHelper(sysapiwrap::getFrameworkHandle(), sessionDeviceFilter()));
    std::unique_ptr<ProductIDResolverInterface> resolver(factory.createProductIDResolver(*options, *products, *sysApi));
    // In a real session the id comes from the device entry, and its table row gives 2 channels.
    const std::uint32_t product = resolver->resolveProductID("PXI1Slot2", false);
    EXPECT_EQ(0x7A63u, product);
    std::unique_ptr<ChannelCountMapInterface> counts(factory.createChannelCountMap(kCountError));
    const std::uint32_t n = counts->getChannelCount(product);
    EXPECT_EQ(2u, n);
    // Id 1 has no row, so the count map throws its own code.
    EXPECT_EQ(kCountError, thrownBy([&] { counts->getChannelCount(1); }).code);

    std::unique_ptr<RepeatedCapabilityTableCreatorInterface> repCaps(factory.createRepeatedCapabilityTableCreator(wrapper));
    // The channel parser is built over this repeated-capability table, which holds n entries.
    std::unique_ptr<qvtavrelremote::nQVVESK100::tIviCapInfo> table(repCaps->createTable("qvtavrelRemoteDeviceChannel", n));
    ASSERT_NE(nullptr, table);
    std::unique_ptr<ChannelParserInterface<std::uint64_t, std::uint16_t>> channels(
        factory.createChannelParser({0, 1}, *table));
    // An empty channel string with true gives mask 3, with the bits for channels 0 and 1 both set.
    EXPECT_EQ(3u, channels->getChannelMask("", true));
    EXPECT_EQ(1u, channels->getChannelIndex("1"));
    std::unique_ptr<ChannelTableCreatorInterface> tables(factory.createChannelTableCreator(wrapper));
    tables->createChannelTable({0, 1});
    // A channel list that is not in ascending order is refused with ERROR_CHANNELS_OUT_OF_ORDER.
    EXPECT_EQ(qvtavrelerrors::ERROR_CHANNELS_OUT_OF_ORDER, thrownBy([&] { tables->createChannelTable({1, 0}); }).code);
    // Closes the session opened above once every object made from it has been checked.
    Ivi_Dispose(vi);
}

}  // namespace
