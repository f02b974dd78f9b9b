#!/bin/sh
# Usage: mkcerts.sh DIR [SAN...]
# Creates DIR/ca.pem, DIR/ca.key (self-signed test CA) and DIR/server.pem, DIR/server.key
# (leaf for localhost + 127.0.0.1 and any further subjectAltName given, such as
# DNS:update.example.test, signed by the CA), plus DIR/server-chain.pem (leaf+CA).
# Touches nothing outside DIR.  Needs: openssl.  Test material only: the CA key never leaves DIR.
set -eu
d=${1:?usage: mkcerts.sh DIR [SAN...]}
shift
san="DNS:localhost,IP:127.0.0.1"
for extra in "$@"; do
  case "$extra" in
    DNS:*|IP:*) san="$san,$extra" ;;
    *) echo "mkcerts.sh: a SAN is DNS:name or IP:address, not '$extra'" >&2; exit 2 ;;
  esac
done
mkdir -p "$d"
cd "$d"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -keyout ca.key -out ca.pem -subj "/CN=Tarvelo Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -sha256 -keyout server.key -out server.csr \
  -subj "/CN=localhost" 2>/dev/null
cat > server.ext <<X
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
X
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -days 825 -sha256 -extfile server.ext -out server.pem 2>/dev/null
cat server.pem ca.pem > server-chain.pem
chmod 600 ca.key server.key
rm -f server.csr server.ext ca.srl
openssl verify -CAfile ca.pem server.pem >/dev/null
echo "certs in $d: ca.pem server.pem server.key server-chain.pem" >&2
