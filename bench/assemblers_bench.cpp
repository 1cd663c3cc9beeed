/* Frame assemblers against memcpy.
 *
 * Each benchmark replays one recorded stream (a cycle of whole frames cut
 * into bulk transfers the way a board sends them) through one assembler of
 * GjUsbCameraLib, and in the same iteration copies the same transfers with
 * plain memcpy into the same six frame slots. The result that matters is the
 * ratio of the two times (counter "ratio": memcpy time / assembler time, the
 * median over iterations); 1.0 means the assembler costs nothing beyond the
 * copy it has to make.
 *
 * Sources:
 *   warm  the transfers live in 32 page-aligned buffers of 128 KiB, like the
 *         real ring's;
 *         transfers with equal contents share a buffer, so a long stream
 *         replays out of those 4 MiB.
 *   cold  every transfer of the cycle has its own memory, together at least
 *         256 MiB (more than any cache), so every source byte comes from RAM.
 *
 * Also: a sweep over frame sizes for bench/plot.py, and a callgrind mode
 * (assemblers_bench --callgrind <stream> <passes>) that runs only the
 * assembler over the warm stream so that its instructions can be counted.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "GjUsbCameraLib.h"
#include "frame_format.h"
#include "stream_state.h"
#include "frame_copy.h"
#include "transfer_ring.h"

namespace {

constexpr size_t kTransfer = 131072;  /* bytes per bulk transfer */
constexpr size_t kMarkerPacket = kMarkerPacketSize; /* marker-stream packet */
constexpr size_t kUvcPacket = kHeaderPacketSize; /* header-stream packet */
constexpr size_t kUvcHeader = kHeaderSize;
constexpr size_t kRing = 32;          /* buffers of the warm source */

enum class Framing { Marker, Header };

/* What a stream carries. */
struct Format {
    const char* name;
    Uint32 width, height;
    Uint8 pixelBytes;
    format_mode mode;
};

const Format kYuv1080{"yuv1080p", 1920, 1080, 1, FORMAT_MODE_YUV};
const Format kRaw4k16{"raw4k16", 3840, 2160, 2, FORMAT_MODE_RAW};
const Format kJpeg1080{"jpeg1080p", 1920, 1080, 1, FORMAT_MODE_JPG};
/* Small JPEG frames (40 to 76 KB), where the bytes a block copy could take
 * past a frame's end would weigh most. */
const Format kJpegCif{"jpegcif", 352, 288, 1, FORMAT_MODE_JPG};

/* The library's view of a format. */
ImageFormat imageFormat(const Format& f) { return image_format(f.width, f.height, f.pixelBytes, f.mode); }

/* Frame length the assemblers accept for a fixed-size format (JPEG: the
 * slot's W x H x B). */
Uint32 frameBytes(const Format& f) { return Uint32(frame_slot_request(imageFormat(f))); }

/* Slot size as open sizes it. */
Uint32 slotBytes(const Format& f) { return Uint32(frame_round_up(frameBytes(f), kSlotGranule)); }

/* Pixel filler: depends only on the offset within a transfer, so that
 * transfers holding only pixels are byte-identical and can share memory in the
 * warm source. Never 0xFF (no false JPEG markers) and never forms a marker
 * signature. */
const Uint8* pixelPattern() {
    static std::vector<Uint8> p = [] {
        std::vector<Uint8> v(kTransfer);
        uint32_t x = 0x9E3779B9u;
        for (auto& b : v) {
            x ^= x << 13; x ^= x >> 17; x ^= x << 5;
            b = static_cast<Uint8>(x % 0xFF);
        }
        return v;
    }();
    return p.data();
}

/* The transfers of a stream as a board sends them: fixed-size transfers, a
 * short packet ending one early (header framing ends each frame so). */
class StreamWriter {
public:
    std::vector<std::vector<Uint8>> transfers;
    std::vector<std::vector<size_t>> ends; /* per transfer: offsets where a frame's bytes end */

