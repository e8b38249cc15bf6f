// The products the driver supports: model name, board type, product id and channel count. The
// one table of the repository; the first row is the default product. Plain data, so that the
// simulated driver and the demo can include it too.
#pragma once

#include <cstdint>

namespace qvtavrelsharedsource {

struct ProductRow {
    const char* model;
    const char* boardType;  // "PXI" or "PXIe"
    std::uint32_t productId;
    std::uint32_t channels;
};

inline constexpr const char* kBoardTypePXI = "PXI";
inline constexpr const char* kBoardTypePXIe = "PXIe";

inline constexpr ProductRow kProductRows[] = {
    {"TAVREL-4130", kBoardTypePXI, 0x7A30u, 3},  // the default product
    {"TAVREL-4110", kBoardTypePXI, 0x7A10u, 1},
    {"TAVREL-4112", kBoardTypePXI, 0x7A12u, 2},
    {"TAVREL-4113", kBoardTypePXIe, 0x7A13u, 3},
    {"TAVREL-4135", kBoardTypePXIe, 0x7A35u, 4},
    {"TAVREL-4137", kBoardTypePXIe, 0x7A37u, 4},
    {"TAVREL-4138", kBoardTypePXIe, 0x7A38u, 1},
    {"TAVREL-4139", kBoardTypePXIe, 0x7A39u, 1},
    {"TAVREL-4140", kBoardTypePXI, 0x7A40u, 4},
    {"TAVREL-4141", kBoardTypePXIe, 0x7A41u, 4},
    {"TAVREL-4142", kBoardTypePXIe, 0x7A42u, 2},
    {"TAVREL-4143", kBoardTypePXIe, 0x7A43u, 2},
    {"TAVREL-4144", kBoardTypePXIe, 0x7A44u, 4},
    {"TAVREL-4145", kBoardTypePXIe, 0x7A45u, 4},
    {"TAVREL-4147", kBoardTypePXIe, 0x7A47u, 12},
    {"TAVREL-4151", kBoardTypePXI, 0x7A51u, 24},
    {"TAVREL-4162", kBoardTypePXIe, 0x7A62u, 12},
    {"TAVREL-4163", kBoardTypePXIe, 0x7A63u, 2},
    {"TAVREL-4190", kBoardTypePXIe, 0x7A90u, 1},
    {"TAVREL-4191", kBoardTypePXIe, 0x7A91u, 1},
    {"TAVREL-4192", kBoardTypePXIe, 0x7A92u, 24},
};

inline constexpr std::uint32_t kProductCount = sizeof(kProductRows) / sizeof(kProductRows[0]);
static_assert(kProductCount == 21, "the driver supports 21 products");

}  // namespace qvtavrelsharedsource
