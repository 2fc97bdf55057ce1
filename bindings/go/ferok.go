// Package ferok checks ferok plugin uploads and publisher key challenges
// from a Go service, through the installed libferok-plugin (its C
// interface, with cgo and pkg-config: the library's byte-exact rules, not a
// copy of them).
//
// The library is found with pkg-config (ferok-plugin.pc): set
// PKG_CONFIG_PATH to PREFIX/lib/<multiarch>/pkgconfig for an installation
// outside the default places, and CGO_LDFLAGS=-Wl,-rpath,PREFIX/lib/... or
// LD_LIBRARY_PATH so that the program finds it at run time. A library of
// another major version is refused by CheckLibrary, which every call runs
// once.
//
// Every refusal is a *Refused carrying the library's stable reason code
// (its Name, its Class); use errors.As. The caller's own mistakes (a key
// that is not 32 bytes, a negative size, a closed keyring) are the
// exported Err* values, all matching ErrInvalidArgument with errors.Is, as
// does a *Refused of ReasonInvalidArgument. Every function may be called
// from any number of goroutines at once.
package ferok

/*
#cgo pkg-config: ferok-plugin
#include <stdlib.h>
#include <ferok/plugin.h>

// Whether a refusal's offset names a place: compared in C, since cgo
// gives FEROK_NO_OFFSET, ((size_t)-1), the type it guesses, and under
// clang that is the int -1.
static inline int ferok_offset_placed(size_t offset) { return offset != FEROK_NO_OFFSET; }
*/
import "C"

import (
	"errors"
	"fmt"
	"runtime"
	"sync"
	"time"
	"unsafe"
)

// Sizes of keys, signatures and digests.
const (
	PublicKeySize              = C.FEROK_PUBLIC_KEY_SIZE
	SignatureSize              = C.FEROK_SIGNATURE_SIZE
	Sha256Size                 = C.FEROK_SHA256_SIZE
	ChallengeMaxIssuerDataSize = C.FEROK_CHALLENGE_MAX_ISSUER_DATA_SIZE
	ChallengeSealKeyMinSize    = C.FEROK_CHALLENGE_SEAL_KEY_MIN_SIZE
	majorVersion               = 1
)

// Reason is one of the library's stable reason codes (FEROK_R_*).
type Reason int

// The reasons; the numbers never change meaning.
const (
	ReasonOK                         Reason = 0
	ReasonTooLarge                   Reason = 1
	ReasonSyntax                     Reason = 2
	ReasonTooDeep                    Reason = 3
	ReasonTrailingData               Reason = 4
	ReasonDuplicateName              Reason = 5
	ReasonInvalidUTF8                Reason = 6
	ReasonLoneSurrogate              Reason = 7
	ReasonNotAnObject                Reason = 8
	ReasonIntegrityMissing           Reason = 9
	ReasonForbiddenValue             Reason = 10
	ReasonNamespaceMissing           Reason = 11
	ReasonIntegrityMalformed         Reason = 12
	ReasonUnsupportedAlgorithm       Reason = 13
	ReasonWrongNamespace             Reason = 14
	ReasonWrongKey                   Reason = 15
	ReasonMalformedDigest            Reason = 16
	ReasonPayloadMismatch            Reason = 17
	ReasonMalformedSignature         Reason = 18
	ReasonBadSignature               Reason = 19
	ReasonNamespaceNotExpected       Reason = 20
	ReasonNotAChallenge              Reason = 21
	ReasonChallengeForOtherKey       Reason = 22
	ReasonChallengeTextInvalid       Reason = 23
	ReasonMalformedChallengeSig      Reason = 24
	ReasonBadChallengeSignature      Reason = 25
	ReasonMalformedPublicKey         Reason = 26
	ReasonInvalidArgument            Reason = 27
	ReasonBufferTooSmall             Reason = 28
	ReasonOutOfMemory                Reason = 29
	ReasonInternal                   Reason = 30
	ReasonWeakPublicKey              Reason = 31
	ReasonWeakSignature              Reason = 32
	ReasonChallengeForOtherNamespace Reason = 33
	ReasonChallengeNotIssuedHere     Reason = 34
	ReasonChallengeExpired           Reason = 35
)

