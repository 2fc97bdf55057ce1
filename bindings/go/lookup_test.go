package ferok

import (
	"bytes"
	"errors"
	"fmt"
	"reflect"
	"sync"
	"testing"
)

// lookupAnswer is what a test's key lookup answers: its results, or (when
// panics) a panic with panic.
type lookupAnswer struct {
	key    []byte
	found  bool
	err    error
	panics bool
	panic  interface{}
}

// verifyWithLookup is VerifyManifestLookup with a lookup answering a,
// and what the lookup was asked.
func verifyWithLookup(m []byte, a lookupAnswer, o Options) (*Verification, [][2]string, error) {
	var asked [][2]string
	v, err := VerifyManifestLookup(m, func(keyID, ns string) ([]byte, bool, error) {
		asked = append(asked, [2]string{keyID, ns})
		if a.panics {
			panic(a.panic)
		}
		return a.key, a.found, a.err
	}, o)
	return v, asked, err
}

// The key the caller's lookup finds for the manifest's key identifier,
// asked at most once, where the key is picked.
func TestVerifyManifestLookup(t *testing.T) {
	m, k := signed(t)
	kid, err := KeyID("acme", k)
	if err != nil {
		t.Fatal(err)
	}
	other := key(t, "PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw")
	weak, _ := rows(t, vectors(t, "weak_keys.json"), "public_keys")[0].field("public_key")
	cut := bytes.TrimRight(m, " \n")
	cut = cut[:len(cut)-1]
	changed := bytes.Replace(m, []byte("{"), []byte(`{"added": "after signing", `), 1)
	unsupported := bytes.Replace(m, []byte(`"Ed25519"`), []byte(`"Ed448"`), 1)
	storeDown := errors.New("the key store is down")
	acme := Options{Namespace: "acme"}
	const same = "" // the reason, message and offset of VerifyManifest with the key
	const failed = "the key lookup failed"
	cases := []struct {
		name     string
		manifest []byte
		o        Options
		answer   lookupAnswer
		reason   Reason // ReasonOK: verified
		message  string
		asked    bool
		cause    error // what errors.Is reaches from the refusal
	}{
		{"the key registered", m, acme, lookupAnswer{key: k, found: true}, ReasonOK, "", true, nil},
		{"any namespace: asked in the manifest's", m, Options{AnyNamespace: true}, lookupAnswer{key: k, found: true}, ReasonOK, "", true, nil},
		{"no key registered", m, acme, lookupAnswer{}, ReasonWrongKey,
			"manifest was signed with a key the lookup does not know (no public key for integrity.key_id)", true, nil},
		{"not found, a key given all the same", m, acme, lookupAnswer{key: k}, ReasonWrongKey,
			"manifest was signed with a key the lookup does not know (no public key for integrity.key_id)", true, nil},
		{"the store failing", m, acme, lookupAnswer{err: storeDown}, ReasonInternal, failed, true, storeDown},
		{"an error with a key", m, acme, lookupAnswer{key: k, found: true, err: storeDown}, ReasonInternal, failed, true, storeDown},
		{"a panic with an error", m, acme, lookupAnswer{panics: true, panic: storeDown}, ReasonInternal, failed, true, storeDown},
		{"a panic with a text", m, acme, lookupAnswer{panics: true, panic: "the key store is down"}, ReasonInternal, failed, true, nil},
		{"a panic with nil", m, acme, lookupAnswer{panics: true}, ReasonInternal, failed, true, nil},
		{"a key of 31 bytes", m, acme, lookupAnswer{key: k[:31], found: true}, ReasonInternal,
			"the key lookup failed: it returned a key of 31 bytes, not 32", true, nil},
		{"a nil key found", m, acme, lookupAnswer{found: true}, ReasonInternal,
			"the key lookup failed: it returned a key of 0 bytes, not 32", true, nil},
		{"a weak key", m, acme, lookupAnswer{key: weak, found: true}, ReasonWeakPublicKey,
			"public key is of small order: no signature by it proves anything", true, nil},
		{"a key of another identifier", m, acme, lookupAnswer{key: other, found: true}, ReasonWrongKey,
			"manifest was signed with another key (integrity.key_id does not match the public key)", true, nil},
		{"changed after signing", changed, acme, lookupAnswer{key: k, found: true}, ReasonPayloadMismatch, same, true, nil},
		// Refused before the key is picked: the lookup is not asked.
		{"cut short", cut, acme, lookupAnswer{key: k, found: true}, ReasonSyntax, same, false, nil},
		{"a name twice", []byte("{\"a\":\"x\",\n\"a\":\"y\"}"), acme, lookupAnswer{key: k, found: true}, ReasonDuplicateName, same, false, nil},
		{"a bad byte", []byte("{\"a\":\"x\xff\"}"), acme, lookupAnswer{key: k, found: true}, ReasonInvalidUTF8, same, false, nil},
		{"another namespace", m, Options{Namespace: "acme-tools"}, lookupAnswer{key: k, found: true}, ReasonNamespaceNotExpected,
			`manifest belongs to another namespace (metadata.publisher.id is "acme", expected "acme-tools")`, false, nil},
		{"another algorithm", unsupported, acme, lookupAnswer{key: k, found: true}, ReasonUnsupportedAlgorithm, same, false, nil},
		{"too large", m, Options{Namespace: "acme", MaxSize: 10}, lookupAnswer{key: k, found: true}, ReasonTooLarge, same, false, nil},
		{"no expected namespace", m, Options{}, lookupAnswer{key: k, found: true}, ReasonInvalidArgument, same, false, nil},
	}
	for _, c := range cases {
		v, asked, err := verifyWithLookup(c.manifest, c.answer, c.o)
		want := [][2]string(nil)
		if c.asked {
			want = [][2]string{{kid, "acme"}}
		}
		if !reflect.DeepEqual(asked, want) {
			t.Errorf("%s: asked %q, want %q", c.name, asked, want)
		}
		if c.reason == ReasonOK {
			direct, derr := VerifyManifest(c.manifest, k, c.o)
			if err != nil || derr != nil || !reflect.DeepEqual(v, direct) || v.KeyIndex != 0 || !bytes.Equal(v.PublicKey, k) {
				t.Errorf("%s: %+v %v, want %+v", c.name, v, err, direct)
			}
			continue
		}
		var refusal *Refused
		if v != nil || !errors.As(err, &refusal) || refusal.Code != c.reason {
			t.Errorf("%s: %v %v, want a refusal of %v", c.name, v, err, c.reason)
			continue
		}
		gotReason, gotAt := offsetOf(err)
		if c.message == same {
			_, derr := VerifyManifest(c.manifest, k, c.o)
			var direct *Refused
			wantReason, wantAt := offsetOf(derr)
			if !errors.As(derr, &direct) || refusal.Message != direct.Message || gotReason != wantReason || gotAt != wantAt {
				t.Errorf("%s: %q at %d, want %v", c.name, refusal.Message, gotAt, derr)
			}
			if (c.reason == ReasonSyntax || c.reason == ReasonDuplicateName || c.reason == ReasonInvalidUTF8) && gotAt < 0 {
				t.Errorf("%s: no offset", c.name)
			}
		} else if refusal.Message != c.message || gotAt != -1 {
			t.Errorf("%s: %q at %d, want %q with no place", c.name, refusal.Message, gotAt, c.message)
		}
		// The lookup's own error is reachable, and is no mistake of the
		// caller's; the lookup failing is the library's class (5xx).
		if c.cause != nil && !errors.Is(err, c.cause) {
			t.Errorf("%s: %v does not reach %v", c.name, err, c.cause)
		}
		var p *LookupPanic
		// (From Go 1.21, panic(nil) panics with a *runtime.PanicNilError.)
		if errors.As(err, &p) != c.answer.panics || (p != nil && c.answer.panic != nil && p.Value != c.answer.panic) {
			t.Errorf("%s: the panic: %v", c.name, err)
		}
		if unwrapped := errors.Unwrap(err); (unwrapped != nil) != (c.answer.err != nil || c.answer.panics) {
			t.Errorf("%s: unwraps to %v", c.name, unwrapped)
		}
		if c.reason == ReasonInternal && (refusal.Code.Class() != ClassLibrary || errors.Is(err, ErrInvalidArgument)) {
			t.Errorf("%s: %v of class %v", c.name, err, refusal.Code.Class())
		}
	}
	// The text says both.
	if _, _, err := verifyWithLookup(m, lookupAnswer{err: storeDown}, acme); err == nil ||
		err.Error() != "internal error (30): the key lookup failed: the key store is down" {
		t.Errorf("the store failing: %v", err)
	}
	if _, _, err := verifyWithLookup(m, lookupAnswer{panics: true, panic: "down"}, acme); err == nil ||
		err.Error() != "internal error (30): the key lookup failed: ferok: the key lookup panicked: down" {
		t.Errorf("a panic: %v", err)
	}
	if _, err := VerifyManifestLookup(m, nil, acme); !errors.Is(err, ErrNilLookup) || !errors.Is(err, ErrInvalidArgument) {
		t.Errorf("a nil lookup: %v", err)
	}
	if _, err := VerifyManifestLookup(m, func(string, string) ([]byte, bool, error) { return k, true, nil }, Options{Namespace: "acme", MaxSize: -1}); !errors.Is(err, ErrNegativeSize) {
		t.Errorf("a negative size: %v", err)
	}
}

