package ferok

import (
	"bytes"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"os"
	"os/exec"
	"path/filepath"
	"reflect"
	"runtime"
	"strings"
	"sync"
	"testing"
	"time"
)

// The conformance vectors of the checkout (FEROK_VECTORS overrides).
func vectors(t *testing.T, name string) map[string]json.RawMessage {
	t.Helper()
	dir := os.Getenv("FEROK_VECTORS")
	if dir == "" {
		dir = filepath.Join("..", "..", "testdata", "vectors")
	}
	data, err := os.ReadFile(filepath.Join(dir, name))
	if err != nil {
		t.Fatal(err)
	}
	var f map[string]json.RawMessage
	if err := json.Unmarshal(data, &f); err != nil {
		t.Fatal(err)
	}
	return f
}

type row map[string]interface{}

func rows(t *testing.T, f map[string]json.RawMessage, list string) []row {
	t.Helper()
	var out []row
	if err := json.Unmarshal(f[list], &out); err != nil || len(out) == 0 {
		t.Fatalf("no rows in %s: %v", list, err)
	}
	return out
}

// field returns a byte field given as NAME (UTF-8 text) or NAME_hex.
func (r row) field(name string) ([]byte, bool) {
	if s, ok := r[name].(string); ok {
		return []byte(s), true
	}
	if s, ok := r[name+"_hex"].(string); ok {
		b, err := hex.DecodeString(s)
		return b, err == nil
	}
	return nil, false
}

func (r row) str(name string) string { s, _ := r[name].(string); return s }

func (r row) has(name string) bool { _, ok := r[name]; return ok }

func (r row) number(name string) int { f, _ := r[name].(float64); return int(f) }

// wantRefused checks err against the row's reason code and message.
func wantRefused(t *testing.T, r row, err error) {
	t.Helper()
	var refusal *Refused
	if !errors.As(err, &refusal) {
		t.Fatalf("%s: want a refusal, got %v", r.str("name"), err)
	}
	msg, _ := r.field("error")
	if int(refusal.Code) != r.number("reason_code") || refusal.Message != string(msg) {
		t.Errorf("%s: got %d %q, want %d %q", r.str("name"), refusal.Code, refusal.Message, r.number("reason_code"), msg)
	}
	if r.has("reason") && refusal.Code.String() != r.str("reason") {
		t.Errorf("%s: reason text %q, want %q", r.str("name"), refusal.Code.String(), r.str("reason"))
	}
}

func key(t *testing.T, text string) []byte {
	t.Helper()
	k, err := ParsePublicKeyText(text)
	if err != nil {
		t.Fatalf("%s: %v", text, err)
	}
	return k
}

func optionsOf(r row) Options {
	ns, ok := r.field("namespace")
	return Options{Namespace: string(ns), AnyNamespace: !ok}
}

func TestVerificationVectors(t *testing.T) {
	f := vectors(t, "verification.json")
	for _, r := range rows(t, f, "reasons") {
		if ReasonText(r.number("code")) != r.str("name") {
			t.Errorf("reason %d: %q, want %q", r.number("code"), ReasonText(r.number("code")), r.str("name"))
		}
		if code := Reason(r.number("code")); code.Name() != r.str("symbol") || code.Class().String() != r.str("class") {
			t.Errorf("reason %d: %s %s, want %s %s", code, code.Name(), code.Class(), r.str("symbol"), r.str("class"))
		}
	}
	for _, r := range rows(t, f, "cases") {
		m, _ := r.field("manifest")
		v, err := VerifyManifest(m, key(t, r.str("public_key")), optionsOf(r))
		if id, ok := r.field("key_id"); ok {
			if err != nil || v.KeyID != string(id) {
				t.Errorf("%s: %v %v", r.str("name"), v, err)
			}
			continue
		}
		wantRefused(t, r, err)
	}
	for _, r := range rows(t, f, "public_keys") {
		text, _ := r.field("text")
		k, err := ParsePublicKeyText(string(text))
		if want, ok := r.field("public_key_bytes"); ok {
			if err != nil || !bytes.Equal(k, want) {
				t.Errorf("%s: %x %v", r.str("name"), k, err)
			}
			continue
		}
		wantRefused(t, r, err)
	}
}

func TestKeyringAndPeekVectors(t *testing.T) {
	f := vectors(t, "verification.json")
	for _, r := range rows(t, f, "keyring") {
		var keys [][]byte
		for _, text := range r["public_keys"].([]interface{}) {
			keys = append(keys, key(t, text.(string)))
		}
		ring, err := NewKeyring(keys...)
		if err != nil {
			t.Fatal(err)
		}
		m, _ := r.field("manifest")
		v, err := VerifyManifestKeyring(m, ring, optionsOf(r))
		if id, ok := r.field("key_id"); ok {
			digest, _ := r.field("payload_sha256")
			if err != nil || v.KeyID != string(id) || v.KeyIndex != r.number("key_index") ||
				!bytes.Equal(v.PayloadSha256, digest) || !bytes.Equal(v.PublicKey, keys[v.KeyIndex]) {
				t.Errorf("%s: %+v %v", r.str("name"), v, err)
			}
			continue
		}
		wantRefused(t, r, err)
	}
	for _, r := range rows(t, f, "peek") {
		m, _ := r.field("manifest")
		p, err := PeekIntegrity(m, 0)
		if id, ok := r.field("key_id"); ok {
			ns, _ := r.field("peek_namespace")
			alg, _ := r.field("algorithm")
			if err != nil || p.KeyID != string(id) || p.Namespace != string(ns) || p.Algorithm != string(alg) {
				t.Errorf("%s: %+v %v", r.str("name"), p, err)
			}
			continue
		}
		wantRefused(t, r, err)
	}
}

