/*
 * Turns a JSON value into text by a recursive walk that appends to one string. Writer lays out
 * containers and doubles itself and leaves other values and the member names to nlohmann's dump,
 * so escaping and the treatment of bad UTF-8 stay the library's. Both write_json overloads go
 * through write_any, which starts the walk at level 0.
 */
#include "base/json_write.h"

#include <charconv>
#include <cmath>

namespace talmira {

std::string shortest_decimal(double value) {
  if (!std::isfinite(value)) return "null";
  // Fixed notation without a precision is the shortest that reads back.
  char buf[400];  // the longest double in fixed form has 309 digits before the point
  // to_chars writes no terminating NUL, so the length comes from res.ptr. The longest text, as for
  // -5e-324, has 327 characters and fits.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

namespace {

template <class Json>
class Writer {
 public:
  Writer(int indent, BadUtf8 bad)
      : indent_(indent),
        handler_(bad == BadUtf8::Fail ? Json::error_handler_t::strict : Json::error_handler_t::replace) {}

  // `level` is the depth of the value itself: its children go to level + 1, its closing bracket
  // back to level. With indent 2, {"a":[1.5]} puts "a" behind 2 blanks, 1.5 behind 4 and the ]
  // behind 2.
  void value(const Json& j, int level) {
    using VT = typename Json::value_t;
    switch (j.type()) {
      case VT::object: {
        // Without this return an indented empty object would be split over two lines.
        if (j.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
          if (!first) out += ',';
          first = false;
          line(level + 1);
          text(it.key());
          out += indent_ >= 0 ? ": " : ":";
          value(it.value(), level + 1);
        }
        line(level);
        out += '}';
        return;
      }
      case VT::array: {
        if (j.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : j) {
          if (!first) out += ',';
          first = false;
          line(level + 1);
          value(item, level + 1);
        }
        line(level);
        out += ']';
        return;
      }
      case VT::number_float:
        out += shortest_decimal(j.template get<double>());
        return;
      default:  // null, booleans, whole numbers, texts, binary
        out += j.dump(-1, ' ', false, handler_);
        return;
    }
  }

  std::string out;

 private:
  void line(int level) {
    if (indent_ < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(level), ' ');
  }
  void text(const std::string& s) {
    // The escaping of nlohmann's writer.
    out += Json(s).dump(-1, ' ', false, handler_);
  }

  int indent_;
  typename Json::error_handler_t handler_;
};

template <class Json>
std::string write_any(const Json& value, int indent, BadUtf8 bad) {
  Writer<Json> w(indent, bad);
  w.value(value, 0);
  // A plain return would copy a member of a local object, so the move is spelled out.
  return std::move(w.out);
}

}  // namespace

std::string write_json(const nlohmann::ordered_json& value, int indent, BadUtf8 bad) {
  return write_any(value, indent, bad);
}
std::string write_json(const nlohmann::json& value, int indent, BadUtf8 bad) { return write_any(value, indent, bad); }

}  // namespace talmira
