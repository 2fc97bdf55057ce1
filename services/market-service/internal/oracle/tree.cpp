// The oracle's tree: Document::parse, a visitor of the one reader
// (json/reader.hpp) that copies what it reads into plain std containers.
#include "oracle/tree.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "json/messages.hpp"
#include "json/reader.hpp"
#include "json/text.hpp"

namespace ferok::json {
inline namespace oracle {

namespace {

// Shared nodes for the two booleans, so Value::boolean allocates nothing and a boolean needs no
// Document.
const Node kFalse{Kind::kBool, false, {}, {}, {}};
const Node kTrue{Kind::kBool, true, {}, {}, {}};

// The members in byte order of their names, each name once: the last of
// each (the first with keepFirst). std::string compares as unsigned bytes.
std::vector<Member> sortedMembers(const std::vector<Member>& members, bool keepFirst) {
    // The map orders names by std::string_view comparison, which for char compares as unsigned
    // bytes. emplace keeps the first member of a name and insert_or_assign the last: for a:1, a:2
    // the result is a:1 with keepFirst, otherwise a:2.
    std::map<std::string_view, Member> byName;
    for (const Member& m : members) {
        if (keepFirst) {
            byName.emplace(m.name.text(), m);
        } else {
            byName.insert_or_assign(m.name.text(), m);
        }
    }
    std::vector<Member> out;
    for (const auto& [name, m] : byName) out.push_back(m);
    return out;
}

bool needsEscape(std::string_view t) {
    return std::any_of(t.begin(), t.end(), [](char c) { return text::scalar::needsEscape(static_cast<unsigned char>(c)); });
}

}  // namespace

Value Value::boolean(bool b) { return Value(b ? &kTrue : &kFalse); }
// A Value with no node is null; otherwise the kind comes from its node.
Kind Value::kind() const { return node_ == nullptr ? Kind::kNull : node_->kind; }
bool Value::boolean() const { return isBool() && node_->boolean; }
std::string_view Value::text() const { return isString() ? std::string_view(node_->text) : std::string_view(); }
std::string_view Value::literal() const { return isNumber() ? std::string_view(node_->text) : std::string_view(); }
// True only for a string; every other kind gives false.
bool Value::isValidUtf8() const { return isString() && json::isValidUtf8(node_->text); }
bool Value::isPlainText() const { return isValidUtf8() && !needsEscape(node_->text); }
std::span<const Value> Value::elements() const {
    return isArray() ? std::span<const Value>(node_->elements) : std::span<const Value>();
}
std::span<const Member> Value::members() const {
    return isObject() ? std::span<const Member>(node_->members) : std::span<const Member>();
}

// For numbers and strings this is the byte length of their text, for containers their count, and 0
// for null and booleans.
size_t Value::size() const {
    switch (kind()) {
        case Kind::kNull:
        case Kind::kBool: return 0;
        case Kind::kNumber:
        case Kind::kString: return node_->text.size();
        case Kind::kArray: return node_->elements.size();
        case Kind::kObject: return node_->members.size();
    }
    return 0;
}

// A linear scan that returns the first match. Objects built here have sorted, unique names, so at
// most one member can match.
const Value* Value::find(std::string_view name) const {
    for (const Member& m : members()) {
        if (m.name.text() == name) return &m.value;
    }
    return nullptr;
}

// ASCII bytes are stepped over one at a time. Any other byte starts a sequence whose length
// utf8SequenceLength gives, and 0 means the sequence is invalid.
bool isValidUtf8(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        const size_t n = text::utf8SequenceLength(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// Each node has its own heap allocation, so the raw pointers held by Values stay valid as nodes_
// grows and when the Document is moved.
Value Document::add(Node node) {
    nodes_.push_back(std::make_unique<Node>(std::move(node)));
    return Value(nodes_.back().get());
}

// An empty rest counts as only white space.
bool Document::onlyWhiteSpaceFollows() const {
    return std::all_of(rest_.begin(), rest_.end(), text::scalar::isWhiteSpace);
}

Value Document::makeString(std::string_view t) { return add(Node{Kind::kString, false, std::string(t), {}, {}}); }

Value Document::makeObject(std::initializer_list<std::pair<std::string_view, Value>> members) {
    return makeObject(std::span<const std::pair<std::string_view, Value>>(members.begin(), members.size()));
}

// Names become string nodes, and the members are sorted with the last of each name kept.
Value Document::makeObject(std::span<const std::pair<std::string_view, Value>> members) {
    std::vector<Member> m;
    for (const auto& [name, v] : members) m.push_back({makeString(name), v});
    return add(Node{Kind::kObject, false, {}, {}, sortedMembers(m, false)});
}

// Builds a new object from a copy of the members and leaves the original unchanged. A member of
// the same name is replaced, because the added one comes last and the last one wins.
Value Document::withMember(const Value& object, std::string_view name, Value v) {
    std::vector<Member> m(object.members().begin(), object.members().end());
    m.push_back({makeString(name), v});
    return add(Node{Kind::kObject, false, {}, {}, sortedMembers(m, false)});
}

// The visitor: one entry per open container, each holding what it has
// read so far; a closing bracket makes its container a node.
class TreeBuilder {
public:
    // Keeping the first duplicate applies only outside strict mode, since strict mode refuses
    // repeated names.
    TreeBuilder(Document& doc, const ParseOptions& options)
        : doc_(doc), strict_(options.strict), keepFirst_(!options.strict && options.duplicates == Duplicates::kKeepFirst) {}

    void attach(ReaderCore& reader) { reader_ = &reader; }
    Value root() const { return root_; }

    void objectBegin() { open_.push_back({true, {}, {}, {}}); }
    void arrayBegin() { open_.push_back({false, {}, {}, {}}); }
    // A string without escapes arrives in one piece: quote points at the opening quote, so its
    // text starts one byte later.
    void plainString(bool isName, const char* quote, size_t n) {
        stringBegin(isName, quote);
        stringRun(quote + 1, n);
        stringEnd(isName);
    }
    void stringBegin(bool isName, const char* quote) {
        // Stores the name's offset from the input start. nameAt stays parallel to members because
        // put adds exactly one member for every name.
        if (isName) open_.back().nameAt.push_back(static_cast<size_t>(quote - reader_->begin()));
        string_.clear();
    }
    void stringRun(const char* p, size_t n) { string_.append(p, n); }
    // A code point decoded from an escape is written back as UTF-8 of up to four bytes.
    void stringEscape(uint32_t cp) {
        char u[4];
        string_.append(u, static_cast<size_t>(text::putUtf8(u, cp) - u));
    }
    void stringReplacement() { string_ += "\xef\xbf\xbd"; }
    void stringEnd(bool isName) { put(doc_.makeString(string_), isName); }
    // Numbers keep their literal text, null becomes the default Value, and a boolean is told by
    // its first byte.
    void scalar(Kind kind, const char* p, size_t n) {
        if (kind == Kind::kNumber) return put(doc_.add(Node{Kind::kNumber, false, std::string(p, n), {}, {}}), false);
        if (kind == Kind::kNull) return put(Value(), false);
        put(Value::boolean(*p == 't'), false);
    }
    // Members are never refused one at a time; repeated names are looked for when the object
    // closes.
    size_t memberEnd() { return kNoRepeat; }
    void elementEnd() {}
    size_t objectEnd() {
        // Repeats are noted before the strict check, so a non-strict preflight reports them too.
        if (reader_->findings()) noteRepeats(open_.back());
        if (strict_) {
            // In strict mode the offset of the first repeated name goes back to the reader, and
            // the object is left open on the stack.
            if (const size_t r = firstRepeat(open_.back()); r != kNoRepeat) return r;
        }
        const Open o = std::move(open_.back());
        open_.pop_back();
        put(doc_.add(Node{Kind::kObject, false, {}, {}, sortedMembers(o.members, keepFirst_)}), false);
        return kNoRepeat;
    }
    void arrayEnd() {
        Open o = std::move(open_.back());
        open_.pop_back();
        put(doc_.add(Node{Kind::kArray, false, {}, std::move(o.elements), {}}), false);
    }
    // Lets the reader ask about an object still open at a given depth; outside strict mode the
    // answer is always kNoRepeat.
    size_t openRepeat(size_t depth) const { return strict_ ? firstRepeat(open_[depth]) : kNoRepeat; }

private:
    struct Open {
        bool object;
        std::vector<Value> elements;
        std::vector<Member> members;
        std::vector<size_t> nameAt;  // input offset of each member's name
    };

    // A value read: the name or value of the open object's member, an
    // element of the open array, or the root.
    void put(Value v, bool isName) {
        // An empty stack means the value is the root.
        if (open_.empty()) {
            root_ = v;
        } else if (isName) {
            // A name opens a member with a null value, and the value read next fills it in below.
            open_.back().members.push_back({v, Value()});
        } else if (open_.back().object) {
            open_.back().members.back().value = v;
        } else {
            open_.back().elements.push_back(v);
        }
    }

    // The offset of the earliest name that repeats an earlier one of the
    // object, or kNoRepeat.
    static size_t firstRepeat(const Open& o) {
        // For the names a, b, a, this returns nameAt[2].
        std::set<std::string_view> seen;
        for (size_t i = 0; i < o.members.size(); ++i) {
            if (!seen.insert(o.members[i].name.text()).second) return o.nameAt[i];
        }
        return kNoRepeat;
    }

    // Notes each name the object has more than once, at its last (kept)
    // occurrence, in the order of those occurrences.
    void noteRepeats(const Open& o) {
        // Groups member indices by name. Each repeated name is reported at its last occurrence:
        // for a, b, a, b the findings come at members 2 and 3, each with a count of 2.
        std::map<std::string_view, std::vector<size_t>> at;  // name -> members
        for (size_t i = 0; i < o.members.size(); ++i) at[o.members[i].name.text()].push_back(i);
        std::vector<Finding> found;
        for (const auto& [name, members] : at) {
            if (members.size() < 2) continue;
            // The object is still on the stack, so its depth is open_.size() - 1.
            std::string path = reader_->pathOf(open_.size() - 1);
            appendPathStep(path, name);
            found.push_back({Finding::Kind::kRepeatedName, o.nameAt[members.back()], std::string(name),
                             std::move(path), members.size()});
        }
        std::sort(found.begin(), found.end(), [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
        for (Finding& f : found) {
            reader_->note(f.kind, reader_->begin() + f.offset, std::move(f.what), std::move(f.path), f.count);
        }
    }

    Document& doc_;
    ReaderCore* reader_ = nullptr;
    const bool strict_;
    const bool keepFirst_;
    std::vector<Open> open_;
    std::string string_;
    Value root_;
};

Result<Document> Document::parse(std::string_view input, const ParseOptions& options) {
    // The size is checked before anything is read; a larger input fails with kTooLarge.
    if (input.size() > options.maxInputSize) {
        return Error("input is larger than the limit of " + std::to_string(options.maxInputSize) + " bytes", kTooLarge);
    }
    Document doc;
    TreeBuilder builder(doc, options);
    ReadOptions read;
    read.strict = options.strict;
    read.pathRoot = options.pathRoot;
    read.findings = options.findings;
    read.maxFindings = options.maxFindings;
    read.findingsPast = options.findingsPast;
    Reader<TreeBuilder> reader(input, builder, read);
    // The builder needs the reader's start and paths while it reads, so it must be attached before
    // run.
    builder.attach(reader);
    // In strict mode, anything other than white space after the root also fails here.
    if (!reader.run() || (options.strict && !reader.checkNothingFollows())) {
        Error e = reader.takeError();
        // Outside strict mode, the parse error is also recorded as a syntax finding so that a
        // preflight reports it.
        if (options.findings != nullptr && !options.strict)
            options.findings->push_back({Finding::Kind::kSyntax, reader.errorOffset(), e.message(), ""});
        return e;
    }
    // The root and rest are set only when the parse succeeds.
    doc.root_ = builder.root();
    doc.rest_ = reader.rest();
    return doc;
}

}  // namespace oracle
}  // namespace ferok::json