func TestManifestVectors(t *testing.T) {
	for _, r := range rows(t, vectors(t, "manifests.json"), "cases") {
		signed, ok := r.field("output")
		if !ok {
			continue
		}
		digest, err := CanonicalPayloadSha256(signed, 0)
		if err != nil || hex.EncodeToString(digest) != r.str("payload_sha256") {
			t.Errorf("%s: digest %x %v", r.str("name"), digest, err)
		}
		payload, err := CanonicalPayload(signed, 0)
		if want, _ := r.field("payload"); err != nil || !bytes.Equal(payload, want) {
			t.Errorf("%s: payload %v", r.str("name"), err)
		}
		v, err := VerifyManifest(signed, key(t, r.str("public_key")), Options{AnyNamespace: true})
		if err != nil || v.KeyID != r.str("key_id") || hex.EncodeToString(v.PayloadSha256) != r.str("payload_sha256") {
			t.Errorf("%s: %+v %v", r.str("name"), v, err)
		}
	}
}

// namespaceOf returns field 2 of a challenge.
func namespaceOf(challenge []byte) string {
	n := binary.BigEndian.Uint32(challenge)
	at := 4 + n
	m := binary.BigEndian.Uint32(challenge[at:])
	return string(challenge[at+4 : at+4+m])
}

func TestChallengeVectors(t *testing.T) {
	for _, r := range rows(t, vectors(t, "challenges.json"), "cases") {
		if !r.has("signature") {
			continue
		}
		c, err := ParseChallengeText(r.str("message"))
		if want, _ := r.field("challenge"); err != nil || !bytes.Equal(c, want) {
			t.Fatalf("%s: %v", r.str("name"), err)
		}
		sig, err := ParseSignatureText(r.str("signature"))
		if err != nil {
			t.Fatal(err)
		}
		k := key(t, r.str("public_key"))
		ns := namespaceOf(c)
		id, err := VerifyChallenge(c, sig, k, ns)
		if ns == "" {
			// A service never checks a challenge for no namespace.
			var refusal *Refused
			if !errors.As(err, &refusal) || refusal.Code != ReasonInvalidArgument {
				t.Errorf("%s: %v", r.str("name"), err)
			}
			continue
		}
		if want, _ := KeyID(ns, k); err != nil || id != want {
			t.Errorf("%s: %q %v", r.str("name"), id, err)
		}
	}
}

func TestWeakKeyVectors(t *testing.T) {
	f := vectors(t, "weak_keys.json")
	for _, r := range rows(t, f, "public_keys") {
		text, _ := r.field("text")
		_, err := ParsePublicKeyText(string(text))
		if r.has("reason_code") {
			wantRefused(t, r, err)
		} else if err != nil {
			t.Errorf("%s: %v", r.str("name"), err)
		}
	}
	for _, r := range rows(t, f, "manifests") {
		k, _ := r.field("public_key")
		m, _ := r.field("manifest")
		v, err := VerifyManifest(m, k, Options{AnyNamespace: true})
		if r.has("reason_code") {
			wantRefused(t, r, err)
		} else if err != nil || v.KeyID != r.str("key_id") {
			t.Errorf("%s: %v", r.str("name"), err)
		}
	}
	for _, r := range rows(t, f, "challenges") {
		k, _ := r.field("public_key")
		c, _ := r.field("challenge")
		s, _ := r.field("signature")
		id, err := VerifyChallenge(c, s, k, "acme-tools")
		if r.has("reason_code") {
			wantRefused(t, r, err)
		} else if err != nil || id != r.str("key_id") {
			t.Errorf("%s: %v", r.str("name"), err)
		}
	}
}

// A manifest signed by the RFC 8032 TEST 1 key, and that key.
func signed(t *testing.T) ([]byte, []byte) {
	t.Helper()
	const pub = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"
	for _, r := range rows(t, vectors(t, "manifests.json"), "cases") {
		if out, ok := r.field("output"); ok && r.str("public_key") == pub {
			return out, key(t, pub)
		}
	}
	t.Fatal("no manifest signed by the RFC 8032 TEST 1 key")
	return nil, nil
}