    void pixels(size_t n) {
        while (n) {
            size_t k = std::min(n, kTransfer - cur_.size());
            cur_.insert(cur_.end(), pixelPattern() + cur_.size(), pixelPattern() + cur_.size() + k);
            n -= k;
            fullCheck();
        }
    }
    void bytes(const Uint8* p, size_t n) {
        while (n) {
            size_t k = std::min(n, kTransfer - cur_.size());
            cur_.insert(cur_.end(), p, p + k);
            p += k;
            n -= k;
            fullCheck();
        }
    }
    void frameEnd() {
        if (cur_.empty() && !transfers.empty()) ends.back().push_back(transfers.back().size());
        else curEnds_.push_back(cur_.size());
    }
    void endTransfer() {
        if (!cur_.empty()) flush();
    }

private:
    std::vector<Uint8> cur_;
    std::vector<size_t> curEnds_;
    void fullCheck() {
        if (cur_.size() == kTransfer) flush();
    }
    void flush() {
        transfers.push_back(std::move(cur_));
        ends.push_back(std::move(curEnds_));
        cur_.clear();
        curEnds_.clear();
    }
};

/* Frame lengths of a cycle: fixed for the pixel formats; JPEG frames vary
 * between 40 % and 70 % of the 8-bit frame, like compressed video does. */
std::vector<Uint32> cycleFrameLengths(const Format& f, size_t frames) {
    std::vector<Uint32> v(frames, frameBytes(f));
    if (f.mode == FORMAT_MODE_JPG) {
        uint32_t x = 12345;
        for (auto& l : v) {
            x = x * 1103515245u + 12345u;
            l = frameBytes(f) / 10 * (4 + (x >> 16) % 4) + (x >> 8) % 1000;
        }
    }
    return v;
}

/* Writes one frame's bytes: pixels, or a JPEG with its start and end. */
void writeImage(StreamWriter& w, const Format& f, Uint32 len) {
    static const Uint8 soi[2] = {0xFF, 0xD8}, eoi[2] = {0xFF, 0xD9};
    if (f.mode != FORMAT_MODE_JPG) {
        w.pixels(len);
        return;
    }
    w.bytes(soi, 2);
    w.pixels(len - 4);
    w.bytes(eoi, 2);
}

/* Marker framing: pixels in 512-byte packets, the last one padded, then the
 * marker packet with counter, board time and last-packet length. */
void writeMarkerFrame(StreamWriter& w, const Format& f, Uint32 len, Uint16 counter) {
    writeImage(w, f, len);
    Uint32 last = len % kMarkerPacket;
    if (last) w.pixels(kMarkerPacket - last);
    Uint8 m[kMarkerPacket] = {};
    memcpy(m, kMarkerSignature, sizeof kMarkerSignature);
    m[14] = counter >> 8;
    m[15] = counter & 0xFF;
    Uint64 t = 0x0123456789ull * counter;
    for (int i = 0; i < 8; ++i) m[16 + i] = static_cast<Uint8>(t >> (8 * i));
    m[kMarkerPacket - 2] = static_cast<Uint8>(last >> 8);
    m[kMarkerPacket - 1] = static_cast<Uint8>(last & 0xFF);
    w.bytes(m, kMarkerPacket);
    w.frameEnd();
}

/* Header framing: 16 KiB packets with a 16-byte header (frame id, end of
 * frame); the frame's last packet is short and ends its transfer. */
void writeHeaderFrame(StreamWriter& w, const Format& f, Uint32 len, Uint8 fid) {
    std::vector<Uint8> frame;
    {
        StreamWriter tmp; /* the image bytes alone, through the same pattern */
        writeImage(tmp, f, len);
        tmp.endTransfer();
        for (auto& t : tmp.transfers) frame.insert(frame.end(), t.begin(), t.end());
    }
    const size_t payload = kUvcPacket - kUvcHeader;
    for (size_t off = 0; off < len; off += payload) {
        size_t n = std::min(payload, len - off);
        Uint8 h[kUvcHeader] = {0x0C, static_cast<Uint8>(fid | (off + n == len ? 2 : 0))};
        w.bytes(h, kUvcHeader);
        /* Pixels through the pattern keep pure-pixel transfers identical. */
        if (f.mode == FORMAT_MODE_JPG && (off == 0 || off + n == len)) w.bytes(frame.data() + off, n);
        else w.pixels(n);
        if (n < payload) w.endTransfer();
    }
    w.frameEnd();
    w.endTransfer();
}

