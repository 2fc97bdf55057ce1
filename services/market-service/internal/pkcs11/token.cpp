/*
 * Opens one Ed25519 private key on a PKCS#11 token and signs with it. Token::open loads a module
 * (the URI's module-path, or the first of kDefaultModules that loads) and initialises it. It then
 * picks the single token and the single private key the URI matches, logs in when the token
 * requires it, and copies the public key from the matching public key object. The Module and the
 * Token fields record what was set up, so teardown undoes only that: logout, then session close,
 * then finalise and unload. Every early return in open relies on this.
 */
#include "pkcs11/token.hpp"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "osfile/osfile.hpp"
#include "strutil/strutil.hpp"

namespace ferok::pkcs11 {

// Tried in order by open; the first that dlopen loads is used, and the nullptr ends the list.
const char* const kDefaultModules[] = {
    "p11-kit-proxy.so",
    "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so",
    "/usr/lib/aarch64-linux-gnu/p11-kit-proxy.so",
    "/usr/lib64/p11-kit-proxy.so",
    "/usr/lib/p11-kit-proxy.so",
    nullptr,
};

// Owns the loaded library and its function list; f points into the library, so the destructor
// finalises before dlclose.
struct Token::Module {
    void* handle = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    bool initialised = false;  // by us, so finalised by us
    ~Module() {
        if (initialised) f->C_Finalize(nullptr);
        if (handle != nullptr) ::dlclose(handle);
    }
};

namespace {

// A PIN file is a line; anything longer is not one.
constexpr size_t kMaxPinFileSize = 1024;

// A text of the module's (a token's label) in a message: escaped, so that
// no control character of it reaches the terminal.
std::string quoted(const std::string& s) { return strutil::concat({"\"", strutil::escapeForTerminal(s), "\""}); }

// A module that reports more than the room it was given broke the
// interface; what it wrote past the room is not read.
Error faulty(const std::string& what, unsigned long reported, size_t room) {
    // Used wherever a module writes back a count larger than the room it was given, for example 3
    // slots reported for room for 2.
    return Error(strutil::concat({"the PKCS#11 module is faulty: it reported ", std::to_string(reported), " ", what,
                                  " for room for ", std::to_string(room)}));
}

// A CK_TOKEN_INFO text field: blank-padded, not NUL-terminated.
std::string field(const unsigned char* p, size_t n) {
    // Trailing blanks and NULs are dropped, so a label "signing" padded with blanks to 32 bytes
    // comes back as "signing".
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// Names the codes that the messages most often meet; any other code is shown in hex, so 0x30 gives
// "CKR 0x00000030".
std::string rvText(CK_RV rv) {
    switch (rv) {
        case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
        case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
        case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
        case CKR_KEY_TYPE_INCONSISTENT: return "CKR_KEY_TYPE_INCONSISTENT";
        case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
        case CKR_DEVICE_REMOVED: return "CKR_DEVICE_REMOVED";
        case CKR_FUNCTION_REJECTED: return "CKR_FUNCTION_REJECTED";
        default: break;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "CKR 0x%08lx", static_cast<unsigned long>(rv));
    return buf;
}

// An attribute absent from the URI matches every value.
bool matches(const std::optional<std::string>& want, const std::string& have) { return !want || *want == have; }

// The DER of the named curves Ed25519 may be given by in CKA_EC_PARAMS:
// the OID 1.3.101.112 or the printable string "edwards25519".
bool isEd25519Params(const std::string& p) {
    // Lengths are given explicitly and the match is exact equality, so parameters with any extra
    // byte or another encoding are refused.
    static const std::string kOid("\x06\x03\x2b\x65\x70", 5);
    static const std::string kName = std::string("\x13\x0c", 2) + "edwards25519";
    return p == kOid || p == kName;
}

// One attribute's value; empty when the module has none to give, an error
// when it reports more than the buffer it was given.
Result<std::string> attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                              CK_ATTRIBUTE_TYPE type) {
    // The first call passes no buffer and only learns the length; a failure, unavailable
    // information or more than 4096 bytes all read as an empty value.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
        a.ulValueLen > 4096)
        return std::string();
    std::string v(a.ulValueLen, '\0');
    a.pValue = v.data();
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return std::string();
    // The second call may report a length different from the first; a larger one is refused, and a
    // smaller one shrinks the value below.
    if (a.ulValueLen > v.size()) return faulty("bytes of an attribute", a.ulValueLen, v.size());
    v.resize(a.ulValueLen);
    return v;
}

// The objects of class cls with the given label and id (when given).
Result<std::vector<CK_OBJECT_HANDLE>> find(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls,
                                           const std::optional<std::string>& label,
                                           const std::optional<std::string>& id) {
    // The template always holds the class; label and id join it only when given, so an absent one
    // matches any object.
    std::vector<CK_ATTRIBUTE> t;
    t.push_back({CKA_CLASS, &cls, sizeof cls});
    if (label) t.push_back({CKA_LABEL, const_cast<char*>(label->data()), label->size()});
    if (id) t.push_back({CKA_ID, const_cast<char*>(id->data()), id->size()});
    std::vector<CK_OBJECT_HANDLE> out;
    // If the search cannot start, the list comes back empty and the caller reports that nothing
    // matches.
    if (f->C_FindObjectsInit(s, t.data(), t.size()) != CKR_OK) return out;
    // Two are enough to tell one from many.
    CK_OBJECT_HANDLE h[2];
    constexpr CK_ULONG kRoom = sizeof h / sizeof h[0];
    CK_ULONG n = 0;
    const CK_RV rv = f->C_FindObjects(s, h, kRoom, &n);
    // Called whatever C_FindObjects returned, so the search operation always ends before the
    // session is used again.
    f->C_FindObjectsFinal(s);
    if (rv != CKR_OK) return out;
    if (n > kRoom) return faulty("objects", n, kRoom);
    out.assign(h, h + n);
    return out;
}

// Clears pin first, then copies byte by byte; push fails once keyfile::Passphrase::kMaxSize is
// reached.
Status assignPin(keyfile::Passphrase& pin, std::string_view text) {
    pin.clear();
    for (char c : text) {
        if (!pin.push(c)) return Error("the PIN is longer than " + std::to_string(keyfile::Passphrase::kMaxSize) + " bytes");
    }
    return Status::success();
}

// The PIN: from the URI, from its pin-source file, or asked.
Status pinFor(const Uri& uri, const std::string& label, const AskPin& ask, keyfile::Passphrase& pin) {
    // ParseUri refuses a URI that gives both pin-value and pin-source, so at most one of these
    // branches can apply.
    if (uri.pinValue) return assignPin(pin, *uri.pinValue);
    if (uri.pinSource) {
        std::string path = *uri.pinSource;
        // "file:/run/pin" reads "/run/pin"; a path without the prefix is used as it is.
        if (path.rfind("file:", 0) == 0) path.erase(0, 5);
        auto content = osfile::readFileLimited(path, kMaxPinFileSize);
        if (!content) return content.error().wrap("cannot read the PIN (pin-source): ");
        // A present result with no content means the file was over kMaxPinFileSize bytes.
        if (!content.value()) return Error("the pin-source file " + path + " is too long for a PIN");
        std::string& text = *content.value();
        size_t n = text.size();
        // Only one line ending is dropped, LF then CR, so "1234\r\n" gives "1234" while "1234\n\n"
        // keeps one "\n".
        if (n > 0 && text[n - 1] == '\n') --n;
        if (n > 0 && text[n - 1] == '\r') --n;
        Status s = assignPin(pin, std::string_view(text).substr(0, n));
        // The file's text is wiped after it is copied, whether or not the PIN fit.
        crypto::wipe(text.data(), text.size());
        return s;
    }
    return ask(label, pin);
}

}  // namespace

