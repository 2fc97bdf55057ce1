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
#include "json/indent.hpp"
#include "plugin/reason.hpp"
#include "plugin/verify.hpp"

namespace ferok::plugin {

namespace {

constexpr std::string_view kIntegrity = "integrity";

// The direct readings, tried in turn. The first gives up at the first
// number, boolean or null outside the integrity member, so that most
// texts refused for one are refused before the rest is read. The second
// reads them too, for the texts where a later repeat of a name replaces
// one, or where it comes only after much else, which a tree would take
// several times the text's size to hold.
const json::CanonicalObject::Options kDirectReadings[] = {{.literalsOnlyIn = kIntegrity}, {}};

Error forbidden() {
    return Refusal(Reason::kForbiddenValue, "manifest may only contain objects, arrays and strings");
}

// Output handed to a digest in pieces, so that the payload never needs
// memory of its own. The last byte stays in the buffer: closing a
// container may still turn it from ',' into the bracket.
class DigestOut {
public:
    explicit DigestOut(crypto::Sha256& hash) : hash_(hash), buf_(new char[kSize]) {}
    void put(char c) {
        if (used_ == kSize) drain();
        buf_[used_++] = c;
    }
    void put(const char* p, size_t n) {
        if (n == 0) return;
        if (n <= kSize - used_) {
            std::memcpy(buf_.get() + used_, p, n);
            used_ += n;
            return;
        }
        drain();
        hash_.update(std::string_view(p, n - 1));
        buf_[0] = p[n - 1];
        used_ = 1;
    }
    char& last() { return buf_[used_ - 1]; }
    void markGap() {}
    void ensure(size_t) {}
    void finish() { drain(); }

private:
    static constexpr size_t kSize = 64 * 1024;
    // Bytes before a new one is appended are final.
    void drain() {
        hash_.update(std::string_view(buf_.get(), used_));
        used_ = 0;
    }
    crypto::Sha256& hash_;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
};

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
                // An elided array held a value the payload cannot.
                if (m->value.elided()) return kOnlyObjects;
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
                if (e->elided()) return kOnlyObjects;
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

Result<crypto::Digest> CanonicalPayloadDigestOf(const json::Value& manifest) {
    if (!manifest.isObject()) return Refusal(Reason::kNotAnObject, "manifest must be an object");
    const json::Member* integrity = integrityOf(manifest);
    if (integrity == nullptr) return IntegrityMissing();
    // Checked while hashing: on an error the digest so far is dropped.
    crypto::Sha256 hash;
    DigestOut o(hash);
    if (const char* why = write(o, manifest, integrity, nullptr); why != nullptr) return walkRefusal(why);
    o.finish();
    return hash.finish();
}

json::ParseOptions ManifestReading() {
    json::ParseOptions options;
    options.elideScalarArrays = true;
    return options;
}

Result<json::Document> ParseChecked(std::string_view text, json::ParseOptions options) {
    options.checkOnly = true;
    if (Result<json::Document> checked = json::Document::parse(text, options); !checked) return checked.error();
    options.checkOnly = false;
    return json::Document::parse(text, options);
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
    p.refersToText = false;
    return p;
}

namespace {

// Calls f with the payload of c in order, in runs of bytes that follow
// each other in memory.
template <class F>
void forEachRun(const json::CanonicalObject& c, F&& f) {
    const char* run = nullptr;
    size_t length = 0;
    auto emit = [&](std::string_view s) {
        if (run != nullptr && run + length == s.data()) {
            length += s.size();
            return;
        }
        if (length != 0) f(std::string_view(run, length));
        run = s.data();
        length = s.size();
    };
    const size_t n = c.size();
    const size_t integrity = c.find(kIntegrity);
    emit(c.openBrace());
    size_t previous = n;
    for (size_t i = 0; i < n; ++i) {
        // Members in sorted order lie all over memory; fetch a few ahead.
        if (i + 8 < n) {
            const std::string_view ahead = c.member(i + 8);
            __builtin_prefetch(ahead.data());
            __builtin_prefetch(ahead.data() + ahead.size());
        }
        if (i == integrity) continue;
        if (previous != n) {
            // The ',' after the previous member in memory, when there is
            // one, keeps the run going.
            if (c.commaFollows(previous)) {
                const std::string_view last = c.member(previous);
                emit(std::string_view(last.data() + last.size(), 1));
            } else {
                emit(",");
            }
        }
        emit(c.member(i));
        previous = i;
    }
    emit(c.closeBrace());
    f(std::string_view(run, length));
}

// The size of the payload of c, from its records alone.
size_t payloadSize(const json::CanonicalObject& c) {
    size_t size = 2;
    for (size_t i = 0; i < c.size(); ++i) size += c.member(i).size();
    size_t kept = c.size();
    if (const size_t at = c.find(kIntegrity); at != c.size()) {
        size -= c.member(at).size();
        --kept;
    }
    return size + (kept > 0 ? kept - 1 : 0);  // a ',' between each two
}

}  // namespace

void SigningPayload::forEachPiece(const std::function<void(std::string_view)>& f) const {
    if (object == nullptr) {
        f(whole);
        return;
    }
    // Short runs are gathered into one buffer first, since what takes them
    // costs something per call.
    constexpr size_t kGather = 64 * 1024;
    std::unique_ptr<char[]> gather(new char[kGather]);
    size_t gathered = 0;
    forEachRun(*object, [&](std::string_view piece) {
        if (piece.size() > kGather / 16) {
            if (gathered != 0) f(std::string_view(gather.get(), gathered));
            gathered = 0;
            f(piece);
            return;
        }
        if (kGather - gathered < piece.size()) {
            f(std::string_view(gather.get(), gathered));
            gathered = 0;
        }
        std::memcpy(gather.get() + gathered, piece.data(), piece.size());
        gathered += piece.size();
    });
    if (gathered != 0) f(std::string_view(gather.get(), gathered));
}

std::string SigningPayload::bytes() const {
    if (object == nullptr) return std::string(whole);
    std::string s;
    s.reserve(payloadSize(*object));
    forEachRun(*object, [&](std::string_view run) { s.append(run); });
    return s;
}

crypto::Digest SigningPayloadDigest(const SigningPayload& payload) {
    crypto::Sha256 hash;
    payload.forEachPiece([&](std::string_view piece) { hash.update(piece); });
    return hash.finish();
}

namespace {

// The integrity member's text, and where in it the text of the two values
// a signature makes begins.
struct IntegrityMember {
    std::string text;
    size_t payloadSha256 = 0;
    size_t signature = 0;

