package ferok

/*
#include <ferok/plugin.h>
// ferokKeyLookup (lookup.c) is the ferok_key_lookup of every
// VerifyManifestLookup: it calls ferokGoKeyLookup.
int ferokKeyLookup(void* context, const char* key_id, size_t key_id_len, const char* ns, size_t ns_len,
                   uint8_t public_key[FEROK_PUBLIC_KEY_SIZE]);
*/
import "C"

import (
	"fmt"
	"runtime/cgo"
	"unsafe"
)

// KeyLookup finds the public key registered under a manifest's key
// identifier (integrity.key_id) in its namespace (metadata.publisher.id),
// for VerifyManifestLookup: the key's 32 bytes and true, or false when
// none is registered (the key is then not looked at), or an error when
// the lookup itself failed (its store is unreachable).
type KeyLookup func(keyID, namespace string) (key []byte, found bool, err error)

// ErrNilLookup is a nil KeyLookup: a mistake of the caller's, matching
// ErrInvalidArgument.
var ErrNilLookup error = &argumentError{"ferok: nil key lookup"}

// lookupFailed is what ferokGoKeyLookup answers for a lookup that failed:
// any value but 0 and 1 (2, as the C++ layer's KeyLookupResult::kFailed).
const lookupFailed = 2

// lookupCall is one verification's lookup, and how it failed: its error
// (or its panic), or what was wrong with the key it returned.
type lookupCall struct {
	lookup  KeyLookup
	err     error
	problem string
}

// LookupPanic is the error of a key lookup that panicked, recovered where
// the library called it: a *Refused of ReasonInternal wraps it. Unwrap
// gives the value panicked with when it is an error.
type LookupPanic struct {
	Value interface{}
}

func (p *LookupPanic) Error() string {
	return fmt.Sprintf("ferok: the key lookup panicked: %v", p.Value)
}

// Unwrap returns the value panicked with when it is an error, else nil.
func (p *LookupPanic) Unwrap() error {
	err, _ := p.Value.(error)
	return err
}

// ferokGoKeyLookup runs the lookup of the verification whose handle
// context points to. Nothing may unwind out of it into the library's C
// frames: a panic of the lookup is recovered here, a failed lookup (a
// panic with nil too, which recover does not tell from none).
//
//export ferokGoKeyLookup
func ferokGoKeyLookup(context unsafe.Pointer, keyID *C.char, keyIDLen C.size_t, ns *C.char, nsLen C.size_t, publicKey *C.uint8_t) (answer C.int) {
	call := (*(*cgo.Handle)(context)).Value().(*lookupCall)
	returned := false
	defer func() {
		if !returned {
			call.err = &LookupPanic{Value: recover()}
			answer = lookupFailed
		}
	}()
	answer = call.answer(text(keyID, keyIDLen), text(ns, nsLen), publicKey)
	returned = true
	return answer
}

// answer runs the lookup and writes the key it found: 1, 0 when none is
// registered, lookupFailed when the lookup failed.
func (call *lookupCall) answer(keyID, ns string, publicKey *C.uint8_t) C.int {
	key, found, err := call.lookup(keyID, ns)
	switch {
	case err != nil:
		call.err = err
		return lookupFailed
	case !found:
		return 0
	case len(key) != PublicKeySize:
		call.problem = fmt.Sprintf("it returned a key of %d bytes, not %d", len(key), PublicKeySize)
		return lookupFailed
	}
	copy(unsafe.Slice((*byte)(unsafe.Pointer(publicKey)), PublicKeySize), key)
	return 1
}

// VerifyManifestLookup is VerifyManifest against the key lookup finds
// for the manifest's integrity.key_id, the manifest read once: what
// PeekIntegrity followed by VerifyManifest does, in one call. lookup is
// called at most once, during this call and on its goroutine, where the
// key is picked: never for a manifest refused before (its reading, its
// namespace, its integrity block). Not found is ReasonWrongKey. A lookup
// that returns an error, or panics, is a *Refused of ReasonInternal ("the
// key lookup failed") that wraps its error (errors.Is and errors.As reach
// it; a panic is a *LookupPanic); one that returns a key of another size
// than 32 bytes is ReasonInternal too, its Message saying so. The key
// found is then checked: ReasonWeakPublicKey, then ReasonWrongNamespace
// or ReasonWrongKey when its key identifier is not integrity.key_id. The
// options and the other refusals (and their Offset) are VerifyManifest's;
// the Verification's KeyIndex is 0 and its PublicKey the key found.
func VerifyManifestLookup(manifest []byte, lookup KeyLookup, o Options) (*Verification, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	if lookup == nil {
		return nil, ErrNilLookup
	}
	call := &lookupCall{lookup: lookup}
	h := cgo.NewHandle(call)
	defer h.Delete()
	v, err := verify(manifest, o, func(m *C.char, n C.size_t, opts *C.ferok_verify_options, v **C.ferok_verification, msg **C.char, at *C.size_t) C.int {
		// The handle's address, not the handle itself, is the context: an
		// integer made a pointer is not one to Go.
		return C.ferok_verify_manifest_lookup(m, n, C.ferok_key_lookup(C.ferokKeyLookup), unsafe.Pointer(&h), opts, v, msg, at)
	})
	if r, ok := err.(*Refused); ok && r.Code == ReasonInternal && (call.err != nil || call.problem != "") {
		if call.problem != "" {
			r.Message += ": " + call.problem
		} else {
			r.cause = call.err
		}
	}
	return v, err
}
