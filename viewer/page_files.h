// The page's files, built into the binary (page_files.cpp is generated from
// viewer/page by embed_page.cmake).
#ifndef SENVORA_VIEW_PAGE_FILES_H
#define SENVORA_VIEW_PAGE_FILES_H

#include <cstddef>

namespace senvora_view {

struct PageFile {
    const char* path;   // "/index.html"
    const char* type;   // MIME type
    const unsigned char* data;
    size_t size;
};

// Ends with an entry whose path is null.
extern const PageFile kPageFiles[];

}  // namespace senvora_view

#endif
