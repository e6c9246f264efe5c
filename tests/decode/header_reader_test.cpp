// The decoder header parser: markers, segments, merging, copies.
#include "support/jpeg_builder.h"

namespace {

// An entry is {id, H, V, Tq}, the fields CompInfo gives back. In kYcc, component 1 has factors 2x2
// and quantization table 0, while components 2 and 3 have factors 1x1 and share table 1.
const std::vector<std::array<int, 4>> kGray{{1, 1, 1, 0}};
const std::vector<std::array<int, 4>> kYcc{{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};

// The two bytes the parsed stream stands at.
std::pair<int, int> next_two(VrJIStream& s) {
    // The first byte is read in a statement of its own, so the pair keeps stream order. Both reads
    // move the stream on, so a second call would give the following bytes, not the same ones.
    const int a = s.GetByte();
    return {a, s.GetByte()};
}

}  // namespace

// One header object is fed three streams in turn, so the checks after each one depend on what the
// earlier ones left behind: tables and restart interval first, then a frame, then a replacement
// table.
TEST(DHeader, TablesOnlyStreamThenImageStream) {
    JB tables;
    // 300 does not fit in a byte, so table 2 has to be written with 16-bit entries. The builder
    // takes the Huffman class first and the id second, while HuffTable takes the id first: dht(1,
    // 3) is read back as HuffTable(3, 1).
    tables.soi().dqt(0, 3).dqt(2, 300, true).dht(0, 1).dht(1, 3).dri(7).eoi();
    VrJMemIStream ts(tables.b.data(), tables.b.size());
    VrJDInfoHeader h(&ts, 1);
    EXPECT_EQ(h.HasImage(), 0);
    EXPECT_EQ(h.ColorSpace(), VrJCS_Unknown);
    EXPECT_EQ(h.IsJFIF(), 0);
    EXPECT_EQ(h.RestartInterval(), 7);
    // Parsing stops in front of the EOI marker and leaves it unread for the caller. The same holds
    // for SOS further down, where the stream still stands at FF DA.
    EXPECT_EQ(next_two(ts), std::make_pair(0xFF, 0xD9));
    // This has to be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(h.QuantTable(0), nullptr);
    EXPECT_EQ((*h.QuantTable(0))[63], 3);
    EXPECT_EQ(h.QuantTable(2)->GetPrecision(), 16);
    EXPECT_EQ((*h.QuantTable(2))[5], 300);
    EXPECT_EQ(h.QuantTable(1), nullptr);
    EXPECT_NE(h.HuffTable(1, 0), nullptr);
    EXPECT_NE(h.HuffTable(3, 1), nullptr);
    // Id 1 was filled for class 0 alone, so a null here shows that the two classes have separate
    // slots.
    EXPECT_EQ(h.HuffTable(1, 1), nullptr);

    // Without SOI the restart interval of the tables stream stays in force.
    JB image;
    image.sof0(16, 8, kGray).sos({{1, 1, 3}}).zeros(4).eoi();
    VrJMemIStream is(image.b.data(), image.b.size());
    // The second argument says whether the stream must begin with SOI. This one begins directly
    // with SOF0, so passing 1 would raise BadMarker.
    h.OverrideFromStream(&is, 0);
    EXPECT_EQ(h.HasImage(), 1);
    EXPECT_EQ(h.ColorSpace(), VrJCS_Gray);
    EXPECT_EQ(h.RestartInterval(), 7);
    EXPECT_EQ(h.Width(), 16u);
    EXPECT_EQ(h.Height(), 8u);
    EXPECT_EQ(next_two(is), std::make_pair(0xFF, 0xDA));
    EXPECT_NE(h.QuantTable(0), nullptr);

    // One read with SOI resets it; a later table replaces the one of its id.
    JB more;
    // There is neither a DRI nor a frame here. The interval therefore drops from 7 to 0, while the
    // colour space and precision of the earlier frame must survive, and table 0 changes from 3 to
    // 9.
    more.soi().dqt(0, 9).eoi();
    VrJMemIStream ms(more.b.data(), more.b.size());
    h.OverrideFromStream(&ms, 1);
    EXPECT_EQ(h.RestartInterval(), 0);
    EXPECT_EQ((*h.QuantTable(0))[0], 9);
    EXPECT_EQ(h.ColorSpace(), VrJCS_Gray);  // settled: not deduced again
    EXPECT_EQ(h.Precision(), 8);
    EXPECT_EQ(h.IsHierarchical(), 0);
}

TEST(DHeader, NonMarkerBytesAndFillBytesAreSkipped) {
    JB j;
    // FF 00 is a stuffed data byte and must not be taken for a marker, so the search has to go on
    // past it to the DQT. The three FF bytes at the end run into the FF of SOF0 and count as fill
    // before its code C0.
    j.soi().raw({0x12, 0x00, 0xFF, 0x00, 0x34}).dqt(0).raw({0xFF, 0xFF, 0xFF});
    j.sof0(8, 8, kGray).raw({0x55}).sos({{1, 0, 0}}).zeros(1).eoi();
    VrJMemIStream s(j.b.data(), j.b.size());
    VrJDInfoHeader h(&s, 1);
    EXPECT_EQ(h.HasImage(), 1);
    EXPECT_NE(h.QuantTable(0), nullptr);
}

// No skipped segment may leave a trace in the header. The short JFIF segment also carries version
// 2.0, which raises JFIFVerNI in a segment of full length, so the length has to be checked before
// the version.
TEST(DHeader, SegmentsThatAreSkipped) {
    JB j;
    j.soi()
        .seg(0xE1, {'E', 'x', 'i', 'f', 0, 0, 1, 2})
        .seg(0xEF, {})
        .seg(0xFE, {'h', 'i'})
        .seg(0xCC, {0, 0})
        .seg(0xEE, {'A', 'd', 'o', 'b', 'x', 0, 0, 0, 0, 0, 0, 0})  // not Adobe
        .seg(0xE0, {'J', 'F', 'I', 'F', 0, 2, 0, 0})                // length 10: too short
        .sof0(8, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}})
        .sos({{1, 0, 0}})
        .eoi();
    VrJMemIStream s(j.b.data(), j.b.size());
    VrJDInfoHeader h(&s, 1);
    EXPECT_EQ(h.IsJFIF(), 0);
    EXPECT_EQ(h.IsAdobe(), 0);
    // RU_Unknown is the state without JFIF data and differs from RU_AspectRatio, which stands for
    // a units byte of 0 that was really read.
    EXPECT_EQ(h.ResUnits(), VrJDInfoHeader::RU_Unknown);
    // With neither JFIF nor Adobe in force, the colour space comes from the component ids, and 1,
    // 2, 3 give YCbCr.
    EXPECT_EQ(h.ColorSpace(), VrJCS_YCbCr);
}

