// Sorting an object's members by name (internal to the JSON engine).
#pragma once

#include <cstddef>

#include "json/json.hpp"

namespace ferok::json {

// True when a's name sorts before b's by bytes.
bool nameLess(const Member& a, const Member& b);

// Sorts large objects (n below 2^32) into dst, which has room for n
// members and must not overlap m, keeping of each name the last member
// (the first with keepFirst); returns how many it wrote. m is unchanged.
size_t sortLargeInto(const Member* m, size_t n, Member* dst, bool keepFirst);

// Sorts m in place by name, keeping of each name the last member (the
// first with keepFirst); returns the new count.
size_t sortMembers(Member* m, size_t n, bool keepFirst = false);

}  // namespace ferok::json
