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
#include "json/escape.hpp"
#include "json/indent.hpp"
#include "json/text.hpp"
#include "plugin/reason.hpp"
#include "plugin/verify.hpp"

namespace ferok::plugin {

namespace {

constexpr std::string_view kIntegrity = "integrity";

Error forbidden() {
    return Refusal(Reason::kForbiddenValue, "manifest may only contain objects, arrays and strings");
}

}  // namespace

Error IntegrityMissing() { return Refusal(Reason::kIntegrityMissing, "manifest integrity is missing"); }

Error NamespaceMissing() {
    return Refusal(Reason::kNamespaceMissing, "manifest metadata.publisher.id (the namespace) is missing");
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

// The integrity member, fed to the Indenter as compact text: its strings
// escaped where JSON requires it (json::writeRequiredEscape, the escaper
// of the canonical text too).
struct IntegrityMember {
    const IntegrityBlock& block;

    static void feedQuoted(json::Indenter& out, std::string_view t) {
        out.feed("\"");
        const char* p = t.data();
        const char* end = p + t.size();
        while (p < end) {
            const char* q = json::plainRunEnd(p, end);
            out.feed(std::string_view(p, static_cast<size_t>(q - p)));
            if (q == end) break;
            char u[6];
            out.feed(std::string_view(u, json::writeRequiredEscape(static_cast<unsigned char>(*q), u)));
            p = q + 1;
        }
        out.feed("\"");
    }
    void feed(json::Indenter& out) const {
        const std::string_view fields[][2] = {{"algorithm", block.algorithm},
                                              {"key_id", block.keyId},
                                              {"payload_sha256", block.payloadSha256},
                                              {"signature", block.signature}};
        out.feed("\"integrity\":{");
        for (const auto& f : fields) {
            if (&f != &fields[0]) out.feed(",");
            feedQuoted(out, f[0]);
            out.feed(":");
            feedQuoted(out, f[1]);
        }
        out.feed("}");
    }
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

// At least the size of the integrity member's compact text: each byte of
// its names and values escaped to six at most, and its punctuation.
uint64_t integrityMemberSizeBound(const IntegrityBlock& block) {
    const uint64_t bytes = block.algorithm.size() + block.keyId.size() + block.payloadSha256.size() +
                           block.signature.size() + std::string_view("algorithmkey_idpayload_sha256signature").size();
    return 6 * bytes + std::string_view("\"integrity\":{}").size() + 4 * std::string_view("\"\":\"\",").size();
}

}  // namespace

Status WriteSignedManifest(const SigningPayload& payload, const IntegrityBlock& block, Sink& sink) {
    // The member goes in before the one that sorts after it, or before the
    // closing brace, with the ',' that joins it to its neighbours.
    json::Indenter out(sink);
    feedWithIntegrity(out, payload, IntegrityMember{block});
    out.raw("\n");
    return out.finish();
}

uint64_t SignedManifestSizeBound(const SigningPayload& payload, const IntegrityBlock& block) {
    if (payload.text == nullptr) return UINT64_MAX;
    // Escaped, a byte becomes at most six ('<' is \u003c); the integrity
    // member's five lines are indented by two levels at most.
    const uint64_t member = integrityMemberSizeBound(block);
    return 6 * (payload.size + member) + payload.text->indentationBound() + 5 * (2 + 2 * 2) + 2;
}

uint64_t SignedManifestSize(const SigningPayload& payload, const IntegrityBlock& block) {
    json::Indenter out = json::Indenter::counting();
    feedWithIntegrity(out, payload, IntegrityMember{block});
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

}  // namespace

Result<ManifestRead> ReadManifest(std::string_view text, ManifestMode mode) {
    return readDirect(text, mode);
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

Preflight PreflightManifest(std::string_view text, size_t maxFindings) {
    Preflight p;
    json::CanonicalText::Options options = directOptions(ManifestMode::kSign);
    options.read.findings = &p.findings;
    options.read.maxFindings = maxFindings;
    options.read.findingsPast = &p.findingsPast;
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
