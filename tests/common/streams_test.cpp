// Tests of the buffered streams, the marker search, the memory stream and the host streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/internal.h"
#include "support/tool_process.h"
#include "vrjstreams.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes pattern(std::size_t n) {
    Bytes b(n);
    // The i / 251 term keeps the bytes from repeating every 256. Byte 0 is 0 and byte 1024 is
    // (7168 + 4) & 0xFF = 4, so old buffer contents cannot pass for the next refill.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
    return b;
}

// A source that hands out at most `chunk` bytes per do_read and logs the calls.
class ChunkIStream : public VrJIStream {
public:
    // The default chunk is far larger than any request here, so each read is then limited only by
    // the request and the data left.
    ChunkIStream(Bytes data, unsigned long chunk = 1u << 30)
        : m_data(std::move(data)), m_chunk(chunk) {}
    // The copy takes the buffered bytes and the source position along; the caller owns it.
    VrJIStream* Clone() override { return new ChunkIStream(*this); }
    std::vector<unsigned long> asked;  // max of each do_read
    int seeks = 0;

protected:
    // The origin is ignored and the offset counts from the start. The odd return value lets a test
    // see that Seek passes it on. An offset must not exceed the data size, because do_read
    // subtracts it from that size unsigned.
    unsigned long do_seek(long offset, ORIGIN) override {
        ++seeks;
        m_at = static_cast<std::size_t>(offset);
        return 77;
    }
    long do_read(unsigned char* dest, unsigned long max) override {
        asked.push_back(max);
        std::size_t n = m_data.size() - m_at;
        if (n > max) n = max;
        if (n > m_chunk) n = m_chunk;
        std::copy(m_data.begin() + m_at, m_data.begin() + m_at + n, dest);
        m_at += n;
        return static_cast<long>(n);
    }

private:
    Bytes m_data;
    std::size_t m_at = 0;
    unsigned long m_chunk;
};

// A sink that logs every do_write size and the bytes, and counts do_flush.
class LogOStream : public VrJOStream {
public:
    std::vector<unsigned long> writes;
    Bytes bytes;
    int flushes = 0;
    int copies = 0;

protected:
    long do_write(const unsigned char* data, unsigned long count) override {
        writes.push_back(count);
        bytes.insert(bytes.end(), data, data + count);
        return static_cast<long>(count);
    }
    void do_flush() override { ++flushes; }
    // The override is const, so the counter is reached through a cast; the streams in these tests
    // are not const objects. Nothing is written to the destination.
    void do_copy(VrJOStream*) const override { ++const_cast<LogOStream*>(this)->copies; }
};