// String returns the library's short fixed text of the reason (Text).
func (r Reason) String() string { return ReasonText(int(r)) }

// Text returns the library's short fixed text of the reason.
func (r Reason) Text() string { return ReasonText(int(r)) }

// Name returns the library's stable symbolic name of the reason, for an
// API response: "PAYLOAD_MISMATCH" (FEROK_R_PAYLOAD_MISMATCH without its
// prefix); "" for a number that is no reason.
func (r Reason) Name() string {
	if r < -1<<31 || r >= 1<<31 {
		return ""
	}
	name := C.ferok_reason_name(C.int(r))
	if name == nil {
		return ""
	}
	return C.GoString(name)
}

// Class returns whose fault the reason is (the library's reason class);
// ClassNone for a number that is no reason.
func (r Reason) Class() Class {
	if r < -1<<31 || r >= 1<<31 {
		return ClassNone
	}
	return Class(C.ferok_reason_class(C.int(r)))
}

// Class says whose fault a reason is (the library's reason classes,
// FEROK_CLASS_*), so that a service answers every reason without a table
// of its own.
type Class int

// The classes.
const (
	ClassNone    Class = -1 // no reason
	ClassOK      Class = C.FEROK_CLASS_OK
	ClassUpload  Class = C.FEROK_CLASS_UPLOAD  // what the upload, key or answer holds: the uploader's fault (4xx)
	ClassCaller  Class = C.FEROK_CLASS_CALLER  // the calling service's mistake: a bug (500)
	ClassLibrary Class = C.FEROK_CLASS_LIBRARY // the library or the system failed (5xx)
)

// String returns the class's name: "ok", "upload", "caller", "library"
// ("none" for ClassNone).
func (c Class) String() string {
	switch c {
	case ClassOK:
		return "ok"
	case ClassUpload:
		return "upload"
	case ClassCaller:
		return "caller"
	case ClassLibrary:
		return "library"
	}
	return "none"
}

// Refused is a refusal: its reason code and the library's message (which
// member, which position), the place where it was met (Offset) and, for
// a key lookup that failed (VerifyManifestLookup), its error (Unwrap).
type Refused struct {
	Code    Reason
	Message string
	// offset is where a refusal of the strict reading was met, when
	// placed: a Refused made without one has no place.
	offset int
	placed bool
	// cause is the error of the key lookup that failed, or nil.
	cause error
}

// Offset returns, for a refusal of the strict reading of a manifest
// (ReasonSyntax, ReasonTooDeep, ReasonDuplicateName, ReasonInvalidUTF8,
// ReasonLoneSurrogate, ReasonTrailingData), the byte offset from its start
// where it was met (its length when it ends too soon) and true; 0 and
// false for every other refusal.
func (e *Refused) Offset() (int, bool) {
	return e.offset, e.placed
}

func (e *Refused) Error() string {
	if e.cause != nil {
		return fmt.Sprintf("%s (%d): %s: %v", e.Code, int(e.Code), e.Message, e.cause)
	}
	return fmt.Sprintf("%s (%d): %s", e.Code, int(e.Code), e.Message)
}

// Unwrap returns the error of the key lookup whose failure the refusal is
// (VerifyManifestLookup), for errors.Is and errors.As; nil for every
// other refusal.
func (e *Refused) Unwrap() error { return e.cause }

// Is reports a refusal of ReasonInvalidArgument (the caller's mistake) as
// ErrInvalidArgument.
func (e *Refused) Is(target error) bool {
	return target == ErrInvalidArgument && e.Code == ReasonInvalidArgument
}

// ReasonText returns the library's short fixed text of a reason code,
// "unknown reason" for a number that is none.
func ReasonText(code int) string {
	if code < -1<<31 || code >= 1<<31 {
		return "unknown reason"
	}
	return C.GoString(C.ferok_reason_text(C.int(code)))
}

// LibraryVersion returns the loaded library's version, "MAJOR.MINOR.PATCH".
func LibraryVersion() string { return C.GoString(C.ferok_version()) }

var (
	versionOnce sync.Once
	versionErr  error
)

// CheckLibrary returns an error unless the library loaded is of this
// package's major version.
func CheckLibrary() error {
	versionOnce.Do(func() {
		if n := int(C.ferok_version_number()); n/10000 != majorVersion {
			versionErr = fmt.Errorf("ferok: libferok-plugin %s is not of major version %d", LibraryVersion(), majorVersion)
		}
	})
	return versionErr
}