func TestFailClosedAndBadArguments(t *testing.T) {
	m, k := signed(t)
	code := func(err error) Reason {
		var refusal *Refused
		if errors.As(err, &refusal) {
			return refusal.Code
		}
		return -1
	}
	if _, err := VerifyManifest(m, k, Options{}); code(err) != ReasonInvalidArgument {
		t.Errorf("no namespace: %v", err)
	}
	ring, _ := NewKeyring()
	if _, err := VerifyManifestKeyring(m, ring, Options{Namespace: "acme-tools"}); code(err) != ReasonInvalidArgument {
		t.Errorf("empty keyring: %v", err)
	}
	cases := []struct {
		name string
		err  error
		want error
	}{
		{"nil key", func() error { _, err := VerifyManifest(m, nil, Options{AnyNamespace: true}); return err }(), ErrPublicKeySize},
		{"short key", func() error { _, err := VerifyManifest(m, k[:31], Options{AnyNamespace: true}); return err }(), ErrPublicKeySize},
		{"long key", func() error { _, err := KeyID("a", append(k, 0)); return err }(), ErrPublicKeySize},
		{"keyring key", func() error { _, err := NewKeyring(nil); return err }(), ErrPublicKeySize},
		{"challenge key", func() error { _, err := NewChallenge("a", []byte("x"), nil); return err }(), ErrPublicKeySize},
	}
	for _, c := range cases {
		if !errors.Is(c.err, c.want) {
			t.Errorf("%s: %v", c.name, c.err)
		}
	}
	for name, err := range map[string]error{
		"nil manifest":         func() error { _, err := VerifyManifest(nil, k, Options{AnyNamespace: true}); return err }(),
		"nil challenge":        func() error { _, err := VerifyChallenge(nil, nil, k, "a"); return err }(),
		"empty text":           func() error { _, err := ParseSignatureText(""); return err }(),
		"negative size":        func() error { _, err := VerifyManifest(m, k, Options{AnyNamespace: true, MaxSize: -1}); return err }(),
		"too much issuer data": func() error { _, err := NewChallenge("a", k, make([]byte, 1025)); return err }(),
		"nil keyring":          func() error { _, err := VerifyManifestKeyring(m, nil, Options{AnyNamespace: true}); return err }(),
		"empty namespace":      func() error { _, err := NewChallenge("", k, nil); return err }(),
	} {
		if err == nil {
			t.Errorf("%s: no error", name)
		}
	}
	if ReasonText(1<<40) != "unknown reason" {
		t.Error("a reason out of range")
	}
	if !strings.HasPrefix(LibraryVersion(), "1.") || CheckLibrary() != nil {
		t.Errorf("library %s: %v", LibraryVersion(), CheckLibrary())
	}
}

func TestChallengeRoundTripParts(t *testing.T) {
	_, k := signed(t)
	c, err := NewChallenge("acme-tools", k, []byte("nonce-7"))
	if err != nil {
		t.Fatal(err)
	}
	if !bytes.HasSuffix(c.Bytes, []byte("\x00\x00\x00\x07nonce-7")) {
		t.Errorf("issuer data: %x", c.Bytes)
	}
	back, err := ParseChallengeText(c.Text)
	if err != nil || !bytes.Equal(back, c.Bytes) {
		t.Errorf("text: %v", err)
	}
	a, _ := NewChallenge("acme-tools", k, nil)
	b, _ := NewChallenge("acme-tools", k, nil)
	if bytes.Equal(a.Bytes, b.Bytes) {
		t.Error("two random challenges alike")
	}
}

func TestEightGoroutines(t *testing.T) {
	m, k := signed(t)
	other := bytes.Repeat([]byte{0x11}, 32)
	ring, err := NewKeyring(other, k)
	if err != nil {
		t.Fatal(err)
	}
	want, err := VerifyManifest(m, k, Options{AnyNamespace: true})
	if err != nil {
		t.Fatal(err)
	}
	changed := bytes.Replace(m, []byte("{"), []byte(`{"added": "after signing", `), 1)
	var wg sync.WaitGroup
	errs := make(chan error, 8)
	for g := 0; g < 8; g++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := 0; i < 50; i++ {
				v, err := VerifyManifestKeyring(m, ring, Options{Namespace: want.Namespace})
				if err != nil || v.KeyIndex != 1 || !bytes.Equal(v.PayloadSha256, want.PayloadSha256) {
					errs <- err
					return
				}
				var refusal *Refused
				if _, err := VerifyManifest(changed, k, Options{Namespace: want.Namespace}); !errors.As(err, &refusal) || refusal.Code != ReasonPayloadMismatch {
					errs <- err
					return
				}
				if p, err := PeekIntegrity(m, 0); err != nil || p.KeyID != want.KeyID {
					errs <- err
					return
				}
			}
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		t.Errorf("a goroutine: %v", err)
	}
}

// Run by scripts/check_bindings.sh with a stand-in library of major
// version 2 on LD_LIBRARY_PATH (FEROK_STUB_MAJOR=2): every call refuses it.
func TestAnotherMajorVersionIsRefused(t *testing.T) {
	if os.Getenv("FEROK_STUB_MAJOR") != "2" {
		t.Skip("needs the stand-in library of scripts/check_bindings.sh")
	}
	const want = "ferok: libferok-plugin 2.0.0 is not of major version 1"
	if err := CheckLibrary(); err == nil || err.Error() != want {
		t.Errorf("CheckLibrary: %v", err)
	}
	if _, err := ParsePublicKeyText("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"); err == nil || err.Error() != want {
		t.Errorf("ParsePublicKeyText: %v", err)
	}
}

// reasonOf returns the reason of a refusal, -1 for any other error.
func reasonOf(err error) Reason {
	var refusal *Refused
	if errors.As(err, &refusal) {
		return refusal.Code
	}
	return -1
}

