/*
 * Rebuilds a sorted nlohmann value as an insertion-ordered one by walking it once, depth first,
 * and taking it apart on the way. Objects and arrays call the function again for each child, texts
 * and binary data change owner, and numbers and booleans are copied.
 */
#include "base/json_move.h"

#include <utility>
#include <vector>

namespace talmira {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json into_ordered(json&& value) {
  using VT = json::value_t;
  switch (value.type()) {
    case VT::object: {
      ordered_json out = ordered_json::object();
      auto& members = value.get_ref<json::object_t&>();
      // The base vector of ordered_json's object: the keys come unique and
      // in order from the map, so no look-up per member is needed.
      auto& into = static_cast<std::vector<std::pair<const std::string, ordered_json>>&>(
          out.get_ref<ordered_json::object_t&>());
      // Without room reserved, growth would copy the finished pairs, subtrees included, because
      // the const key keeps their move from being noexcept.
      into.reserve(members.size());
      while (!members.empty()) {
        // A key is const inside the map; a node taken out gives it up for moving.
        auto node = members.extract(members.begin());
        into.emplace_back(std::move(node.key()), into_ordered(std::move(node.mapped())));
      }
      return out;
    }
    case VT::array: {
      ordered_json out = ordered_json::array();
      auto& items = value.get_ref<json::array_t&>();
      auto& into = out.get_ref<ordered_json::array_t&>();
      into.reserve(items.size());
      for (auto& item : items) into.push_back(into_ordered(std::move(item)));
      // Numbers and booleans are still in place after their copy, so the array is emptied here.
      items.clear();
      return out;
    }
    case VT::string:
      return ordered_json(std::move(value.get_ref<std::string&>()));
    case VT::boolean:
      return ordered_json(value.get<bool>());
    case VT::number_integer:
      return ordered_json(value.get<json::number_integer_t>());
    case VT::number_unsigned:
      return ordered_json(value.get<json::number_unsigned_t>());
    case VT::number_float:
      return ordered_json(value.get<json::number_float_t>());
    case VT::binary:
      return ordered_json::binary(std::move(value.get_ref<json::binary_t&>()));
    case VT::discarded:
      return ordered_json(ordered_json::value_t::discarded);
    case VT::null:
      break;
  }
  return ordered_json(nullptr);
}

}  // namespace talmira
