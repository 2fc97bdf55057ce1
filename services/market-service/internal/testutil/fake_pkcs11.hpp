// The tests' own PKCS#11 module (internal/pkcs11/fake_module.cpp), held
// open so that what set chooses outlives the dlopen and dlclose of the
// code under test. A test that uses it defines FEROK_FAKE_PKCS11, the
// module's path (the ferok_fake_pkcs11 target's file), and links the
// dynamic loader.
#pragma once

#include <dlfcn.h>

#include <array>
#include <string>

namespace ferok::testutil {

class FakeModule {
public:
    // The faults of fake_module.cpp.
    enum Fault : int { kNone = 0, kObjectCount, kSlotCount, kAttributeLength, kSignatureLength };

    FakeModule() : handle_(::dlopen(FEROK_FAKE_PKCS11, RTLD_NOW | RTLD_LOCAL)) {}
    ~FakeModule() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    FakeModule(const FakeModule&) = delete;
    FakeModule& operator=(const FakeModule&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    static std::string path() { return FEROK_FAKE_PKCS11; }

    // set chooses the fault, the one token's label and its key's 32
    // public key bytes.
    void set(int fault, const std::string& label, const std::array<unsigned char, 32>& point) const {
        using Set = void (*)(int, const char*, const unsigned char*);
        reinterpret_cast<Set>(::dlsym(handle_, "fake_pkcs11_set"))(fault, label.c_str(), point.data());
    }

private:
    void* handle_;
};

}  // namespace ferok::testutil
