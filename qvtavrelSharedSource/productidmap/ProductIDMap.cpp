/*
 * Holds the product table in two Boost.MultiIndex views and answers lookups by model and board
 * type, by product id, and through the simulated-session defaults. The constructor fills the
 * indexed table and the defaults map from kProductRows once; every lookup afterwards only reads
 * them. A failed lookup gathers the valid alternatives into a sorted set, joins them and throws
 * through throwWithUsage with the map's code.
 */
#include "qvtavrelSharedSource/productidmap/ProductIDMap.h"

#include "foundation/qverr/Exception.h"
#include "qvtavrelSharedSource/productidmap/ProductTable.h"

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <set>

namespace qvtavrelsharedsource {

namespace {

struct Product {
    std::string model;
    std::string boardType;
    std::uint32_t productId;
};

// Tags naming the two views: ByName, unique on the pair (model, board type) in that order, and
// ById, non-unique on the product id.
struct ByName {};
struct ById {};

using ProductTable = boost::multi_index_container<
    Product,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<ByName>,
            boost::multi_index::composite_key<Product, boost::multi_index::member<Product, std::string, &Product::model>,
                                              boost::multi_index::member<Product, std::string, &Product::boardType>>>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ById>,
                                               boost::multi_index::member<Product, std::uint32_t, &Product::productId>>>>;

// The values of a set, each followed by ", ", the last ", " removed.
template <class T, class Print>
std::string join(const std::set<T>& values, Print print) {
    std::string text;
    for (const T& value : values) {
        text += print(value) + ", ";
    }
    // Drops the trailing separator: {A, B} gives "A, B, " and then "A, B"; an empty set stays
    // empty.
    if (!text.empty()) {
        text.resize(text.size() - 2);
    }
    return text;
}

std::string joinTexts(const std::set<std::string>& values) {
    return join(values, [](const std::string& v) { return v; });
}

}  // namespace

struct ProductIDMap::Table {
    ProductTable products;
};

void throwWithUsage(std::int32_t code, const char* errorConstant, const char* file, std::int32_t line,
                    const char* usage, const std::string& value) {
    qverr::Status status;
    // The usage item is attached only when raise reports that it set the status and a usage kind
    // was given.
    if (qverr::raise(status, code, errorConstant, qverr::SourceLocation{file, line, qverr::kComponent}) &&
        usage != nullptr) {
        qverr::openOrderedData(status).appendStringUsage({usage, value.c_str()});
    }
    status.throwIfError();
    // A code that is no error cannot be thrown as one.
    qverr::throwError(qverr::kSoftwareFault, "errorCodeToThrow", qverr::SourceLocation{file, line, qverr::kComponent});
}

ProductIDMap::ProductIDMap(std::int32_t errorCodeToThrow)
    : errorCodeToThrow_(errorCodeToThrow), table_(std::make_unique<Table>()) {
    for (const ProductRow& row : kProductRows) {
        // A repeated (model, board type) pair is refused by the unique view, and emplace ignores a
        // repeated key, so the first such row would win.
        table_->products.insert(Product{row.model, row.boardType, row.productId});
        defaults_.emplace(DefaultsKey{std::string(row.model), std::nullopt}, row.productId);
    }
    // The first row is the product chosen when only a board type, or nothing, is given.
    const std::uint32_t defaultProduct = kProductRows[0].productId;
    defaults_.emplace(DefaultsKey{std::nullopt, std::string(kBoardTypePXI)}, defaultProduct);
    defaults_.emplace(DefaultsKey{std::nullopt, std::string(kBoardTypePXIe)}, defaultProduct);
    defaults_.emplace(DefaultsKey{std::nullopt, std::nullopt}, defaultProduct);
}

ProductIDMap::~ProductIDMap() = default;

void ProductIDMap::throwPossibleModelValues(const std::string& model, std::int32_t line) const {
    std::set<std::string> values;
    const auto& byName = table_->products.get<ByName>();
    // A tuple of the model alone matches the leading part of the composite key, so the range holds
    // every row of that model; an empty range means an unknown model.
    auto range = byName.equal_range(boost::make_tuple(model));
    for (auto it = range.first; it != range.second; ++it) {
        values.insert(it->boardType);
    }
    if (values.empty()) {
        for (const Product& product : byName) {
            values.insert(product.model);
        }
    }
    throwWithUsage(errorCodeToThrow_, "errorCodeToThrow", __FILE__, line, qverr::kUsageTypePossibleValues,
                   joinTexts(values));
}

std::uint32_t ProductIDMap::getProductID(const std::string& model, const std::string& boardType) {
    const auto& byName = table_->products.get<ByName>();
    auto found = byName.find(boost::make_tuple(model, boardType));
    if (found == byName.end()) {
        // throwPossibleModelValues never returns, so found is dereferenced only when it points at
        // a row.
        throwPossibleModelValues(model, __LINE__);
    }
    return found->productId;
}

std::uint32_t ProductIDMap::getProductIDWithDefaults(const std::optional<std::string>& model,
                                                      const std::optional<std::string>& boardType) {
    if (model && boardType) {
        return getProductID(*model, *boardType);
    }
    // Keys are (model, nullopt) for each row plus (nullopt, PXI), (nullopt, PXIe) and (nullopt,
    // nullopt); e.g. model TAVREL-4141 alone gives that row's id, board type PXIe alone gives the
    // first row's id.
    auto found = defaults_.find(DefaultsKey{model, boardType});
    if (found != defaults_.end()) {
        return found->second;
    }
    if (model) {
        throwPossibleModelValues(*model, __LINE__);
    }
    // Only a board type can reach here, since (nullopt, nullopt) is always present; one such as
    // pxie (case matters) lists PXI, PXIe.
    std::set<std::string> boardTypes;
    for (const auto& entry : defaults_) {
        if (entry.first.second) {
            boardTypes.insert(*entry.first.second);
        }
    }
    throwWithUsage(errorCodeToThrow_, "errorCodeToThrow", __FILE__, __LINE__, qverr::kUsageTypePossibleValues,
                   joinTexts(boardTypes));
}

std::pair<std::string, std::string> ProductIDMap::getModelAndBoardType(std::int32_t productId) {
    const auto& byId = table_->products.get<ById>();
    // A negative id converts to a large unsigned value that no row has, so it ends in the throw
    // below.
    auto found = byId.find(static_cast<std::uint32_t>(productId));
    if (found != byId.end()) {
        return {found->model, found->boardType};
    }
    std::set<std::int32_t> ids;
    for (const Product& product : byId) {
        ids.insert(static_cast<std::int32_t>(product.productId));
    }
    throwWithUsage(errorCodeToThrow_, "errorCodeToThrow", __FILE__, __LINE__, qverr::kUsageTypePossibleValues,
                   join(ids, [](std::int32_t id) { return std::to_string(id); }));
}

}  // namespace qvtavrelsharedsource
