# Serving a directory over TLS on loopback with nginx, for benchmarks, end-to-end tests
# and the demo. Source this file; it defines functions only and changes no shell options.
#
#   tw_tls_make_certs DIR
#       Makes a private CA and a server certificate for "localhost" and 127.0.0.1 with
#       the openssl CLI. Writes DIR/ca.pem (the CA certificate: give it to clients as
#       --cacert / --ca-certificate / TARNWHISTLE_CA_FILE), DIR/ca.key, DIR/server.pem
#       (server certificate followed by the CA, as nginx wants the chain) and
#       DIR/server.key. Keeps existing files, so calling it twice reuses one CA.
#
#   tw_nginx_start DIR PORT ROOT [EXTRA]
#       Starts nginx on 127.0.0.1:PORT (TLS only, HTTP/1.1, "autoindex on") serving the
#       directory ROOT. Everything nginx writes lives under DIR: nginx.conf, nginx.pid,
#       error.log, access.log and the temp directories. DIR must hold server.pem and
#       server.key (run tw_tls_make_certs DIR first, or copy them there). EXTRA, if
#       given, is inserted verbatim into the server block (e.g. "gzip on;" or a
#       "location = /x { return 302 /y; }"). Returns once the port accepts connections,
#       or non-zero with the error log on stderr. A server still running from an
#       earlier start with the same DIR is stopped first. Set TW_NGINX_ACCESS_LOG=off to
#       skip the access log (benchmarks), and TW_NGINX_HTTP2=on to offer HTTP/2 by ALPN
#       beside HTTP/1.1.
#
#   tw_nginx_stop DIR
#       Stops the nginx started with DIR (by the pid in DIR/nginx.pid) and waits for it
#       to exit. Harmless when it is not running.
#
# Example:
#   . scripts/lib/serve-tls.sh
#   tw_tls_make_certs "$work/tls"
#   tw_nginx_start "$work/tls" 18443 "$work/www"
#   curl --cacert "$work/tls/ca.pem" https://localhost:18443/
#   tw_nginx_stop "$work/tls"

tw_tls_make_certs() {
    local dir="$1"
    [ -n "$dir" ] || { echo "tw_tls_make_certs: no directory" >&2; return 2; }
    mkdir -p "$dir" || return 1
    if [ -s "$dir/ca.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/server.key" ]; then
        return 0
    fi
    (
        set -e
        cd "$dir"
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Tarnwhistle Test CA" \
            -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
        printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" \
            "basicConstraints=critical,CA:FALSE" \
            "keyUsage=critical,digitalSignature,keyEncipherment" \
            "extendedKeyUsage=serverAuth" > server.ext
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
            -out server.crt -days 3650 -extfile server.ext 2>/dev/null
        cat server.crt ca.pem > server.pem
        rm -f server.csr server.ext server.crt ca.srl
    ) || { echo "tw_tls_make_certs: openssl failed in $dir" >&2; return 1; }
}

tw_nginx_start() {
    local dir="$1" port="$2" root="$3" extra="${4:-}"
    if [ -z "$dir" ] || [ -z "$port" ] || [ -z "$root" ]; then
        echo "usage: tw_nginx_start DIR PORT ROOT [EXTRA]" >&2
        return 2
    fi
    dir="$(cd "$dir" && pwd)" || return 1
    root="$(cd "$root" && pwd)" || return 1
    local nginx_bin
    nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
    [ -x "$nginx_bin" ] || { echo "tw_nginx_start: nginx not found" >&2; return 1; }
    mkdir -p "$dir/tmp" || return 1

    local user_line="" access_log="$dir/access.log"
    # Workers of a root master drop to "nobody", which could not read a 0700 temp tree.
    [ "$(id -u)" -eq 0 ] && user_line="user root;"
    [ "${TW_NGINX_ACCESS_LOG:-on}" = "off" ] && access_log="off"
    local listen_extra=""
    [ "${TW_NGINX_HTTP2:-off}" = "on" ] && listen_extra=" http2"

    cat > "$dir/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon on;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 512; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log $access_log;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    server {
        listen 127.0.0.1:$port ssl$listen_extra;
        server_name localhost 127.0.0.1;
        ssl_certificate $dir/server.pem;
        ssl_certificate_key $dir/server.key;
        # nginx 1.22 leaves TLS 1.3 out unless asked, as servers of today do not.
        ssl_protocols TLSv1.2 TLSv1.3;
        root $root;
        location / { autoindex on; }
        $extra
    }
}
CONF
    # One server per DIR: a server still running from an earlier start is stopped first,
    # so that its pid file is never lost.
    tw_nginx_stop "$dir"
    if ! "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>>"$dir/error.log"; then
        echo "tw_nginx_start: nginx failed to start:" >&2
        cat "$dir/error.log" >&2
        return 1
    fi
    local i
    for i in $(seq 1 100); do
        if [ -s "$dir/nginx.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    echo "tw_nginx_start: nothing listens on 127.0.0.1:$port:" >&2
    cat "$dir/error.log" >&2
    tw_nginx_stop "$dir"
    return 1
}

tw_nginx_stop() {
    local dir="$1" pid i
    [ -s "$dir/nginx.pid" ] || return 0
    pid="$(cat "$dir/nginx.pid")"
    kill -TERM "$pid" 2>/dev/null || { rm -f "$dir/nginx.pid"; return 0; }
    for i in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    rm -f "$dir/nginx.pid"
}