TEST(DHeader, JfifUnitsAndDensities) {
    struct Case {
        int units;
        VrJDInfoHeader::ResolutionUnits expect;
    };
    // An undefined units value such as 3 is no error: the segment still counts as JFIF and its
    // densities are kept, but the unit is reported as unknown.
    const Case cases[] = {{0, VrJDInfoHeader::RU_AspectRatio},
                          {1, VrJDInfoHeader::RU_DotsPerInch},
                          {2, VrJDInfoHeader::RU_DotsPerCm},
                          {3, VrJDInfoHeader::RU_Unknown}};
    for (const Case& c : cases) {
        JB j;
        // Both densities need two bytes, 300 being 01 2C and 0x1234 being 12 34, so swapped bytes
        // or swapped axes would show.
        j.soi().jfif(1, 2, c.units, 300, 0x1234).sof0(8, 8, kGray).sos({{1, 0, 0}}).eoi();
        VrJMemIStream s(j.b.data(), j.b.size());
        VrJDInfoHeader h(&s, 1);
        EXPECT_EQ(h.IsJFIF(), 1);
        EXPECT_EQ(h.ResUnits(), c.expect) << c.units;
        EXPECT_EQ(h.ResX(), 300);
        EXPECT_EQ(h.ResY(), 0x1234);
    }
    // A thumbnail and trailing bytes after the JFIF fields are passed over.
    JB t;
    // The payload holds version 1.1, units 1, the densities 0 * 256 + 72, a thumbnail size of 1x1
    // and its three bytes. If these were not skipped by the segment length, the search for SOF0
    // would start inside the segment.
    t.soi()
        .seg(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 72, 0, 72, 1, 1, 9, 9, 9})
        .sof0(8, 8, kGray)
        .sos({{1, 0, 0}})
        .eoi();
    VrJMemIStream s(t.b.data(), t.b.size());
    VrJDInfoHeader h(&s, 1);
    EXPECT_EQ(h.ResX(), 72);
    EXPECT_EQ(h.HasImage(), 1);
}

