#pragma once
// The JSON types every layer speaks: what the host sends and what the page sends.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace installer {

// What the host sends: objects keep their keys in the order they were built,
// which the page's records rely on.
using Json = nlohmann::ordered_json;
// What the page sends: only ever looked up by key, so objects are kept sorted
// and a lookup costs log n; an insertion-ordered object would make parsing a
// wide message quadratic.
using IncomingJson = nlohmann::json;

// JSON text of a value; text that is not valid UTF-8 is replaced, never thrown on.
inline std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON whole number that is not negative, however the parser stored it.
inline bool is_whole_number(const IncomingJson& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace installer