// Each manifest of a rotation asks for its own key, from goroutines at
// once.
func TestVerifyManifestLookupRotationEightGoroutines(t *testing.T) {
	oldKey, newKey, oldM, newM := rotationKeys(t)
	registered := map[string][]byte{}
	for _, k := range [][]byte{oldKey, newKey} {
		id, err := KeyID("acme-tools", k)
		if err != nil {
			t.Fatal(err)
		}
		registered[id] = k
	}
	var wg sync.WaitGroup
	failures := make(chan string, 8*50)
	for g := 0; g < 8; g++ {
		m, want := oldM, oldKey
		if g%2 == 1 {
			m, want = newM, newKey
		}
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := 0; i < 50; i++ {
				var asked []string
				v, err := VerifyManifestLookup(m, func(keyID, ns string) ([]byte, bool, error) {
					asked = append(asked, keyID)
					k, ok := registered[keyID]
					return k, ok, nil
				}, Options{Namespace: "acme-tools"})
				if err != nil || !bytes.Equal(v.PublicKey, want) || len(asked) != 1 || !bytes.Equal(registered[asked[0]], want) {
					failures <- fmt.Sprintf("%x: %+v %v, asked %q", want, v, err, asked)
					return
				}
			}
		}()
	}
	wg.Wait()
	close(failures)
	for f := range failures {
		t.Error(f)
	}
}