TEST(DHeader, AdobeSegment) {
    JB j;
    // Transform 2 is what turns four components into YCCK; without the Adobe segment the same
    // frame would be CMYK.
    j.soi().adobe(2).sof0(8, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}});
    j.sos({{1, 0, 0}}).eoi();
    VrJMemIStream s(j.b.data(), j.b.size());
    VrJDInfoHeader h(&s, 1);
    EXPECT_EQ(h.IsAdobe(), 1);
    EXPECT_EQ(h.AdobeTransform(), 2);
    EXPECT_EQ(h.ColorSpace(), VrJCS_YCCK);
}

// The component count decides first: one gives gray, four give YCCK for Adobe transform 2 and CMYK
// in the other rows, two or five give unknown. For three, JFIF wins, then the Adobe transform,
// then the ids. Thus ids R, G, B with transform 1 and no JFIF give YCbCr, because the transform is
// consulted before the ids.
TEST(DHeader, ColorSpaceDeduction) {
    struct Case {
        const char* name;
        std::vector<int> ids;
        bool jfif;
        int adobe;  // -1: none, else the transform
        VrJColorSpace expect;
    };
    const Case cases[] = {
        {"gray", {7}, false, -1, VrJCS_Gray},
        {"gray adobe", {7}, false, 0, VrJCS_Gray},
        {"ids123", {1, 2, 3}, false, -1, VrJCS_YCbCr},
        {"idsRGB", {'R', 'G', 'B'}, false, -1, VrJCS_RGB},
        {"idsRGB jfif", {'R', 'G', 'B'}, true, -1, VrJCS_YCbCr},
        {"ids123 adobe0", {1, 2, 3}, false, 0, VrJCS_RGB},
        {"idsRGB adobe1", {'R', 'G', 'B'}, false, 1, VrJCS_YCbCr},
        {"jfif beats adobe0", {1, 2, 3}, true, 0, VrJCS_YCbCr},
        {"other ids", {5, 6, 7}, false, -1, VrJCS_YCbCr},
        {"cmyk", {1, 2, 3, 4}, false, -1, VrJCS_CMYK},
        {"cmyk adobe0", {1, 2, 3, 4}, false, 0, VrJCS_CMYK},
        {"ycck", {1, 2, 3, 4}, false, 2, VrJCS_YCCK},
        {"two", {1, 2}, false, -1, VrJCS_Unknown},
        {"five", {1, 2, 3, 4, 5}, true, 1, VrJCS_Unknown},
    };
    for (const Case& c : cases) {
        std::vector<std::array<int, 4>> comps;
        for (int id : c.ids) comps.push_back({id, 1, 1, 0});
        JB j;
        j.soi();
        if (c.jfif) j.jfif(1, 1, 0, 1, 1);
        // A transform of 0 still writes a segment and is not the same as having none: ids 1, 2, 3
        // give RGB with transform 0 but YCbCr without the segment.
        if (c.adobe >= 0) j.adobe(c.adobe);
        // The scan names just the first component. That is enough because header parsing ends in
        // front of SOS.
        j.sof0(8, 8, comps).sos({{c.ids[0], 0, 0}}).eoi();
        VrJMemIStream s(j.b.data(), j.b.size());
        VrJDInfoHeader h(&s, 1);
        EXPECT_EQ(h.ColorSpace(), c.expect) << c.name;
    }
}