// ErrInvalidArgument is what every mistake of the caller's matches with
// errors.Is: the Err* values below and a *Refused of ReasonInvalidArgument.
var ErrInvalidArgument = errors.New("ferok: invalid argument")

// argumentError is a mistake of the caller's, found before the library is
// called.
type argumentError struct{ text string }

func (e *argumentError) Error() string        { return e.text }
func (e *argumentError) Is(target error) bool { return target == ErrInvalidArgument }

// The caller's mistakes found before the library is called.
var (
	// ErrPublicKeySize: a public key that is not 32 bytes.
	ErrPublicKeySize error = &argumentError{"ferok: a public key is 32 bytes"}
	// ErrServiceKeySize: a sealed challenge's service key shorter than
	// ChallengeSealKeyMinSize.
	ErrServiceKeySize error = &argumentError{fmt.Sprintf("ferok: a service key is at least %d bytes", ChallengeSealKeyMinSize)}
	// ErrIssuerDataSize: issuer data longer than ChallengeMaxIssuerDataSize.
	ErrIssuerDataSize error = &argumentError{fmt.Sprintf("ferok: issuer data is at most %d bytes", ChallengeMaxIssuerDataSize)}
	// ErrNegativeSize: a negative size limit (0 is the default limit).
	ErrNegativeSize error = &argumentError{"ferok: a size limit is not negative"}
	// ErrNilKeyring: a nil *Keyring.
	ErrNilKeyring error = &argumentError{"ferok: nil keyring"}
	// ErrKeyringClosed: a keyring used after Close.
	ErrKeyringClosed error = &argumentError{"ferok: the keyring is closed"}
)

func refused(code C.int, message *C.char) error {
	if code == C.FEROK_R_OK {
		return nil
	}
	text := ReasonText(int(code))
	if message != nil {
		text = C.GoString(message)
		C.ferok_free(unsafe.Pointer(message))
	}
	return &Refused{Code: Reason(code), Message: text}
}

// refusedAt is refused with the offset a _with_offset call wrote.
func refusedAt(code C.int, message *C.char, offset C.size_t) error {
	err := refused(code, message)
	if r, ok := err.(*Refused); ok && C.ferok_offset_placed(offset) != 0 {
		r.offset, r.placed = int(offset), true
	}
	return err
}

// bytesArg passes b to C: a pointer to a C copy (freed by the caller) and
// its length. A copy keeps Go memory out of C, as cgo's rules ask.
func bytesArg(b []byte) (*C.char, C.size_t) {
	if len(b) == 0 {
		return nil, 0
	}
	return (*C.char)(C.CBytes(b)), C.size_t(len(b))
}

func stringArg(s string) (*C.char, C.size_t) {
	if s == "" {
		return nil, 0
	}
	return (*C.char)(unsafe.Pointer(C.CString(s))), C.size_t(len(s))
}

func free(p *C.char) {
	if p != nil {
		C.free(unsafe.Pointer(p))
	}
}

func keyArg(key []byte) (*C.uint8_t, error) {
	if len(key) != PublicKeySize {
		return nil, ErrPublicKeySize
	}
	return (*C.uint8_t)(C.CBytes(key)), nil
}

func text(p *C.char, n C.size_t) string {
	if p == nil {
		return ""
	}
	return string(cBytes(unsafe.Pointer(p), n))
}

// cBytes is the n bytes at p, in C memory the caller frees: a view, not a
// copy. C.GoBytes and C.GoStringN take an int32 length, which a payload
// of 2 GiB or more (a manifest of up to 4 GiB, its bad bytes tripled)
// would overflow, so they are not used for lengths the library gives.
func cBytes(p unsafe.Pointer, n C.size_t) []byte {
	if n == 0 {
		return nil
	}
	return unsafe.Slice((*byte)(p), uint64(n))
}

// goBytes is a Go copy of the n bytes at p, as C.GoBytes makes one.
func goBytes(p unsafe.Pointer, n C.size_t) []byte {
	b := make([]byte, uint64(n))
	copy(b, cBytes(p, n))
	return b
}