Result<std::unique_ptr<Token>> Token::open(const Uri& uri, const AskPin& ask) {
    // The constructor is private, so make_unique cannot be used; on every error return t is
    // destroyed, and its destructors undo what was done so far.
    std::unique_ptr<Token> t(new Token());
    t->module_ = std::make_unique<Module>();
    Module& m = *t->module_;

    if (uri.modulePath) {
        // RTLD_LOCAL keeps the module's symbols out of the global namespace; RTLD_NOW makes a
        // missing symbol fail here rather than at first call.
        m.handle = ::dlopen(uri.modulePath->c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m.handle == nullptr) {
            const char* why = ::dlerror();
            return Error(strutil::concat({"cannot load the PKCS#11 module ", *uri.modulePath, ": ",
                                          strutil::escapeForTerminal(why ? why : "unknown error")}));
        }
    } else {
        for (const char* const* p = kDefaultModules; *p != nullptr && m.handle == nullptr; ++p)
            m.handle = ::dlopen(*p, RTLD_NOW | RTLD_LOCAL);
        if (m.handle == nullptr)
            return Error("no PKCS#11 module: give module-path= in the URI (p11-kit's proxy module is not installed)");
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(m.handle, "C_GetFunctionList"));
    // C_GetFunctionList is the one symbol looked up; every later call goes through the list it
    // fills.
    if (getList == nullptr || getList(&m.f) != CKR_OK || m.f == nullptr)
        return Error("the PKCS#11 module has no C_GetFunctionList");
    CK_FUNCTION_LIST* f = m.f;
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV init = f->C_Initialize(&args);
    // A module the host has already initialised is still used, but initialised stays false so the
    // destructor does not finalise it for the host.
    if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return Error("cannot initialise the PKCS#11 module: " + rvText(init));
    m.initialised = init == CKR_OK;

    // The one token the URI names.
    CK_ULONG count = 0;
    // CK_TRUE lists only slots with a token present; the first call counts them and the second
    // fills the vector.
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return Error("cannot list the PKCS#11 slots");
    std::vector<CK_SLOT_ID> slots(count);
    if (count > 0 && f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
        return Error("cannot list the PKCS#11 slots");
    if (count > slots.size()) return faulty("slots", count, slots.size());
    slots.resize(count);
    std::vector<std::string> seen;
    std::vector<std::pair<CK_SLOT_ID, CK_TOKEN_INFO>> found;
    // A slot whose token info cannot be read is skipped and is not listed in the refusal.
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
        const std::string label = field(info.label, sizeof info.label);
        seen.push_back(quoted(label));
        // 32, 16 and 16 are the sizes of CK_TOKEN_INFO's manufacturerID, serialNumber and model.
        if (matches(uri.token, label) && matches(uri.manufacturer, field(info.manufacturerID, 32)) &&
            matches(uri.serial, field(info.serialNumber, 16)) && matches(uri.model, field(info.model, 16)))
            found.emplace_back(slot, info);
    }
    if (found.empty()) {
        std::string list;
        for (const std::string& s : seen) list += (list.empty() ? "" : ", ") + s;
        return Error("no PKCS#11 token matches the URI (" +
                     (seen.empty() ? std::string("no token present") : "tokens present: " + list) + ")");
    }
    if (found.size() > 1)
        return Error(std::to_string(found.size()) +
                     " PKCS#11 tokens match the URI: add token= or serial= to choose one");
    const CK_SLOT_ID slot = found[0].first;
    const CK_TOKEN_INFO& info = found[0].second;
    t->label_ = field(info.label, sizeof info.label);
    const std::string name = "token " + quoted(t->label_);

    // Checked before the session and the login, so a token that cannot sign with EdDSA is never
    // asked for its PIN.
    CK_MECHANISM_INFO mech;
    if (f->C_GetMechanismInfo(slot, CKM_EDDSA, &mech) != CKR_OK || (mech.flags & CKF_SIGN) == 0)
        return Error(name + " cannot sign with CKM_EDDSA");

    // A serial session without CKF_RW_SESSION, so it is read-only; signing needs no writes.
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &t->session_) != CKR_OK)
        return Error("cannot open a session on " + name);
    t->sessionOpen_ = true;

    if ((info.flags & CKF_LOGIN_REQUIRED) != 0) {
        keyfile::Passphrase pin;
        if (Status s = pinFor(uri, t->label_, ask, pin); !s) return s.error();
        const std::string_view p = pin.view();
        const CK_RV rv = f->C_Login(t->session_, CKU_USER,
                                    reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), p.size());
        // CKR_PIN_LEN_RANGE is reported as a wrong PIN too.
        if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) return Error("wrong PIN for " + name);
        if (rv == CKR_PIN_LOCKED) return Error("the PIN of " + name + " is locked");
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
            return Error("cannot log in to " + name + ": " + rvText(rv));
        // True only for a login made here, so the destructor never logs out a session that was
        // logged in already.
        t->loggedIn_ = rv == CKR_OK;
    }

    auto keys = find(f, t->session_, CKO_PRIVATE_KEY, uri.object, uri.id);
    if (!keys) return keys.error();
    if (keys.value().empty()) return Error("no private key on " + name + " matches the URI");
    if (keys.value().size() > 1)
        return Error("more than one private key on " + name + " matches the URI: add object= or id=");
    t->key_ = keys.value()[0];
    auto keyType = attribute(f, t->session_, t->key_, CKA_KEY_TYPE);
    if (!keyType) return keyType.error();
    auto params = attribute(f, t->session_, t->key_, CKA_EC_PARAMS);
    if (!params) return params.error();
    // kt is filled only when the value has exactly the size of CK_KEY_TYPE; otherwise it stays 0
    // and the check below refuses the key.
    CK_KEY_TYPE kt = 0;
    if (keyType.value().size() == sizeof kt)
        std::copy(keyType.value().begin(), keyType.value().end(), reinterpret_cast<char*>(&kt));
    if (kt != CKK_EC_EDWARDS || !isEd25519Params(params.value()))
        return Error("the key on " + name + " is not an Ed25519 key");

    // The public key object of the same id (and label, when the key has
    // one): a private key object need not show its public point.
    auto id = attribute(f, t->session_, t->key_, CKA_ID);
    if (!id) return id.error();
    auto label = attribute(f, t->session_, t->key_, CKA_LABEL);
    if (!label) return label.error();
    // An empty id or label is left out of the template, and with both empty only the class is
    // matched; the count check then accepts only a token holding one public key.
    auto pubs = find(f, t->session_, CKO_PUBLIC_KEY,
                     label.value().empty() ? std::nullopt : std::optional(label.value()),
                     id.value().empty() ? std::nullopt : std::optional(id.value()));
    if (!pubs) return pubs.error();
    if (pubs.value().size() != 1)
        return Error(name + " has no public key object for the key (its CKA_EC_POINT gives the public key)");
    auto ecPoint = attribute(f, t->session_, pubs.value()[0], CKA_EC_POINT);
    if (!ecPoint) return ecPoint.error();
    std::string point = std::move(ecPoint).value();
    // A DER OCTET STRING of the 32 bytes, or (some modules) the bytes alone.
    if (point.size() == 34 && point[0] == '\x04' && point[1] == '\x20') point = point.substr(2);
    if (point.size() != crypto::kPublicKeySize)
        return Error(name + " has no public key object for the key (its CKA_EC_POINT gives the public key)");
    std::copy(point.begin(), point.end(), t->publicKey_.begin());
    return t;
}

