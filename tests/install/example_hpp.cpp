// A small program built against the installed SDK's C++ layer: lists the
// boards and, with --capture, takes three frames from board 0.
#include <cstdio>
#include <cstring>
#include <exception>

#include <senvora/senvora.hpp>

int main(int argc, char** argv) try {
    const auto boards = senvora::list_boards();
    std::printf("boards: %zu\n", boards.size());
    if (argc < 2 || std::strcmp(argv[1], "--capture") != 0) return 0;
    senvora::camera cam(0);
    for (senvora::frame& f : cam.frames(3))
        std::printf("frame %llu: %zu bytes, %ux%u\n", static_cast<unsigned long long>(f.counter()), f.size(),
                    f.width(), f.height());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "example_hpp: %s\n", e.what());
    return 1;
}