    // Feeds the text to out; with places, notes where the two values go
    // in out's output before their first byte is fed.
    void feed(json::Indenter& out, BlockPlaces* places) const {
        if (places == nullptr) return out.feed(text);
        const std::string_view t = text;
        out.feed(t.substr(0, payloadSha256));
        places->payloadSha256 = out.written();
        out.feed(t.substr(payloadSha256, signature - payloadSha256));
        places->signature = out.written();
        out.feed(t.substr(signature));
    }
};

// Feeds the payload to out, with member put in at the integrity member's
// place together with the ',' that joins it to its neighbours.
void feedWithIntegrity(json::Indenter& out, const SigningPayload& payload, const IntegrityMember& member,
                       BlockPlaces* places) {
    const size_t at = payload.integrityAt;
    size_t offset = 0;
    payload.forEachPiece([&](std::string_view piece) {
        if (offset <= at && at < offset + piece.size()) {
            const size_t k = at - offset;
            out.feed(piece.substr(0, k));
            if (piece[k] == '}') {
                if (at > 1) out.feed(",");
                member.feed(out, places);
            } else {
                member.feed(out, places);
                out.feed(",");
            }
            out.feed(piece.substr(k));
        } else {
            out.feed(piece);
        }
        offset += piece.size();
    });
}

}  // namespace

Status WriteSignedManifest(const SigningPayload& payload, const IntegrityBlock& block, Sink& sink,
                           BlockPlaces* places) {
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
        // Past the value's opening quote.
        if (&f == &fields[2]) member.payloadSha256 = text.size() + 1;
        if (&f == &fields[3]) member.signature = text.size() + 1;
        putQuoted(m, f[1]);
    }
    m.put('}');

