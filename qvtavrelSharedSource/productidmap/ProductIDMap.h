// The product table with its lookups by model name and board type, by product id, and with the
// defaults of a simulated session. Texts compare byte by byte (letter case matters). Failures
// throw qverr::Exception with the map's own code, error_constant "errorCodeToThrow" and the
// possible values as a "kUsageTypePossibleValues" usage item (sorted, joined by ", ").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qvtavrelsharedsource {

class ProductIDMapInterface {
public:
    virtual ~ProductIDMapInterface() = default;
    // The product of exactly that model and board type. Possible values: the model's board types
    // when the model is in the table, else every model name.
    virtual std::uint32_t getProductID(const std::string& model, const std::string& boardType) = 0;
    // With both: getProductID. Otherwise a model alone gives its product; a board type alone
    // ("PXI" or "PXIe") or nothing gives the default product. Possible values as getProductID
    // when a model is given, else the board types ("PXI, PXIe").
    virtual std::uint32_t getProductIDWithDefaults(const std::optional<std::string>& model,
                                                   const std::optional<std::string>& boardType) = 0;
    // The model and board type of a product id. Possible values: every product id in decimal.
    virtual std::pair<std::string, std::string> getModelAndBoardType(std::int32_t productId) = 0;
};

class ProductIDMap : public ProductIDMapInterface {
public:
    explicit ProductIDMap(std::int32_t errorCodeToThrow);
    ~ProductIDMap() override;
    ProductIDMap(const ProductIDMap&) = delete;
    ProductIDMap& operator=(const ProductIDMap&) = delete;

    std::uint32_t getProductID(const std::string& model, const std::string& boardType) override;
    std::uint32_t getProductIDWithDefaults(const std::optional<std::string>& model,
                                           const std::optional<std::string>& boardType) override;
    std::pair<std::string, std::string> getModelAndBoardType(std::int32_t productId) override;

private:
    struct Table;
    using DefaultsKey = std::pair<std::optional<std::string>, std::optional<std::string>>;

    [[noreturn]] void throwPossibleModelValues(const std::string& model, std::int32_t line) const;

    std::int32_t errorCodeToThrow_;
    std::unique_ptr<Table> table_;
    std::map<DefaultsKey, std::uint32_t> defaults_;
};

// Throws qverr::Exception with `code`, `errorConstant`, the raising site and a string usage item.
[[noreturn]] void throwWithUsage(std::int32_t code, const char* errorConstant, const char* file, std::int32_t line,
                                 const char* usage, const std::string& value);

}  // namespace qvtavrelsharedsource