TEST(DHeader, FrameTypesAndFields) {
    struct Case {
        int code;
        VrJCompressionType type;
        int huffman;
    };
    // The SOF code yields two independent results, the compression type and the entropy coding. C1
    // and C9 are both extended, but C9 uses arithmetic coding and so reports 0 for Huffman.
    const Case cases[] = {{0xC0, VrJCT_Baseline, 1},
                          {0xC1, VrJCT_Extended, 1},
                          {0xC2, VrJCT_Progressive, 1},
                          {0xC9, VrJCT_Extended, 0},
                          {0xCA, VrJCT_Progressive, 0}};
    for (const Case& c : cases) {
        JB j;
        // 65535 is the largest value of the 16-bit height field and would turn negative if it were
        // read as a signed short.
        j.soi().sof(c.code, 300, 65535, kYcc).sos({{1, 0, 0}}).eoi();
        VrJMemIStream s(j.b.data(), j.b.size());
        VrJDInfoHeader h(&s, 1);
        EXPECT_EQ(h.CompType(), c.type) << std::hex << c.code;
        EXPECT_EQ(h.IsHuffmanEntropyEncoded(), c.huffman) << std::hex << c.code;
        EXPECT_EQ(h.Width(), 300u);
        EXPECT_EQ(h.Height(), 65535u);
        ASSERT_EQ(h.ComponentNumber(), 3);
        EXPECT_EQ(h.CompInfo(0).H, 2);
        EXPECT_EQ(h.CompInfo(0).V, 2);
        EXPECT_EQ(h.CompInfo(2).Id, 3);
        EXPECT_EQ(h.CompInfo(2).Tq, 1);
    }
}

TEST(DHeader, TwoTablesInOneSegment) {
    // A quantization entry is one id byte plus 64 values, so this segment has 130 payload bytes
    // and length 132. The reader has to loop until the length is used up; stopping after one entry
    // would leave table 1 empty.
    Bytes q = JB::qentry(0, 1);
    const Bytes q1 = JB::qentry(1, 2);
    q.insert(q.end(), q1.begin(), q1.end());
    Bytes d = JB::hentry(0, 0);
    const Bytes d1 = JB::hentry(1, 1);
    d.insert(d.end(), d1.begin(), d1.end());
    JB j;
    // The last two segments have length 2, just the length field itself, and are accepted as
    // holding no tables.
    j.soi().seg(0xDB, q).seg(0xC4, d).seg(0xDB, {}).seg(0xC4, {}).eoi();
    VrJMemIStream s(j.b.data(), j.b.size());
    VrJDInfoHeader h(&s, 1);
    EXPECT_EQ((*h.QuantTable(1))[0], 2);
    EXPECT_NE(h.QuantTable(0), nullptr);
    EXPECT_NE(h.HuffTable(0, 0), nullptr);
    EXPECT_NE(h.HuffTable(1, 1), nullptr);
}