// The rules every layer gives one meaning (docs/integrator.md).
func TestRulesNamespace(t *testing.T) {
	m, k := signed(t)
	ring, err := NewKeyring(k)
	if err != nil {
		t.Fatal(err)
	}
	const both = "both an expected namespace and any namespace: name the namespace the manifest must belong to, " +
		"or accept any namespace, not both"
	verifiers := map[string]func(Options) (*Verification, error){
		"key":     func(o Options) (*Verification, error) { return VerifyManifest(m, k, o) },
		"keyring": func(o Options) (*Verification, error) { return VerifyManifestKeyring(m, ring, o) },
	}
	for name, verify := range verifiers {
		for _, c := range []struct {
			o       Options
			reason  Reason
			message string
		}{
			{Options{Namespace: "acme", AnyNamespace: true}, ReasonInvalidArgument, both},
			{Options{Namespace: "acme-tools", AnyNamespace: true}, ReasonInvalidArgument, both},
			{Options{}, ReasonInvalidArgument, ""}, // an empty namespace is a missing one
			{Options{Namespace: "", AnyNamespace: true}, ReasonOK, ""},
			{Options{Namespace: "acme-tools"}, ReasonNamespaceNotExpected, ""},
			{Options{Namespace: "acme"}, ReasonOK, ""},
		} {
			v, err := verify(c.o)
			if c.reason == ReasonOK {
				if err != nil || v.Namespace != "acme" {
					t.Errorf("%s %+v: %v", name, c.o, err)
				}
				continue
			}
			var refusal *Refused
			if !errors.As(err, &refusal) || refusal.Code != c.reason || (c.message != "" && refusal.Message != c.message) {
				t.Errorf("%s %+v: %v", name, c.o, err)
			}
			if c.reason == ReasonInvalidArgument && !errors.Is(err, ErrInvalidArgument) {
				t.Errorf("%s %+v: %v is not ErrInvalidArgument", name, c.o, err)
			}
		}
	}
}

func TestRulesSizeLimitZeroIsTheDefault(t *testing.T) {
	m, k := signed(t)
	if v, err := VerifyManifest(m, k, Options{Namespace: "acme", MaxSize: 0}); err != nil || v.KeyIndex != 0 {
		t.Errorf("verify: %v", err)
	}
	if _, err := CanonicalPayloadSha256(m, 0); err != nil {
		t.Errorf("digest: %v", err)
	}
	if _, err := CanonicalPayload(m, 0); err != nil {
		t.Errorf("payload: %v", err)
	}
	if _, err := PeekIntegrity(m, 0); err != nil {
		t.Errorf("peek: %v", err)
	}
	if _, err := VerifyManifest(m, k, Options{Namespace: "acme", MaxSize: 10}); reasonOf(err) != ReasonTooLarge {
		t.Errorf("limit 10: %v", err)
	}
	for name, err := range map[string]error{
		"verify": func() error {
			_, err := VerifyManifest(m, k, Options{Namespace: "acme", MaxSize: -1})
			return err
		}(),
		"payload": func() error { _, err := CanonicalPayload(m, -1); return err }(),
		"digest":  func() error { _, err := CanonicalPayloadSha256(m, -1); return err }(),
		"peek":    func() error { _, err := PeekIntegrity(m, -1); return err }(),
	} {
		if !errors.Is(err, ErrNegativeSize) || !errors.Is(err, ErrInvalidArgument) {
			t.Errorf("%s: %v", name, err)
		}
	}
}

func TestRulesIssuerDataEmptyOrAbsentIsRandom(t *testing.T) {
	_, k := signed(t)
	plain, err := NewChallenge("acme-tools", k, []byte("n"))
	if err != nil {
		t.Fatal(err)
	}
	seen := map[string]bool{}
	for _, data := range [][]byte{nil, {}, make([]byte, 0, 8), nil} {
		c, err := NewChallenge("acme-tools", k, data)
		if err != nil {
			t.Fatal(err)
		}
		n := len(plain.Bytes)
		if len(c.Bytes) != n+31 || !bytes.Equal(c.Bytes[:n-5], plain.Bytes[:n-5]) || binary.BigEndian.Uint32(c.Bytes[n-5:]) != 32 || seen[string(c.Bytes)] {
			t.Errorf("issuer data %#v: %x", data, c.Bytes)
		}
		seen[string(c.Bytes)] = true
	}
	if _, err := NewChallenge("acme-tools", k, make([]byte, 1025)); !errors.Is(err, ErrIssuerDataSize) || !errors.Is(err, ErrInvalidArgument) {
		t.Errorf("1025 bytes: %v", err)
	}
}