/* One transfer as the assembler sees it. */
struct Chunk {
    const Uint8* data;
    Int32 len;
    std::vector<size_t> frameEnds;
};

/* Transfer memory from the capture ring's own allocator. */
struct FreeDeleter {
    void operator()(Uint8* p) const { free(p); }
};
using TransferMemory = std::unique_ptr<Uint8, FreeDeleter>;
TransferMemory transferAlloc(size_t n) { return TransferMemory(ring_buffer_alloc(n)); }

/* A cycle of frames ready for replay, and the memory behind it. */
struct Stream {
    std::vector<Chunk> chunks;
    std::vector<TransferMemory> memory;
    size_t bytes = 0;       /* transfer bytes per cycle */
    size_t frames = 0;      /* frames per cycle */
    size_t physical = 0;    /* distinct source bytes */
    size_t reps = 1;        /* cycles per timed pass */
};

/* cold: one cycle of at least minBytes, every transfer in its own memory.
 * warm: a cycle of 8 frames in the ring buffers, replayed until a pass
 * covers minBytes. */
Stream buildStream(const Format& f, Framing framing, bool cold, size_t minBytes) {
    /* Frames per cycle: at least 8 (even, so the frame id toggles back). */
    size_t perFrame = (framing == Framing::Marker)
                          ? (frameBytes(f) / kMarkerPacket + 2) * kMarkerPacket
                          : frameBytes(f) / (kUvcPacket - kUvcHeader) * kUvcPacket + kUvcPacket;
    if (f.mode == FORMAT_MODE_JPG) perFrame = perFrame * 55 / 100;
    size_t frames = std::max<size_t>(8, cold ? (minBytes + perFrame - 1) / perFrame : 0);
    frames += frames & 1;

    StreamWriter w;
    auto lens = cycleFrameLengths(f, frames);
    for (size_t i = 0; i < frames; ++i) {
        if (framing == Framing::Marker) writeMarkerFrame(w, f, lens[i], static_cast<Uint16>(i + 1));
        else writeHeaderFrame(w, f, lens[i], static_cast<Uint8>((i + 1) & 1));
    }
    w.endTransfer();

    Stream s;
    s.frames = frames;
    const size_t n = w.transfers.size();
    std::vector<const Uint8*> where(n);
    if (cold) {
        for (size_t i = 0; i < n; ++i) {
            s.memory.push_back(transferAlloc(w.transfers[i].size()));
            memcpy(s.memory.back().get(), w.transfers[i].data(), w.transfers[i].size());
            where[i] = s.memory.back().get();
            s.physical += w.transfers[i].size();
        }
    } else {
        /* Equal transfers share buffers; the 32 ring buffers are spread over
         * the distinct contents by how often each occurs, and each content
         * rotates over its own buffers. */
        std::map<std::vector<Uint8>, std::vector<size_t>> classes;
        for (size_t i = 0; i < n; ++i) classes[w.transfers[i]].push_back(i);
        size_t spare = classes.size() < kRing ? kRing - classes.size() : 0;
        for (auto& [content, uses] : classes) {
            size_t copies = 1 + spare * uses.size() / n;
            std::vector<const Uint8*> bufs;
            for (size_t c = 0; c < copies; ++c) {
                s.memory.push_back(transferAlloc(kTransfer));
                memcpy(s.memory.back().get(), content.data(), content.size());
                bufs.push_back(s.memory.back().get());
                s.physical += kTransfer;
            }
            for (size_t u = 0; u < uses.size(); ++u) where[uses[u]] = bufs[u % copies];
        }
    }
    for (size_t i = 0; i < n; ++i) {
        s.chunks.push_back({where[i], static_cast<Int32>(w.transfers[i].size()), w.ends[i]});
        s.bytes += w.transfers[i].size();
    }
    if (!cold) s.reps = std::max<size_t>(1, minBytes / s.bytes);
    return s;
}

/* A camera configured for the format as setCamCfg does it (no board: its
 * requests fail unreported), whose stream state the passes drive. */
struct Camera {
    GjUsbCameraLib cam;
    Uint8* slots[SENVORA_FIFO_SLOTS];
    Uint32 slotSize;

