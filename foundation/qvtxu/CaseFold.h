// Comparison of UTF-8 texts without regard to case, for option names and device names.
//
// Folding is Unicode full case folding (the mappings of status C and F) restricted to six
// blocks: Basic Latin to Latin Extended-B (U+0041..U+0232), Latin Extended Additional
// (U+1E00..U+1E9B), Roman numerals (U+2160..U+216F), circled letters (U+24B6..U+24CF), Latin
// ligatures (U+FB00..U+FB06) and fullwidth capitals (U+FF21..U+FF3A). Every other code point
// folds to itself, so for example Greek and Cyrillic letters compare case-sensitively.
#pragma once

#include <cstdint>

namespace qvtxu {

// Writes the folded form of `codePoint` (1 to 3 code points) into `out`; returns the count.
int foldCase(std::uint32_t codePoint, std::uint32_t out[3]);

// Compares [leftBegin, leftEnd) and [rightBegin, rightEnd), decoded leniently and folded: 0 when
// equal, -1 when the left one sorts first, 1 when the right one does. Folded code points
// compare as unsigned numbers; a text that is a prefix of the other sorts first. So "STRASSE"
// equals "stra\u00DFe" and "\uFB01le" equals "FILE".
std::int32_t compareCaseInsensitive(const char* leftBegin, const char* leftEnd,
                                    const char* rightBegin, const char* rightEnd);

}  // namespace qvtxu