// ---- keys ----

// ParsePublicKeyText returns the 32 bytes of a registered public key text
// (the 43 characters ferok-plugin pubkey prints). Refused:
// ReasonMalformedPublicKey, ReasonWeakPublicKey.
func ParsePublicKeyText(s string) ([]byte, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	t, n := stringArg(s)
	defer free(t)
	key := make([]byte, PublicKeySize)
	var msg *C.char
	if err := refused(C.ferok_parse_public_key_text(t, n, (*C.uint8_t)(unsafe.Pointer(&key[0])), &msg), msg); err != nil {
		return nil, err
	}
	return key, nil
}

// PublicKeyText returns the 43-character text of a public key.
func PublicKeyText(key []byte) (string, error) {
	if err := CheckLibrary(); err != nil {
		return "", err
	}
	k, err := keyArg(key)
	if err != nil {
		return "", err
	}
	defer C.free(unsafe.Pointer(k))
	var out [64]C.char
	var n C.size_t
	if err := refused(C.ferok_public_key_text(k, &out[0], C.size_t(len(out)), &n), nil); err != nil {
		return "", err
	}
	return text(&out[0], n), nil
}

// KeyID returns the key identifier of key within namespace ns.
func KeyID(ns string, key []byte) (string, error) {
	if err := CheckLibrary(); err != nil {
		return "", err
	}
	k, err := keyArg(key)
	if err != nil {
		return "", err
	}
	defer C.free(unsafe.Pointer(k))
	s, sn := stringArg(ns)
	defer free(s)
	size := C.size_t(len(ns) + 18)
	out := (*C.char)(C.malloc(size))
	defer C.free(unsafe.Pointer(out))
	var n C.size_t
	if err := refused(C.ferok_key_id(s, sn, k, out, size, &n), nil); err != nil {
		return "", err
	}
	return text(out, n), nil
}

// ---- manifests ----

// CanonicalPayload returns the canonical payload of a manifest, read as
// ferok-plugin reads it; maxSize 0 means the default limit (64 MiB).
func CanonicalPayload(manifest []byte, maxSize int) ([]byte, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	if maxSize < 0 {
		return nil, ErrNegativeSize
	}
	m, mn := bytesArg(manifest)
	defer free(m)
	var out *C.char
	var n C.size_t
	var msg *C.char
	if err := refused(C.ferok_canonical_payload(m, mn, C.size_t(maxSize), &out, &n, &msg), msg); err != nil {
		return nil, err
	}
	defer C.ferok_free(unsafe.Pointer(out))
	return goBytes(unsafe.Pointer(out), n), nil
}

// CanonicalPayloadSha256 returns the SHA-256 digest of the manifest's
// canonical payload (what integrity.payload_sha256 is the hex form of).
func CanonicalPayloadSha256(manifest []byte, maxSize int) ([]byte, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	if maxSize < 0 {
		return nil, ErrNegativeSize
	}
	m, mn := bytesArg(manifest)
	defer free(m)
	digest := make([]byte, Sha256Size)
	var msg *C.char
	if err := refused(C.ferok_canonical_payload_sha256(m, mn, C.size_t(maxSize), (*C.uint8_t)(unsafe.Pointer(&digest[0])), &msg), msg); err != nil {
		return nil, err
	}
	return digest, nil
}

// Options says what a verification checks beyond the signature.
type Options struct {
	// Namespace is the namespace the manifest must belong to (the account
	// uploading). Required: empty is a missing one, refused with
	// ReasonInvalidArgument unless AnyNamespace is set.
	Namespace string
	// AnyNamespace accepts a manifest of any namespace; the caller then
	// checks Verification.Namespace itself. Together with a Namespace it
	// is refused (ReasonInvalidArgument).
	AnyNamespace bool
	// MaxSize is the longest manifest read; 0 means 64 MiB, a negative
	// one is ErrNegativeSize.
	MaxSize int
}