    explicit Camera(const Format& f, Framing framing) {
        cam.m_u32MaxPacketSize = kSlotGranule; /* as open sets it */
        cam.m_u8DevUsbType = framing == Framing::Marker ? 2 : 3;
        cam.streamState().framing = framing == Framing::Marker ? StreamFraming::Marker : StreamFraming::Header;
        SenvoraCfg cfg{};
        cfg.u32Width = f.width;
        cfg.u32Height = f.height;
        cfg.u8PixelBytes = f.pixelBytes;
        cfg.u8PixelBits = static_cast<Uint8>(f.pixelBytes * 8);
        cfg.emImageFmtMode = f.mode;
        if (cam.setCamCfg(&cfg) != 0) abort();
        /* A board that stamps its markers with its own clock. */
        cam.device_info.usb_info.usb_fw_version = 0x0314;
        cam.device_info.cpld_info.year = 22;
        cam.device_info.cpld_info.mouth = 1;
        cam.device_info.cpld_info.day = 1;
        cam.streamState().boardClock = board_clock_qualifies(cam.device_info);
        slotSize = cam.streamState().slotBytes;
        if (slotSize != slotBytes(f)) abort();
        for (int i = 0; i < SENVORA_FIFO_SLOTS; ++i) {
            slots[i] = cam.m_pu8VideoDataFifo[i].pu8ImageData;
            memset(slots[i], 0, slotSize); /* fault the pages in */
        }
        reset();
    }
    /* Start of a cycle: empty queue, no frame in progress, counter and frame
     * id just before the cycle's first frame. */
    void reset() {
        cam.m_u32ReadIndex = 0;
        cam.m_u32WriteIndex = 0;
        cam.streamState().lenbase = 0;
        cam.streamState().frameCnt = 0;
        cam.streamState().framePolar = 0;
    }
};

struct PassResult {
    size_t frames = 0;
    size_t errors = 0;
    Uint32 lastError = 0;
};

/* The assembler over one cycle, a reader releasing frames as they come. */
__attribute__((noinline)) PassResult assemblePass(Camera& c, const Stream& s, Framing framing) {
    PassResult r;
    c.reset();
    GjUsbCameraLib& cam = c.cam;
    for (size_t rep = 0; rep < s.reps; ++rep) {
    cam.streamState().frameCnt = 0; /* the cycle's counters start again at 1 */
    for (const Chunk& ch : s.chunks) {
        Uint8 finished = 0;
        Uint8* p = const_cast<Uint8*>(ch.data);
        const Uint32 len = static_cast<Uint32>(ch.len);
        Uint32 st = framing == Framing::Marker ? stream_assemble_marker(cam.streamState(), p, len, finished)
                                               : stream_assemble_header(cam.streamState(), p, len, finished);
        if (st > 255) {
            ++r.errors;
            r.lastError = st;
        }
        r.frames += finished;
        if (finished) cam.flush();
    }
    }
    benchmark::ClobberMemory();
    return r;
}

/* memcpy of the same transfers, whole, into the same six slots in turn. */
__attribute__((noinline)) void memcpyPass(Camera& c, const Stream& s) {
    unsigned slot = 0;
    size_t off = 0;
    for (size_t rep = 0; rep < s.reps; ++rep)
    for (const Chunk& ch : s.chunks) {
        size_t from = 0;
        auto copy = [&](size_t to) {
            size_t n = std::min(to - from, static_cast<size_t>(c.slotSize) - std::min(off, static_cast<size_t>(c.slotSize)));
            memcpy(c.slots[slot] + off, ch.data + from, n);
            off += n;
            from = to;
        };
        for (size_t e : ch.frameEnds) {
            copy(e);
            slot = (slot + 1) % SENVORA_FIFO_SLOTS;
            off = 0;
        }
        copy(static_cast<size_t>(ch.len));
    }
    benchmark::ClobberMemory();
}

/* The same transfers, whole, into the same six slots, with the assemblers'
 * own slot copy (frame_copy: streaming stores where the assembler streams
 * into these slots, memcpy otherwise): a copy of the same kind. */
