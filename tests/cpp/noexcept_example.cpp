// The C++ layer without exceptions (-fno-exceptions): the noexcept forms
// return the status. Opens board 0 and takes three frames; exits 0 when all
// came, else prints the status's name and exits 1.
#include <cstdio>

#include <senvora/senvora.hpp>

int main() {
    senvora::camera cam;
    senvora::status s = cam.open(0);
    for (int i = 0; s == senvora::ok && i < 3; ++i) {
        senvora::frame f;
        s = cam.next_frame(f);
        if (s == senvora::ok) std::printf("frame %llu: %zu bytes\n", (unsigned long long)f.counter(), f.size());
    }
    if (s != senvora::ok) {
        std::printf("%s\n", senvora::make_error_code(s).message().c_str());
        return 1;
    }
    return 0;
}