func (o Options) c() (*C.ferok_verify_options, error) {
	if o.MaxSize < 0 {
		return nil, ErrNegativeSize
	}
	var opts *C.ferok_verify_options
	if C.ferok_verify_options_new(&opts) != C.FEROK_R_OK {
		return nil, &Refused{Code: ReasonOutOfMemory, Message: "out of memory"}
	}
	// An empty namespace is a missing one: left unset, so that the library
	// refuses the verification (without AnyNamespace) with its own reason
	// and message. Both a namespace and AnyNamespace, the library refuses
	// too.
	if o.Namespace != "" {
		s, n := stringArg(o.Namespace)
		C.ferok_verify_options_set_namespace(opts, s, n)
		free(s)
	}
	if o.AnyNamespace {
		C.ferok_verify_options_accept_any_namespace(opts)
	}
	C.ferok_verify_options_set_max_size(opts, C.size_t(o.MaxSize))
	return opts, nil
}

// Keyring holds a publisher's registered public keys, for verifying across
// a key rotation. Use it through the *Keyring NewKeyring returns, from any
// number of goroutines (a change waits for the verifications running).
// Close releases its memory at once; otherwise the garbage collector does.
// Clone makes a keyring of its own with the same keys; a Keyring copied by
// value (which go vet reports) is the same keyring, never freed memory.
type Keyring struct {
	_ noCopy
	r *keyring
}

// keyring is a Keyring's state, which its finalizer releases: every copy
// of the Keyring holds it.
type keyring struct {
	mu   sync.RWMutex
	ring *C.ferok_keyring // nil once closed
	keys [][]byte
}

// noCopy makes go vet's copylocks check report a Keyring copied by value.
type noCopy struct{}

func (*noCopy) Lock()   {}
func (*noCopy) Unlock() {}

// NewKeyring returns a keyring of keys; the first weak or malformed key
// is refused.
func NewKeyring(keys ...[]byte) (*Keyring, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	r := &keyring{}
	if C.ferok_keyring_new(&r.ring) != C.FEROK_R_OK {
		return nil, &Refused{Code: ReasonOutOfMemory, Message: "out of memory"}
	}
	runtime.SetFinalizer(r, (*keyring).free)
	k := &Keyring{r: r}
	for _, key := range keys {
		if err := k.Add(key); err != nil {
			k.Close()
			return nil, err
		}
	}
	return k, nil
}

func (r *keyring) free() {
	if r.ring != nil {
		C.ferok_keyring_free(r.ring)
		r.ring = nil
	}
}

// state returns the keyring's state, or ErrNilKeyring.
func (k *Keyring) state() (*keyring, error) {
	if k == nil || k.r == nil {
		return nil, ErrNilKeyring
	}
	return k.r, nil
}

// Add appends a key (its index is Len() before the call). Refused:
// ReasonWeakPublicKey for a key anyone can sign under.
func (k *Keyring) Add(key []byte) error {
	r, err := k.state()
	if err != nil {
		return err
	}
	c, err := keyArg(key)
	if err != nil {
		return err
	}
	defer C.free(unsafe.Pointer(c))
	r.mu.Lock()
	defer r.mu.Unlock()
	if r.ring == nil {
		return ErrKeyringClosed
	}
	var msg *C.char
	if err := refused(C.ferok_keyring_add(r.ring, c, &msg), msg); err != nil {
		return err
	}
	r.keys = append(r.keys, append([]byte(nil), key...))
	return nil
}

// Remove removes the key (the first equal one; the keys after it move
// down an index) and returns the index it had. When the keyring holds no
// such key: a *Refused of ReasonInvalidArgument, the keyring unchanged.
// For a key rotation: Add the new key, verify with both, then Remove the
// old one.
func (k *Keyring) Remove(key []byte) (int, error) {
	r, err := k.state()
	if err != nil {
		return -1, err
	}
	c, err := keyArg(key)
	if err != nil {
		return -1, err
	}
	defer C.free(unsafe.Pointer(c))
	r.mu.Lock()
	defer r.mu.Unlock()
	if r.ring == nil {
		return -1, ErrKeyringClosed
	}
	var msg *C.char
	if err := refused(C.ferok_keyring_remove(r.ring, c, &msg), msg); err != nil {
		return -1, err
	}
	for i, have := range r.keys {
		if string(have) == string(key) {
			r.keys = append(r.keys[:i:i], r.keys[i+1:]...)
			return i, nil
		}
	}
	return -1, &Refused{Code: ReasonInternal, Message: "keyring: the removed key is not in its list"}
}

