#pragma once
// Float64 texts as the printf-style verbs print them.

#include <string>

namespace korvel {

// %v: the shortest digits that read back as the same value; plain decimal when the decimal
// exponent lies in [-4, 6), otherwise e-notation ("1e+06", "1.5e-07"); "+Inf", "-Inf", "NaN".
std::string floatText(double v);

// %.Nf: fixed with `decimals` digits after the point, rounded half to even on the exact
// binary value; "+Inf", "-Inf", "NaN".
std::string fixedText(double v, int decimals = 1);

}  // namespace korvel