__attribute__((noinline)) void sameKindPass(Camera& c, const Stream& s) {
    const bool streaming = c.cam.streamState().streamingCopy;
    unsigned slot = 0;
    size_t off = 0;
    for (size_t rep = 0; rep < s.reps; ++rep)
    for (const Chunk& ch : s.chunks) {
        size_t from = 0;
        auto copy = [&](size_t to) {
            size_t n = std::min(to - from, static_cast<size_t>(c.slotSize) - std::min(off, static_cast<size_t>(c.slotSize)));
            frame_copy(c.slots[slot] + off, ch.data + from, n, streaming);
            off += n;
            from = to;
        };
        for (size_t e : ch.frameEnds) {
            copy(e);
            slot = (slot + 1) % SENVORA_FIFO_SLOTS;
            off = 0;
        }
        copy(static_cast<size_t>(ch.len));
    }
    benchmark::ClobberMemory();
}

/* Per benchmark name, the pass times of its last run: {assembler, same-kind
 * copy, memcpy} seconds per round; written to $BENCH_PAIRS_FILE at exit. */
std::map<std::string, std::vector<std::array<double, 3>>> g_pairs;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

size_t coldBytes() {
    long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return std::max<size_t>(256u << 20, l3 > 0 ? static_cast<size_t>(l3) : 0);
}

/* One assembler against a copy of the same kind and memcpy over one stream;
 * see the top of the file. Each iteration is a round of the three passes,
 * the order reversed every other round. pairsName: where the rounds are kept
 * (g_pairs), empty for none. */
void BM_Assembler(benchmark::State& state, Format f, Framing framing, bool cold, size_t minBytes,
                  std::string pairsName) {
    Stream s = buildStream(f, framing, cold, cold ? coldBytes() : minBytes);
    Camera c(f, framing);
    /* One untimed pass of each: pages faulted in, the result checked. */
    memcpyPass(c, s);
    sameKindPass(c, s);
    PassResult r = assemblePass(c, s, framing);
    if (r.frames != s.frames * s.reps || r.errors) {
        char msg[160];
        snprintf(msg, sizeof msg, "assembler finished %zu of %zu frames, %zu errors (last 0x%X)",
                 r.frames, s.frames * s.reps, r.errors, r.lastError);
        state.SkipWithError(msg);
        return;
    }
    std::vector<double> tAsm, tSame, tCopy, ratios, ratiosMemcpy;
    std::vector<std::array<double, 3>> rounds;
    bool reverse = false;
    for (auto _ : state) {
        std::array<double, 3> t{};
        for (int k = 0; k < 3; ++k) {
            const int which = reverse ? 2 - k : k; /* 0 assembler, 1 same kind, 2 memcpy */
            double t0 = now();
            if (which == 0) assemblePass(c, s, framing);
            else if (which == 1) sameKindPass(c, s);
            else memcpyPass(c, s);
            t[which] = now() - t0;
        }
        reverse = !reverse;
        state.SetIterationTime(t[0]);
        tAsm.push_back(t[0]);
        tSame.push_back(t[1]);
        tCopy.push_back(t[2]);
        ratios.push_back(t[1] / t[0]);
        ratiosMemcpy.push_back(t[2] / t[0]);
        rounds.push_back(t);
    }
    if (!pairsName.empty()) g_pairs[pairsName] = rounds;
    const double bytes = static_cast<double>(s.bytes * s.reps);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_memcpy"] = median(ratiosMemcpy);
    state.counters["asm_GBps"] = bytes / median(tAsm) / 1e9;
    state.counters["same_kind_GBps"] = bytes / median(tSame) / 1e9;
    state.counters["memcpy_GBps"] = bytes / median(tCopy) / 1e9;
    state.counters["bytes_per_pass"] = bytes;
    state.counters["streaming"] = c.cam.streamState().streamingCopy ? 1 : 0;
    state.counters["frame_bytes"] = frameBytes(f);
    state.counters["source_MiB"] = s.physical / 1048576.0;
    state.counters["frames_per_s"] = s.frames * s.reps / median(tAsm);
}

