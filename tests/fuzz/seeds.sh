#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets into OUT/TARGET:
#   credentials_fuzz  PEM material made with openssl, as "cert NUL key NUL ca"
#   target_fuzz       the target forms
#   decode_fuzz, security_options_fuzz   from the schemas (vlk_fuzz_seeds)
# Usage: seeds.sh OUT BUILD_DIR
set -euo pipefail
out=$(realpath -m "$1")
build=$(realpath "$2")
rm -rf "$out"
mkdir -p "$out/credentials_fuzz" "$out/target_fuzz"

"$build/tests/fuzz/vlk_fuzz_seeds" "$out" >/dev/null

# --- PEM material: a CA, application certificates with each key form, an
# intermediate, encrypted keys.
pki=$(mktemp -d)
trap 'rm -rf "$pki"' EXIT
ossl() { openssl "$@" 2>/dev/null; }
cd "$pki"
ossl ecparam -name prime256v1 -genkey -noout -out ca.key
ossl req -x509 -new -key ca.key -subj /CN=fuzz-ca -days 36500 -out ca.crt
ossl ecparam -name prime256v1 -genkey -noout -out other.key
ossl req -x509 -new -key other.key -subj /CN=other-ca -days 36500 -out other.crt
issue() {  # issue NAME KEYFILE ISSUER_CRT ISSUER_KEY
  ossl req -new -key "$2" -subj "/CN=$1" -out "$1.csr"
  ossl x509 -req -in "$1.csr" -CA "$3" -CAkey "$4" -CAcreateserial -days 36500 -out "$1.crt"
}
ossl ecparam -name prime256v1 -genkey -noout -out ec-sec1.key          # EC PRIVATE KEY
ossl pkcs8 -topk8 -nocrypt -in ec-sec1.key -out ec-pkcs8.key            # PRIVATE KEY
ossl genrsa -traditional -out rsa-pkcs1.key 1024                        # RSA PRIVATE KEY
issue app-ec ec-sec1.key ca.crt ca.key
issue app-rsa rsa-pkcs1.key ca.crt ca.key
ossl ecparam -name prime256v1 -genkey -noout -out inter.key
ossl req -new -key inter.key -subj /CN=inter -out inter.csr
printf 'basicConstraints=critical,CA:true\n' > ca.ext
ossl x509 -req -in inter.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 36500 -extfile ca.ext -out inter.crt
issue app-chained ec-pkcs8.key inter.crt inter.key
ossl pkcs8 -topk8 -v2 aes-128-cbc -passout pass:fuzz -in ec-sec1.key -out enc-pkcs8.key
ossl ec -aes128 -passout pass:fuzz -in ec-sec1.key -out enc-trad.key

creds() {  # creds NAME CERT KEY CA  (files; "-" leaves the part out)
  local name=$1 f=$out/credentials_fuzz/$1
  cat "$2" > "$f"
  [[ $3 == - ]] && return
  printf '\0' >> "$f"; cat "$3" >> "$f"
  [[ $4 == - ]] && return
  printf '\0' >> "$f"; cat "$4" >> "$f"
}
creds good-ec app-ec.crt ec-sec1.key ca.crt
creds good-ec-pkcs8 app-ec.crt ec-pkcs8.key ca.crt
creds good-rsa app-rsa.crt rsa-pkcs1.key ca.crt
cat app-chained.crt inter.crt > chain.crt
creds good-chain chain.crt ec-pkcs8.key ca.crt
cat other.crt ca.crt > two-cas.crt
creds good-two-cas app-ec.crt ec-sec1.key two-cas.crt
printf -- '-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n' > bad-block.pem
{ echo "leading text"; cat bad-block.pem ec-sec1.key ca.crt; echo "trailing text"; } > mixed-ca.crt
creds ca-with-junk app-ec.crt ec-sec1.key mixed-ca.crt
creds ca-only-key app-ec.crt ec-sec1.key ec-sec1.key
creds key-mismatch app-ec.crt rsa-pkcs1.key ca.crt
creds key-encrypted-pkcs8 app-ec.crt enc-pkcs8.key ca.crt
creds key-encrypted-traditional app-ec.crt enc-trad.key ca.crt
cat bad-block.pem app-ec.crt > bad-then-good.crt
creds cert-bad-block bad-then-good.crt ec-sec1.key ca.crt
creds no-ca app-ec.crt ec-sec1.key -
creds no-key app-ec.crt - -

# --- Target forms.
i=0
while IFS= read -r target; do
  printf '%s' "$target" > "$out/target_fuzz/form-$i"
  i=$((i + 1))
done <<'TARGETS'
unix:///vlkapp/run/sys/vlk-apis.socket
unix:/tmp/gateway.socket
unix:relative/gateway.socket
unix://host/p
unix-abstract:vlk-gateway
unix-abstract:a%20b
dns:///localhost:9000
dns://8.8.8.8/box.local:443
127.0.0.1:9000
:9000
[::1]:9000
localhost
box.local:50051
bogus:///x
TARGETS

# --- Requests as JSON: an operation byte, a flags byte (1: unknown fields
# allowed), the text.
mkdir -p "$out/request_fuzz"
i=0
while IFS= read -r line; do
  printf "\\x$(printf '%02x' $((i * 7 % 90)))\\x0$((i % 2))%s" "$line" > "$out/request_fuzz/json-$i"
  i=$((i + 1))
done <<'REQUESTS'
{}
{"uid": 1000, "name": "alice"}
{"userId": "42", "role": "ADMIN", "enable": true}
{"path": "/home/a\u00e9\ud83d\ude00", "paths": ["a", "b"], "recursive": false}
{"action": 1, "reason": "", "timeout": "5s", "time": "2026-01-01T00:00:00Z"}
{"items": [{"id": 1, "title": "x"}, {"id": -2}], "limit": 10, "offset": "18446744073709551615"}
{"data": "aGVsbG8=", "size": 1.5e3, "nested": {"a": null}}
{"unknown_field": {"deep": [1, 2, {"x": "y"}]}}
REQUESTS
