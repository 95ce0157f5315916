vcl 4.1;

import std;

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
#     changed, and the body comes from this cache;
#   - an origin's 429 or 503 with Retry-After (a publish in progress, an
#     overloaded host asking the fleet to wait): 5 s, never longer than its
#     Retry-After, and one fetch for all the requests that arrive meanwhile.
#     Passed on one by one, such a storm reached the origin once per
#     launcher, each request a fetch of its own (and at 10,000 launchers most
#     of those fetches failed, and the launchers got this cache's own 503 with
#     Varnish's Retry-After: 5, so they came back within seconds). Kept 5 s,
#     the origin sees one request per object every 5 s however large the
#     fleet (twice its steady load), and the fleet hears that it is back
#     within 5 s of it. Longer would spare the origin little more, and each
#     launcher that asks in the stored seconds after the origin is back is
#     sent away for another whole Retry-After. A Retry-After under a second
#     (0, a date past) asks for no wait: not kept, like every other error,
#     which is passed on once and never stored. A stored error takes the
#     place of the record's stale copy: the origin asked the fleet to wait,
#     and the launchers are told so;
#   - this cache's own 503 (the origin unreachable, or too slow, for an object
#     it does not hold) says Retry-After: 60, never stored (vcl_backend_error).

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
            if ((beresp.status == 429 || beresp.status == 503) && beresp.http.Retry-After) {
                # Retry-After in seconds, or as an HTTP date; anything else
                # counts as no wait at all.
                if (beresp.http.Retry-After ~ "^[0-9]+$") {
                    set beresp.ttl = std.duration(beresp.http.Retry-After + "s", 0s);
                } else {
                    set beresp.ttl = std.time(beresp.http.Retry-After, now) - now;
                }
                if (beresp.ttl >= 1s) {
                    if (beresp.ttl > 5s) {
                        set beresp.ttl = 5s;
                    }
                    set beresp.grace = 0s;
                    set beresp.keep = 0s;
                    return (deliver);
                }
            }
            # Any other error of the origin (a release being published, a
            # restart) is passed on once and never stored.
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

# This cache's own 503: the origin refused the connection, or did not answer
# within the timeouts above, and there is no copy to serve (the record's stale
# copy is served for a day meanwhile, so the launchers meet this only for an
# object this cache never held or has dropped). Varnish's built-in reply says
# Retry-After: 5, and the launchers do as it says: the whole fleet back every
# 5 s for as long as the origin is away, each time a fetch that fails again.
# 60 s is the launchers' own pace while all is well (the shipped max-age) and
# the longest step of the back-off they keep when no Retry-After comes, so a
# launcher asks no more often than in steady state, and an origin that is back
# within seconds is asked again by every launcher within 72 s (the 60 s spread
# by a fifth either way). Set here, in place of the built-in reply, which
# would set its own.
sub vcl_backend_error {
    set beresp.http.Content-Type = "text/plain; charset=utf-8";
    if (beresp.status == 503) {
        set beresp.http.Retry-After = "60";
    }
    set beresp.body = "Error " + beresp.status + " " + beresp.reason + ", XID " + bereq.xid + {"
"};
    return (deliver);
}
