#include "plugin/manifest.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "json/canonical.hpp"
#include "json/text.hpp"
#include "json/indent.hpp"
#include "plugin/reason.hpp"
#include "plugin/verify.hpp"

namespace ferok::plugin {

namespace {

constexpr std::string_view kIntegrity = "integrity";

Error forbidden() {
    return Refusal(Reason::kForbiddenValue, "manifest may only contain objects, arrays and strings");
}

// Output appended to a string, which grows as it must.
struct StringOut {
    std::string& s;
    void put(char c) { s.push_back(c); }
    void put(const char* p, size_t n) { s.append(p, n); }
    char& last() { return s.back(); }
    void markGap() {}
    void ensure(size_t) {}
};

template <class Out>
void putEscaped(Out& out, std::string_view t) {
    const char* p = t.data();
    const char* end = p + t.size();
    while (p < end) {
        const char* q = json::plainRunEnd(p, end);
        out.put(p, static_cast<size_t>(q - p));
        p = q;
        if (p == end) break;
        char u[6];
        out.put(u, json::writeRequiredEscape(static_cast<unsigned char>(*p++), u));
    }
}

// Writes a string between quotes, asking out for room as it goes (a byte
// escaped takes at most six). out must have room for the opening quote;
// it has room for six more bytes after the closing one.
template <class Out>
inline void putString(Out& out, const json::Value& s) {
    out.put('"');
    std::string_view t = s.text();
    if (s.isPlainText()) {
        out.ensure(t.size() + 8);
        out.put(t.data(), t.size());
    } else {
        constexpr size_t kPiece = 64 * 1024;
        for (size_t at = 0; at < t.size(); at += kPiece) {
            const std::string_view piece = t.substr(at, kPiece);
            out.ensure(6 * piece.size() + 8);
            putEscaped(out, piece);
        }
        out.ensure(8);
    }
    out.put('"');
}

// One open container during a walk: the members or elements still to go.
struct Cursor {
    const void* at;
    const void* end;
    bool object;
};

Cursor cursorOf(const json::Value& v) {
    if (v.isObject()) return {v.members().data(), v.members().data() + v.size(), true};
    return {v.elements().data(), v.elements().data() + v.size(), false};
}

// The walk goes in writing order with an explicit stack, so that depth
// costs heap rather than call stack. Each member or element is followed by
// ','; closing a container turns its last ',' into the bracket.

template <class Out>
inline void close(Out& out, char bracket) {
    if (out.last() == ',') {
        out.last() = bracket;
        return;
    }
    out.put(bracket);
}

// Writes a value that needs no cursor (a string or an empty container),
// or opens a container and returns false.
template <class Out>
inline bool putLeaf(Out& out, const json::Value& v) {
    if (v.isString()) {
        putString(out, v);
    } else if (v.size() == 0) {
        out.put(v.isObject() ? '{' : '[');
        out.put(v.isObject() ? '}' : ']');
    } else {
        out.put(v.isObject() ? '{' : '[');
        return false;
    }
    out.put(',');
    return true;
}

constexpr const char* kInvalidUtf8 = "invalid UTF-8";
constexpr const char* kOnlyObjects = "manifest may only contain objects, arrays and strings";

// The refusal, with its reason, for a message write<true> returned.
Error walkRefusal(const char* why) {
    return Refusal(why == kInvalidUtf8 ? Reason::kInvalidUtf8 : Reason::kForbiddenValue, why);
}

// gap is the top-level member (or the end of the members) before which
// out.markGap() is called: where the integrity member sorts. The walk
// checks each value as it comes to it and returns the message of the
// first that the payload cannot hold (nullptr when none), so errors come
// in writing order; out grows as asked (out.ensure).
template <class Out>
const char* write(Out& out, const json::Value& root, const json::Member* skip, const json::Member* gap) {
    std::vector<Cursor> stack;
    stack.reserve(64);
    out.ensure(2);
    out.put('{');
    stack.push_back({root.members().data(), root.members().data() + root.size(), true});
    while (!stack.empty()) {
        Cursor& c = stack.back();
        const json::Value* down = nullptr;
        if (c.object) {
            const json::Member* m = static_cast<const json::Member*>(c.at);
            const json::Member* end = static_cast<const json::Member*>(c.end);
            for (; m != end; ++m) {
                // Sorted members point all over the input; fetch a few ahead.
                if (end - m > 8) {
                    __builtin_prefetch(m[8].name.text().data());
                    __builtin_prefetch(m[8].value.text().data());
                }
                if (m == gap && stack.size() == 1) out.markGap();
                if (m == skip) continue;
                if (!m->name.isValidUtf8()) return kInvalidUtf8;
                const json::Kind k = m->value.kind();
                if (k != json::Kind::kString && k != json::Kind::kArray && k != json::Kind::kObject)
                    return kOnlyObjects;
                if (k == json::Kind::kString && !m->value.isValidUtf8()) return kInvalidUtf8;
                // The name's opening quote; putString leaves room for the
                // ':', a bracket pair or a quote, and the ','.
                out.ensure(8);
                putString(out, m->name);
                out.put(':');
                if (!putLeaf(out, m->value)) {
                    down = &m->value;
                    ++m;
                    break;
                }
            }
            if (down == nullptr && m == gap && stack.size() == 1) out.markGap();
            c.at = m;
        } else {
            const json::Value* e = static_cast<const json::Value*>(c.at);
            const json::Value* end = static_cast<const json::Value*>(c.end);
            for (; e != end; ++e) {
                const json::Kind k = e->kind();
                if (k != json::Kind::kString && k != json::Kind::kArray && k != json::Kind::kObject)
                    return kOnlyObjects;
                if (k == json::Kind::kString && !e->isValidUtf8()) return kInvalidUtf8;
                out.ensure(4);
                if (!putLeaf(out, *e)) {
                    down = e;
                    ++e;
                    break;
                }
            }
            c.at = e;
        }
        if (down != nullptr) {
            stack.push_back(cursorOf(*down));
            continue;
        }
        out.ensure(2);
        close(out, c.object ? '}' : ']');
        stack.pop_back();
        if (!stack.empty()) out.put(',');
    }
    return nullptr;
}

// Where a top-level integrity member is or would be: the first member
// whose name does not sort before it (or the end of the members).
const json::Member* integrityPlace(const json::Value& manifest) {
    std::span<const json::Member> members = manifest.members();
    auto it = std::lower_bound(members.begin(), members.end(), kIntegrity,
                               [](const json::Member& m, std::string_view n) { return m.name.text() < n; });
    return manifest.members().data() + (it - members.begin());
}

// The top-level integrity member of an object, or nullptr.
const json::Member* integrityOf(const json::Value& manifest) {
    const json::Member* m = integrityPlace(manifest);
    if (m == manifest.members().data() + manifest.size() || m->name.text() != kIntegrity) return nullptr;
    return m;
}

template <class Out>
void putQuoted(Out& out, std::string_view t) {
    out.put('"');
    putEscaped(out, t);
    out.put('"');
}

}  // namespace

Result<std::string> CanonicalPayloadOf(const json::Value& manifest) {
    if (!manifest.isObject()) return Refusal(Reason::kNotAnObject, "manifest must be an object");
    const json::Member* integrity = integrityOf(manifest);
    if (integrity == nullptr) return IntegrityMissing();
    std::string out;
    StringOut o{out};
    if (const char* why = write(o, manifest, integrity, nullptr); why != nullptr) return walkRefusal(why);
    return out;
}

Error IntegrityMissing() { return Refusal(Reason::kIntegrityMissing, "manifest integrity is missing"); }

Error NamespaceMissing() {
    return Refusal(Reason::kNamespaceMissing, "manifest metadata.publisher.id (the namespace) is missing");
}

namespace {

// Output into memory mapped for it, which grows as the walk asks
// (ensure) by moving the mapping rather than copying. The memory is
// written once, start to end, and faulting fresh memory in costs several
// times the writing itself with small pages, so it asks for huge ones.
class MappedOut {
public:
    explicit MappedOut(size_t sizeHint) { reserve(sizeHint + kStep); }
    MappedOut(const MappedOut&) = delete;
    MappedOut& operator=(const MappedOut&) = delete;