func TestRulesAnswersAreRefusedArgumentsAreErrors(t *testing.T) {
	_, k := signed(t)
	c, err := NewChallenge("acme-tools", k, nil)
	if err != nil {
		t.Fatal(err)
	}
	refusals := []struct {
		name string
		err  error
		want Reason
	}{
		{"a 63-byte answer", func() error { _, err := VerifyChallenge(c.Bytes, make([]byte, 63), k, "acme-tools"); return err }(), ReasonMalformedChallengeSig},
		{"no answer", func() error { _, err := VerifyChallenge(c.Bytes, nil, k, "acme-tools"); return err }(), ReasonMalformedChallengeSig},
		{"a short answer text", func() error { _, err := ParseSignatureText(strings.Repeat("A", 85)); return err }(), ReasonMalformedChallengeSig},
		{"an answer not base64", func() error { _, err := ParseSignatureText("not base64!"); return err }(), ReasonMalformedChallengeSig},
		{"a challenge not base64", func() error { _, err := ParseChallengeText("not base64!"); return err }(), ReasonChallengeTextInvalid},
		{"not a challenge", func() error {
			_, err := VerifyChallenge(make([]byte, 7), make([]byte, 64), k, "acme-tools")
			return err
		}(), ReasonNotAChallenge},
	}
	for _, r := range refusals {
		if reasonOf(r.err) != r.want || errors.Is(r.err, ErrInvalidArgument) {
			t.Errorf("%s: %v", r.name, r.err)
		}
	}
	arguments := []struct {
		name string
		err  error
		want error
	}{
		{"a 31-byte key", func() error { _, err := VerifyChallenge(c.Bytes, make([]byte, 64), k[:31], "acme-tools"); return err }(), ErrPublicKeySize},
		{"a 33-byte keyring key", func() error { _, err := NewKeyring(append(append([]byte(nil), k...), 0)); return err }(), ErrPublicKeySize},
		{"a short service key", func() error { _, err := NewSealedChallenge("acme-tools", k, make([]byte, 31), time.Now()); return err }(), ErrServiceKeySize},
		{"no service key", func() error {
			_, err := VerifySealedChallenge(c.Bytes, make([]byte, 64), k, "acme-tools", nil, time.Now())
			return err
		}(), ErrServiceKeySize},
		{"a nil keyring", func() error { _, err := VerifyManifestKeyring(nil, nil, Options{Namespace: "a"}); return err }(), ErrNilKeyring},
	}
	for _, a := range arguments {
		if !errors.Is(a.err, a.want) || !errors.Is(a.err, ErrInvalidArgument) || reasonOf(a.err) != -1 {
			t.Errorf("%s: %v", a.name, a.err)
		}
	}
}

// The reasons' names, by number: stable, as the library's FEROK_R_ names.
var reasonNames = strings.Fields(`OK TOO_LARGE SYNTAX TOO_DEEP TRAILING_DATA DUPLICATE_NAME
	INVALID_UTF8 LONE_SURROGATE NOT_AN_OBJECT INTEGRITY_MISSING FORBIDDEN_VALUE NAMESPACE_MISSING
	INTEGRITY_MALFORMED UNSUPPORTED_ALGORITHM WRONG_NAMESPACE WRONG_KEY MALFORMED_DIGEST PAYLOAD_MISMATCH
	MALFORMED_SIGNATURE BAD_SIGNATURE NAMESPACE_NOT_EXPECTED NOT_A_CHALLENGE CHALLENGE_FOR_OTHER_KEY CHALLENGE_TEXT_INVALID
	MALFORMED_CHALLENGE_SIGNATURE BAD_CHALLENGE_SIGNATURE MALFORMED_PUBLIC_KEY INVALID_ARGUMENT BUFFER_TOO_SMALL OUT_OF_MEMORY
	INTERNAL WEAK_PUBLIC_KEY WEAK_SIGNATURE CHALLENGE_FOR_OTHER_NAMESPACE CHALLENGE_NOT_ISSUED_HERE CHALLENGE_EXPIRED`)

func TestReasonNamesAndClasses(t *testing.T) {
	want := map[Class][]Reason{}
	if len(reasonNames) != int(ReasonChallengeExpired)+1 {
		t.Fatalf("%d names", len(reasonNames))
	}
	for r := Reason(0); r <= ReasonChallengeExpired; r++ {
		want[r.Class()] = append(want[r.Class()], r)
		if r.Name() != reasonNames[r] {
			t.Errorf("reason %d: name %q, want %q", r, r.Name(), reasonNames[r])
		}
		if r.Text() != r.String() || r.Text() != ReasonText(int(r)) {
			t.Errorf("reason %d: text %q", r, r.Text())
		}
	}
	var upload []Reason
	for r := Reason(1); r <= ReasonChallengeExpired; r++ {
		if r < ReasonInvalidArgument || r > ReasonInternal {
			upload = append(upload, r)
		}
	}
	if !reflect.DeepEqual(want, map[Class][]Reason{
		ClassOK:      {ReasonOK},
		ClassUpload:  upload,
		ClassCaller:  {ReasonInvalidArgument, ReasonBufferTooSmall},
		ClassLibrary: {ReasonOutOfMemory, ReasonInternal},
	}) {
		t.Errorf("classes: %v", want)
	}
	for _, r := range []Reason{-1, 36, 1 << 40} {
		if r.Name() != "" || r.Class() != ClassNone {
			t.Errorf("reason %d: %q %v", r, r.Name(), r.Class())
		}
	}
	names := map[string]bool{}
	for _, name := range []string{ReasonPayloadMismatch.Name(), ClassUpload.String(), ClassCaller.String(), ClassLibrary.String(), ClassOK.String()} {
		names[name] = true
	}
	if !names["PAYLOAD_MISMATCH"] || !names["upload"] || !names["caller"] || !names["library"] || !names["ok"] {
		t.Errorf("names: %v", names)
	}
	m, k := signed(t)
	changed := bytes.Replace(m, []byte("{"), []byte(`{"added": "after signing", `), 1)
	_, err := VerifyManifest(changed, k, Options{Namespace: "acme"})
	var refusal *Refused
	if !errors.As(err, &refusal) || refusal.Code.Name() != "PAYLOAD_MISMATCH" || refusal.Code.Class() != ClassUpload {
		t.Errorf("a changed upload: %v", err)
	}
}

// offsetOf returns the reason and place of a refusal: -1 for an error
// that is none, and an offset of -1 for a refusal without one.
func offsetOf(err error) (Reason, int) {
	var refusal *Refused
	if !errors.As(err, &refusal) {
		return -1, -1
	}
	if at, ok := refusal.Offset(); ok {
		return refusal.Code, at
	}
	return refusal.Code, -1
}