/* Writes g_pairs to $BENCH_PAIRS_FILE, one JSON line per benchmark. */
void writePairs() {
    const char* path = getenv("BENCH_PAIRS_FILE");
    if (!path || !*path) return;
    FILE* out = fopen(path, "w");
    if (!out) return;
    for (auto& [name, rounds] : g_pairs) {
        fprintf(out, "{\"name\": \"%s\", \"pairs\": [", name.c_str());
        for (size_t i = 0; i < rounds.size(); ++i)
            fprintf(out, "%s[%.9f, %.9f, %.9f]", i ? ", " : "", rounds[i][0], rounds[i][1], rounds[i][2]);
        fprintf(out, "]}\n");
    }
    fclose(out);
}

/* Frame-size sweep (8-bit monochrome, warm source) for the plot. */
void BM_Sweep(benchmark::State& state, Framing framing) {
    Uint32 w = static_cast<Uint32>(state.range(0)), h = static_cast<Uint32>(state.range(1));
    Format f{"mon8", w, h, 1, FORMAT_MODE_MON};
    BM_Assembler(state, f, framing, false, 64u << 20, "");
}

void registerAll() {
    const struct { const Format* f; } streams[] = {{&kYuv1080}, {&kRaw4k16}, {&kJpeg1080}, {&kJpegCif}};
    for (Framing fr : {Framing::Header, Framing::Marker}) {
        for (auto s : streams) {
            for (bool cold : {false, true}) {
                std::string name = std::string(fr == Framing::Marker ? "marker/" : "header/") +
                                   s.f->name + (cold ? "/cold" : "/warm");
                benchmark::RegisterBenchmark(name.c_str(), BM_Assembler, *s.f, fr, cold, size_t(64) << 20, name)
                    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
            }
        }
    }
    for (Framing fr : {Framing::Header, Framing::Marker}) {
        auto* b = benchmark::RegisterBenchmark(fr == Framing::Marker ? "sweep/marker" : "sweep/header",
                                               BM_Sweep, fr);
        for (auto [w, h] : std::vector<std::pair<int, int>>{{256, 128}, {256, 256}, {512, 512}, {1024, 512},
                                                            {1024, 1024}, {2048, 1024}, {2048, 2048},
                                                            {4096, 2048}, {4096, 4096}})
            b->Args({w, h});
        b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
    }
}

const Format* formatByName(const std::string& n) {
    for (const Format* f : {&kYuv1080, &kRaw4k16, &kJpeg1080, &kJpegCif})
        if (n == f->name) return f;
    return nullptr;
}

/* --callgrind <marker|header>/<stream> <passes> [memcpy]: the assembler
 * alone (or, with "memcpy", the memcpy pass alone) over the warm stream, for
 * counting instructions under callgrind. */
int runCallgrind(const char* what, int passes, bool copyOnly) {
    std::string w = what;
    size_t slash = w.find('/');
    const Format* f = slash == std::string::npos ? nullptr : formatByName(w.substr(slash + 1));
    if (!f || (w.compare(0, slash, "marker") && w.compare(0, slash, "header"))) {
        fprintf(stderr, "usage: assemblers_bench --callgrind marker|header/yuv1080p|raw4k16|jpeg1080p|jpegcif PASSES [memcpy]\n");
        return 2;
    }
    Framing fr = w.compare(0, slash, "marker") ? Framing::Header : Framing::Marker;
    Stream s = buildStream(*f, fr, false, 0); /* one cycle of 8 frames per pass */
    Camera c(*f, fr);
    size_t frames = 0, errors = 0;
    if (copyOnly) {
        for (int i = 0; i < passes; ++i) memcpyPass(c, s);
        printf("%s: %d memcpy passes, %zu transfer bytes\n", what, passes, s.bytes * s.reps * passes);
        return 0;
    }
    for (int i = 0; i < passes; ++i) {
        PassResult r = assemblePass(c, s, fr);
        frames += r.frames;
        errors += r.errors;
    }
    printf("%s: %d passes, %zu frames, %zu errors, %zu transfer bytes, calls %zu\n", what, passes, frames, errors,
           s.bytes * s.reps * passes, s.chunks.size() * s.reps * size_t(passes));
    return errors || frames != s.frames * s.reps * passes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && !strcmp(argv[1], "--callgrind"))
        return runCallgrind(argc > 2 ? argv[2] : "", argc > 3 ? atoi(argv[3]) : 2,
                            argc > 4 && !strcmp(argv[4], "memcpy"));
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    writePairs();
    return 0;
}
