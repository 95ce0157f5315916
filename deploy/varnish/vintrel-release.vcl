vcl 4.1;
# An edge cache in front of the origin that serves a Vintrel release
# (deploy/nginx). Launchers ask this cache; it asks the origin.
# Install (Debian): copy to /etc/varnish/vintrel-release.vcl, set the origin's
# address below, start varnishd with -f /etc/varnish/vintrel-release.vcl.
#
# What this cache keeps, and for how long:
#   - the version record as one file (api/get_version.signed): 10 s of its
#     own, whatever the origin's max-age, which is for the launchers. Each
#     launcher asks again only after that max-age (60 s as shipped), so the
#     fleet costs this cache N / max-age requests a second; the origin gets
#     one request per object every 10 s, however large the fleet (requests
#     that arrive while it is being fetched wait for that one fetch). A
#     publish reaches a launcher within these 10 s plus its max-age, and
#     within a second or two more for the request itself. Shorter would
#     shorten that bound by little and cost the origin more; longer would
#     hold a publish (or a withdrawn release) back at every edge for longer
#     than the maker's own setting says. Kept past that for a day
#     (grace) while the origin is down, refreshed in the background: a
#     restart of the origin is no outage for the fleet, and when the origin
#     returns its load is the same request every 10 s, not the fleet's;
#   - the record and its signature as two files: revalidated on every request,
#     as the origin asks of shared caches (s-maxage=0). Fetched one after the
#     other, two copies kept on their own could come from either side of a
#     publish (a new record with the old signature, "not signed" to every
#     launcher until both expire); asked for together they are as consistent
#     as the origin itself;
#   - the archives under releases/: a week, they never change once published;
#   - api/get_file (the latest archive under a fixed name) and the key
#     statements: revalidated on every request, since they change in place
#     and the launcher proves the archive against the record. A stored copy
#     is kept but never fresh, and Varnish asks the origin with its
#     validators (If-None-Match, If-Modified-Since): 304 while nothing
#     changed, and the body comes from this cache.

backend origin {
    .host = "127.0.0.1";
    .port = "8080";
    .connect_timeout = 5s;
    .first_byte_timeout = 30s;
    .between_bytes_timeout = 30s;
}

sub vcl_recv {
    if (req.url ~ "^/(launcher/)?((channels/[A-Za-z0-9_-][A-Za-z0-9._-]*/)?(api/(get_version|get_version[.]minisig|get_version[.]signed|get_file|get_keys|get_freshness[.]signed)|releases/[A-Za-z0-9_-][A-Za-z0-9._-]*)|keys/[A-Za-z0-9_-][A-Za-z0-9._-]*)$") {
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
    if (bereq.url ~ "^/(launcher/)?((channels/[A-Za-z0-9_-][A-Za-z0-9._-]*/)?(api/(get_version|get_version[.]minisig|get_version[.]signed|get_file|get_keys|get_freshness[.]signed)|releases/[A-Za-z0-9_-][A-Za-z0-9._-]*)|keys/[A-Za-z0-9_-][A-Za-z0-9._-]*)$") {
        if (beresp.status != 200 && beresp.status != 304) {
            # An error of the origin (a release being published, a restart) is
            # passed on once and never stored.
            set beresp.ttl = 0s;
            set beresp.uncacheable = true;
            return (deliver);
        }
        if (bereq.url ~ "/api/get_version[.]signed$") {
            set beresp.ttl = 10s;
            set beresp.grace = 1d;
            set beresp.keep = 7d;
        } else if (bereq.url ~ "^/(channels/[^/]+/)?releases/") {
            set beresp.ttl = 7d;
            set beresp.grace = 0s;
            set beresp.keep = 7d;
        } else {
            # Stored, and stale a millisecond later: a copy whose ttl is 0 would
            # never be looked up again, so nothing would be revalidated. The
            # origin's "no-cache" would otherwise make Varnish's built-in rules
            # skip storing it at all.
            set beresp.ttl = 1ms;
            set beresp.grace = 0s;
            set beresp.keep = 7d;
        }
        if (beresp.was_304) {
            set beresp.http.X-Cache = "HIT";
        } else {
            set beresp.http.X-Cache = "MISS";
        }
        return (deliver);
    }
}