Bytes read_all(VrJIStream& s) {
    Bytes out;
    // 333 does not divide 1024, so the reads straddle the refills of the stream's buffer.
    unsigned char buf[333];
    unsigned long n;
    while ((n = s.Read(buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

// --- input ---------------------------------------------------------------------

TEST(IStream, ThreeByteSource) {
    ChunkIStream s({1, 2, 3});
    EXPECT_EQ(s.GetByte(), 1);
    EXPECT_EQ(s.GetByte(), 2);
    EXPECT_EQ(s.GetByte(), 3);
    EXPECT_THROW(s.GetByte(), VrJExcept_EOF);

    ChunkIStream r({1, 2, 3});
    unsigned char dest[10];
    // Read reports the end by a short count and then 0, whereas GetByte raises.
    EXPECT_EQ(r.Read(dest, 10), 3u);
    EXPECT_EQ(r.Read(dest, 10), 0u);
    EXPECT_EQ(r.Read(dest, 0), 0u);
}

TEST(IStream, GetWordIsBigEndian) {
    ChunkIStream s({0x12, 0x34, 0xAB});
    EXPECT_EQ(s.GetWord(), 0x1234);
    // One byte is left, and half a word is not returned.
    EXPECT_THROW(s.GetWord(), VrJExcept_EOF);
}

TEST(IStream, PushBackAfterFirstRefill) {
    ChunkIStream s(pattern(100));
    unsigned char b;
    EXPECT_EQ(s.Read(&b, 1), 1u);  // first refill from the buffer start
    s.UngetByte(0x55);
    // Only one byte has been consumed from the buffer start, so there is one free place in front
    // of the unread data.
    EXPECT_THROW(s.UngetByte(0x66), VrJExcept_CantUnget);
    EXPECT_EQ(s.GetByte(), 0x55);  // the failed push-back changed nothing
    EXPECT_EQ(s.GetByte(), pattern(100)[1]);
    // A single request shows that neither push-back nor reading it again went to the source.
    EXPECT_EQ(s.asked, std::vector<unsigned long>{1024});
}

TEST(IStream, PushBackAtTheUngetReserve) {
    const Bytes data = pattern(1500);
    ChunkIStream s(data);
    Bytes first(1024);
    ASSERT_EQ(s.Read(first.data(), 1024), 1024u);
    EXPECT_EQ(s.GetByte(), data[1024]);  // refill at buffer + 4, one byte read
    EXPECT_EQ(s.asked, (std::vector<unsigned long>{1024, 1020}));
    // Four reserved places plus the one byte read since the refill make room for five; the sixth
    // raises. They come back last in, first out, from 0xA4 down to 0xA0, and then the data goes on
    // at 1025.
    for (int i = 0; i < 5; ++i) s.UngetByte(static_cast<unsigned char>(0xA0 + i));
    EXPECT_THROW(s.UngetByte(0), VrJExcept_CantUnget);
    for (int i = 4; i >= 0; --i) EXPECT_EQ(s.GetByte(), 0xA0 + i);
    EXPECT_EQ(s.GetByte(), data[1025]);
}

// While less than the reserve is held, new data follow the old, so the bytes
// already read stay available for push-back.
TEST(IStream, SmallRefillsFollowTheOldData) {
    const Bytes data = pattern(20);
    ChunkIStream s(data, 2);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s.GetByte(), data[i]);
    // Each request is the room left behind the bytes already there: 1024, then 1024 - 2, then 1024
    // - 4.
    EXPECT_EQ(s.asked, (std::vector<unsigned long>{1024, 1022, 1020}));
    // All six bytes sit from the buffer start on, so all six can go back.
    for (int i = 5; i >= 0; --i) s.UngetByte(data[i]);
    EXPECT_THROW(s.UngetByte(0), VrJExcept_CantUnget);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(s.GetByte(), data[i]);
    EXPECT_THROW(s.GetByte(), VrJExcept_EOF);
}

// A source whose second read fails: the bytes consumed before the failure
// must not come back as unread afterwards.
TEST(IStream, FailedRefillLeavesNoStaleBytes) {
    class FailOnce : public VrJIStream {
    public:
        VrJIStream* Clone() override { return nullptr; }

    protected:
        unsigned long do_seek(long, ORIGIN) override { return 0; }
        long do_read(unsigned char* dest, unsigned long max) override {
            // Counted before throwing, so the failure happens once; from the third call on the
            // source is simply at its end.
            if (++m_calls == 2) throw std::runtime_error("source failed");
            if (m_calls > 2) return 0;
            for (unsigned long i = 0; i < max; ++i) dest[i] = static_cast<unsigned char>(i);
            return static_cast<long>(max);
        }

    private:
        int m_calls = 0;
    } s;
    Bytes first(1024);
    ASSERT_EQ(s.Read(first.data(), 1024), 1024u);
    EXPECT_THROW(s.GetByte(), std::runtime_error);
    // Had the failed refill left its pointers on the old contents, this would return a byte
    // already consumed.
    EXPECT_THROW(s.GetByte(), VrJExcept_EOF);
}

TEST(IStream, UngetMarker) {
    ChunkIStream s({0x10, 0x20});
    EXPECT_EQ(s.GetByte(), 0x10);
    EXPECT_EQ(s.GetByte(), 0x20);
    // The code goes back first and 0xFF on top of it, so they are read in file order. The two
    // bytes consumed before provide the room.
    s.UngetMarker(0xD9);
    EXPECT_EQ(s.GetByte(), 0xFF);
    EXPECT_EQ(s.GetByte(), 0xD9);
    EXPECT_THROW(s.GetByte(), VrJExcept_EOF);
}

TEST(IStream, ReadAcrossManySmallChunks) {
    const Bytes data = pattern(3000);
    ChunkIStream s(data, 7);
    Bytes got(5000);
    // Read keeps asking after short answers: 428 reads of 7 bytes and one of 4 make 3000, and only
    // a read of 0 ends it.
    EXPECT_EQ(s.Read(got.data(), 5000), 3000u);
    got.resize(3000);
    EXPECT_EQ(got, data);
}

TEST(IStream, CloneAndAssignmentCarryTheUnreadBytes) {
    const Bytes data = pattern(2000);
    ChunkIStream s(data);
    Bytes head(10);
    s.Read(head.data(), 10);
    std::unique_ptr<VrJIStream> c(s.Clone());
    // The original moves on before the clone is read; the clone must still begin at byte 10.
    EXPECT_EQ(s.GetByte(), data[10]);
    Bytes rest = read_all(*c);
    EXPECT_EQ(rest, Bytes(data.begin() + 10, data.end()));
    EXPECT_EQ(read_all(s), Bytes(data.begin() + 11, data.end()));

    ChunkIStream src(data), dst({9, 9, 9});
    src.Read(head.data(), 5);
    dst = src;
    // dst takes src's buffered bytes; its own source then continues.
    Bytes got(1019);
    // 1024 bytes were buffered and 5 read, so these 1019 are exactly what the assignment carried
    // over, in place of the 9s.
    EXPECT_EQ(dst.Read(got.data(), 1019), 1019u);
    EXPECT_EQ(got, Bytes(data.begin() + 5, data.begin() + 1024));
}

TEST(IStream, SeekDropsTheBuffer) {
    ChunkIStream s(pattern(100));
    EXPECT_EQ(s.GetByte(), pattern(100)[0]);
    EXPECT_EQ(s.Seek(50, VrJIStream::ORIGIN_Begin), 77u);
    EXPECT_EQ(s.seeks, 1);
    // All 100 bytes were in the buffer already; without dropping it this would return byte 1.
    EXPECT_EQ(s.GetByte(), pattern(100)[50]);
}

// In nextByte, -1 means that the stream ends right after the marker. The field is not looked at
// when marker is -1.
struct MarkerCase {
    Bytes input;
    int marker;  // -1: VrJExcept_EOF
    int nextByte;
};

TEST(NextMarker, Table) {
    // FF 00 is a stuffed data byte and no marker, repeated FF bytes are fill before the code, and
    // an FF with nothing after it ends in the exception.
    const MarkerCase cases[] = {
        {{0xFF, 0x00, 0x12, 0xFF, 0xFF, 0xD8, 0x42}, 0xD8, 0x42},
        {{0x12, 0x34, 0xFF, 0xD9}, 0xD9, -1},
        {{0xFF, 0xFF, 0xFF, 0x01, 0x07}, 0x01, 0x07},
        {{0xFF, 0xFE}, 0xFE, -1},
        {{0xFF, 0x00}, -1, -1},
        {{0x00, 0x01, 0xFF}, -1, -1},
        {{}, -1, -1},
    };
    for (const MarkerCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        ChunkIStream s(c.input);
        if (c.marker < 0) {
            EXPECT_THROW(next_marker(&s), VrJExcept_EOF);
            continue;
        }
        EXPECT_EQ(next_marker(&s), c.marker);
        if (c.nextByte < 0)
            EXPECT_THROW(s.GetByte(), VrJExcept_EOF);
        else
            EXPECT_EQ(s.GetByte(), c.nextByte);
    }
}

// The search over the buffer: markers behind long runs of data, stuffed
// zeros and fill bytes at every offset of chunks of any size.
TEST(NextMarker, AcrossBuffersAndChunks) {
    Bytes data = pattern(5000);
    // An FF from the pattern followed by a nonzero byte would be found as a marker too early, so
    // they are all replaced first.
    for (unsigned char& b : data)
        if (b == 0xFF) b = 0x12;
    const std::size_t at[] = {0, 1, 1023, 1024, 1025, 2047, 4000};
    // Neighboring positions overwrite each other's zeros: 1023 to 1025 end up as FF FF FF 00, a
    // fill run across the 1024-byte buffer edge that still ends in a stuffed zero. At 0 and 1 the
    // result is FF FF 00.
    for (std::size_t a : at) data[a] = 0xFF, data[a + 1] = 0x00;  // stuffed zeros
    data[4500] = 0xFF, data[4501] = 0xFF, data[4502] = 0xD3, data[4503] = 0x77;
    for (unsigned long chunk : {1ul, 2ul, 3ul, 1000ul, 1ul << 20}) {
        ChunkIStream s(data, chunk);
        EXPECT_EQ(next_marker(&s), 0xD3) << chunk;
        EXPECT_EQ(s.GetByte(), 0x77) << chunk;
        s.UngetMarker(0xD3);  // room for both bytes the search read
        EXPECT_EQ(next_marker(&s), 0xD3) << chunk;
    }
}

// --- output --------------------------------------------------------------------

TEST(OStream, PutWordAndMarker) {
    LogOStream s;
    s.PutWord(0x1234);
    s.PutMarker(0xD8);
    // Put calls only fill the buffer; without the flush the log would still be empty.
    s.Flush();
    EXPECT_EQ(s.bytes, (Bytes{0x12, 0x34, 0xFF, 0xD8}));
}

TEST(OStream, SingleBytesGoOutIn1024ByteChunks) {
    LogOStream s;
    for (int i = 0; i < 1024; ++i) s.PutByte(static_cast<unsigned char>(i));
    // A full buffer is not handed over at once but when the next byte needs the room.
    EXPECT_TRUE(s.writes.empty());
    s.PutByte(0xEE);
    EXPECT_EQ(s.writes, std::vector<unsigned long>{1024});
    s.Flush();
    EXPECT_EQ(s.writes, (std::vector<unsigned long>{1024, 1}));
    EXPECT_EQ(s.flushes, 1);
    EXPECT_EQ(s.bytes.size(), 1025u);
    EXPECT_EQ(s.bytes[1024], 0xEE);
}

TEST(OStream, FlushAndCopyOnAnEmptyStreamWriteZeroBytes) {
    LogOStream s;
    s.Flush();
    // do_write is called even with nothing pending, so a sink has to accept a count of 0.
    EXPECT_EQ(s.writes, std::vector<unsigned long>{0});
    EXPECT_EQ(s.flushes, 1);
    LogOStream dest;
    s.Copy(&dest);
    // Copy first hands over the pending bytes, here none, and then calls do_copy once.
    EXPECT_EQ(s.writes, (std::vector<unsigned long>{0, 0}));
    EXPECT_EQ(s.copies, 1);
}

TEST(OStream, WriteFillsTheBufferBeforeHandingOver) {
    const Bytes data = pattern(3000);
    LogOStream s;
    s.PutByte(0x01);
    s.Write(data.data(), 0);
    s.Write(data.data(), 3000);
    // The byte already there plus 3000 make 3001. The first 1023 new bytes top up the buffer, and
    // after two full ones 953 stay pending until the flush.
    EXPECT_EQ(s.writes, (std::vector<unsigned long>{1024, 1024}));
    s.Flush();
    EXPECT_EQ(s.writes, (std::vector<unsigned long>{1024, 1024, 953}));
    Bytes expect{0x01};
    expect.insert(expect.end(), data.begin(), data.end());
    EXPECT_EQ(s.bytes, expect);
}

TEST(MemOStream, GrowsAndCopiesInOrder) {
    const Bytes data = pattern(20000);
    VrJMemOStream m;
    // Uneven pieces so the growth crosses page boundaries at odd places.
    std::size_t at = 0;
    // The pieces are 1, 4, 13, 40 and so on up to 9841, which add up to 14757; the last one is
    // clipped to the remaining 5243.
    for (std::size_t piece = 1; at < data.size(); piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece, data.size() - at);
        m.Write(data.data() + at, static_cast<unsigned long>(n));
        at += n;
    }
    VrJVectorOStream dest;
    // A byte still pending in the destination must come out ahead of the copied data, so the
    // result is one byte longer.
    dest.PutByte(0x99);
    m.Copy(&dest);
    // Size and Data are read after Copy, which has moved the buffered tail into the store; there
    // was no Flush on m.
    EXPECT_EQ(m.Size(), data.size());
    EXPECT_EQ(Bytes(m.Data(), m.Data() + m.Size()), data);
    dest.Flush();
    ASSERT_EQ(dest.Data().size(), data.size() + 1);
    EXPECT_EQ(Bytes(dest.Data().begin() + 1, dest.Data().end()), data);

    VrJMemOStream empty;
    LogOStream sink;
    empty.Copy(&sink);
    sink.Flush();
    // The one zero-length write comes from the sink's own flush; copying the empty stream adds
    // none.
    EXPECT_EQ(sink.writes, std::vector<unsigned long>{0});
    EXPECT_EQ(empty.Size(), 0u);
}

// --- host streams --------------------------------------------------------------

std::string temp_path(const char* tag) {
    // The process id keeps test processes running side by side from using each other's files.
    return std::string(VRJ_TEST_TMP_DIR) + "/streams_" + tag + "_" + std::to_string(getpid());
}

// Reads a and b in alternating steps of different sizes: neither moves the other.
void expect_independent(VrJIStream& a, VrJIStream& b, const Bytes& expect) {
    Bytes ga, gb;
    unsigned char buf[700];
    for (;;) {
        const unsigned long na = a.Read(buf, 300);
        ga.insert(ga.end(), buf, buf + na);
        const unsigned long nb = b.Read(buf, 700);
        gb.insert(gb.end(), buf, buf + nb);
        // The loop goes on until both are at the end. With 3500 bytes left, b is done after five
        // rounds and a after twelve, so b must keep returning 0 meanwhile.
        if (na == 0 && nb == 0) break;
    }
    EXPECT_EQ(ga, expect);
    EXPECT_EQ(gb, expect);
}

TEST(HostStreams, MemoryCloneSharesTheBytes) {
    const Bytes data = pattern(5000);
    VrJMemIStream s(data.data(), data.size());
    Bytes head(1500);
    // 1500 bytes end in the middle of the second buffer, so the clone is made with both unread
    // buffered bytes and unread source data.
    ASSERT_EQ(s.Read(head.data(), 1500), 1500u);
    std::unique_ptr<VrJIStream> c(s.Clone());
    expect_independent(s, *c, Bytes(data.begin() + 1500, data.end()));
    EXPECT_THROW(s.GetByte(), VrJExcept_EOF);
}

TEST(HostStreams, FileCloneReadsAtItsOwnOffset) {
    const Bytes data = pattern(5000);
    const std::string path = temp_path("in");
    ASSERT_TRUE(toolproc::write_file(path, data));
    {
        VrJFileIStream s(path.c_str());
        Bytes head(1500);
        ASSERT_EQ(s.Read(head.data(), 1500), 1500u);
        std::unique_ptr<VrJIStream> c(s.Clone());
        // If the two shared one file offset, a refill of either would skip bytes for the other.
        expect_independent(s, *c, Bytes(data.begin() + 1500, data.end()));
    }
    {
        // The descriptor constructor starts at the descriptor's offset.
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
        VrJFileIStream s(fd);
        EXPECT_EQ(read_all(s), Bytes(data.begin() + 100, data.end()));
    }
    std::remove(path.c_str());
    // The file has just been removed, so opening it by path has to fail.
    EXPECT_THROW(VrJFileIStream(path.c_str()), std::system_error);
}

TEST(HostStreams, FileOutputWritesAndCopiesBack) {
    const Bytes data = pattern(5000);
    const std::string path = temp_path("out");
    {
        VrJFileOStream s(path.c_str());
        s.Write(data.data(), static_cast<unsigned long>(data.size()));
        VrJVectorOStream copy;
        // Copied before any flush: 4096 of the 5000 bytes fill whole buffers and the other 904 may
        // still be pending, yet the copy must hold them all.
        s.Copy(&copy);
        copy.Flush();
        EXPECT_EQ(copy.Data(), data);
        s.Flush();
    }
    // The writing stream has gone out of scope by now, so this reads what really reached the file.
    VrJFileIStream back(path.c_str());
    EXPECT_EQ(read_all(back), data);
    std::remove(path.c_str());

    EXPECT_THROW(VrJFileOStream((temp_path("none") + "/x/y").c_str()), std::system_error);
}

TEST(HostStreams, FileOutputReportsWriteErrors) {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    VrJFileOStream s(fd);
    // This only fills the buffer, so it succeeds; the device refuses the data once the flush
    // writes it.
    s.PutByte(1);
    EXPECT_THROW(s.Flush(), std::system_error);
}

}  // namespace
