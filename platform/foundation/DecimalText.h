#pragma once

#include <string>

namespace nimbret {

// The shortest decimal text that reads back (strtod, from_chars) to exactly `value`, always in positional
// notation and always with a point and at least one digit after it: "0.0", "-0.0", "1.5", "5000000.0",
// "0.00001", "10000000000000000.0". Infinities and NaN, which no decimal reads back to, are written as
// "inf", "-inf" and "nan".
std::string decimalText(double value);

}  // namespace nimbret
