// The six-slot frame queue: a single-producer, single-consumer ring.
//
// The producer is the frame assembly running inside capture(); it owns
// m_u32WriteIndex, the slot at m_u32WriteIndex and m_u32WriteDataAcc. The
// consumer is whoever reads and releases frames; it owns m_u32ReadIndex.
// Each side publishes its index with a release store and reads the other
// side's index with an acquire load, so a slot's bytes are complete before
// the reader can see it, and a released slot is no longer read when the
// producer starts refilling it.
#include "GjUsbCameraLib.h"
#include "bench_stamp.h"

namespace {

// Next ring position after index.
inline Uint32 next_slot(Uint32 index) { return index + 1 >= SENVORA_FIFO_SLOTS ? 0 : index + 1; }

}  // namespace

// Hands out the oldest finished frame without releasing it.
// Returns 0 with pstFrameData pointing at the slot, or
// USB_CAMERA_READ_EMPTY_ERROR with pstFrameData null when no frame is queued.
// Consumer side; may run while another thread pumps capture().
Uint32 GjUsbCameraLib::read(SenvoraOutData*& pstFrameData) {
    const Uint32 r = m_u32ReadIndex.load(std::memory_order_relaxed);
    const Uint32 w = m_u32WriteIndex.load(std::memory_order_acquire);
    if (r == w) {
        pstFrameData = nullptr;
        return USB_CAMERA_READ_EMPTY_ERROR;
    }
    pstFrameData = &m_pu8VideoDataFifo[r];
    return USB_CAMERA_NO_ERROR;
}

// Releases the oldest finished frame; its slot may be refilled from then on.
// Returns 0, or USB_CAMERA_DEL_EMPTY_ERROR when no frame is queued.
// Consumer side.
Uint32 GjUsbCameraLib::del() {
    const Uint32 r = m_u32ReadIndex.load(std::memory_order_relaxed);
    const Uint32 w = m_u32WriteIndex.load(std::memory_order_acquire);
    if (r == w) return USB_CAMERA_DEL_EMPTY_ERROR;
    m_u32ReadIndex.store(next_slot(r), std::memory_order_release);
    return USB_CAMERA_NO_ERROR;
}

// Releases every finished frame at once; the frame being assembled is left
// alone. Always returns 0. Consumer side.
Uint32 GjUsbCameraLib::flush() {
    const Uint32 w = m_u32WriteIndex.load(std::memory_order_acquire);
    m_u32ReadIndex.store(w, std::memory_order_release);
    return USB_CAMERA_NO_ERROR;
}

// Number of finished frames waiting, 0 to 5; never an error. Consumer side.
Uint32 GjUsbCameraLib::available() {
    const Uint32 r = m_u32ReadIndex.load(std::memory_order_relaxed);
    const Uint32 w = m_u32WriteIndex.load(std::memory_order_acquire);
    return w >= r ? w - r : w + SENVORA_FIFO_SLOTS - r;
}

// Frames of unexpected length are delivered from now on (cut to the slot
// buffer), the assembler still reporting USB_CAMERA_DATA_LEN_ERROR.
// The stream's setting follows (read by the assembler once per buffer).
// Any thread.
void GjUsbCameraLib::enableForceRead() {
    m_u32ForceReadFlag = 1;
    stream.forceRead.store(true, std::memory_order_relaxed);
}

// Frames of unexpected length are dropped from now on (the default). Any
// thread.
void GjUsbCameraLib::disableForceRead() {
    m_u32ForceReadFlag = 0;
    stream.forceRead.store(false, std::memory_order_relaxed);
}

// The buffer of the slot being filled, null when it has none. Producer side.
Uint8* CameraFrameSink::slot() {
    return cam_.m_pu8VideoDataFifo[cam_.m_u32WriteIndex.load(std::memory_order_relaxed)].pu8ImageData;
}

// Describes the slot being filled (size, time, the camera's configuration;
// FORMAT_MODE_STATS for a statistics frame) and publishes it (commitFrame).
// Producer side.
void CameraFrameSink::commit(Uint32 size, Uint64 time, bool statistics) {
    SenvoraOutData& slot = cam_.m_pu8VideoDataFifo[cam_.m_u32WriteIndex.load(std::memory_order_relaxed)];
    cam_.FillImagePara(&slot.stImagePara, nullptr);
    slot.stImagePara.u32Size = size;
    if (statistics) slot.stImagePara.emImageFmtMode = FORMAT_MODE_STATS;
    slot.u64Time = time;
    SENVORA_BENCH_STAMP(SENVORA_STAMP_PUBLISHING);
    cam_.commitFrame();
}

// Publishes the slot at m_u32WriteIndex, whose data, size, timestamp and
// configuration the assembler has written, counts it in the stream
// statistics (delivered, its bytes, empty when of size 0), and readies the
// next slot for filling: its memory, if an application still holds it, is
// swapped for a block nobody holds (slot_refill), so a retained frame is
// never written again. When the queue is full the slot is not published and
// the next frame overwrites it: the newest frame is lost (counted so), the
// queued ones stay. Producer side (the thread running capture()).
void GjUsbCameraLib::commitFrame() {
    const Uint32 w = m_u32WriteIndex.load(std::memory_order_relaxed);
    const Uint32 next = next_slot(w);
    StreamCounters& stats = stream.stats;
    if (next == m_u32ReadIndex.load(std::memory_order_acquire)) {
        stream_count(stats.lostQueueFull);
        return;
    }
    const Uint32 size = m_pu8VideoDataFifo[w].stImagePara.u32Size;
    stream_count(stats.delivered);
    stream_count(stats.bytesDelivered, size);
    if (size == 0) stream_count(stats.empty);
    m_u32WriteIndex.store(next, std::memory_order_release);
    // The consumer released slot next before the acquire load above saw the
    // read index past it, so every retain of its memory is visible here.
    SenvoraOutData& refill = m_pu8VideoDataFifo[next];
    refill.pu8ImageData = slot_refill(m_slotSpares, refill.pu8ImageData);
}
