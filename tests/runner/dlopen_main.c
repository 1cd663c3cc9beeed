/* Loads the library named by argv[1] with dlopen, as a program loads a
 * plugin, and says "loaded". Status 2 when it cannot be loaded. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: dlopen_main LIBRARY\n");
        return 2;
    }
    void* h = dlopen(argv[1], RTLD_NOW);
    if (!h) {
        fprintf(stderr, "dlopen_main: %s\n", dlerror());
        return 2;
    }
    puts("loaded");
    return 0;
}