// Each row is parsed from scratch and must end in one exact exception class with its message. The
// rows differ from a valid stream in a single respect where possible, so that the expected check
// is the one that fires.
TEST(DHeader, FaultyStreams) {
    struct Case {
        const char* name;
        Bytes bytes;
        int withSOI;
        // std::type_info cannot be copied, so the row holds a reference; the object that typeid
        // names lives until the program ends.
        const std::type_info& type;
        const char* message;
    };
    // Precision comes before the size here but last in sof(), so sofWith(kGray, 8, 0, 8) means
    // precision 8, width 0, height 8. The list must not be empty, because the scan takes its id
    // from comps[0]; the row without components is therefore built from raw bytes.
    auto sofWith = [](std::vector<std::array<int, 4>> comps, int prec = 8, int w = 8, int h = 8) {
        JB j;
        j.soi().sof(0xC0, w, h, comps, prec).sos({{comps[0][0], 0, 0}}).eoi();
        return j.b;
    };
    std::vector<std::array<int, 4>> nine;
    for (int i = 0; i < 9; ++i) nine.push_back({i, 1, 1, 0});
    JB badSofLength;
    // One component needs 6 + 3 = 9 payload bytes and there are 10, so the length field says 12
    // where 8 + 3 * 1 = 11 is required.
    badSofLength.soi().seg(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 0, 0}).eoi();
    // DQT length covering one and a half entries; DHT length short of its values.
    Bytes qq = JB::qentry(0, 1);
    // The 30 added bytes have the value 1, so the second entry starts with the valid id 1 and the
    // error can come from its length alone: 64 values are needed and 29 remain.
    qq.resize(qq.size() + 30, 1);
    JB dqtOverrun;
    dqtOverrun.soi().seg(0xDB, qq).sof0(8, 8, kGray).eoi();
    Bytes dh = JB::hentry(0, 0);
    dh.pop_back();  // the segment ends before the table's value byte
    JB dhtOverrun;
    // The raw byte puts back, outside the segment, the value that was cut off. The stream itself
    // is long enough, so a reader that ignored the segment length would accept the table.
    dhtOverrun.soi().seg(0xC4, dh).raw({0}).sof0(8, 8, kGray).eoi();
    // The segment is complete with 1 + 16 + 256 = 273 payload bytes, so the length checks pass and
    // the table itself is refused, with BadHuffTbl instead of BadJPEGStream.
    Bytes bigHuff{0x00};
    for (int i = 0; i < 16; ++i) bigHuff.push_back(16);  // 256 values
    bigHuff.resize(bigHuff.size() + 256, 0);

    // The order of checks shows in some pairs. SOF3 as the first frame raises SOFNI, but after
    // SOF0 it raises BadMarker, so a second frame is refused before its type is looked at. A
    // length word counts its own two bytes: 1 is impossible, while 67 promises 65 bytes of which
    // the truncated row supplies three, giving EOF.
    const Case cases[] = {
        {"no SOI", JB().dqt(0).eoi().b, 1, typeid(VrJExcept_BadMarker), msg::BadMarker},
        {"SOI without flag", JB().soi().eoi().b, 0, typeid(VrJExcept_BadMarker), msg::BadMarker},
        {"SOS before SOF", JB().soi().sos({{1, 0, 0}}).b, 1, typeid(VrJExcept_BadMarker),
         msg::BadMarker},
        {"second SOF", JB().soi().sof0(8, 8, kGray).sof0(8, 8, kGray).b, 1,
         typeid(VrJExcept_BadMarker), msg::BadMarker},
        {"SOF3 first", JB().soi().sof(0xC3, 8, 8, kGray).b, 1, typeid(VrJExcept_SOFNI), msg::SOFNI},
        {"SOF5 first", JB().soi().sof(0xC5, 8, 8, kGray).b, 1, typeid(VrJExcept_SOFNI), msg::SOFNI},
        {"SOF11 first", JB().soi().sof(0xCB, 8, 8, kGray).b, 1, typeid(VrJExcept_SOFNI),
         msg::SOFNI},
        {"SOF3 after SOF0", JB().soi().sof0(8, 8, kGray).sof(0xC3, 8, 8, kGray).b, 1,
         typeid(VrJExcept_BadMarker), msg::BadMarker},
        {"DNL", JB().soi().seg(0xDC, {0, 8}).b, 1, typeid(VrJExcept_MarkerNI), msg::MarkerNI},
        {"DHP", JB().soi().seg(0xDE, {}).b, 1, typeid(VrJExcept_MarkerNI), msg::MarkerNI},
        {"EXP", JB().soi().seg(0xDF, {0}).b, 1, typeid(VrJExcept_MarkerNI), msg::MarkerNI},
        {"RST0", JB().soi().marker(0xD0).b, 1, typeid(VrJExcept_BadMarker), msg::BadMarker},
        {"TEM", JB().soi().marker(0x01).b, 1, typeid(VrJExcept_BadMarker), msg::BadMarker},
        {"second SOI", JB().soi().soi().b, 1, typeid(VrJExcept_BadMarker), msg::BadMarker},
        {"JPG marker", JB().soi().marker(0xC8).b, 1, typeid(VrJExcept_BadMarker), msg::BadMarker},
        {"precision 12", sofWith(kGray, 12), 1, typeid(VrJExcept_PrecNot8NI), msg::Prec},
        {"nine components", sofWith(nine), 1, typeid(VrJExcept_NI), msg::NI},
        {"width 0", sofWith(kGray, 8, 0, 8), 1, typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"height 0", sofWith(kGray, 8, 8, 0), 1, typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"no component", JB().soi().seg(0xC0, {8, 0, 8, 0, 8, 0}).b, 1,
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"SOF length", badSofLength.b, 1, typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"H 0", sofWith({{1, 0, 1, 0}}), 1, typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"V 0", sofWith({{1, 2, 2, 0}, {2, 1, 0, 0}, {3, 1, 1, 0}}), 1,
         typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"H 5", sofWith({{1, 5, 1, 0}}), 1, typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"Tq 4", sofWith({{1, 1, 1, 4}}), 1, typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"DQT id 4", JB().soi().dqt(4).b, 1, typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"DHT id 4", JB().soi().dht(1, 4).b, 1, typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"DQT overrun", dqtOverrun.b, 1, typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"DHT overrun", dhtOverrun.b, 1, typeid(VrJExcept_BadJPEGStream), msg::BadStream},
        {"DQT length 1", JB().soi().marker(0xDB).word(1).b, 1, typeid(VrJExcept_BadJPEGStream),
         msg::BadStream},
        {"DHT 256 values", JB().soi().seg(0xC4, bigHuff).b, 1, typeid(VrJExcept_BadHuffTbl),
         msg::BadHuff},
        {"DRI length 5", JB().soi().seg(0xDD, {0, 1, 0}).b, 1, typeid(VrJExcept_BadJPEGStream),
         msg::BadStream},
        {"JFIF 2.0", JB().soi().jfif(2, 0, 1, 1, 1).b, 1, typeid(VrJExcept_JFIFVerNI),
         msg::JFIFVer},
        {"truncated segment", JB().soi().marker(0xDB).word(67).raw({0, 1, 1}).b, 1,
         typeid(VrJExcept_EOF), msg::Eof},
        {"no EOI", JB().soi().dqt(0).b, 1, typeid(VrJExcept_EOF), msg::Eof},
        {"empty", Bytes{}, 1, typeid(VrJExcept_EOF), msg::Eof},
    };
    for (const Case& c : cases) {
        VrJMemIStream s(c.bytes.data(), c.bytes.size());
        try {
            VrJDInfoHeader h(&s, c.withSOI);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const VrJExcept& e) {
            // The thrown object's own class is compared, so a base or derived class of the
            // expected one does not pass.
            EXPECT_EQ(std::string(typeid(e).name()), std::string(c.type.name())) << c.name;
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

TEST(DHeader, FailureKeepsWhatWasReadAndFrameFields) {
    VrJDInfoHeader h;
    JB first;
    // No EOI is needed, since parsing stops at SOS. Reading this frame settles the header, which
    // is why the later SOF is refused even though it comes from another stream.
    first.soi().dqt(1, 5).sof0(40, 30, kGray).sos({{1, 0, 0}});
    VrJMemIStream s1(first.b.data(), first.b.size());
    h.OverrideFromStream(&s1, 1);
    // A later stream: a table, then a second (progressive) SOF, refused.
    JB second;
    // The table stands before the refused SOF and is already stored when the exception leaves, so
    // a failed read is not rolled back. The frame fields must still be 40 wide with one component,
    // not 99 with three.
    second.dqt(3, 7).sof(0xC2, 99, 99, kYcc);
    VrJMemIStream s2(second.b.data(), second.b.size());
    ExpectRaise<VrJExcept_BadMarker>([&] { h.OverrideFromStream(&s2, 0); }, msg::BadMarker);
    EXPECT_NE(h.QuantTable(3), nullptr);
    EXPECT_EQ(h.CompType(), VrJCT_Baseline);
    EXPECT_EQ(h.Width(), 40u);
    EXPECT_EQ(h.ComponentNumber(), 1);
}

TEST(DHeader, CopiesAreDeep) {
    JB j;
    // Table 1 is written with 16-bit entries although 200 fits in a byte. That makes a copied
    // precision (16) distinguishable from a recomputed one (8).
    j.soi().jfif(1, 1, 2, 10, 20).dqt(0, 3).dqt(1, 200, true).dht(0, 0).dht(1, 2).dri(5);
    j.sof(0xC2, 17, 9, kYcc).sos({{1, 0, 0}});
    VrJMemIStream s(j.b.data(), j.b.size());
    // The source lives on the heap so that it can be destroyed before the copies are read; a
    // shared table pointer would then dangle.
    auto* original = new VrJDInfoHeader(&s, 1);
    VrJDInfoHeader copy(*original);
    // The copy constructor computes the precision again: 200 fits 8 bits.
    EXPECT_EQ(original->QuantTable(1)->GetPrecision(), 16);
    EXPECT_EQ(copy.QuantTable(1)->GetPrecision(), 8);

    // Assignment overwrites filled slots in place (precision copied), adds
    // new ones and releases slots empty in the source.
    VrJDInfoHeader assigned;
    JB other;
    // Against the source this fills one slot in common, quantization table 1, and two that the
    // source leaves empty, quantization table 3 and Huffman table 1 of class 1. Assignment thus
    // has to overwrite, release and create.
    other.soi().dqt(1, 4).dqt(3, 4).dht(1, 1).eoi();
    VrJMemIStream os(other.b.data(), other.b.size());
    assigned.OverrideFromStream(&os, 1);
    // The address is kept because callers may hold such a pointer: overwriting in place keeps it
    // valid across the assignment.
    const VrJQuantTbl* slot1 = assigned.QuantTable(1);
    assigned = *original;
    EXPECT_EQ(assigned.QuantTable(1), slot1);
    EXPECT_EQ(assigned.QuantTable(1)->GetPrecision(), 16);
    EXPECT_EQ(assigned.QuantTable(3), nullptr);
    EXPECT_EQ(assigned.HuffTable(1, 1), nullptr);
    ASSERT_NE(assigned.HuffTable(2, 1), nullptr);

    delete original;  // the copies stand on their own
    for (const VrJDInfoHeader* h : {&copy, &assigned}) {
        EXPECT_EQ(h->HasImage(), 1);
        EXPECT_EQ(h->CompType(), VrJCT_Progressive);
        EXPECT_EQ(h->Width(), 17u);
        EXPECT_EQ(h->Height(), 9u);
        EXPECT_EQ(h->ComponentNumber(), 3);
        EXPECT_EQ(h->CompInfo(1).Id, 2);
        EXPECT_EQ(h->ColorSpace(), VrJCS_YCbCr);
        EXPECT_EQ(h->IsJFIF(), 1);
        EXPECT_EQ(h->ResUnits(), VrJDInfoHeader::RU_DotsPerCm);
        EXPECT_EQ(h->ResY(), 20);
        EXPECT_EQ(h->RestartInterval(), 5);
        EXPECT_EQ((*h->QuantTable(0))[10], 3);
        EXPECT_EQ((*h->QuantTable(1))[63], 200);
        EXPECT_EQ(h->HuffTable(2, 1)->Counts()[1], 1);
        EXPECT_NE(h->HuffTable(0, 0), nullptr);
    }
    // A settled copy refuses a second frame.
    VrJDInfoHeader again(copy);
    // A second frame raises BadJPEGStream when merged from a header, but BadMarker when it is met
    // in a stream.
    ExpectRaise<VrJExcept_BadJPEGStream>([&] { again.OverrideFromHeader(copy); }, msg::BadStream);
}

TEST(DHeader, OverrideFromHeaderMergesFrameAndTables) {
    JB tables;
    tables.soi().dqt(0, 8).dqt(2, 9).dht(0, 3).dri(11).eoi();
    VrJMemIStream ts(tables.b.data(), tables.b.size());
    VrJDInfoHeader target(&ts, 1);

    JB image;
    // Ids 1, 2, 3 alone would give YCbCr. Adobe transform 0 makes it RGB, so finding RGB in target
    // shows that the deduced colour space came along with the frame.
    image.soi().adobe(0).dqt(0, 1).sof0(24, 16, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}});
    image.sos({{1, 0, 0}});
    VrJMemIStream is(image.b.data(), image.b.size());
    VrJDInfoHeader source(&is, 1);

    target.OverrideFromHeader(source);
    EXPECT_EQ(target.HasImage(), 1);
    EXPECT_EQ(target.Width(), 24u);
    EXPECT_EQ(target.ColorSpace(), VrJCS_RGB);
    EXPECT_EQ(target.IsAdobe(), 1);
    EXPECT_EQ((*target.QuantTable(0))[0], 1);  // replaced by the source's
    EXPECT_EQ((*target.QuantTable(2))[0], 9);  // kept
    EXPECT_NE(target.HuffTable(3, 0), nullptr);
    // Target had 11 and the source has no DRI, so the merge overwrites the interval even with 0,
    // unlike reading a stream without SOI.
    EXPECT_EQ(target.RestartInterval(), 0);  // the source's

    // target's flag stays unsettled, so a further merge of a frame is taken.
    target.OverrideFromHeader(source);
    EXPECT_EQ(target.Width(), 24u);
    // An unsettled header merges only its tables into a settled one.
    source.OverrideFromHeader(VrJDInfoHeader());
    EXPECT_EQ(source.Width(), 24u);
}