// Close releases the keyring's memory, once the verifications running
// with it end; it is ErrKeyringClosed afterwards. Closing twice is fine.
func (k *Keyring) Close() error {
	r, err := k.state()
	if err != nil {
		return err
	}
	r.mu.Lock()
	defer r.mu.Unlock()
	r.free()
	r.keys = nil
	runtime.SetFinalizer(r, nil)
	return nil
}

// Clone returns a new keyring of the same keys, to change on its own.
func (k *Keyring) Clone() (*Keyring, error) {
	keys, err := k.Keys()
	if err != nil {
		return nil, err
	}
	return NewKeyring(keys...)
}

// Keys returns copies of the keys, in their order (their indexes).
func (k *Keyring) Keys() ([][]byte, error) {
	r, err := k.state()
	if err != nil {
		return nil, err
	}
	r.mu.RLock()
	defer r.mu.RUnlock()
	if r.ring == nil {
		return nil, ErrKeyringClosed
	}
	out := make([][]byte, len(r.keys))
	for i, key := range r.keys {
		out[i] = append([]byte(nil), key...)
	}
	return out, nil
}

// Len returns how many keys the keyring holds (0 once closed).
func (k *Keyring) Len() int {
	r, err := k.state()
	if err != nil {
		return 0
	}
	r.mu.RLock()
	defer r.mu.RUnlock()
	return len(r.keys)
}

// Verification is what a verified manifest (or challenge) is: what a
// service stores with the upload.
type Verification struct {
	Namespace     string
	KeyID         string
	PayloadSha256 []byte // nil for a challenge
	PublicKey     []byte
	KeyIndex      int
}

func verificationOf(v *C.ferok_verification) *Verification {
	var n C.size_t
	out := &Verification{}
	p := C.ferok_verification_namespace(v, &n)
	out.Namespace = text(p, n)
	p = C.ferok_verification_key_id(v, &n)
	out.KeyID = text(p, n)
	if d := C.ferok_verification_payload_sha256(v); d != nil {
		out.PayloadSha256 = C.GoBytes(unsafe.Pointer(d), Sha256Size)
	}
	out.PublicKey = C.GoBytes(unsafe.Pointer(C.ferok_verification_public_key(v)), PublicKeySize)
	out.KeyIndex = int(C.ferok_verification_key_index(v))
	return out
}

// VerifyManifest checks an uploaded signed manifest against the
// publisher's public key, reading it strictly. Refusals are *Refused with
// the library's reason and message (and, for a refusal of the strict
// reading, its Offset).
func VerifyManifest(manifest, key []byte, o Options) (*Verification, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	k, err := keyArg(key)
	if err != nil {
		return nil, err
	}
	defer C.free(unsafe.Pointer(k))
	return verify(manifest, o, func(m *C.char, n C.size_t, opts *C.ferok_verify_options, v **C.ferok_verification, msg **C.char, at *C.size_t) C.int {
		return C.ferok_verify_manifest_with_offset(m, n, k, opts, v, msg, at)
	})
}

// VerifyManifestKeyring checks an upload against the keyring's key whose
// key identifier the manifest names; Verification.KeyIndex says which.
func VerifyManifestKeyring(manifest []byte, ring *Keyring, o Options) (*Verification, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	r, err := ring.state()
	if err != nil {
		return nil, err
	}
	r.mu.RLock()
	defer r.mu.RUnlock()
	if r.ring == nil {
		return nil, ErrKeyringClosed
	}
	return verify(manifest, o, func(m *C.char, n C.size_t, opts *C.ferok_verify_options, v **C.ferok_verification, msg **C.char, at *C.size_t) C.int {
		return C.ferok_verify_manifest_keyring_with_offset(m, n, r.ring, opts, v, msg, at)
	})
}

type verifyCall func(*C.char, C.size_t, *C.ferok_verify_options, **C.ferok_verification, **C.char, *C.size_t) C.int

func verify(manifest []byte, o Options, call verifyCall) (*Verification, error) {
	opts, err := o.c()
	if err != nil {
		return nil, err
	}
	defer C.ferok_verify_options_free(opts)
	m, mn := bytesArg(manifest)
	defer free(m)
	var v *C.ferok_verification
	var msg *C.char
	var at C.size_t
	if err := refusedAt(call(m, mn, opts, &v, &msg, &at), msg, at); err != nil {
		return nil, err
	}
	defer C.ferok_verification_free(v)
	return verificationOf(v), nil
}

