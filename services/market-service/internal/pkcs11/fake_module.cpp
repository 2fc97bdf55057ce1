// A PKCS#11 module for the tests: one token holding one Ed25519 key pair,
// and the faults a broken or hostile module shows, chosen by the test
// through fake_pkcs11_set before the module is opened (the test keeps its
// own handle, so the setting survives the tool's dlopen and dlclose).
// Only the functions Token calls are filled in.

#include <p11-kit/pkcs11.h>

#include <cstring>
#include <string>

namespace {

enum Fault : int {
    kNone = 0,
    kObjectCount = 1,     // C_FindObjects reports more objects than it was given room for
    kSlotCount = 2,       // the second C_GetSlotList reports more slots than the first
    kAttributeLength = 3, // C_GetAttributeValue, given a buffer, reports a longer value
    kSignatureLength = 4, // C_Sign reports more bytes than the buffer holds
};

int gFault = kNone;
std::string gLabel = "fake";
unsigned char gPoint[32] = {};

constexpr CK_OBJECT_HANDLE kPrivate = 1, kPublic = 2;
CK_OBJECT_CLASS gFindClass = 0;
bool gFound = false;

CK_RV initialize(void*) { return CKR_OK; }
CK_RV finalize(void*) { return CKR_OK; }

CK_RV getSlotList(unsigned char, CK_SLOT_ID* list, CK_ULONG* count) {
    if (list == nullptr) {
        *count = 1;
        return CKR_OK;
    }
    if (*count < 1) return CKR_BUFFER_TOO_SMALL;
    list[0] = 7;
    *count = gFault == kSlotCount ? 1000 : 1;
    return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO* info) {
    std::memset(info, ' ', sizeof *info);
    std::memcpy(info->label, gLabel.data(), std::min(gLabel.size(), sizeof info->label));
    info->flags = 0;  // no login
    return CKR_OK;
}

CK_RV getMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    if (type != CKM_EDDSA) return CKR_MECHANISM_INVALID;
    std::memset(info, 0, sizeof *info);
    info->flags = CKF_SIGN;
    return CKR_OK;
}

CK_RV openSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    *session = 1;
    return CKR_OK;
}

CK_RV closeSession(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE* t, CK_ULONG n) {
    gFindClass = 0;
    for (CK_ULONG i = 0; i < n; ++i)
        if (t[i].type == CKA_CLASS) std::memcpy(&gFindClass, t[i].pValue, sizeof gFindClass);
    gFound = false;
    return CKR_OK;
}

CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* n) {
    *n = 0;
    if (gFound || max < 1) return CKR_OK;
    gFound = true;
    out[0] = gFindClass == CKO_PUBLIC_KEY ? kPublic : kPrivate;
    *n = gFault == kObjectCount ? 1000 : 1;
    return CKR_OK;
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* a, CK_ULONG n) {
    static const CK_KEY_TYPE kType = CKK_EC_EDWARDS;
    static const unsigned char kParams[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
    unsigned char point[34] = {0x04, 0x20};
    std::memcpy(point + 2, gPoint, 32);
    for (CK_ULONG i = 0; i < n; ++i) {
        const void* v = nullptr;
        CK_ULONG len = 0;
        switch (a[i].type) {
            case CKA_KEY_TYPE: v = &kType; len = sizeof kType; break;
            case CKA_EC_PARAMS: v = kParams; len = sizeof kParams; break;
            case CKA_ID: v = "\x01"; len = 1; break;
            case CKA_LABEL: v = "sig"; len = 3; break;
            case CKA_EC_POINT:
                if (o != kPublic) return CKR_ATTRIBUTE_TYPE_INVALID;
                v = point;
                len = sizeof point;
                break;
            default: return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        if (a[i].pValue == nullptr) {
            a[i].ulValueLen = len;
            continue;
        }
        if (a[i].ulValueLen < len) return CKR_BUFFER_TOO_SMALL;
        std::memcpy(a[i].pValue, v, len);
        a[i].ulValueLen = gFault == kAttributeLength ? len + 5000 : len;
    }
    return CKR_OK;
}

CK_RV signInit(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) { return CKR_OK; }

CK_RV sign(CK_SESSION_HANDLE, unsigned char*, CK_ULONG, unsigned char* sig, CK_ULONG* n) {
    if (*n < 64) return CKR_BUFFER_TOO_SMALL;
    std::memset(sig, 0, 64);
    *n = gFault == kSignatureLength ? 1000 : 64;
    return CKR_OK;
}

CK_FUNCTION_LIST makeList() {
    CK_FUNCTION_LIST f;
    std::memset(&f, 0, sizeof f);
    f.version = {2, 40};
    f.C_Initialize = initialize;
    f.C_Finalize = finalize;
    f.C_GetSlotList = getSlotList;
    f.C_GetTokenInfo = getTokenInfo;
    f.C_GetMechanismInfo = getMechanismInfo;
    f.C_OpenSession = openSession;
    f.C_CloseSession = closeSession;
    f.C_FindObjectsInit = findObjectsInit;
    f.C_FindObjects = findObjects;
    f.C_FindObjectsFinal = findObjectsFinal;
    f.C_GetAttributeValue = getAttributeValue;
    f.C_SignInit = signInit;
    f.C_Sign = sign;
    return f;
}

CK_FUNCTION_LIST gList = makeList();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    *list = &gList;
    return CKR_OK;
}

// fake_pkcs11_set chooses the fault (see Fault), the token's label and the
// 32 bytes of its public key.
__attribute__((visibility("default"))) void fake_pkcs11_set(int fault, const char* label, const unsigned char* point) {
    gFault = fault;
    gLabel = label;
    std::memcpy(gPoint, point, 32);
}

}
