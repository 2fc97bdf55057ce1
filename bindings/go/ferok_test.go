package ferok

import (
	"bytes"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"testing"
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
		"empty issuer data":    func() error { _, err := NewChallenge("a", k, []byte{}); return err }(),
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
