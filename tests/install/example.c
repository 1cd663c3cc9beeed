/* The C interface from C: the header must compile as C, and the library link. */
#include <stdio.h>

#include <SenvoraLib.h>

int main(void) {
    SenvoraHandle h = NULL;
    SenvoraCfg cfg = {0};
    Uint32 n = Senvora_scan(NULL);
    printf("boards: %u (%s)\n", n, Senvora_statusText(0));
    if (n == 0) {
        /* With no board open reports a status and still hands out a handle. */
        Uint32 st = Senvora_autoopen(&h, &cfg);
        printf("autoopen: %s\n", Senvora_statusText(st));
        Senvora_close(h);
    }
    return 0;
}
