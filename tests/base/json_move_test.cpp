// Moving a value into the ordered layout keeps every member, element and
// number kind, and the byte order of the keys.
#include <gtest/gtest.h>

#include "base/json_move.h"

namespace talmira {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonMove, IntoOrderedKeepsTheValueAndLeavesTheSourceEmpty) {
  const json cases[] = {
      json(nullptr),
      json(true),
      json(-3),
      json(18446744073709551615ull),
      json(0.00001),
      json("Прайс \"1\""),
      json::array(),
      json::object(),
      json::parse(R"({"z":[1,{"b":null,"a":[2.5,"x"]}],"a":{"y":{},"x":[]},"m":false})"),
      json::binary({1, 2, 3}),
  };
  for (const json& c : cases) {
    SCOPED_TRACE(c.dump());
    json source = c;
    ordered_json moved = into_ordered(std::move(source));
    EXPECT_EQ(moved.dump(), c.dump());
    EXPECT_EQ(moved.type(), static_cast<ordered_json::value_t>(c.type()));
    if (c.is_object() && !c.empty()) {
      std::vector<std::string> keys;
      for (auto it = moved.begin(); it != moved.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"a", "m", "z"}));
      EXPECT_TRUE(source.empty());
    }
  }
}

}  // namespace
}  // namespace talmira
