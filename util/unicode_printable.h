#pragma once
// Which code points show as themselves in quoted text: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Other spaces (U+00A0), format characters
// (U+00AD), controls, private use, surrogates and unassigned code points do not.

namespace korvel {

bool isPrintableRune(char32_t rune);

}  // namespace korvel
