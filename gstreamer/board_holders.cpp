// The process's board holders; see board_holders.h. One map under one
// mutex: opened and closed by the elements' start and stop, read when an
// open fails.
#include "board_holders.h"

#include <map>
#include <mutex>

#include "board_access.h"

namespace senvora_gst {

namespace {

struct Holder {
    GstElement* element;  // compared only, never dereferenced
    const void* top;      // the element's top-level bin when it took the board
    std::string path;
};

std::mutex g_mutex;
std::map<std::string, Holder> g_holders;  // by place

const void* top_of(GstElement* e) {
    GstObject* o = GST_OBJECT(e);
    const void* top = o;
    GstObject* p = gst_object_get_parent(o);
    while (p) {
        top = p;
        GstObject* up = gst_object_get_parent(p);
        gst_object_unref(p);
        p = up;
    }
    return top;
}

}  // namespace

// See board_holders.h.
std::string board_place(int index) {
    for (const BoardEntry& e : list_boards(false))
        if (e.index == index) return place_of(e);
    return "";
}

// See board_holders.h.
void hold_board(const std::string& place, GstElement* element) {
    if (place.empty()) return;
    gchar* path = gst_object_get_path_string(GST_OBJECT(element));
    Holder h{element, top_of(element), path ? path : ""};
    g_free(path);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_holders[place] = h;
}

// See board_holders.h.
void release_board(GstElement* element) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto i = g_holders.begin(); i != g_holders.end();) {
        if (i->second.element == element)
            i = g_holders.erase(i);
        else
            ++i;
    }
}

// See board_holders.h.
bool board_holder(const std::string& place, GstElement* element, std::string* holder, bool* same_pipeline) {
    const void* top = top_of(element);
    std::lock_guard<std::mutex> lock(g_mutex);
    auto i = g_holders.find(place);
    if (place.empty() || i == g_holders.end() || i->second.element == element) return false;
    *holder = i->second.path;
    *same_pipeline = i->second.top == top;
    return true;
}

}  // namespace senvora_gst
