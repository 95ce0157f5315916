vcl 4.1;
# An edge cache in front of the origin that serves a Vintrel release
# (deploy/nginx). Launchers ask this cache; it asks the origin.
# Install (Debian): copy to /etc/varnish/vintrel-release.vcl, set the origin's
# address below, start varnishd with -f /etc/varnish/vintrel-release.vcl.
#
# The version record and the archive change together when a release is
# published, and the launcher proves the archive against the record. A cache
# that served either one from its store without asking could pair a new
# record with the old archive (the update then fails its signature check), or
# hold a new version back. So both are revalidated on every request: a stored
# copy is kept but never fresh, and Varnish asks the origin with the copy's
# validators (If-None-Match, If-Modified-Since). The origin answers 304 while
# nothing changed and the archive's body comes from this cache; after a
# publish it answers 200 with the new file.

backend origin {
    .host = "127.0.0.1";
    .port = "8080";
    .connect_timeout = 5s;
    .first_byte_timeout = 30s;
    .between_bytes_timeout = 30s;
}

sub vcl_recv {
    if (req.url ~ "^/(launcher/)?((channels/[A-Za-z0-9_-][A-Za-z0-9._-]*/)?(api/(get_version|get_version[.]minisig|get_version[.]signed|get_file|get_keys)|releases/[A-Za-z0-9_-][A-Za-z0-9._-]*)|keys/[A-Za-z0-9_-][A-Za-z0-9._-]*)$") {
        if (req.method != "GET" && req.method != "HEAD") {
            return (pass);
        }
        # Neither reply depends on who asks.
        unset req.http.Cookie;
        unset req.http.Authorization;
        # Range requests are answered here, from the stored archive, never
        # passed to the origin. Varnish serves one range per request and
        # answers several ranges in one request (a launcher's delta asks that
        # way first) with 416; the launcher then asks one range per request,
        # joining the spans that lie closer than a request costs: a tenth of
        # a 1,000-file release changed takes a handful of requests, not a
        # hundred. Passing several ranges to nginx would get one
        # multipart/byteranges reply and save the launcher those requests and
        # joined bytes, but every launcher's delta would then be served by the
        # origin: a release to a large fleet would cost the origin its deltas
        # times the fleet, instead of the archive once. The 416 comes after the
        # archive is looked up, so even that request stores it for the ranges
        # that follow.
        return (hash);
    }
    return (pass);
}

sub vcl_backend_response {
    if (bereq.url ~ "^/(launcher/)?((channels/[A-Za-z0-9_-][A-Za-z0-9._-]*/)?(api/(get_version|get_version[.]minisig|get_version[.]signed|get_file|get_keys)|releases/[A-Za-z0-9_-][A-Za-z0-9._-]*)|keys/[A-Za-z0-9_-][A-Za-z0-9._-]*)$") {
        if (beresp.status != 200 && beresp.status != 304) {
            # An error of the origin (a release being published, a restart) is
            # passed on once and never stored.
            set beresp.ttl = 0s;
            set beresp.uncacheable = true;
            return (deliver);
        }
        # Stored, and stale a millisecond later: a copy whose ttl is 0 would
        # never be looked up again, so nothing would be revalidated. The
        # origin's "no-cache" would otherwise make Varnish's built-in rules
        # skip storing it at all.
        set beresp.ttl = 1ms;
        set beresp.grace = 0s;
        set beresp.keep = 7d;
        if (beresp.was_304) {
            set beresp.http.X-Cache = "HIT";
        } else {
            set beresp.http.X-Cache = "MISS";
        }
        return (deliver);
    }
}
