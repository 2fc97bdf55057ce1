// Documents and values: making, finding and checking them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "json/arena.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "json/text.hpp"

namespace ferok::json {


// Checks that s is well-formed UTF-8: runs of 8 ASCII bytes are skipped at once, single ASCII
// bytes one at a time, and each other lead byte must start a sequence whose length
// utf8SequenceLength accepts (0 means invalid). Empty input is valid.
bool isValidUtf8(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        while (end - p >= 8 && (text::load8(p) & text::kHighs) == 0) p += 8;
        if (p == end) break;
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        size_t n = text::utf8SequenceLength(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

Document::Document() : arena_(std::make_unique<Arena>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;


// True when rest_ is empty or holds only white space.
bool Document::onlyWhiteSpaceFollows() const {
    for (char c : rest_) {
        if (!text::scalar::isWhiteSpace(c)) return false;
    }
    return true;
}

Value Document::makeString(std::string_view t) {
    char* p = arena_->allocate(t.size(), 1);
    std::memcpy(p, t.data(), t.size());
    // The escape flag is set when findEscapeNeeded stops before the end, meaning some byte of t
    // needs escaping.
    const bool escape = text::findEscapeNeeded(t.data(), t.data() + t.size()) != t.data() + t.size();
    // Text that is not valid UTF-8 is still stored, only marked with the invalid flag.
    uint64_t flags = (escape ? Value::kEscapeFlag : 0) | (isValidUtf8(t) ? 0 : Value::kInvalidFlag);
    return Value(p, t.size(), Kind::kString, flags);
}

Value Document::makeObject(std::initializer_list<std::pair<std::string_view, Value>> members) {
    return makeObject(std::span<const std::pair<std::string_view, Value>>(members.begin(), members.size()));
}

Value Document::makeObject(std::span<const std::pair<std::string_view, Value>> members) {
    // An empty object gets a null member pointer and size 0, with no arena allocation.
    if (members.empty()) return Value(nullptr, 0, Kind::kObject, 0);
    std::vector<Member> m;
    m.reserve(members.size());
    for (const auto& [name, v] : members) m.push_back({makeString(name), v});
    // Only the first n members that sortMembers reports are copied into the arena.
    size_t n = sortMembers(m.data(), m.size());
    return Value(arena_->copyOf(m.data(), n), n, Kind::kObject, 0);
}

// Builds a new member array and leaves object's own array untouched; it relies on members being
// sorted by name. With names a,c, adding b gives at=1 and n=3; setting c gives at=1 and n=2, and
// the old c is skipped.
Value Document::withMember(const Value& object, std::string_view name, Value v) {
    std::span<const Member> old = object.members();
    auto it = std::lower_bound(old.begin(), old.end(), name,
                               [](const Member& m, std::string_view n) { return m.name.text() < n; });
    size_t at = static_cast<size_t>(it - old.begin());
    bool replace = it != old.end() && it->name.text() == name;
    size_t n = old.size() + (replace ? 0 : 1);
    Member* dst = reinterpret_cast<Member*>(arena_->allocate(n * sizeof(Member), alignof(Member)));
    std::copy(old.begin(), it, dst);
    dst[at] = {makeString(name), v};
    std::copy(it + (replace ? 1 : 0), old.end(), dst + at + 1);
    return Value(dst, n, Kind::kObject, 0);
}

// Binary search over the sorted members; returns null when name is absent.
const Value* Value::find(std::string_view name) const {
    std::span<const Member> m = members();
    auto it = std::lower_bound(m.begin(), m.end(), name,
                               [](const Member& a, std::string_view n) { return a.name.text() < n; });
    if (it == m.end() || it->name.text() != name) return nullptr;
    return &it->value;
}

}  // namespace ferok::json
