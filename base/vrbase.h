// vrbase: the small base layer under the codec: exception base, string table, allocator.
#ifndef VRBASE_H
#define VRBASE_H

#include <cstddef>
#include <exception>

#if defined(VRBASE_BUILD) || defined(VRJPEG_BUILD) || !defined(_WIN32)
#define VRBASE_API __attribute__((visibility("default")))
#else
#define VRBASE_API
#endif

// Opaque allocator handle; null selects the default heap everywhere.
struct VrMemAlloc;

// Returns a block of at least size bytes, or null when the heap is exhausted.
// Callers pass null results to vr_standard_new_handler.
VRBASE_API void* VrOperatorNew(std::size_t size, VrMemAlloc* alloc);
// Releases a block from VrOperatorNew; null does nothing.
VRBASE_API void VrOperatorDelete(void* p);
// Called after an allocation came back null: throws std::bad_alloc.
VRBASE_API int vr_standard_new_handler(unsigned size);

// Base of every exception of the codec. Holds a message text and a location
// text ("file:line"), each an owned copy.
class VRBASE_API VrExcept : public std::exception {
public:
    class VRBASE_API Str {
    public:
        Str() noexcept : m_text(nullptr) {}
        Str(const Str& other);
        Str& operator=(const Str& other);
        ~Str();
        // Stores a private copy; the caller's text may go away afterwards.
        void settext(const char* text);
        // Never null: an empty text reads as "".
        const char* text() const noexcept { return m_text ? m_text : ""; }

    private:
        char* m_text;
    };

    VrExcept(const VrExcept& other);
    VrExcept& operator=(const VrExcept& other);
    ~VrExcept() override;

    const char* what() const noexcept override;
    virtual const char* where() const;

protected:
    VrExcept();
    virtual void do_raise();
    void handle_raise();
    void setwhere(const char* file, int line);

    Str m_text;
    Str m_where;
};

// Thrown when an index into one of the drivers' growable arrays is out of range.
class VRBASE_API VrRangeExcept : public VrExcept {
public:
    VrRangeExcept();
    VrRangeExcept(const VrRangeExcept& other);
    ~VrRangeExcept() override;
};

// One entry of a string table registered with VrRcStr.
struct VrRcStrEntry {
    int Id;
    const char* Text;
};

// String loader: hands out the texts of the table it was given by id.
// The table stays owned by the caller and must outlive the loader's use.
class VRBASE_API VrRcStr {
public:
    explicit VrRcStr(int module = 0);
    ~VrRcStr();
    VrRcStr(const VrRcStr&) = delete;
    VrRcStr& operator=(const VrRcStr&) = delete;

    // Takes the place of a module's resource table.
    void SetResourceTable(const VrRcStrEntry* table, std::size_t count);
    // The text for id, or "" when the table has none.
    const char* operator()(int id) const;

private:
    const VrRcStrEntry* m_table;
    std::size_t m_count;
};

#endif