// Where a refusal of the strict reading was met: the library's byte
// offset, the same through a key, a keyring and a peek.
func TestOffsetOfARefusal(t *testing.T) {
	m, k := signed(t)
	cut := bytes.TrimRight(m, " \n")
	cut = cut[:len(cut)-1] // the closing brace gone: it ends too soon
	changed := bytes.Replace(m, []byte("{"), []byte(`{"added": "after signing", `), 1)
	ring, err := NewKeyring(k)
	if err != nil {
		t.Fatal(err)
	}
	defer ring.Close()
	cases := []struct {
		name     string
		manifest []byte
		reason   Reason
		offset   int // -1: no place
	}{
		{"cut short", cut, ReasonSyntax, len(cut)},
		{"cut after 10 bytes", m[:10], ReasonSyntax, 10},
		{"empty", nil, ReasonSyntax, 0},
		{"not JSON", []byte(`{"a" 1}`), ReasonSyntax, 5},                                 // the 1
		{"a name twice", []byte("{\"a\":\"x\",\n\"a\":\"y\"}"), ReasonDuplicateName, 10}, // the second's quote
		{"a bad byte", []byte("{\"a\":\"x\xff\"}"), ReasonInvalidUTF8, 7},                // the 0xff
		{"a lone surrogate", []byte(`{"a":"\udc00"}`), ReasonLoneSurrogate, 6},           // its backslash
		{"text after the value", []byte(`{"a":"x"}  x`), ReasonTrailingData, 11},         // the x
		{"not an object", []byte("[]"), ReasonNotAnObject, -1},
		{"changed after signing", changed, ReasonPayloadMismatch, -1},
	}
	for _, c := range cases {
		_, err := VerifyManifest(c.manifest, k, Options{Namespace: "acme"})
		if reason, at := offsetOf(err); reason != c.reason || at != c.offset {
			t.Errorf("%s: %v %d, want %v %d (%v)", c.name, reason, at, c.reason, c.offset, err)
		}
		_, err = VerifyManifestKeyring(c.manifest, ring, Options{Namespace: "acme"})
		if reason, at := offsetOf(err); reason != c.reason || at != c.offset {
			t.Errorf("%s, keyring: %v %d, want %v %d", c.name, reason, at, c.reason, c.offset)
		}
		if c.offset >= 0 {
			_, err = PeekIntegrity(c.manifest, 0)
			if reason, at := offsetOf(err); reason != c.reason || at != c.offset {
				t.Errorf("%s, peek: %v %d, want %v %d", c.name, reason, at, c.reason, c.offset)
			}
		}
	}
	// No place: success, and the refusals that are not the reading's.
	if v, err := VerifyManifest(m, k, Options{Namespace: "acme"}); err != nil || v.KeyIndex != 0 {
		t.Errorf("verified: %v", err)
	}
	if p, err := PeekIntegrity(m, 0); err != nil || p.Namespace != "acme" {
		t.Errorf("peek: %v", err)
	}
	other := key(t, "PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw")
	empty, err := NewKeyring()
	if err != nil {
		t.Fatal(err)
	}
	defer empty.Close()
	none := map[string]func() error{
		"too large":         func() error { _, err := VerifyManifest(m, k, Options{Namespace: "acme", MaxSize: 10}); return err },
		"another namespace": func() error { _, err := VerifyManifest(m, k, Options{Namespace: "acme-tools"}); return err },
		"no namespace":      func() error { _, err := VerifyManifest([]byte("{"), k, Options{}); return err },
		"an empty keyring": func() error {
			_, err := VerifyManifestKeyring([]byte("{"), empty, Options{Namespace: "acme"})
			return err
		},
		"another key":      func() error { _, err := VerifyManifest(m, other, Options{Namespace: "acme"}); return err },
		"a key's text":     func() error { _, err := ParsePublicKeyText("{"); return err },
		"a peek too large": func() error { _, err := PeekIntegrity(m, 10); return err },
	}
	for name, call := range none {
		if reason, at := offsetOf(call()); reason < 0 || at != -1 {
			t.Errorf("%s: %v at %d, want a refusal with no place", name, reason, at)
		}
	}
	// A refusal made without one has no place.
	if at, ok := (&Refused{Code: ReasonSyntax}).Offset(); ok || at != 0 {
		t.Errorf("a Refused of its own: %d %v", at, ok)
	}
}

