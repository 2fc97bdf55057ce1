#!/usr/bin/env bash
# Runs the install commands of each bindings/*/README.md as written (the
# sh block under "## Install", taken from the README itself) in a fresh
# folder: a new venv, a new npm project, a new Go module. FEROK_SRC is this
# checkout and PREFIX the library's installation prefix, as the READMEs
# name them. Then a tiny program in each verifies a signed manifest there
# and names a refusal.
# Usage: scripts/check_binding_installs.sh PREFIX
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
export PREFIX=${1:?usage: scripts/check_binding_installs.sh PREFIX}
export FEROK_SRC=$repo
manifest=$repo/services/market-service/api/testdata/manifest.signed-key1.json
key=11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo
want="acme-tools:21fe31dfa154a261 NAMESPACE_NOT_EXPECTED upload"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The lines of the first sh block after "## Install" in README $1.
install_commands() {
  awk '/^## Install/ {q = 1; next} q && /^```sh$/ {b = 1; next} b && /^```$/ {exit} b {print}' "$1"
}

# run LANGUAGE PROGRAM: runs bindings/LANGUAGE/README.md's install
# commands in a new folder of its own, then the shell commands PROGRAM
# there; prints the last line of their output.
run() {
  local commands line
  commands=$(install_commands "$repo/bindings/$1/README.md")
  if [ -z "$commands" ]; then
    echo "check_binding_installs: no install commands in bindings/$1/README.md" >&2
    exit 1
  fi
  mkdir "$work/$1"
  {
    echo "== bindings/$1/README.md, in a new folder:"
    while IFS= read -r line; do echo "   $line"; done <<<"$commands"
  } >&2
  # This machine's pip settings (a folder of wheels, an index) are left
  # out: the package must build from the standard library alone.
  if ! (cd "$work/$1" && env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL GOCACHE="${GOCACHE:-$work/go-cache}" \
    bash -euo pipefail -c "$commands
$2") >"$work/$1.log" 2>&1; then
    cat "$work/$1.log" >&2
    echo "check_binding_installs: bindings/$1/README.md: the install or the program failed" >&2
    exit 1
  fi
  tail -n 1 "$work/$1.log"
}

check() {
  if [ "$2" != "$want" ]; then
    cat "$work/$1.log" >&2
    echo "check_binding_installs: $1: got \"$2\", want \"$want\"" >&2
    exit 1
  fi
  echo "   $1: $2" >&2
}

out=$(run python "FEROK_PLUGIN_PREFIX=\$PREFIX venv/bin/python - '$manifest' '$key' <<'EOF'
import sys
import ferok_plugin as fp
m = open(sys.argv[1], 'rb').read()
key = fp.parse_public_key_text(sys.argv[2])
v = fp.verify_manifest(m, key, namespace='acme-tools')
try:
    fp.verify_manifest(m, fp.Keyring([key]), namespace='acme')
except fp.Refused as e:
    print(v.key_id, e.code.name, fp.reason_class(e.code).name.lower())
EOF")
check python "$out"

out=$(run node "FEROK_PLUGIN_PREFIX=\$PREFIX node - '$manifest' '$key' <<'EOF'
const fs = require('fs');
const fp = require('ferok-plugin');
const [m, text] = [fs.readFileSync(process.argv[2]), process.argv[3]];
const key = fp.parsePublicKeyText(text);
fp.verifyManifestAsync(m, key, { namespace: 'acme-tools' }).then((v) => {
  try {
    fp.verifyManifest(m, new fp.Keyring([key]), { namespace: 'acme' });
  } catch (e) {
    console.log(v.keyId, e.code, e.reasonClass);
  }
});
EOF")
check node "$out"

out=$(run go "cat >main.go <<'EOF'
package main

import (
	\"errors\"
	\"fmt\"
	\"os\"

	ferok \"ferok.example/ferok-plugin/bindings/go\"
)

func main() {
	m, err := os.ReadFile(os.Args[1])
	if err != nil {
		panic(err)
	}
	key, err := ferok.ParsePublicKeyText(os.Args[2])
	if err != nil {
		panic(err)
	}
	v, err := ferok.VerifyManifest(m, key, ferok.Options{Namespace: \"acme-tools\"})
	if err != nil {
		panic(err)
	}
	ring, err := ferok.NewKeyring(key)
	if err != nil {
		panic(err)
	}
	defer ring.Close()
	_, err = ferok.VerifyManifestKeyring(m, ring, ferok.Options{Namespace: \"acme\"})
	var refused *ferok.Refused
	if errors.As(err, &refused) {
		fmt.Println(v.KeyID, refused.Code.Name(), refused.Code.Class())
	}
}
EOF
GOPROXY=off go run . '$manifest' '$key'")
check go "$out"
echo "check_binding_installs: each README's install commands work as written"
