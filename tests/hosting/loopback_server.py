# The start of the tests' scripted servers: a threading HTTP server on a free
# loopback port, announced by writing the port to PORT_FILE (written aside and
# renamed, so the test never reads half a number), then served until killed.
import http.server
import os


def serve_on_loopback(handler, port_file, **attributes):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    for name, value in attributes.items():
        setattr(server, name, value)
    with open(port_file + ".part", "w") as announced:
        announced.write("%d\n" % server.server_address[1])
    os.rename(port_file + ".part", port_file)
    server.serve_forever()