std::string TokenSigner::holder() const { return "token " + quoted(token_.label()); }

// The body logs out and closes the session; module_ is destroyed only after the body, so the
// module is finalised after both.
Token::~Token() {
    // f is null when open failed before the function list was obtained; session_ and the flags are
    // meaningful only after that point.
    if (module_ && module_->f != nullptr) {
        if (loggedIn_) module_->f->C_Logout(session_);
        if (sessionOpen_) module_->f->C_CloseSession(session_);
    }
}

Result<crypto::Signature> Token::sign(std::string_view message) const {
    CK_FUNCTION_LIST* f = module_->f;
    // CKM_EDDSA with no parameter.
    CK_MECHANISM mech = {CKM_EDDSA, nullptr, 0};
    const std::string name = "token " + quoted(label_);
    CK_RV rv = f->C_SignInit(session_, &mech, key_);
    if (rv != CKR_OK) return Error(name + " could not sign: " + rvText(rv));
    crypto::Signature sig{};
    // n carries the buffer size in and the signature length out; a module needing more room fails
    // C_Sign and is reported through rvText.
    CK_ULONG n = sig.size();
    rv = f->C_Sign(session_, reinterpret_cast<unsigned char*>(const_cast<char*>(message.data())), message.size(),
                   sig.data(), &n);
    if (rv != CKR_OK) return Error(name + " could not sign: " + rvText(rv));
    // Any length other than the size of crypto::Signature is refused.
    if (n != sig.size()) return Error(name + " gave a signature of " + std::to_string(n) + " bytes, not 64");
    return sig;
}

}  // namespace ferok::pkcs11
