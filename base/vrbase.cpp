// vrbase: exception base, string table loader and the default allocator.
#include "vrbase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Implements the exception base, the lookup of texts by id and the malloc-backed allocation. Each
// exception carries two Str members, and Str sends its copies and assignments through settext, so
// copied exceptions never share a buffer. VrRangeExcept fills m_text in its constructor and what()
// reads it back, while setwhere formats the location that where() returns. VrOperatorNew reports
// exhaustion as null and leaves the throw to vr_standard_new_handler.
void* VrOperatorNew(std::size_t size, VrMemAlloc* /*alloc*/) {
    // A zero-byte request still gets a distinct block.
    return std::malloc(size ? size : 1);
}

void VrOperatorDelete(void* p) { std::free(p); }

int vr_standard_new_handler(unsigned /*size*/) { throw std::bad_alloc(); }

// --- VrExcept::Str ----------------------------------------------------------

VrExcept::Str::Str(const Str& other) : m_text(nullptr) { settext(other.m_text); }

VrExcept::Str& VrExcept::Str::operator=(const Str& other) {
    if (this != &other) settext(other.m_text);
    return *this;
}

VrExcept::Str::~Str() { std::free(m_text); }

// The new copy is complete before the old buffer is released, so a failed malloc throws with the
// previous text intact, and text may even point into m_text. Null clears the text.
void VrExcept::Str::settext(const char* text) {
    char* copy = nullptr;
    if (text) {
        const std::size_t n = std::strlen(text) + 1;
        copy = static_cast<char*>(std::malloc(n));
        if (!copy) throw std::bad_alloc();
        std::memcpy(copy, text, n);
    }
    std::free(m_text);
    m_text = copy;
}

// --- VrExcept ---------------------------------------------------------------

VrExcept::VrExcept() {}

VrExcept::VrExcept(const VrExcept& other)
    : std::exception(other), m_text(other.m_text), m_where(other.m_where) {}

VrExcept& VrExcept::operator=(const VrExcept& other) {
    m_text = other.m_text;
    m_where = other.m_where;
    return *this;
}

VrExcept::~VrExcept() {}

const char* VrExcept::what() const noexcept { return m_text.text(); }

const char* VrExcept::where() const { return m_where.text(); }

void VrExcept::do_raise() {}

void VrExcept::handle_raise() { do_raise(); }

void VrExcept::setwhere(const char* file, int line) {
    char buf[512];
    // A result longer than buf is cut to 511 characters, which costs the line number at its end.
    std::snprintf(buf, sizeof buf, "%s:%d", file ? file : "?", line);
    m_where.settext(buf);
}

// --- VrRangeExcept ----------------------------------------------------------

VrRangeExcept::VrRangeExcept() { m_text.settext("Index out of range"); }

VrRangeExcept::VrRangeExcept(const VrRangeExcept& other) : VrExcept(other) {}

VrRangeExcept::~VrRangeExcept() {}

// --- VrRcStr ------------------------------------------------------------------

VrRcStr::VrRcStr(int /*module*/) : m_table(nullptr), m_count(0) {}

VrRcStr::~VrRcStr() {}

void VrRcStr::SetResourceTable(const VrRcStrEntry* table, std::size_t count) {
    m_table = table;
    m_count = count;
}

const char* VrRcStr::operator()(int id) const {
    // Linear scan in table order, so the first of several entries with the same id wins. Before a
    // table is set the count is 0 and m_table is not touched.
    for (std::size_t i = 0; i < m_count; ++i)
        if (m_table[i].Id == id) return m_table[i].Text;
    return "";
}
