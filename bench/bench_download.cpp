// One request cycle of the download client, for bench_download.sh:
// bench_download HOST PORT PATH OUT. Exit code 0 when the body was stored.
#include "socket.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s HOST PORT PATH OUT\n", argv[0]);
        return 2;
    }
    bool ok = socket_init() && socket_connect(argv[1], atoi(argv[2])) && fetch_to_file(argv[3], argv[1], argv[4]);
    socket_close();
    return ok ? 0 : 1;
}