func rotationKeys(t *testing.T) (oldKey, newKey, oldM, newM []byte) {
	t.Helper()
	for _, r := range rows(t, vectors(t, "verification.json"), "keyring") {
		switch r.str("name") {
		case "the old key's manifest, old and new keys":
			oldM, _ = r.field("manifest")
		case "the new key's manifest, old and new keys":
			newM, _ = r.field("manifest")
		}
	}
	return key(t, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"), key(t, "PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw"), oldM, newM
}

func TestKeyringRotationAsDocumented(t *testing.T) {
	oldKey, newKey, oldM, newM := rotationKeys(t)
	o := Options{Namespace: "acme-tools"}
	ring, err := NewKeyring(oldKey)
	if err != nil {
		t.Fatal(err)
	}
	index := func(m []byte) interface{} {
		v, err := VerifyManifestKeyring(m, ring, o)
		if err != nil {
			return reasonOf(err)
		}
		return v.KeyIndex
	}
	check := func(step string, oldWant, newWant interface{}) {
		t.Helper()
		if got := index(oldM); got != oldWant {
			t.Errorf("%s: the old key's upload: %v, want %v", step, got, oldWant)
		}
		if got := index(newM); got != newWant {
			t.Errorf("%s: the new key's upload: %v, want %v", step, got, newWant)
		}
	}
	check("the old key alone", 0, ReasonWrongKey)
	if err := ring.Add(newKey); err != nil {
		t.Fatal(err)
	}
	check("both keys", 0, 1)
	if i, err := ring.Remove(oldKey); i != 0 || err != nil {
		t.Fatalf("remove: %d %v", i, err)
	}
	check("the old key retired", ReasonWrongKey, 0)
	_, err = ring.Remove(oldKey)
	var refusal *Refused
	if !errors.As(err, &refusal) || refusal.Code != ReasonInvalidArgument || !errors.Is(err, ErrInvalidArgument) ||
		refusal.Message != "the keyring holds no such public key (11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo)" || ring.Len() != 1 {
		t.Errorf("a key it does not hold: %v", err)
	}
	if _, err := ring.Remove(oldKey[:31]); !errors.Is(err, ErrPublicKeySize) {
		t.Errorf("a short key: %v", err)
	}
	// A key twice goes once at a time, the first first.
	if ring.Add(oldKey) != nil || ring.Add(newKey) != nil {
		t.Fatal("add")
	}
	if i, err := ring.Remove(newKey); i != 0 || err != nil {
		t.Errorf("remove the first of two: %d %v", i, err)
	}
	if keys, _ := ring.Keys(); !reflect.DeepEqual(keys, [][]byte{oldKey, newKey}) {
		t.Errorf("keys: %x", keys)
	}
	check("the new key again", 0, 1)
}

// copyByValue copies a Keyring as an assignment would (go vet reports that
// in code: this is what such code does).
func copyByValue(k *Keyring) *Keyring {
	dst := reflect.New(reflect.TypeOf(k).Elem())
	dst.Elem().Set(reflect.ValueOf(k).Elem())
	return dst.Interface().(*Keyring)
}

func TestKeyringCopiesAndClose(t *testing.T) {
	oldKey, newKey, oldM, newM := rotationKeys(t)
	o := Options{Namespace: "acme-tools"}
	// A copy by value outlives the original's collection.
	ring, err := NewKeyring(oldKey, newKey)
	if err != nil {
		t.Fatal(err)
	}
	copied := copyByValue(ring)
	clone, err := ring.Clone()
	if err != nil {
		t.Fatal(err)
	}
	ring = nil
	for i := 0; i < 3; i++ {
		runtime.GC()
	}
	if v, err := VerifyManifestKeyring(newM, copied, o); err != nil || v.KeyIndex != 1 {
		t.Errorf("the copy after a collection: %v", err)
	}
	// A clone is a keyring of its own; a copy is the same keyring.
	if _, err := clone.Remove(oldKey); err != nil || copied.Len() != 2 || clone.Len() != 1 {
		t.Errorf("clone: %v", err)
	}
	same := copyByValue(copied)
	if err := copied.Close(); err != nil {
		t.Fatal(err)
	}
	if err := copied.Close(); err != nil {
		t.Errorf("closing twice: %v", err)
	}
	for name, err := range map[string]error{
		"verify": func() error { _, err := VerifyManifestKeyring(oldM, same, o); return err }(),
		"add":    same.Add(oldKey),
		"remove": func() error { _, err := copied.Remove(oldKey); return err }(),
		"keys":   func() error { _, err := copied.Keys(); return err }(),
		"clone":  func() error { _, err := copied.Clone(); return err }(),
	} {
		if !errors.Is(err, ErrKeyringClosed) || !errors.Is(err, ErrInvalidArgument) {
			t.Errorf("%s after Close: %v", name, err)
		}
	}
	if copied.Len() != 0 || same.Len() != 0 {
		t.Errorf("a closed keyring holds %d keys", copied.Len())
	}
	if v, err := VerifyManifestKeyring(newM, clone, o); err != nil || v.KeyIndex != 0 {
		t.Errorf("the clone after the original's Close: %v", err)
	}
	var zero Keyring
	if _, err := VerifyManifestKeyring(oldM, &zero, o); !errors.Is(err, ErrNilKeyring) {
		t.Errorf("a zero Keyring: %v", err)
	}
}

// Verifications, changes and Close at once, under -race.
func TestKeyringUsedWhileChangedAndClosed(t *testing.T) {
	oldKey, newKey, _, newM := rotationKeys(t)
	ring, err := NewKeyring(newKey)
	if err != nil {
		t.Fatal(err)
	}
	var wg sync.WaitGroup
	errs := make(chan error, 16)
	for g := 0; g < 4; g++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := 0; i < 50; i++ {
				_, err := VerifyManifestKeyring(newM, ring, Options{Namespace: "acme-tools"})
				if err != nil && !errors.Is(err, ErrKeyringClosed) {
					errs <- err
					return
				}
			}
		}()
	}
	for i := 0; i < 20; i++ {
		if ring.Add(oldKey) != nil {
			break
		}
		if _, err := ring.Remove(oldKey); err != nil {
			break
		}
	}
	ring.Close()
	wg.Wait()
	close(errs)
	for err := range errs {
		t.Errorf("a goroutine: %v", err)
	}
}