// IntegrityPeek is what a manifest's integrity block names, not verified.
type IntegrityPeek struct {
	Namespace string
	KeyID     string
	Algorithm string
}

// PeekIntegrity reads the manifest strictly and returns what its integrity
// block names, verifying nothing: use it only to pick keys. maxSize 0
// means 64 MiB.
func PeekIntegrity(manifest []byte, maxSize int) (*IntegrityPeek, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	opts, err := Options{MaxSize: maxSize}.c()
	if err != nil {
		return nil, err
	}
	defer C.ferok_verify_options_free(opts)
	m, mn := bytesArg(manifest)
	defer free(m)
	var p *C.ferok_integrity
	var msg *C.char
	var at C.size_t
	if err := refusedAt(C.ferok_peek_integrity_with_offset(m, mn, opts, &p, &msg, &at), msg, at); err != nil {
		return nil, err
	}
	defer C.ferok_integrity_free(p)
	var n C.size_t
	out := &IntegrityPeek{}
	s := C.ferok_integrity_namespace(p, &n)
	out.Namespace = text(s, n)
	s = C.ferok_integrity_key_id(p, &n)
	out.KeyID = text(s, n)
	s = C.ferok_integrity_algorithm(p, &n)
	out.Algorithm = text(s, n)
	return out, nil
}

// ---- key-possession challenges ----
//
// The service's duties: a challenge proves possession of a key only if the
// service checks that it issued it (keep its bytes, and compare) and
// accepts each answer once. The library keeps nothing between calls.

// Challenge is a challenge as issued: its bytes (what is signed) and its
// text (what the site shows).
type Challenge struct {
	Bytes []byte
	Text  string
}

func challengeOf(c *C.ferok_challenge) *Challenge {
	var n C.size_t
	b := C.ferok_challenge_bytes(c, &n)
	out := &Challenge{Bytes: goBytes(unsafe.Pointer(b), n)}
	t := C.ferok_challenge_text(c, &n)
	out.Text = text(t, n)
	return out
}

// NewChallenge returns a key-possession challenge for namespace ns and
// key, with issuerData (up to 1024 bytes: the service's own nonce id and
// expiry, unique to each challenge) or, when it is nil or empty, 32 fresh
// random bytes. Longer issuer data is ErrIssuerDataSize.
func NewChallenge(ns string, key, issuerData []byte) (*Challenge, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	if len(issuerData) > ChallengeMaxIssuerDataSize {
		return nil, ErrIssuerDataSize
	}
	k, err := keyArg(key)
	if err != nil {
		return nil, err
	}
	defer C.free(unsafe.Pointer(k))
	s, sn := stringArg(ns)
	defer free(s)
	d, dn := bytesArg(issuerData)
	defer free(d)
	var c *C.ferok_challenge
	var msg *C.char
	if err := refused(C.ferok_new_challenge(s, sn, k, (*C.uint8_t)(unsafe.Pointer(d)), dn, &c, &msg), msg); err != nil {
		return nil, err
	}
	defer C.ferok_challenge_free(c)
	return challengeOf(c), nil
}

// ParseChallengeText returns the bytes of a challenge's text as the site
// showed it. Refused: ReasonChallengeTextInvalid.
func ParseChallengeText(s string) ([]byte, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	t, n := stringArg(s)
	defer free(t)
	var c *C.ferok_challenge
	var msg *C.char
	if err := refused(C.ferok_parse_challenge_text(t, n, &c, &msg), msg); err != nil {
		return nil, err
	}
	defer C.ferok_challenge_free(c)
	return challengeOf(c).Bytes, nil
}

// ParseSignatureText returns the 64 bytes of an answer as sign-challenge
// prints it. Refused: ReasonMalformedChallengeSig.
func ParseSignatureText(s string) ([]byte, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	t, n := stringArg(s)
	defer free(t)
	sig := make([]byte, SignatureSize)
	var msg *C.char
	if err := refused(C.ferok_parse_signature_text(t, n, (*C.uint8_t)(unsafe.Pointer(&sig[0])), &msg), msg); err != nil {
		return nil, err
	}
	return sig, nil
}

