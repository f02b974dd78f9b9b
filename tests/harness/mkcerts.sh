#!/bin/sh
# Usage: mkcerts.sh DIR [NAME...]
# Creates DIR/ca.pem, DIR/ca.key (self-signed test CA) and DIR/server.pem, DIR/server.key
# (leaf for localhost + 127.0.0.1 and any further names given, signed by the CA), plus
# DIR/server-chain.pem (leaf+CA).  A NAME is a host name, or a subjectAltName written
# "DNS:name" or "IP:address".  Further names let a loopback server stand in for a public
# host that a test routes to it.
# Touches nothing outside DIR.  Needs: openssl.  Test material only: the CA key never leaves DIR.
set -eu
d=${1:?usage: mkcerts.sh DIR [NAME...]}
shift
san="DNS:localhost,IP:127.0.0.1"
for n in "$@"; do
  case $n in
    DNS:*|IP:*) v=${n#*:} ;;
    *) v=$n; n="DNS:$n" ;;
  esac
  case $v in *[!A-Za-z0-9.:-]*|'') echo "mkcerts.sh: bad name '$n'" >&2; exit 2;; esac
  san="$san,$n"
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
