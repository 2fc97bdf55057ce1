// The oracle's manifest reading: the tree, then the payload written from
// it byte by byte.
#include "oracle/manifest.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "json/text.hpp"
#include "plugin/reason.hpp"

namespace ferok::plugin {
inline namespace oracle {

namespace {

constexpr std::string_view kIntegrity = "integrity";
constexpr const char* kInvalidUtf8 = "invalid UTF-8";
constexpr const char* kOnlyObjects = "manifest may only contain objects, arrays and strings";

// Compares pointers, not text. Only the kInvalidUtf8 constant itself maps to Reason::kInvalidUtf8,
// so every refusal passed in must be one of these constants.
Error walkRefusal(const char* why) {
    return Refusal(why == kInvalidUtf8 ? Reason::kInvalidUtf8 : Reason::kForbiddenValue, why);
}

// Why a member's value or an element cannot be in the payload, or nullptr.
const char* refusalOf(const json::Value& v) {
    // Numbers, booleans and null are refused wherever they appear; a default Value counts as null.
    if (!v.isString() && !v.isArray() && !v.isObject()) return kOnlyObjects;
    if (v.isString() && !v.isValidUtf8()) return kInvalidUtf8;
    return nullptr;
}

// Writes the payload of the object manifest (its top-level integrity
// member left out) to out, checking each value as it comes to it, so that
// the first refusal is the first in writing order; returns it, or nullptr.
// integrityAt: the offset of the first kept top-level member whose name
// sorts after "integrity", or of the closing brace.
const char* writePayload(const json::Value& manifest, std::string& out, size_t& integrityAt) {
    // An explicit stack of open containers takes the place of recursion, so deep nesting does not
    // grow the call stack.
    struct Open {
        json::Value v;
        size_t done;     // members or elements looked at
        size_t written;  // of them, written
    };
    // The root is written with '{' because both callers have already checked that it is an object.
    std::vector<Open> open{{manifest, 0, 0}};
    integrityAt = SIZE_MAX;
    out += '{';
    while (!open.empty()) {
        const bool top = open.size() == 1;
        const json::Value v = open.back().v;
        // A container is finished. At the top level, if no kept member sorted after "integrity",
        // the integrity member would go just before the closing brace, so that offset is recorded.
        if (open.back().done == v.size()) {
            if (top && integrityAt == SIZE_MAX) integrityAt = out.size();
            out += v.isArray() ? ']' : '}';
            open.pop_back();
            continue;
        }
        // done advances before the skip below, so the top-level integrity member counts as looked
        // at but is never written.
        const size_t i = open.back().done++;
        json::Value next;
        std::string_view name;
        if (v.isObject()) {
            const json::Member& m = v.members()[i];
            name = m.name.text();
            // Only the top-level integrity member is left out; nested members named "integrity"
            // are written like any other.
            if (top && name == kIntegrity) continue;
            if (!m.name.isValidUtf8()) return kInvalidUtf8;
            next = m.value;
        } else {
            next = v.elements()[i];
        }
        // Each value is checked before any of its member is written, so on a refusal out holds
        // partial text, which callers return without using.
        if (const char* why = refusalOf(next)) return why;
        // The comma depends on written, not done, so a skipped integrity member leaves no stray
        // comma: {"a":..,"integrity":..,"z":..} becomes {"a":..,"z":..}.
        if (open.back().written++ > 0) out += ',';
        if (v.isObject()) {
            // Records the offset after the comma, at the name's opening quote. This relies on
            // members coming in byte order, as the tree's objects keep them. For
            // {"a":"x","z":"y"}, integrityAt is 9, the length of {"a":"x",.
            if (top && integrityAt == SIZE_MAX && name > kIntegrity) integrityAt = out.size();
            json::appendQuoted(out, name, json::Escaping::kRequired);
            out += ':';
        }
        if (next.isString()) {
            json::appendQuoted(out, next.text(), json::Escaping::kRequired);
        } else if (next.size() == 0) {
            out += next.isArray() ? "[]" : "{}";
        } else {
            out += next.isArray() ? '[' : '{';
            open.push_back({next, 0, 0});
        }
    }
    return nullptr;
}

// Why a top-level value cannot be the manifest; empty for an object or null.
std::string notAnObject(json::Kind kind) {
    // Null and object both give "". In kSign mode a null root then goes on to ManifestNamespace,
    // which finds no metadata and gives NamespaceMissing.
    switch (kind) {
        case json::Kind::kArray: return "cannot store a JSON array as an object";
        case json::Kind::kString: return "cannot store a JSON string as an object";
        case json::Kind::kNumber: return "cannot store a JSON number as an object";
        case json::Kind::kBool: return "cannot store a JSON boolean as an object";
        case json::Kind::kNull:
        case json::Kind::kObject: break;
    }
    return std::string();
}

// Walks metadata, then publisher, then id, stopping at the first step that is missing or of the
// wrong kind. When problem is non-null it receives the reason, so one walk serves both
// ManifestNamespace and NamespaceProblem.
const json::Value* namespaceOf(const json::Value& manifest, std::string* problem) {
    auto fail = [&](std::string why) -> const json::Value* {
        if (problem != nullptr) *problem = std::move(why);
        return nullptr;
    };
    const json::Value* metadata = manifest.find("metadata");
    if (metadata == nullptr) return fail("manifest has no metadata member");
    if (!metadata->isObject()) return fail(std::string("metadata is ") + json::kindName(metadata->kind()) + ", not an object");
    const json::Value* publisher = metadata->find("publisher");
    if (publisher == nullptr) return fail("metadata has no publisher member");
    if (!publisher->isObject())
        return fail(std::string("metadata.publisher is ") + json::kindName(publisher->kind()) + ", not an object");
    const json::Value* id = publisher->find("id");
    if (id == nullptr) return fail("metadata.publisher has no id member");
    if (!id->isString()) return fail(std::string("metadata.publisher.id is ") + json::kindName(id->kind()) + ", not a string");
    // An empty id fails just as a missing one does.
    if (id->text().empty()) return fail("metadata.publisher.id is the empty string");
    return id;
}

}  // namespace

Result<std::string> CanonicalPayloadOf(const json::Value& manifest) {
    if (!manifest.isObject()) return Refusal(Reason::kNotAnObject, "manifest must be an object");
    // Unlike SigningPayloadOf, this requires an integrity member. It is checked before writing, so
    // a manifest that lacks one and also holds a number reports IntegrityMissing.
    if (manifest.find(kIntegrity) == nullptr) return IntegrityMissing();
    std::string out;
    size_t integrityAt = 0;
    if (const char* why = writePayload(manifest, out, integrityAt)) return walkRefusal(why);
    return out;
}

Result<SigningPayload> SigningPayloadOf(const json::Value& manifest, size_t sizeHint) {
    if (!manifest.isObject()) return Refusal(Reason::kNotAnObject, "manifest must be an object");
    // The text lives on the heap and is owned by memory, so its address does not change when the
    // shared pointer moves into p.
    auto text = std::make_shared<std::string>();
    text->reserve(sizeHint);
    size_t integrityAt = 0;
    if (const char* why = writePayload(manifest, *text, integrityAt)) return walkRefusal(why);
    SigningPayload p;
    p.whole = *text;
    p.size = text->size();
    p.integrityAt = integrityAt;
    p.memory = std::move(text);
    return p;
}

const json::Value* ManifestNamespace(const json::Value& manifest) { return namespaceOf(manifest, nullptr); }

std::string NamespaceProblem(const json::Value& manifest) {
    std::string problem;
    namespaceOf(manifest, &problem);
    return problem;
}

Result<ManifestRead> ReadManifestByTree(std::string_view text, ManifestMode mode) {
    json::ParseOptions options;
    // Only kVerify parses strictly: a repeated member name or a value after the root fails the
    // parse.
    options.strict = mode == ManifestMode::kVerify;
    options.pathRoot = "manifest";
    Result<json::Document> parsed = json::Document::parse(text, options);
    if (!parsed) {
        Error e = ReaderRefusal(parsed.error());
        // Only kSign puts "manifest is not a JSON object: " in front of the reader's error; the
        // other modes return it unchanged.
        return mode == ManifestMode::kSign ? e.wrap("manifest is not a JSON object: ") : e;
    }
    const json::Document& doc = parsed.value();
    const json::Value& root = doc.root();
    ManifestRead out;
    if (mode == ManifestMode::kSign) {
        // kSign checks the root's kind and the namespace before writing the payload, so those
        // errors come before any refusal inside the payload. kSign does not require an integrity
        // member.
        if (std::string why = notAnObject(root.kind()); !why.empty())
            return Refusal(Reason::kNotAnObject, "manifest is not a JSON object: " + why);
        const json::Value* ns = ManifestNamespace(root);
        if (ns == nullptr) return NamespaceMissing();
        out.ns = std::string(ns->text());
    } else {
        // Only kPayload refuses a second value here. kVerify's strict parse has already refused
        // one, and kSign ignores anything after the root.
        if (mode == ManifestMode::kPayload && !doc.onlyWhiteSpaceFollows())
            return Refusal(Reason::kTrailingData, "trailing JSON value");
        if (!root.isObject()) return Refusal(Reason::kNotAnObject, "manifest must be an object");
        if (root.find(kIntegrity) == nullptr) return IntegrityMissing();
    }
    Result<SigningPayload> payload = SigningPayloadOf(root);
    if (!payload) return payload.error();
    out.payload = std::move(payload.value());
    // kVerify looks for the namespace only after the payload is written, so refusals inside the
    // payload come first in this mode.
    if (mode == ManifestMode::kVerify) {
        const json::Value* ns = ManifestNamespace(root);
        if (ns == nullptr) return NamespaceMissing();
        out.ns = std::string(ns->text());
        // This is non-null, because the check above already ran for every mode other than kSign.
        const json::Value* integrity = root.find(kIntegrity);
        IntegrityRead& block = out.integrity;
        block.isObject = integrity->isObject();
        block.members = integrity->size();
        const std::string_view fields[4] = {"algorithm", "key_id", "payload_sha256", "signature"};
        for (size_t i = 0; i < 4; ++i) {
            const json::Value* v = integrity->find(fields[i]);
            // A field is copied only when it is present as a string; otherwise block.fields[i]
            // keeps its default. The index order follows the fields array.
            if (v != nullptr && v->isString()) block.fields[i] = std::string(v->text());
        }
    }
    return out;
}

// Never parses strictly, and collects findings. If the parse fails, p comes back with read false
// and whatever findings were gathered, including the syntax finding that Document::parse adds.
Preflight PreflightManifestByTree(std::string_view text, size_t maxFindings) {
    Preflight p;
    json::ParseOptions options;
    options.pathRoot = "manifest";
    options.findings = &p.findings;
    options.maxFindings = maxFindings;
    options.findingsPast = &p.findingsPast;
    Result<json::Document> doc = json::Document::parse(text, options);
    if (!doc) return p;
    p.read = true;
    const std::string_view rest = doc.value().rest();
    const char* first = json::text::scalar::skipWhiteSpace(rest.data(), rest.data() + rest.size());
    // after is the offset in text of the first non-white-space byte after the root, or SIZE_MAX
    // when only white space follows. For "{} x", rest is " x" and after is 3.
    p.after = first == rest.data() + rest.size() ? SIZE_MAX : static_cast<size_t>(first - text.data());
    p.rootKind = doc.value().root().kind();
    // The namespace problem is looked for only when the root is an object; otherwise it stays
    // empty.
    if (p.rootKind == json::Kind::kObject) p.namespaceProblem = NamespaceProblem(doc.value().root());
    return p;
}

}  // namespace oracle
}  // namespace ferok::plugin