// VerifyChallenge checks an answer to a challenge issued for namespace ns
// (required) and key, and returns the key identifier. It does not say the
// service issued the challenge, nor that it was not answered before.
func VerifyChallenge(challenge, signature, key []byte, ns string) (string, error) {
	if err := CheckLibrary(); err != nil {
		return "", err
	}
	k, err := keyArg(key)
	if err != nil {
		return "", err
	}
	defer C.free(unsafe.Pointer(k))
	c, cn := bytesArg(challenge)
	defer free(c)
	g, gn := bytesArg(signature)
	defer free(g)
	s, sn := stringArg(ns)
	defer free(s)
	var v *C.ferok_verification
	var msg *C.char
	if err := refused(C.ferok_verify_challenge((*C.uint8_t)(unsafe.Pointer(c)), cn, (*C.uint8_t)(unsafe.Pointer(g)), gn, k, s, sn, &v, &msg), msg); err != nil {
		return "", err
	}
	defer C.ferok_verification_free(v)
	return verificationOf(v).KeyID, nil
}

// ---- sealed challenges ----
//
// A sealed challenge carries its expiry and a MAC under the service's own
// key (ChallengeSealKeyMinSize or more secret random bytes, the same in
// every instance of the service), so that the service need not remember
// having issued it: VerifySealedChallenge checks that it was issued here
// and has not expired. The service still accepts each answer once
// (remember each accepted challenge until it expires).

func serviceKeyArg(serviceKey []byte) (*C.uint8_t, C.size_t, error) {
	if len(serviceKey) < ChallengeSealKeyMinSize {
		return nil, 0, ErrServiceKeySize
	}
	return (*C.uint8_t)(C.CBytes(serviceKey)), C.size_t(len(serviceKey)), nil
}

// NewSealedChallenge returns a key-possession challenge for namespace ns
// and key whose issuer data is sealed under serviceKey and expires after
// notAfter (to the second, itself included).
func NewSealedChallenge(ns string, key, serviceKey []byte, notAfter time.Time) (*Challenge, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	k, err := keyArg(key)
	if err != nil {
		return nil, err
	}
	defer C.free(unsafe.Pointer(k))
	sk, skn, err := serviceKeyArg(serviceKey)
	if err != nil {
		return nil, err
	}
	defer C.free(unsafe.Pointer(sk))
	s, sn := stringArg(ns)
	defer free(s)
	var c *C.ferok_challenge
	var msg *C.char
	if err := refused(C.ferok_new_sealed_challenge(s, sn, k, sk, skn, C.int64_t(notAfter.Unix()), &c, &msg), msg); err != nil {
		return nil, err
	}
	defer C.ferok_challenge_free(c)
	return challengeOf(c), nil
}

// VerifySealedChallenge is VerifyChallenge for a sealed challenge: it also
// checks that it was issued here (sealed under serviceKey: else
// ReasonChallengeNotIssuedHere) and that now (time.Now() for a service) is
// not after its expiry (else ReasonChallengeExpired). It does not say that
// the answer was not accepted before.
func VerifySealedChallenge(challenge, signature, key []byte, ns string, serviceKey []byte, now time.Time) (string, error) {
	if err := CheckLibrary(); err != nil {
		return "", err
	}
	k, err := keyArg(key)
	if err != nil {
		return "", err
	}
	defer C.free(unsafe.Pointer(k))
	sk, skn, err := serviceKeyArg(serviceKey)
	if err != nil {
		return "", err
	}
	defer C.free(unsafe.Pointer(sk))
	c, cn := bytesArg(challenge)
	defer free(c)
	g, gn := bytesArg(signature)
	defer free(g)
	s, sn := stringArg(ns)
	defer free(s)
	var v *C.ferok_verification
	var msg *C.char
	if err := refused(C.ferok_verify_sealed_challenge((*C.uint8_t)(unsafe.Pointer(c)), cn, (*C.uint8_t)(unsafe.Pointer(g)), gn, k, s, sn, sk, skn, C.int64_t(now.Unix()), &v, &msg), msg); err != nil {
		return "", err
	}
	defer C.ferok_verification_free(v)
	return verificationOf(v).KeyID, nil
}
