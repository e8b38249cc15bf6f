/*
 * Compares UTF-8 texts case-insensitively by folding each decoded code point through a small block
 * table and comparing the folded streams one code point at a time. FoldingReader holds one text,
 * decodes it lazily with the lenient decoder and queues the up to three code points one fold
 * yields. That way texts whose folds differ in length still line up code point by code point.
 */
#include "foundation/qvtxu/CaseFold.h"

#include <cstring>

#include "foundation/qvtxu/Utf.h"
#include "qvtxu/CaseFoldTable.inc"

namespace qvtxu {

namespace {

struct Block {
    std::uint32_t first;
    std::uint32_t last;
    int width;                      // code points per entry
    const std::uint16_t* entries;  // (last - first + 1) x width
};

// Each row holds width code points, with trailing slots zero when the fold is shorter; the
// static_asserts below tie each table's row count to its range.
const Block kBlocks[] = {
    {0x0041, 0x0232, 2, &casefold::kBlock0[0][0]},
    {0x1E00, 0x1E9B, 2, &casefold::kBlock1[0][0]},
    {0x2160, 0x216F, 1, &casefold::kBlock2[0][0]},
    {0x24B6, 0x24CF, 1, &casefold::kBlock3[0][0]},
    {0xFB00, 0xFB06, 3, &casefold::kBlock4[0][0]},
    {0xFF21, 0xFF3A, 1, &casefold::kBlock5[0][0]},
};

static_assert(sizeof casefold::kBlock0 / sizeof casefold::kBlock0[0] == 0x0232 - 0x0041 + 1);
static_assert(sizeof casefold::kBlock1 / sizeof casefold::kBlock1[0] == 0x1E9B - 0x1E00 + 1);
static_assert(sizeof casefold::kBlock2 / sizeof casefold::kBlock2[0] == 0x216F - 0x2160 + 1);
static_assert(sizeof casefold::kBlock3 / sizeof casefold::kBlock3[0] == 0x24CF - 0x24B6 + 1);
static_assert(sizeof casefold::kBlock4 / sizeof casefold::kBlock4[0] == 0xFB06 - 0xFB00 + 1);
static_assert(sizeof casefold::kBlock5 / sizeof casefold::kBlock5[0] == 0xFF3A - 0xFF21 + 1);

// One side of a comparison: its remaining bytes and the folded code points not yet compared.
struct FoldingReader {
    const char* cursor;
    const char* end;
    std::uint32_t folded[3] = {0, 0, 0};
    int count = 0;
    int next = 0;

    // The next folded code point; false when the side is exhausted.
    bool take(std::uint32_t& codePoint) {
        if (next == count) {
            if (cursor >= end) {
                return false;
            }
            count = foldCase(decodeUtf8(cursor, end), folded);
            next = 0;
        }
        codePoint = folded[next++];
        return true;
    }
};

}  // namespace

int foldCase(std::uint32_t codePoint, std::uint32_t out[3]) {
    for (const Block& block : kBlocks) {
        if (codePoint < block.first || codePoint > block.last) {
            continue;
        }
        // Row offset: U+0042 in the first block sits (0x42 - 0x41) * 2 = 2 entries in.
        const std::uint16_t* entry = block.entries + (codePoint - block.first) * block.width;
        int n = 0;
        // Slot 0 is copied unconditionally, so an in-range code point yields at least one code
        // point; a later zero ends the fold.
        while (n < block.width && (n == 0 || entry[n] != 0)) {
            out[n] = entry[n];
            ++n;
        }
        return n;
    }
    out[0] = codePoint;
    return 1;
}

std::int32_t compareCaseInsensitive(const char* leftBegin, const char* leftEnd,
                                    const char* rightBegin, const char* rightEnd) {
    const std::ptrdiff_t leftLength = leftEnd - leftBegin;
    // Byte-identical texts are equal without decoding; the zero-length guard keeps memcmp off the
    // pointers of empty ranges.
    if (leftLength == rightEnd - rightBegin &&
        (leftLength == 0 || std::memcmp(leftBegin, rightBegin, leftLength) == 0)) {
        return 0;
    }
    FoldingReader left{leftBegin, leftEnd};
    FoldingReader right{rightBegin, rightEnd};
    for (;;) {
        std::uint32_t l = 0;
        std::uint32_t r = 0;
        // Both sides are taken before either is tested, so texts that end together give 0 and a
        // shorter one sorts first.
        const bool hasLeft = left.take(l);
        const bool hasRight = right.take(r);
        if (!hasLeft) {
            return hasRight ? -1 : 0;
        }
        if (!hasRight) {
            return 1;
        }
        if (l != r) {
            return l < r ? -1 : 1;
        }
    }
}

}  // namespace qvtxu