// sign returns the answer ferok-plugin sign-challenge gives to challenge
// text with a challenge vector's key: the installed tool under
// FEROK_PLUGIN_PREFIX, or on PATH.
func sign(t *testing.T, keyFile, text string) []byte {
	t.Helper()
	tool := "ferok-plugin"
	if prefix := os.Getenv("FEROK_PLUGIN_PREFIX"); prefix != "" {
		tool = filepath.Join(prefix, "bin", "ferok-plugin")
	}
	if _, err := exec.LookPath(tool); err != nil {
		t.Skip("no ferok-plugin to answer with (set FEROK_PLUGIN_PREFIX)")
	}
	path := filepath.Join(t.TempDir(), "publisher.key")
	if err := os.WriteFile(path, []byte(keyFile), 0o600); err != nil {
		t.Fatal(err)
	}
	out, err := exec.Command(tool, "sign-challenge", "-key", path, "-message", text).Output()
	if err != nil {
		t.Fatal(err)
	}
	sig, err := ParseSignatureText(string(out))
	if err != nil {
		t.Fatal(err)
	}
	return sig
}

func TestSealedChallengeVectors(t *testing.T) {
	for _, r := range rows(t, vectors(t, "sealed_challenges.json"), "checks") {
		c, _ := r.field("challenge")
		sig, _ := r.field("signature")
		serviceKey, _ := r.field("service_key")
		id, err := VerifySealedChallenge(c, sig, key(t, r.str("public_key")), r.str("namespace"), serviceKey, time.Unix(int64(r.number("now")), 0))
		switch {
		case len(serviceKey) < ChallengeSealKeyMinSize:
			// A key that can never be right: the package's own error.
			if r.number("reason_code") != int(ReasonInvalidArgument) || !errors.Is(err, ErrServiceKeySize) {
				t.Errorf("%s: %v", r.str("name"), err)
			}
		case r.has("key_id"):
			if err != nil || id != r.str("key_id") {
				t.Errorf("%s: %q %v", r.str("name"), id, err)
			}
		default:
			wantRefused(t, r, err)
		}
	}
}

func TestSealedChallenges(t *testing.T) {
	var r row
	for _, c := range rows(t, vectors(t, "challenges.json"), "cases") {
		if c.has("signature") && c.str("key_file") != "" {
			r = c
			break
		}
	}
	k := key(t, r.str("public_key"))
	const ns = "acme-tools"
	serviceKey := make([]byte, 32)
	for i := range serviceKey {
		serviceKey[i] = byte(i)
	}
	expiry := time.Unix(1900000000, 0)
	c, err := NewSealedChallenge(ns, k, serviceKey, expiry)
	if err != nil {
		t.Fatal(err)
	}
	if again, _ := NewSealedChallenge(ns, k, serviceKey, expiry); bytes.Equal(again.Bytes, c.Bytes) {
		t.Error("two sealed challenges alike")
	}
	// Refused before the answer is looked at.
	early, _ := NewSealedChallenge(ns, k, serviceKey, time.Unix(100, 0))
	_, err = VerifySealedChallenge(early.Bytes, make([]byte, 64), k, ns, serviceKey, time.Unix(101, 0))
	var refusal *Refused
	if !errors.As(err, &refusal) || refusal.Code != ReasonChallengeExpired || refusal.Message != "challenge has expired (at 100, now 101)" {
		t.Errorf("expired: %v", err)
	}
	if _, err := VerifySealedChallenge(early.Bytes, make([]byte, 64), k, ns, serviceKey, time.Unix(100, 0)); reasonOf(err) != ReasonWeakSignature {
		t.Errorf("in time, all zero: %v", err)
	}
	if _, err := NewSealedChallenge("", k, serviceKey, expiry); reasonOf(err) != ReasonInvalidArgument {
		t.Errorf("no namespace: %v", err)
	}
	sig := sign(t, r.str("key_file"), c.Text)
	want, _ := KeyID(ns, k)
	for _, now := range []time.Time{expiry, time.Now()} {
		if id, err := VerifySealedChallenge(c.Bytes, sig, k, ns, serviceKey, now); err != nil || id != want {
			t.Errorf("at %v: %q %v", now, id, err)
		}
	}
	if id, err := VerifyChallenge(c.Bytes, sig, k, ns); err != nil || id != want {
		t.Errorf("as a plain challenge: %v", err)
	}
	plain, _ := NewChallenge(ns, k, nil)
	expiryChanged := append([]byte(nil), c.Bytes...)
	expiryChanged[len(expiryChanged)-49] ^= 1
	for _, x := range []struct {
		name       string
		challenge  []byte
		serviceKey []byte
		now        time.Time
		want       Reason
	}{
		{"a second late", c.Bytes, serviceKey, expiry.Add(time.Second), ReasonChallengeExpired},
		{"another service's", c.Bytes, make([]byte, 32), time.Unix(0, 0), ReasonChallengeNotIssuedHere},
		{"not sealed", plain.Bytes, serviceKey, time.Unix(0, 0), ReasonChallengeNotIssuedHere},
		{"its expiry changed", expiryChanged, serviceKey, time.Unix(0, 0), ReasonChallengeNotIssuedHere},
	} {
		_, err := VerifySealedChallenge(x.challenge, sig, k, ns, x.serviceKey, x.now)
		if reasonOf(err) != x.want || x.want.Class() != ClassUpload {
			t.Errorf("%s: %v", x.name, err)
		}
	}
}
