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
// Every refusal is a *Refused carrying the library's stable reason code;
// use errors.As. Every function may be called from any number of
// goroutines at once.
package ferok

/*
#cgo pkg-config: ferok-plugin
#include <stdlib.h>
#include <ferok/plugin.h>
*/
import "C"

import (
	"errors"
	"fmt"
	"runtime"
	"sync"
	"unsafe"
)

// Sizes of keys, signatures and digests.
const (
	PublicKeySize              = C.FEROK_PUBLIC_KEY_SIZE
	SignatureSize              = C.FEROK_SIGNATURE_SIZE
	Sha256Size                 = C.FEROK_SHA256_SIZE
	ChallengeMaxIssuerDataSize = C.FEROK_CHALLENGE_MAX_ISSUER_DATA_SIZE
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

// String returns the library's short fixed text of the reason.
func (r Reason) String() string { return ReasonText(int(r)) }

// Refused is a refusal: its reason code and the library's message (which
// member, which position).
type Refused struct {
	Code    Reason
	Message string
}

func (e *Refused) Error() string {
	return fmt.Sprintf("%s (%d): %s", e.Code, int(e.Code), e.Message)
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

// ErrPublicKeySize is returned for a public key that is not 32 bytes.
var ErrPublicKeySize = errors.New("ferok: a public key is 32 bytes")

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
	return C.GoStringN(p, C.int(n))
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
		return nil, errors.New("ferok: maxSize is negative")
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
	return C.GoBytes(unsafe.Pointer(out), C.int(n)), nil
}

// CanonicalPayloadSha256 returns the SHA-256 digest of the manifest's
// canonical payload (what integrity.payload_sha256 is the hex form of).
func CanonicalPayloadSha256(manifest []byte, maxSize int) ([]byte, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	if maxSize < 0 {
		return nil, errors.New("ferok: maxSize is negative")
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
	// uploading). Required: empty is refused with ReasonInvalidArgument
	// unless AnyNamespace is set.
	Namespace string
	// AnyNamespace accepts a manifest of any namespace; the caller then
	// checks Verification.Namespace itself.
	AnyNamespace bool
	// MaxSize is the longest manifest read; 0 means 64 MiB.
	MaxSize int
}

func (o Options) c() (*C.ferok_verify_options, error) {
	if o.MaxSize < 0 {
		return nil, errors.New("ferok: Options.MaxSize is negative")
	}
	var opts *C.ferok_verify_options
	if C.ferok_verify_options_new(&opts) != C.FEROK_R_OK {
		return nil, &Refused{Code: ReasonOutOfMemory, Message: "out of memory"}
	}
	if o.Namespace != "" {
		s, n := stringArg(o.Namespace)
		C.ferok_verify_options_set_namespace(opts, s, n)
		free(s)
	} else if o.AnyNamespace {
		C.ferok_verify_options_accept_any_namespace(opts)
	}
	// An empty namespace is left unset: the library refuses it with its
	// own reason and message.
	if o.MaxSize > 0 {
		C.ferok_verify_options_set_max_size(opts, C.size_t(o.MaxSize))
	}
	return opts, nil
}

// Keyring holds a publisher's registered public keys, for verifying across
// a key rotation. Fill it, then use it from any number of goroutines.
type Keyring struct {
	ring *C.ferok_keyring
	keys [][]byte
}

// NewKeyring returns a keyring of keys; the first weak or malformed key
// is refused.
func NewKeyring(keys ...[]byte) (*Keyring, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	k := &Keyring{}
	if C.ferok_keyring_new(&k.ring) != C.FEROK_R_OK {
		return nil, &Refused{Code: ReasonOutOfMemory, Message: "out of memory"}
	}
	runtime.SetFinalizer(k, func(k *Keyring) { C.ferok_keyring_free(k.ring) })
	for _, key := range keys {
		if err := k.Add(key); err != nil {
			return nil, err
		}
	}
	return k, nil
}

// Add appends a key (its index is Len() before the call). Refused:
// ReasonWeakPublicKey for a key anyone can sign under.
func (k *Keyring) Add(key []byte) error {
	c, err := keyArg(key)
	if err != nil {
		return err
	}
	defer C.free(unsafe.Pointer(c))
	var msg *C.char
	if err := refused(C.ferok_keyring_add(k.ring, c, &msg), msg); err != nil {
		return err
	}
	k.keys = append(k.keys, append([]byte(nil), key...))
	runtime.KeepAlive(k)
	return nil
}

// Len returns how many keys the keyring holds.
func (k *Keyring) Len() int { return len(k.keys) }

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
// the library's reason and message.
func VerifyManifest(manifest, key []byte, o Options) (*Verification, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	k, err := keyArg(key)
	if err != nil {
		return nil, err
	}
	defer C.free(unsafe.Pointer(k))
	return verify(manifest, o, func(m *C.char, n C.size_t, opts *C.ferok_verify_options, v **C.ferok_verification, msg **C.char) C.int {
		return C.ferok_verify_manifest(m, n, k, opts, v, msg)
	})
}

// VerifyManifestKeyring checks an upload against the keyring's key whose
// key identifier the manifest names; Verification.KeyIndex says which.
func VerifyManifestKeyring(manifest []byte, ring *Keyring, o Options) (*Verification, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	if ring == nil {
		return nil, errors.New("ferok: nil keyring")
	}
	defer runtime.KeepAlive(ring)
	return verify(manifest, o, func(m *C.char, n C.size_t, opts *C.ferok_verify_options, v **C.ferok_verification, msg **C.char) C.int {
		return C.ferok_verify_manifest_keyring(m, n, ring.ring, opts, v, msg)
	})
}

type verifyCall func(*C.char, C.size_t, *C.ferok_verify_options, **C.ferok_verification, **C.char) C.int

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
	if err := refused(call(m, mn, opts, &v, &msg), msg); err != nil {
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
	if err := refused(C.ferok_peek_integrity(m, mn, opts, &p, &msg), msg); err != nil {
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
	out := &Challenge{Bytes: C.GoBytes(unsafe.Pointer(b), C.int(n))}
	t := C.ferok_challenge_text(c, &n)
	out.Text = text(t, n)
	return out
}

// NewChallenge returns a key-possession challenge for namespace ns and
// key, with 32 fresh random bytes, or issuerData when not nil (1 to 1024
// bytes: the service's own nonce id and expiry, unique to each challenge).
func NewChallenge(ns string, key, issuerData []byte) (*Challenge, error) {
	if err := CheckLibrary(); err != nil {
		return nil, err
	}
	if issuerData != nil && (len(issuerData) == 0 || len(issuerData) > ChallengeMaxIssuerDataSize) {
		return nil, fmt.Errorf("ferok: issuer data must be 1 to %d bytes, not %d", ChallengeMaxIssuerDataSize, len(issuerData))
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
