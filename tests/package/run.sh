#!/usr/bin/env bash
# The Debian package end to end, as root: builds it, installs it with dpkg,
# checks its files, lintian, the unit and the man pages, runs the installed
# agent-core as user fenwary the way the unit does and fetches a package
# through it with the installed fenwary-fetch from an upstream on
# 127.0.0.1, reloads it the way the unit does, then removes and purges it.
# The machine is left as it was: the package purged, the user removed.
set -euo pipefail
cd "$(dirname "$0")/../.."
NAME=fenwary-gateway
UNIT=/lib/systemd/system/$NAME.service

fail() {
  echo "package test: $*" >&2
  exit 1
}
[[ $(id -u) -eq 0 ]] || fail "needs root"
if dpkg-query -W -f='${Status}' "$NAME" 2>/dev/null | grep -qv "not-installed"; then
  fail "$NAME is installed on this machine; not touching it"
fi
user_existed=0
getent passwd fenwary >/dev/null && user_existed=1

work=$(mktemp -d)
core_pid="" upstream_pid=""
cleanup() {
  set +e
  [[ -n "$core_pid" ]] && kill "$core_pid" 2>/dev/null && wait "$core_pid" 2>/dev/null
  [[ -n "$upstream_pid" ]] && kill "$upstream_pid" 2>/dev/null && wait "$upstream_pid" 2>/dev/null
  dpkg --purge "$NAME" >/dev/null 2>&1 || true
  if ((user_existed == 0)) && getent passwd fenwary >/dev/null; then
    userdel fenwary
    getent group fenwary >/dev/null && groupdel fenwary
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== build the package"
deb=$(scripts/package "$work/out" | tail -n1)
[[ $(basename "$deb") =~ ^${NAME}_[0-9][0-9.]*_$(dpkg --print-architecture)\.deb$ ]] || fail "package name $deb"

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$deb"

echo "== man pages"
for page in packaging/man/*.[0-9]; do
  warnings=$( (groff -ww -z -man "$page" && mandoc -T lint -W warning "$page") 2>&1)
  [[ -z "$warnings" ]] || fail "$page: $warnings"
done

echo "== install"
dpkg -i "$deb" >/dev/null
listed=$(dpkg -L "$NAME")
apt_method=()
# The apt method, where the tree has it.
if [[ -f tools/fenwary-apt-method/CMakeLists.txt ]]; then
  apt_method=(/usr/lib/apt/methods/fenwary+http /usr/lib/apt/methods/fenwary+https)
fi
for path in "${apt_method[@]}" /usr/sbin/agent-core /usr/bin/fenwary-fetch /usr/libexec/fenwary/fenwary-gateway-plugin "$UNIT" \
  /etc/fenwary/gateway.json /usr/share/man/man8/agent-core.8.gz /usr/share/man/man8/fenwary-gateway-plugin.8.gz \
  /usr/share/man/man1/fenwary-fetch.1.gz /usr/share/doc/$NAME/copyright /usr/share/doc/$NAME/changelog.gz \
  /usr/share/doc/$NAME/README.md.gz; do
  grep -qx "$path" <<<"$listed" || fail "dpkg -L lacks $path"
done
stray=$(grep -v -E '^(/\.|/usr(/(s?bin|libexec|share)(/.*)?)?|/lib(/systemd(/system(/.*)?)?)?|/etc(/fenwary(/.*)?)?|/lib/apt/methods/.*|/usr/lib(/apt(/methods(/.*)?)?)?)$' <<<"$listed" || true)
[[ -z "$stray" ]] || fail "unexpected paths: $stray"
grep -qx /etc/fenwary/gateway.json /var/lib/dpkg/info/$NAME.conffiles || fail "the configuration is no conffile"
depends=$(dpkg-query -W -f='${Depends}' "$NAME")
for lib in libc6 libcurl4 libsqlite3-0 libssl3 adduser; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
getent passwd fenwary >/dev/null || fail "no user fenwary"
for dir in /var/lib/fenwary /var/cache/fenwary /var/log/fenwary; do
  [[ $(stat -c %U "$dir") == fenwary ]] || fail "$dir is not fenwary's"
done
[[ $(stat -c %G:%a /etc/fenwary/gateway.json) == fenwary:640 ]] || fail "the configuration is not for fenwary only"
# Installing again (an upgrade's path) keeps an edited configuration and
# its permissions.
cp -p /etc/fenwary/gateway.json "$work/installed.json"
sed -i 's/"logLevel": "INFO"/"logLevel": "DEBUG"/' /etc/fenwary/gateway.json
cp -p /etc/fenwary/gateway.json "$work/edited.json"
dpkg -i --force-confold "$deb" >/dev/null
cmp -s /etc/fenwary/gateway.json "$work/edited.json" || fail "installing again replaced the edited configuration"
[[ $(stat -c %G:%a /etc/fenwary/gateway.json) == fenwary:640 ]] || fail "installing again changed the permissions"
cp -p "$work/installed.json" /etc/fenwary/gateway.json
for page in agent-core fenwary-gateway-plugin fenwary-fetch; do
  warnings=$(MANROFFSEQ='' MANWIDTH=80 man --warnings=w "$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "man $page: $warnings"
done

echo "== systemd-analyze verify"
systemd-analyze verify "$UNIT"
for key in 'User=fenwary' 'Restart=on-failure' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
  'ReadWritePaths=/var/lib/fenwary /var/cache/fenwary /var/log/fenwary' 'ProtectHome=yes' 'PrivateTmp=yes' \
  'PrivateDevices=yes' 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' 'CapabilityBoundingSet=' \
  'SystemCallFilter=@system-service'; do
  grep -qx "$key" "$UNIT" || fail "the unit lacks $key"
done

echo "== run the installed agent-core as fenwary and fetch through it"
port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' /etc/fenwary/gateway.json)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# A gateway somebody runs on this machine may hold the configured port.
if python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1', $port)) != 0)"; then
  port=$(free_port)
  sed -i "s/\"port\": *[0-9]*/\"port\": $port/" /etc/fenwary/gateway.json
fi
mkdir -p "$work/upstream"
head -c 300000 /dev/urandom >"$work/upstream/pkg.deb"
up_port=$(free_port)
python3 -m http.server "$up_port" --bind 127.0.0.1 --directory "$work/upstream" >"$work/upstream.log" 2>&1 &
upstream_pid=$!
wait_for() {
  for _ in $(seq 300); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}
wait_for "http://127.0.0.1:$up_port/pkg.deb" || fail "the upstream does not answer"

exec_start=$(sed -n 's/^ExecStart=//p' "$UNIT")
exec_reload=$(sed -n 's/^ExecReload=//p' "$UNIT")
# shellcheck disable=SC2086
setpriv --reuid=fenwary --regid=fenwary --init-groups -- $exec_start >"$work/core.log" 2>&1 &
core_pid=$!
wait_for "http://127.0.0.1:$port/health" || fail "the gateway does not answer: $(cat "$work/core.log")"

sum=$(sha256sum "$work/upstream/pkg.deb" | cut -d' ' -f1)
/usr/bin/fenwary-fetch --gateway "http://127.0.0.1:$port" --sha256 "$sum" --timeout 60s --quiet \
  "http://127.0.0.1:$up_port/pkg.deb" -o "$work/fetched.deb" || fail "fetch failed: $(cat "$work/core.log")"
cmp -s "$work/upstream/pkg.deb" "$work/fetched.deb" || fail "the fetched file differs"
kept=$(find /var/cache/fenwary/ -type f -name pkg.deb)
[[ -n "$kept" && $(stat -c %U "$kept") == fenwary ]] || fail "the package is not in /var/cache/fenwary"
[[ -f /var/lib/fenwary/db/gateway_db.db ]] || fail "no database in /var/lib/fenwary/db"
[[ -s /var/log/fenwary/fenwary-gateway-plugin.log ]] || fail "no log file in /var/log/fenwary"

# shellcheck disable=SC2086
setpriv --reuid=fenwary --regid=fenwary --init-groups -- $exec_reload >"$work/reload.log" 2>&1 ||
  fail "the unit's reload failed: $(cat "$work/reload.log")"
grep -q RELOADED "$work/reload.log" || fail "reload reply: $(cat "$work/reload.log")"

kill -INT "$core_pid"
status=0
wait "$core_pid" || status=$?
core_pid=""
((status == 0)) || fail "agent-core ended with $status: $(cat "$work/core.log")"

echo "== remove, then purge"
dpkg -r "$NAME" >/dev/null
for path in /usr/sbin/agent-core /usr/bin/fenwary-fetch /usr/libexec/fenwary "$UNIT"; do
  [[ ! -e "$path" ]] || fail "$path is left after dpkg -r"
done
for path in /etc/fenwary/gateway.json /var/lib/fenwary/db/gateway_db.db "$kept" /var/log/fenwary; do
  [[ -e "$path" ]] || fail "$path is gone after dpkg -r"
done
dpkg --purge "$NAME" >/dev/null
for path in /etc/fenwary /var/lib/fenwary /var/cache/fenwary /var/log/fenwary \
  /etc/systemd/system/multi-user.target.wants/$NAME.service /var/lib/systemd/deb-systemd-helper-enabled/$NAME.service.dsh-also; do
  [[ ! -e "$path" ]] || fail "$path is left after dpkg --purge"
done
echo "package test: passed"