    // The member goes in before the one that sorts after it, or before the
    // closing brace, with the ',' that joins it to its neighbours.
    json::Indenter out(sink);
    feedWithIntegrity(out, payload, member, places);
    out.raw("\n");
    return out.finish();
}

Result<std::string> CanonicalManifestPayload(std::string_view manifest) {
    // Most manifests go straight to canonical text, and so do the faults
    // found after reading, in the tree's order; the tree decides the
    // others and gives every error.
    for (json::CanonicalObject::Options options : kDirectReadings) {
        options.nothingAfter = true;
        if (std::optional<json::CanonicalObject> c = json::CanonicalObject::read(manifest, options)) {
            if (c->find(kIntegrity) == c->size()) return IntegrityMissing();
            if (Status s = RefuseLiteralsOutsideIntegrity(*c); !s) return s.error();
            SigningPayload p;
            p.object = &*c;
            return p.bytes();
        }
    }
    Result<json::Document> doc = ParseChecked(manifest, ManifestReading());
    if (!doc.ok()) return ReaderRefusal(doc.error());
    if (!doc.value().onlyWhiteSpaceFollows()) return Refusal(Reason::kTrailingData, "trailing JSON value");
    return CanonicalPayloadOf(doc.value().root());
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
std::string notAnObject(const json::Value& v) {
    switch (v.kind()) {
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

Result<ManifestToSign> ReadManifestToSign(std::string_view text) {
    // Only the first value is read; whatever follows it is not examined.
    auto parsed = ParseChecked(text, ManifestReading());
    if (!parsed) return ReaderRefusal(parsed.error()).wrap("manifest is not a JSON object: ");
    ManifestToSign m{std::move(parsed.value()), json::Value(), nullptr};
    m.root = m.doc.root();
    if (std::string why = notAnObject(m.root); !why.empty())
        return Refusal(Reason::kNotAnObject, "manifest is not a JSON object: " + why);
    m.ns = ManifestNamespace(m.root);
    if (m.ns == nullptr) return NamespaceMissing();
    return m;
}

Status RefuseLiteralsOutsideIntegrity(const json::CanonicalObject& manifest) {
    for (size_t i = 0; i < manifest.size(); ++i) {
        if (manifest.holdsLiteral(i) && manifest.name(i) != kIntegrity) return forbidden();
    }
    return Status();
}

namespace {

// The signer's payload and namespace straight from the text, or its
// refusal, or nothing when the tree must decide (the text is one
// CanonicalObject cannot read). The tree would read the same object and
// find the same faults, in the same order, after building itself for
// nothing.
std::optional<Result<PreparedManifest>> prepareDirect(std::string_view text,
                                                      const json::CanonicalObject::Options& options) {
    std::optional<json::CanonicalObject> read = json::CanonicalObject::read(text, options);
    if (!read) return std::nullopt;
    auto c = std::make_shared<json::CanonicalObject>(std::move(*read));
    const size_t n = c->size();
    std::string metadataText;
    json::Document metadata;
    const json::Value* ns = ManifestNamespace(*c, metadataText, metadata);
    if (ns == nullptr) return Result<PreparedManifest>(NamespaceMissing());
    if (Status s = RefuseLiteralsOutsideIntegrity(*c); !s) return Result<PreparedManifest>(s.error());

    PreparedManifest out;
    out.ns = std::string(ns->text());
    SigningPayload& p = out.payload;
    // Its size and the integrity member's place (braces, members and a ','
    // between each two), from the records and a binary search: reading
    // every name would fetch memory from all over the text.
    const size_t keptBefore = c->lowerBound(kIntegrity);  // members before integrity's place
    const bool old = keptBefore < n && c->name(keptBefore) == kIntegrity;
    const size_t after = keptBefore + (old ? 1 : 0);  // the first member that sorts after it
    size_t before = 0;  // bytes of the members before that one, but integrity
    for (size_t i = 0; i < keptBefore; ++i) before += c->member(i).size();
    p.refersToText = !c->detachFromInput(text.size() / 16);
    if (p.refersToText) {
        // Most of it is still read from the text, member by member from
        // all over it: it is put in one piece instead, in memory already
        // written (over the members' records where it fits). Hashing it
        // and writing the signed text from it then go straight through,
        // and the text's memory is free for another use.
        p.whole = c->flatten(old ? keptBefore : n);
        p.refersToText = p.whole.empty();
    }
    p.size = p.whole.empty() ? payloadSize(*c) : p.whole.size();
    p.integrityAt = after < n ? 1 + before + keptBefore : p.size - 1;
    if (p.whole.empty()) p.object = c.get();
    p.memory = std::move(c);
    return out;
}

}  // namespace

Result<PreparedManifest> PrepareToSign(std::string_view text, const json::RunBoth& runBoth) {
    for (json::CanonicalObject::Options options : kDirectReadings) {
        options.runBoth = runBoth;
        if (std::optional<Result<PreparedManifest>> direct = prepareDirect(text, options)) return std::move(*direct);
    }
    auto m = ReadManifestToSign(text);
    if (!m) return m.error();
    auto payload = SigningPayloadOf(m.value().root, text.size());
    if (!payload) return payload.error();
    PreparedManifest out;
    out.payload = std::move(payload.value());
    out.ns = std::string(m.value().ns->text());
    return out;
}

Result<std::string> PayloadToSign(std::string_view text) {
    auto p = PrepareToSign(text);
    if (!p) return p.error();
    return p.value().payload.bytes();
}

}  // namespace ferok::plugin
