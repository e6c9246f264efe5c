// vrjstreams: ready-made streams for hosts (memory and file, both directions).
// The library itself never uses them; they are a convenience for hosts. Their
// failures are not VrJExcept: the file streams throw std::system_error (errno
// in code()), the vector stream std::bad_alloc; they pass through the codec.
#ifndef VRJSTREAMS_H
#define VRJSTREAMS_H

#include <cstddef>
#include <memory>
#include <vector>

#include "vrjpeg.h"

// Reads a block of memory that the host keeps alive; clones share the bytes.
// Null data with a non-zero size: VrJExcept_BadParams.
class VRJ_API VrJMemIStream : public VrJIStream {
public:
    VrJMemIStream(const unsigned char* data, std::size_t size);
    VrJMemIStream(const VrJMemIStream& other);
    ~VrJMemIStream() override;
    VrJIStream* Clone() override;

protected:
    unsigned long do_seek(long offset, ORIGIN origin) override;
    long do_read(unsigned char* dest, unsigned long max) override;

private:
    const unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_offset;  // next byte the source hands to the buffer
};

// Reads a file. Clones share the open descriptor but keep their own offset
// (pread), so every scan reads independently. Open, read and seek failures
// throw std::system_error.
class VRJ_API VrJFileIStream : public VrJIStream {
public:
    explicit VrJFileIStream(const char* path);
    // Takes ownership of an open descriptor (for example standard input
    // copied to a file); reads from its current offset.
    explicit VrJFileIStream(int fd);
    VrJFileIStream(const VrJFileIStream& other);
    ~VrJFileIStream() override;
    VrJIStream* Clone() override;

protected:
    unsigned long do_seek(long offset, ORIGIN origin) override;
    long do_read(unsigned char* dest, unsigned long max) override;

private:
    struct Handle;
    void adopt(int fd);
    std::shared_ptr<Handle> m_handle;
    long long m_offset;
};

// Collects everything written in a growable byte vector (std::bad_alloc when
// it cannot grow).
class VRJ_API VrJVectorOStream : public VrJOStream {
public:
    VrJVectorOStream();
    ~VrJVectorOStream() override;
    // Bytes handed over so far (call Flush first to include the buffer).
    const std::vector<unsigned char>& Data() const { return m_data; }

protected:
    long do_write(const unsigned char* data, unsigned long count) override;
    void do_flush() override;
    void do_copy(VrJOStream* dest) const override;

private:
    std::vector<unsigned char> m_data;
};

// Writes a file (created or truncated). Open, write and read-back failures
// throw std::system_error.
class VRJ_API VrJFileOStream : public VrJOStream {
public:
    explicit VrJFileOStream(const char* path);
    // Takes ownership of an open descriptor (for example standard output).
    explicit VrJFileOStream(int fd, bool own = true);
    ~VrJFileOStream() override;

protected:
    long do_write(const unsigned char* data, unsigned long count) override;
    void do_flush() override;
    // Reads the written bytes back; not possible on pipes (throws).
    void do_copy(VrJOStream* dest) const override;

private:
    int m_fd;
    bool m_own;
    long long m_start;  // offset of the first byte written; -1 when not seekable
    unsigned long long m_written;
};

#endif