    void put(char c) { *o++ = c; }
    void put(const char* p, size_t n) {
        std::memcpy(o, p, n);
        o += n;
    }
    char& last() { return o[-1]; }
    void markGap() { gap = static_cast<size_t>(o - map_.data()); }
    void ensure(size_t n) {
        if (n > static_cast<size_t>(map_.data() + map_.size() - o)) reserve(used() + n + map_.size());
    }
    size_t used() const { return static_cast<size_t>(o - map_.data()); }

    // Hands the memory over to a payload of used() bytes.
    pages::Mapping release() { return std::move(map_); }

    char* o = nullptr;
    size_t gap = 0;

private:
    static constexpr size_t kStep = pages::kHugePage;

    void reserve(size_t n) {
        const size_t length = pages::roundUpToHuge(n);
        const size_t at = used();
        if (!map_.resize(length)) throw std::bad_alloc();
        // Not for a small payload, where a whole huge page would be cleared
        // for a few bytes.
        if (length >= 4 * kStep) pages::markHuge(map_.data(), length);
        o = map_.data() + at;
    }

    pages::Mapping map_;
};

}  // namespace

Result<SigningPayload> SigningPayloadOf(const json::Value& manifest, size_t sizeHint) {
    if (!manifest.isObject()) return Refusal(Reason::kNotAnObject, "manifest must be an object");
    const json::Member* gap = integrityPlace(manifest);
    MappedOut o(sizeHint);
    if (const char* why = write(o, manifest, integrityOf(manifest), gap); why != nullptr) return walkRefusal(why);
    SigningPayload p;
    p.size = o.used();
    // Last of several members: its ',' became the closing brace.
    p.integrityAt = o.gap == p.size ? o.gap - 1 : o.gap;
    auto data = std::make_shared<pages::Mapping>(o.release());
    p.whole = std::string_view(data->data(), p.size);
    p.memory = std::move(data);
    return p;
}

void SigningPayload::forEachPiece(const std::function<void(std::string_view)>& f) const {
    if (text == nullptr) {
        f(whole);
        return;
    }
    text->forEachPiece(without, f);
}

std::string SigningPayload::bytes() const {
    if (text == nullptr) return std::string(whole);
    std::string s;
    s.reserve(size);
    forEachPiece([&](std::string_view piece) { s.append(piece); });
    return s;
}

crypto::Digest SigningPayloadDigest(const SigningPayload& payload) {
    crypto::Sha256 hash;
    payload.forEachPiece([&](std::string_view piece) { hash.update(piece); });
    return hash.finish();
}

namespace {

// The integrity member's text.
struct IntegrityMember {
    std::string text;
    void feed(json::Indenter& out) const { out.feed(text); }
};

// Feeds the payload to out, with member put in at the integrity member's
// place together with the ',' that joins it to its neighbours.
void feedWithIntegrity(json::Indenter& out, const SigningPayload& payload, const IntegrityMember& member) {
    const size_t at = payload.integrityAt;
    size_t offset = 0;
    payload.forEachPiece([&](std::string_view piece) {
        if (offset <= at && at < offset + piece.size()) {
            const size_t k = at - offset;
            out.feed(piece.substr(0, k));
            if (piece[k] == '}') {
                if (at > 1) out.feed(",");
                member.feed(out);
            } else {
                member.feed(out);
                out.feed(",");
            }
            out.feed(piece.substr(k));
        } else {
            out.feed(piece);
        }
        offset += piece.size();
    });
}

// The integrity member of block, compact.
IntegrityMember integrityMemberOf(const IntegrityBlock& block) {
    IntegrityMember member;
    std::string& text = member.text;
    text.reserve(64 + block.keyId.size() + block.payloadSha256.size() + block.signature.size());
    StringOut m{text};
    m.put("\"integrity\":{", 13);
    const std::string_view fields[][2] = {{"algorithm", block.algorithm},
                                          {"key_id", block.keyId},
                                          {"payload_sha256", block.payloadSha256},
                                          {"signature", block.signature}};
    for (const auto& f : fields) {
        if (text.back() != '{') m.put(',');
        putQuoted(m, f[0]);
        m.put(':');
        putQuoted(m, f[1]);
    }
    m.put('}');
    return member;
}

}  // namespace

Status WriteSignedManifest(const SigningPayload& payload, const IntegrityBlock& block, Sink& sink) {
    // The member goes in before the one that sorts after it, or before the
    // closing brace, with the ',' that joins it to its neighbours.
    json::Indenter out(sink);
    feedWithIntegrity(out, payload, integrityMemberOf(block));
    out.raw("\n");
    return out.finish();
}

uint64_t SignedManifestSizeBound(const SigningPayload& payload, const IntegrityBlock& block) {
    if (payload.text == nullptr) return UINT64_MAX;
    // Escaped, a byte becomes at most six ('<' is \u003c); the integrity
    // member's five lines are indented by two levels at most.
    const uint64_t member = integrityMemberOf(block).text.size();
    return 6 * (payload.size + member) + payload.text->indentationBound() + 5 * (2 + 2 * 2) + 2;
}

uint64_t SignedManifestSize(const SigningPayload& payload, const IntegrityBlock& block) {
    json::Indenter out = json::Indenter::counting();
    feedWithIntegrity(out, payload, integrityMemberOf(block));
    out.raw("\n");
    (void)out.finish();  // counting never fails
    return out.written();
}

Error ReaderRefusal(const Error& readerError) {
    Reason r = Reason::kSyntax;
    switch (readerError.code()) {
        case json::kSyntaxError: r = Reason::kSyntax; break;
        case json::kDepthError: r = Reason::kTooDeep; break;
        case json::kDuplicateName: r = Reason::kDuplicateName; break;
        case json::kInvalidUtf8: r = Reason::kInvalidUtf8; break;
        case json::kLoneSurrogate: r = Reason::kLoneSurrogate; break;
        case json::kTrailingData: r = Reason::kTrailingData; break;
        case json::kTooLarge: r = Reason::kTooLarge; break;
        default: break;  // every error of the reader has one of the above
    }
    return readerError.withCode(static_cast<int>(r));
}

namespace {

// Why a top-level value cannot be the manifest; empty for an object or null
// (null reads as an empty manifest, which then has no namespace).
std::string notAnObject(json::Kind kind) {
    switch (kind) {
        case json::Kind::kArray:
            return "cannot store a JSON array as an object";
        case json::Kind::kString:
            return "cannot store a JSON string as an object";
        case json::Kind::kNumber:
            return "cannot store a JSON number as an object";
        case json::Kind::kBool:
            return "cannot store a JSON boolean as an object";
        case json::Kind::kNull:
        case json::Kind::kObject:
            break;
    }
    return std::string();
}

}  // namespace

Status RefuseLiteralsOutsideIntegrity(const json::CanonicalText& manifest) {
    const size_t integrity = manifest.find(kIntegrity);
    for (size_t i = 0; i < manifest.size(); ++i) {
        if (i != integrity && manifest.holdsLiteral(i)) return forbidden();
    }
    return Status();
}

ManifestPath DefaultManifestPath() {
#ifdef FEROK_FORCE_TREE_READING
    return ManifestPath::kTree;
#else
    return ManifestPath::kDirect;
#endif
}

namespace {

constexpr std::string_view kFieldNames[4] = {"algorithm", "key_id", "payload_sha256", "signature"};

// The places the direct reading watches, in the order of directOptions.
enum Watched : size_t { kMetadata, kPublisher, kId, kIntegrityValue, kFirstField };

json::CanonicalText::Options directOptions(ManifestMode mode) {
    json::CanonicalText::Options o;
    o.read.strict = mode == ManifestMode::kVerify;
    o.read.pathRoot = "manifest";
    o.watch = {{"metadata"}, {"metadata", "publisher"}, {"metadata", "publisher", "id"}, {kIntegrity}};
    if (mode == ManifestMode::kVerify) {
        for (std::string_view name : kFieldNames) o.watch.push_back({kIntegrity, name});
    }
    return o;
}

// Where the first byte after rest that is not white space is in text
// (rest is its end), or SIZE_MAX.
size_t textAfter(std::string_view text, std::string_view rest) {
    const char* first = json::text::skipWhiteSpace(rest.data(), rest.data() + rest.size());
    return first == rest.data() + rest.size() ? SIZE_MAX : static_cast<size_t>(first - text.data());
}

// The refusal of a reader's error: as it is, or for sign-manifest after
// "manifest is not a JSON object: ".
Error readerRefusal(const Error& e, ManifestMode mode) {
    Error r = ReaderRefusal(e);
    return mode == ManifestMode::kSign ? r.wrap("manifest is not a JSON object: ") : r;
}

// Where the integrity member goes back in and the payload's size: the
// members but integrity, between braces, a ',' between each two.
void placeIntegrity(SigningPayload& p, const json::CanonicalText& c) {
    const size_t n = c.size();
    const size_t integrity = c.find(kIntegrity);
    const size_t kept = n - (integrity != n ? 1 : 0);
    p.size = kept == 0 ? 2 : c.sizeBefore(n, integrity);
    const size_t after = c.lowerBound(kIntegrity) + (integrity != n ? 1 : 0);
    p.integrityAt = after < n ? c.sizeBefore(after, integrity) : p.size - 1;
}

Result<ManifestRead> readDirect(std::string_view text, ManifestMode mode) {
    json::CanonicalText::Options options = directOptions(mode);
    Result<json::CanonicalText> read = json::CanonicalText::read(text, options);
    if (!read) return readerRefusal(read.error(), mode);
    auto c = std::make_shared<json::CanonicalText>(std::move(read.value()));
    const json::Kind root = c->rootKind();
    auto seen = [&](size_t i, json::Kind kind) { return c->seen(i).present && c->seen(i).kind == kind; };
    // metadata.publisher.id, as the tree would find it: the last of each
    // name wins, and a later one replaces what was inside an earlier one.
    auto ns = [&]() -> std::optional<std::string> {
        if (root != json::Kind::kObject || !seen(kMetadata, json::Kind::kObject) ||
            !seen(kPublisher, json::Kind::kObject) || !seen(kId, json::Kind::kString))
            return std::nullopt;
        std::string id = c->seenText(kId);
        if (id.empty()) return std::nullopt;
        return id;
    };
    ManifestRead out;
    if (mode == ManifestMode::kSign) {
        if (std::string why = notAnObject(root); !why.empty())
            return Refusal(Reason::kNotAnObject, "manifest is not a JSON object: " + why);
        std::optional<std::string> id = ns();
        if (!id) return NamespaceMissing();
        out.ns = std::move(*id);
    } else {
        if (mode == ManifestMode::kPayload && textAfter(text, c->rest()) != SIZE_MAX)
            return Refusal(Reason::kTrailingData, "trailing JSON value");
        if (root != json::Kind::kObject) return Refusal(Reason::kNotAnObject, "manifest must be an object");
        if (c->find(kIntegrity) == c->size()) return IntegrityMissing();
    }
    if (Status s = RefuseLiteralsOutsideIntegrity(*c); !s) return s.error();
    if (mode == ManifestMode::kVerify) {
        std::optional<std::string> id = ns();
        if (!id) return NamespaceMissing();
        out.ns = std::move(*id);
        IntegrityRead& block = out.integrity;
        block.isObject = seen(kIntegrityValue, json::Kind::kObject);
        block.members = c->seen(kIntegrityValue).members;
        for (size_t i = 0; i < 4; ++i) {
            if (block.isObject && seen(kFirstField + i, json::Kind::kString)) block.fields[i] = c->seenText(kFirstField + i);
        }
    }
    SigningPayload& p = out.payload;
    p.text = c.get();
    p.without = c->find(kIntegrity);
    placeIntegrity(p, *c);
    p.memory = std::move(c);
    return out;
}

// The plain path: the tree, and the payload written from it.
Result<ManifestRead> readTree(std::string_view text, ManifestMode mode) {
    json::ParseOptions options;
    options.strict = mode == ManifestMode::kVerify;
    options.pathRoot = "manifest";
    Result<json::Document> parsed = json::Document::parse(text, options);
    if (!parsed) return readerRefusal(parsed.error(), mode);
    const json::Document& doc = parsed.value();
    const json::Value& root = doc.root();
    ManifestRead out;
    if (mode == ManifestMode::kSign) {
        if (std::string why = notAnObject(root.kind()); !why.empty())
            return Refusal(Reason::kNotAnObject, "manifest is not a JSON object: " + why);
        const json::Value* ns = ManifestNamespace(root);
        if (ns == nullptr) return NamespaceMissing();
        out.ns = std::string(ns->text());
    } else {
        if (mode == ManifestMode::kPayload && !doc.onlyWhiteSpaceFollows())
            return Refusal(Reason::kTrailingData, "trailing JSON value");
        if (!root.isObject()) return Refusal(Reason::kNotAnObject, "manifest must be an object");
        if (root.find(kIntegrity) == nullptr) return IntegrityMissing();
    }
    Result<SigningPayload> payload = SigningPayloadOf(root, text.size());
    if (!payload) return payload.error();
    out.payload = std::move(payload.value());
    if (mode == ManifestMode::kVerify) {
        const json::Value* ns = ManifestNamespace(root);
        if (ns == nullptr) return NamespaceMissing();
        out.ns = std::string(ns->text());
        const json::Value* integrity = root.find(kIntegrity);
        IntegrityRead& block = out.integrity;
        block.isObject = integrity->isObject();
        block.members = integrity->size();
        for (size_t i = 0; i < 4; ++i) {
            const json::Value* v = integrity->find(kFieldNames[i]);
            if (v != nullptr && v->isString()) block.fields[i] = std::string(v->text());
        }
    }
    return out;
}

}  // namespace

Result<ManifestRead> ReadManifest(std::string_view text, ManifestMode mode, ManifestPath path) {
    return path == ManifestPath::kTree ? readTree(text, mode) : readDirect(text, mode);
}

namespace {

// NamespaceProblem's words, from the kinds the direct reading saw.
std::string problemSeen(const json::CanonicalText& c) {
    auto kind = [&](size_t i) { return json::kindName(c.seen(i).kind); };
    if (!c.seen(kMetadata).present) return "manifest has no metadata member";
    if (c.seen(kMetadata).kind != json::Kind::kObject) return std::string("metadata is ") + kind(kMetadata) + ", not an object";
    if (!c.seen(kPublisher).present) return "metadata has no publisher member";
    if (c.seen(kPublisher).kind != json::Kind::kObject)
        return std::string("metadata.publisher is ") + kind(kPublisher) + ", not an object";
    if (!c.seen(kId).present) return "metadata.publisher has no id member";
    if (c.seen(kId).kind != json::Kind::kString)
        return std::string("metadata.publisher.id is ") + kind(kId) + ", not a string";
    if (c.seenText(kId).empty()) return "metadata.publisher.id is the empty string";
    return "";
}

}  // namespace

Preflight PreflightManifest(std::string_view text, ManifestPath path) {
    Preflight p;
    if (path == ManifestPath::kTree) {
        json::ParseOptions options;
        options.pathRoot = "manifest";
        options.findings = &p.findings;
        Result<json::Document> doc = json::Document::parse(text, options);
        if (!doc) return p;
        p.read = true;
        p.after = textAfter(text, doc.value().rest());
        p.rootKind = doc.value().root().kind();
        if (p.rootKind == json::Kind::kObject) p.namespaceProblem = NamespaceProblem(doc.value().root());
        return p;
    }
    json::CanonicalText::Options options = directOptions(ManifestMode::kSign);
    options.read.findings = &p.findings;
    Result<json::CanonicalText> c = json::CanonicalText::read(text, options);
    if (!c) return p;
    p.read = true;
    p.after = textAfter(text, c.value().rest());
    p.rootKind = c.value().rootKind();
    if (p.rootKind == json::Kind::kObject) p.namespaceProblem = problemSeen(c.value());
    return p;
}

Result<std::string> CanonicalManifestPayload(std::string_view manifest) {
    Result<ManifestRead> read = ReadManifest(manifest, ManifestMode::kPayload);
    if (!read) return read.error();
    return read.value().payload.bytes();
}

Result<crypto::Digest> CanonicalManifestPayloadDigest(std::string_view manifest) {
    Result<ManifestRead> read = ReadManifest(manifest, ManifestMode::kPayload);
    if (!read) return read.error();
    return SigningPayloadDigest(read.value().payload);
}

Result<ManifestRead> PrepareToSign(std::string_view text) { return ReadManifest(text, ManifestMode::kSign); }

Result<std::string> PayloadToSign(std::string_view text) {
    Result<ManifestRead> read = ReadManifest(text, ManifestMode::kSign);
    if (!read) return read.error();
    return read.value().payload.bytes();
}

}  // namespace ferok::plugin