// APP0 and APP14 segments long enough to be read but carrying another
// identifier, or too short for their fields, are passed over to their end:
// the segments after them still parse, and a JFIF or Adobe segment after them
// is still taken. The payloads hold EOI codes that a short skip would find.
TEST(DHeader, OtherAppIdentifiersAreSkippedToTheirEnd) {
    JB j;
    j.soi()
        .seg(0xE0, {'J', 'F', 'X', 'X', 0, 0x10, 0xFF, 0xD9, 3, 4, 5, 6, 0xFF, 0xD9})  // 16 bytes
        .seg(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 0xFF, 0xD9})  // length 10: too short
        .jfif(1, 2, 1, 96, 97)
        .adobe(0)
        .sof0(8, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}})
        .sos({{1, 0, 0}})
        .eoi();
    VrJMemIStream s(j.b.data(), j.b.size());
    VrJDInfoHeader h(&s, 1);
    // Both later segments have to be found at their exact start. The transform of 0 could not be
    // told from an unread one, so IsAdobe is checked with it.
    EXPECT_EQ(h.IsJFIF(), 1);
    EXPECT_EQ(h.ResX(), 96);
    EXPECT_EQ(h.ResY(), 97);
    EXPECT_EQ(h.IsAdobe(), 1);
    EXPECT_EQ(h.AdobeTransform(), 0);
    EXPECT_EQ(h.HasImage(), 1);
    // Standing at SOS shows that none of the embedded FF D9 pairs was taken for the end of the
    // image.
    EXPECT_EQ(next_two(s), std::make_pair(0xFF, 0xDA));
}
