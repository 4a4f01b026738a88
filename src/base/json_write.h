// Writing JSON text with the program's own number form. nlohmann::json
// writes doubles in the shortest form that reads back, switching to an
// exponent for small and large values ("1e-05"); data files and replies
// write every number as plain decimal digits instead.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace talmira {

// The shortest plain decimal text that reads back to the same double: no
// exponent, a fractional part on whole numbers (5 is "5.0", 0.00001 is
// "0.00001", -0 is "-0.0"). Not finite: "null".
std::string shortest_decimal(double value);

// What a text member that is not valid UTF-8 does: fail (throws the
// nlohmann type_error 316, as dump does) or take U+FFFD in its place.
enum class BadUtf8 { Fail, Replace };

// The JSON text of a value, laid out as nlohmann's dump lays it out (indent
// < 0: compact; else members and elements on lines of their own, indented
// by that many blanks per level), with the numbers of shortest_decimal.
// Members keep the value's order. Texts escape only what JSON requires.
std::string write_json(const nlohmann::ordered_json& value, int indent = -1, BadUtf8 bad = BadUtf8::Replace);
std::string write_json(const nlohmann::json& value, int indent = -1, BadUtf8 bad = BadUtf8::Replace);

}  // namespace talmira
